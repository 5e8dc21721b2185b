// The real tessavim program when AGWPE and KISS clients vanish without a word (their host
// loses its network: no FIN, no reset ever comes): the servers find them within two minutes
// and let them go, new clients are served again and a live client stays. The vanishing clients sit
// in a network namespace of their own, reached through a veth pair whose far end is then
// set down; that needs root (or CAP_NET_ADMIN) and iproute2, and the test is skipped
// without them. It runs for about two minutes.
#include "../host/agw_client.h"
#include "kiss_mode.h"
#include "loopback.h"
#include "program_clients.h"
#include "program_files.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace programtest;
using agwtest::Request;

namespace {

constexpr std::size_t Vanishing = 31;

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace joined to this one by a veth pair: this end 10.213.77.1, the far end
// 10.213.77.2.
class TFarHost {
public:
  TFarHost()
      : Name("tvsilent" + std::to_string(::getpid())),
        Near("tvn" + std::to_string(::getpid() % 100000)),
        Far("tvf" + std::to_string(::getpid() % 100000)) {}
  ~TFarHost() {
    Run("ip netns del " + Name);
    Run("ip link del " + Near);
  }
  TFarHost(const TFarHost&) = delete;
  TFarHost& operator=(const TFarHost&) = delete;

  // Empty when made, else why not.
  std::string Make() {
    if (!Run("ip netns add " + Name)) return "cannot make a network namespace (ip netns add)";
    const bool ok = Run("ip link add " + Near + " type veth peer name " + Far + " netns " + Name) &&
                    Run("ip addr add 10.213.77.1/24 dev " + Near) &&
                    Run("ip link set " + Near + " up") &&
                    Run("ip -n " + Name + " addr add 10.213.77.2/24 dev " + Far) &&
                    Run("ip -n " + Name + " link set " + Far + " up") &&
                    Run("ip -n " + Name + " link set lo up");
    return ok ? "" : "cannot join a network namespace by a veth pair";
  }
  // The far host is gone: nothing it sends or answers reaches this end any more.
  bool Vanish() { return Run("ip -n " + Name + " link set " + Far + " down"); }

  // A process in the namespace holding connections to ports at this end (a number each),
  // which ask for nothing; -1 when it could not be started or connect.
  pid_t Connect(const std::vector<std::pair<uint16_t, std::size_t>>& ports) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int ns = ::open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
      for (const auto& [port, n] : ports) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.213.77.1", &a.sin_addr);
        for (std::size_t i = 0; i < n; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
        }
      }
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool ok = pid > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!ok && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

private:
  std::string Name, Near, Far;
};

// A new AGWPE client on loopback that asks for the version; whether it is answered within
// `waitMs`.
bool NewClientAnswered(uint16_t port, int waitMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  TClient c = ConnectTo(AF_INET, port, until);
  if (c.Fd < 0) return false;
  const std::string r = Request(0, 'R');
  bool answered =
      ::send(c.Fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size()) &&
      ReadUntil({&c}, until, [&] { return AgwAnswered(c); });
  ::close(c.Fd);
  return answered;
}

// A new KISS client on loopback; whether it is kept for `waitMs` rather than closed at once.
bool NewKissClientKept(uint16_t port, int waitMs) {
  TClient c = ConnectTo(AF_INET, port, Clock::now() + std::chrono::milliseconds(waitMs));
  if (c.Fd < 0) return false;
  pollfd p{c.Fd, POLLIN | POLLRDHUP, 0};
  const bool closed = ::poll(&p, 1, waitMs) == 1;
  ::close(c.Fd);
  return !closed;
}

TEST(TessavimSilentClients, VanishedClientsAreLetGoWithinTwoMinutesAndNewOnesServed) {
  std::signal(SIGPIPE, SIG_IGN);
  TFarHost far;
  const std::string why = far.Make();
  if (!why.empty()) GTEST_SKIP() << why << ": needs root (CAP_NET_ADMIN) and iproute2";

  const fs::path dir = PrepareProgramFolder("tessavim-silent");
  ASSERT_FALSE(dir.empty()) << "tessavim is not built";
  pid_t pid = -1, holder = -1;
  struct TCleanup {
    fs::path Dir;
    pid_t& Pid;
    pid_t& Holder;
    ~TCleanup() {
      EndChild(Pid);
      if (Holder > 0) {
        ::kill(Holder, SIGKILL);
        ::waitpid(Holder, nullptr, 0);
      }
      fs::remove_all(Dir);
    }
  } cleanup{dir, pid, holder};

  TPipeServer sound(dir / "pulse");
  ASSERT_TRUE(sound.Start());
  std::ofstream(dir / "home" / ".asoundrc") << sound.AlsaConfig();
  const uint16_t port = FreePort();
  const uint16_t kissPort = FreePort();
  std::ofstream(dir / "prog" / "tessavim.ini")
      << "[AGWHost]\nServer=1\nAddress=0.0.0.0\nPort=" << port
      << "\n[KISS]\nServer=1\nPort=" << kissPort << "\n";
  pid = StartModemProgram(dir);
  ASSERT_GT(pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);

  TClient live = ConnectTo(AF_INET, port, deadline);
  ASSERT_GE(live.Fd, 0) << "AGWPE server on " << port;
  ASSERT_NO_FATAL_FAILURE(Send(live, Request(0, 'R')));
  ASSERT_TRUE(ReadUntil({&live}, deadline, [&] { return AgwAnswered(live); }));

  // The KISS server, sent nothing while no beacon comes, is held the same way.
  holder = far.Connect({{port, Vanishing}, {kissPort, KissMaxClients}});
  ASSERT_GT(holder, 0) << "the far host's clients did not connect";
  // The servers are full: a new client is closed at once.
  EXPECT_FALSE(NewClientAnswered(port, 2000)) << "the AGWPE server is not full";
  EXPECT_FALSE(NewKissClientKept(kissPort, 1000)) << "the KISS server is not full";

  ASSERT_TRUE(far.Vanish());
  const auto gone = Clock::now();
  // New clients, one every few seconds, until 8 have been served or the bound has passed.
  std::size_t served = 0, tried = 0;
  double firstServed = -1;
  while (served < 8 && Clock::now() < gone + std::chrono::seconds(150)) {
    ++tried;
    if (NewClientAnswered(port, 1000)) {
      if (served++ == 0) firstServed = std::chrono::duration<double>(Clock::now() - gone).count();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  const bool kissKept = NewKissClientKept(kissPort, 1000);
  live.In.clear();
  ASSERT_NO_FATAL_FAILURE(Send(live, Request(0, 'R')));
  const bool liveAnswered =
      ReadUntil({&live}, Clock::now() + std::chrono::seconds(5), [&] { return AgwAnswered(live); });
  std::printf("[ figures  ] %zu clients vanished: %zu of 8 new clients served (%zu tried), the "
              "first %.0f s after; the live client %s; a new KISS client %s\n",
              Vanishing, served, tried, firstServed, liveAnswered ? "answered" : "not answered",
              kissKept ? "kept" : "closed");
  EXPECT_EQ(served, 8u);
  EXPECT_GE(firstServed, 0.0);
  EXPECT_LT(firstServed, 120.0) << "not within two minutes";
  EXPECT_TRUE(liveAnswered) << "the live client was let go";
  EXPECT_TRUE(kissKept) << "the KISS server still holds the vanished clients";
  ::close(live.Fd);
}

} // namespace
