// The TCP client to the modem's KISS server, with the ten connection states the window shows.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <optional>

enum TWinsockState : int {
  WsClosed = 0,
  WsOpen = 1,
  WsListening = 2,
  WsConnectionPending = 3,
  WsResolvingHost = 4,
  WsHostResolved = 5,
  WsConnecting = 6,
  WsConnected = 7,
  WsPeerClosing = 8,
  WsError = 9,
};

// The state's text; an unknown state gives an empty text and no lamp colour (unchanged).
QString WinsockStateText(int state);
std::optional<QColor> WinsockStateColour(int state);

class TWinsock : public QObject {
  Q_OBJECT
public:
  explicit TWinsock(QObject* parent = nullptr);

  void SetRemote(const QString& host, uint16_t port);
  QString RemoteHost() const { return Host; }
  uint16_t RemotePort() const { return Port; }

  // Starts one connection attempt; a client left closed by the peer or by an error starts
  // afresh. No host or no port ends in the error state.
  void Connect();
  void Close();
  int State() const;

signals:
  // Everything the socket holds, read at once.
  void DataArrival(const QByteArray& data);

private:
  QTcpSocket Socket;
  QString Host;
  uint16_t Port = 0;
  // The peer's close and errors stay shown until the user closes the client.
  int Sticky = -1;
};
