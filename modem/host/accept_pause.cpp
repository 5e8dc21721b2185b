#include "accept_pause.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

std::function<void(std::string_view line)> HostNotice;

namespace {

// The listeners whose last accept found no descriptor. Told when the first of them runs
// short, not again until all have found one: while descriptors stay short, one is freed
// and taken now and then, and every such turn would tell again.
std::set<const TClientListener*> ShortOfDescriptors;

void RunShort(const TClientListener* l) {
  const bool first = ShortOfDescriptors.empty();
  if (!ShortOfDescriptors.insert(l).second || !first) return;
  if (HostNotice) HostNotice(AcceptPauseNotice);
}

} // namespace

void AcceptPauseInit() {
  ShortOfDescriptors.clear();
}

TClientListener::TClientListener(QObject* parent) : QTcpServer(parent) {
  Resume.setSingleShot(true);
  Resume.setInterval(AcceptPauseMs);
  QObject::connect(&Resume, &QTimer::timeout, this, [this] {
    try {
      if (!Ready) return;
      Ready->setEnabled(true);
      // Tried at once, whether a client waits or not: an accept takes its descriptor before
      // it looks for a connection, so "none waiting" also says descriptors are free again.
      AcceptWaiting();
    } catch (...) {
    }
  });
}

TClientListener::~TClientListener() {
  Close();
}

bool TClientListener::Listen(const QHostAddress& address, quint16 port) {
  Close();
  if (!listen(address, port)) return false;
  // Qt's own accepting stays off for good: only QTcpServer's resumeAccepting and its own
  // nextPendingConnection (replaced here) would turn it on again.
  pauseAccepting();
  Ready = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
  QObject::connect(Ready, &QSocketNotifier::activated, this, [this] {
    try {
      AcceptWaiting();
    } catch (...) {
    }
  });
  return true;
}

void TClientListener::Close() {
  Resume.stop();
  // The notifier goes before the descriptor it watches.
  delete Ready;
  Ready = nullptr;
  ShortOfDescriptors.erase(this);
  for (QTcpSocket* s : Waiting)
    s->deleteLater();
  Waiting.clear();
  close();
}

bool TClientListener::hasPendingConnections() const {
  return !Waiting.isEmpty();
}

QTcpSocket* TClientListener::nextPendingConnection() {
  return Waiting.isEmpty() ? nullptr : Waiting.takeFirst();
}

void TClientListener::Pause() {
  Ready->setEnabled(false);
  Resume.start();
}

void TClientListener::AcceptWaiting() {
  // A bounded round, so that a crowd of clients does not hold up the sound; the notifier
  // comes again for the rest.
  for (int n = 0; n < maxPendingConnections(); ++n) {
    if (!Ready) return;
    const int fd = ::accept4(static_cast<int>(socketDescriptor()), nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        ShortOfDescriptors.erase(this);
        return;
      case EMFILE:
      case ENFILE:
        RunShort(this);
        Pause();
        return;
      // The connection went before it was taken; the next one may be fine.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        continue;
      default:
        // Out of memory or anything else: the connection is still there, and trying again
        // at once would spin.
        Pause();
        return;
      }
    }
    auto* s = new QTcpSocket(this);
    if (!s->setSocketDescriptor(fd)) {
      delete s;
      ::close(fd);
      continue;
    }
    Waiting.push_back(s);
    const QPointer<TClientListener> alive(this);
    emit newConnection();
    if (!alive || !isListening()) return;
  }
}
