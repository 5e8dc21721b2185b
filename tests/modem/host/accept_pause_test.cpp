// Both servers when the process has no descriptor left: accepting pauses for a moment
// rather than spinning or stopping for good, the monitor hears of it once each time
// descriptors run short, and the waiting clients are taken once descriptors are free again.
// The servers listen on both address families: the AGWPE server on "::" (a socket for
// each family), the KISS server on one socket for both.
#include "accept_pause.h"
#include "both_servers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using agwtest::PumpUntil;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool ConnectTo(int fd, int family, uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool HaveIPv6Loopback() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// One place clients come in: a server and an address family.
struct TDoor {
  const char* Name;
  bool Agw;
  int Family;
};

class AcceptPause : public hosttest::BothServers {
protected:
  void SetUp() override {
    hosttest::BothServers::SetUp();
    AcceptPauseInit();
    HostNotice = [this](std::string_view line) { Notices.emplace_back(line); };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Saved), 0);
    Doors = {{"AGWPE IPv4", true, AF_INET}, {"KISS IPv4", false, AF_INET}};
    if (HaveIPv6Loopback()) {
      AGWServerAddress = "::";
      StartAgwServer();
      ASSERT_TRUE(ServerSocket1->IsListening());
      Doors.push_back({"AGWPE IPv6", true, AF_INET6});
      Doors.push_back({"KISS IPv6", false, AF_INET6});
    }
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &Saved);
    for (int fd : Clients)
      ::close(fd);
    HostNotice = nullptr;
    hosttest::BothServers::TearDown();
  }

  uint16_t PortOf(const TDoor& d) const {
    return d.Agw ? ServerSocket1->ListeningPort() : KissServerListenPort();
  }
  static std::size_t Taken() { return AgwClients.size() + KissClientSockets.size(); }

  // A client at every door is served and goes again.
  void ServeAndLoseOneClientEach() {
    for (const TDoor& d : Doors) {
      SCOPED_TRACE(d.Name);
      const int fd = ::socket(d.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_TRUE(ConnectTo(fd, d.Family, PortOf(d)));
      ASSERT_TRUE(PumpUntil([] { return Taken() == 1; }));
      ::close(fd);
      ASSERT_TRUE(PumpUntil([] { return Taken() == 0; }));
    }
  }

  // With no descriptor left, a client comes to every door and the event loop runs idle for
  // a while; returns the CPU time that took as a share of the wall time.
  double ClientsWaitWithoutDescriptors() {
    std::vector<int> waiting;
    // The clients' sockets exist before the table is closed; connecting needs no new one.
    for (const TDoor& d : Doors)
      waiting.push_back(::socket(d.Family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Clients.insert(Clients.end(), waiting.begin(), waiting.end());
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit full = Saved;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    for (std::size_t i = 0; i < Doors.size(); ++i)
      EXPECT_TRUE(ConnectTo(waiting[i], Doors[i].Family, PortOf(Doors[i]))) << Doors[i].Name;

    QElapsedTimer wall;
    wall.start();
    const double cpu0 = CpuSeconds();
    {
      // The loop sleeps while nothing is ready, as the program's does.
      QEventLoop idle;
      QTimer::singleShot(1500, &idle, &QEventLoop::quit);
      idle.exec();
    }
    const double cpu = CpuSeconds() - cpu0;
    const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
    std::printf("[ figures  ] %.2f s of CPU in %.2f s without descriptors, %zu notice(s)\n", cpu,
                elapsed, Notices.size());
    return cpu / elapsed;
  }

  rlimit Saved{};
  std::vector<TDoor> Doors;
  std::vector<int> Clients;
  std::vector<std::string> Notices;
};

struct TPauseCase {
  const char* Name;
  bool ServedBefore; // the listeners have accepted and lost clients before
};

TEST_F(AcceptPause, OutOfDescriptorsPausesAcceptingAndSaysSoOnceEachTime) {
  const std::vector<TPauseCase> cases = {
      {"listeners that never accepted", false},
      {"listeners that served and lost clients", true},
  };
  for (const TPauseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh listeners for each case: the first case's must never have accepted.
    AcceptPauseInit();
    StartAgwServer();
    AgwInit();
    KissInit();
    StartKissServer();
    ASSERT_TRUE(ServerSocket1->IsListening() && KissServerActive());
    Notices.clear();
    if (c.ServedBefore) ServeAndLoseOneClientEach();

    // Short twice, with descriptors free and every waiting client taken in between: said
    // once for each time.
    for (std::size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const std::size_t taken = Taken();
      const double share = ClientsWaitWithoutDescriptors();
      EXPECT_LT(share, 0.5) << "the event loop spins while descriptors are out";
      EXPECT_EQ(Taken(), taken) << "a client was taken without a descriptor";
      EXPECT_EQ(Notices.size(), round);
      if (!Notices.empty()) {
        EXPECT_EQ(Notices.back(), AcceptPauseNotice);
      }

      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Saved), 0);
      EXPECT_TRUE(PumpUntil([&] { return Taken() == taken + Doors.size(); }))
          << Taken() - taken << " of " << Doors.size() << " waiting clients taken";
      EXPECT_EQ(Notices.size(), round);
    }
  }
}

