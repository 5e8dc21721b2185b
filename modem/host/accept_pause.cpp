#include "accept_pause.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/resource.h>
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

// Besides the pool's threads: the sound client holds 7 (two pipes, its socket, two eventfds)
// and takes a few more while it connects; starting the volume control takes a pipe; the
// monitor log, the settings file, the statistics log and the PTT port one each; the device
// list and the font dialog a few while they are open.
constexpr int FixedReserve = 24;
// The connection and its second descriptor (TClientRest).
constexpr int DescriptorsPerClient = 2;

// Whether a client's descriptors can be had below the reserve. The lowest free descriptors
// are the ones accept and dup will take, so they are taken for a moment and looked at; the
// limit is read each time, as it may be changed from outside while the program runs.
bool RoomForClient(int listening) {
  int probes[DescriptorsPerClient];
  int n = 0;
  while (n < DescriptorsPerClient && (probes[n] = ::fcntl(listening, F_DUPFD_CLOEXEC, 0)) >= 0)
    ++n;
  bool room = n == DescriptorsPerClient;
  rlimit limit{};
  if (room && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    room = static_cast<rlim_t>(probes[n - 1]) + static_cast<rlim_t>(HostDescriptorReserve()) <
           limit.rlim_cur;
  while (n > 0)
    ::close(probes[--n]);
  return room;
}

// Keep-alive probes after 40 s of silence, every 10 s, 6 unanswered: a vanished client fails
// within 100 s; unacknowledged data fails as soon instead of after the system's 15 minutes.
void WatchForSilence(int fd) {
  constexpr int on = 1, idle = 40, interval = 10, count = 6;
  constexpr unsigned timeoutMs = ClientSilenceLimitSeconds * 1000u;
  static_assert(idle + interval * count <= ClientSilenceLimitSeconds);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
}

} // namespace

void AcceptPauseInit() {
  ShortOfDescriptors.clear();
}

// Each pooled thread takes one descriptor (an eventfd) as it starts; the paint engine uses the
// global pool, and a Qt with a pool of its own for painting sizes it by the ideal count.
int HostDescriptorReserve() {
  return std::max(QThreadPool::globalInstance()->maxThreadCount(), QThread::idealThreadCount()) +
         FixedReserve;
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
    const int listening = static_cast<int>(socketDescriptor());
    if (!RoomForClient(listening)) {
      RunShort(this);
      Pause();
      return;
    }
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    WatchForSilence(fd);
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
