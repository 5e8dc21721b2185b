// Both servers when the process has no descriptor left: accepting pauses for a moment
// rather than spinning or stopping for good, the monitor hears of it once, and the waiting
// clients are taken once descriptors are free again.
#include "accept_pause.h"
#include "both_servers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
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

bool ConnectTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class AcceptPause : public hosttest::BothServers {
protected:
  void SetUp() override {
    hosttest::BothServers::SetUp();
    AcceptPauseInit();
    HostNotice = [this](std::string_view line) { Notices.emplace_back(line); };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Saved), 0);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &Saved);
    for (int fd : Clients)
      ::close(fd);
    HostNotice = nullptr;
    hosttest::BothServers::TearDown();
  }
  rlimit Saved{};
  std::vector<int> Clients;
  std::vector<std::string> Notices;
};

TEST_F(AcceptPause, OutOfDescriptorsPausesAcceptingAndSaysSoOnce) {
  // The clients' sockets exist before the table is closed; connecting needs no new one.
  for (int i = 0; i < 4; ++i)
    Clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit full = Saved;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);

  ASSERT_TRUE(ConnectTo(Clients[0], ServerSocket1->ListeningPort()));
  ASSERT_TRUE(ConnectTo(Clients[1], ServerSocket1->ListeningPort()));
  ASSERT_TRUE(ConnectTo(Clients[2], KissServerListenPort()));
  ASSERT_TRUE(ConnectTo(Clients[3], KissServerListenPort()));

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
  EXPECT_LT(cpu, elapsed / 2) << cpu << " s of CPU in " << elapsed << " s";
  EXPECT_TRUE(AgwClients.empty());
  EXPECT_TRUE(KissClientSockets.empty());
  ASSERT_EQ(Notices.size(), 1u);
  EXPECT_EQ(Notices[0], AcceptPauseNotice);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Saved), 0);
  EXPECT_TRUE(PumpUntil([] { return AgwClients.size() == 2 && KissClientSockets.size() == 2; }));
  EXPECT_EQ(Notices.size(), 1u);
}

} // namespace