// The servers leave a reserve of descriptors to the rest of the program: a client, which
// costs two, is taken only while two are free below it, and waits otherwise.
TEST_F(AcceptPause, AClientIsTakenOnlyWhileTheReserveStaysFree) {
  struct TCase {
    const char* Name;
    int Room; // free descriptors below the reserve
    bool Taken;
  };
  const std::vector<TCase> cases = {
      {"none left but the reserve", 0, false},
      {"one, less than a client needs", 1, false},
      {"two, a client's", 2, true},
  };
  const int reserve = HostDescriptorReserve();
  EXPECT_GE(reserve, QThreadPool::globalInstance()->maxThreadCount()) << "the pool's threads";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Notices.clear();
    AcceptPauseInit();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Clients.push_back(fd);
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = Saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + c.Room + reserve);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_TRUE(ConnectTo(fd, AF_INET, KissServerListenPort()));
    const bool taken = PumpUntil([] { return KissClientSockets.size() == 1; }, 1500);
    EXPECT_EQ(taken, c.Taken);
    // Taking the last client's worth is itself running short, as an accept that then finds
    // no descriptor is.
    EXPECT_EQ(Notices.size(), 1u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Saved), 0);
    // A client that waited is taken once descriptors are back; every case starts with none.
    ASSERT_TRUE(PumpUntil([] { return KissClientSockets.size() == 1; }));
    ::close(fd);
    Clients.pop_back();
    ASSERT_TRUE(PumpUntil([] { return KissClientSockets.empty(); }));
  }
}

// Every accepted connection is probed when it falls silent, and a connection whose peer has
// vanished fails within two minutes, so that both servers notice and free its place.
TEST_F(AcceptPause, AcceptedConnectionsFailWithinTwoMinutesOfSilence) {
  TClientListener l;
  ASSERT_TRUE(l.Listen(QHostAddress::LocalHost, 0));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Clients.push_back(fd);
  ASSERT_TRUE(ConnectTo(fd, AF_INET, l.serverPort()));
  ASSERT_TRUE(PumpUntil([&] { return l.hasPendingConnections(); }));
  QTcpSocket* s = l.nextPendingConnection();
  ASSERT_NE(s, nullptr);
  const int accepted = static_cast<int>(s->socketDescriptor());
  const auto option = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(accepted, level, name, &v, &len), 0) << name;
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int count = option(IPPROTO_TCP, TCP_KEEPCNT);
  const int unacknowledgedMs = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  std::printf("[ figures  ] keep-alive after %d s, every %d s, %d probes; unacknowledged data "
              "%d ms\n",
              idle, interval, count, unacknowledgedMs);
  EXPECT_GT(idle, 0);
  EXPECT_GT(interval, 0);
  EXPECT_GT(count, 0);
  EXPECT_LT(idle + interval * count, 120);
  EXPECT_GT(unacknowledgedMs, 0);
  EXPECT_LT(unacknowledgedMs, 120000);
  delete s;
}

} // namespace
