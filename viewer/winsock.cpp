/*
 * Wraps a QTcpSocket into the ten numbered states the window shows. State reports Sticky once the
 * socket's signal handlers have recorded a peer close or an error, and otherwise maps the socket's
 * own state. Connect and Close both abort the socket and clear Sticky, so that the mapping applies
 * again. Received bytes are passed on through DataArrival.
 */
#include "winsock.h"

QString WinsockStateText(int state) {
  switch (state) {
  case WsClosed:
    return QStringLiteral("Closed");
  case WsOpen:
    return QStringLiteral("Open");
  case WsListening:
    return QStringLiteral("Listening");
  case WsConnectionPending:
    return QStringLiteral("Connection pending");
  case WsResolvingHost:
    return QStringLiteral("Resolving host");
  case WsHostResolved:
    return QStringLiteral("Host resolved");
  case WsConnecting:
    return QStringLiteral("Connecting");
  case WsConnected:
    return QStringLiteral("Connected");
  case WsPeerClosing:
    return QStringLiteral("Peer is closing the connection");
  case WsError:
    return QStringLiteral("Error");
  default:
    return {};
  }
}

std::optional<QColor> WinsockStateColour(int state) {
  if (state == WsClosed) return QColor(192, 192, 192);
  // Connected is tested before the range, since 7 lies inside 1 to 8 and would otherwise give
  // yellow.
  if (state == WsConnected) return QColor(0, 255, 0);
  if (state == WsError) return QColor(255, 0, 0);
  if (state >= WsOpen && state <= WsPeerClosing) return QColor(255, 255, 0);
  return std::nullopt;
}

TWinsock::TWinsock(QObject* parent) : QObject(parent) {
  connect(&Socket, &QTcpSocket::readyRead, this, [this] { emit DataArrival(Socket.readAll()); });
  connect(&Socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    Sticky = e == QAbstractSocket::RemoteHostClosedError ? WsPeerClosing : WsError;
  });
  // A close without an error report is still the peer's doing.
  connect(&Socket, &QAbstractSocket::disconnected, this, [this] {
    // An error already recorded is kept rather than replaced.
    if (Sticky < 0) Sticky = WsPeerClosing;
  });
}

void TWinsock::SetRemote(const QString& host, uint16_t port) {
  Host = host;
  Port = port;
}

void TWinsock::Connect() {
  Socket.abort();
  // Cleared after the abort, so any state recorded by the abort's own signals does not remain.
  Sticky = -1;
  if (Host.isEmpty() || Port == 0) {
    Sticky = WsError;
    return;
  }
  Socket.connectToHost(Host, Port);
}

void TWinsock::Close() {
  Socket.abort();
  Sticky = -1;
}

int TWinsock::State() const {
  // Neither WsConnectionPending nor WsHostResolved is ever returned from here.
  if (Sticky >= 0) return Sticky;
  switch (Socket.state()) {
  case QAbstractSocket::UnconnectedState:
    return WsClosed;
  case QAbstractSocket::HostLookupState:
    return WsResolvingHost;
  case QAbstractSocket::ConnectingState:
    return WsConnecting;
  case QAbstractSocket::ConnectedState:
    return WsConnected;
  case QAbstractSocket::BoundState:
    return WsOpen;
  case QAbstractSocket::ListeningState:
    return WsListening;
  case QAbstractSocket::ClosingState:
    return WsPeerClosing;
  }
  // Reached only by a socket state outside the cases above.
  return WsError;
}
