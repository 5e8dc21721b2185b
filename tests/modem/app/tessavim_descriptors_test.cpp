// The real tessavim program when it runs out of descriptors after its servers have served
// and lost clients: it does not spin, every beacon still reaches the clients it has, the
// monitor (and its log) say so once, the clients that came meanwhile are served once
// descriptors are back, and the log holds every line of that time.
#include "../host/agw_client.h"
#include "ax25.h"
#include "loopback.h"
#include "program_files.h"
#include "pulse_server.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using agwtest::Request;

namespace {

bool HaveIPv6Loopback() {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

// A client on loopback, of either family, and what it has received.
struct TClient {
  int Fd = -1;
  uint16_t LocalPort = 0;
  std::string In;
};

TClient ConnectTo(int family, uint16_t port, Clock::time_point deadline) {
  TClient c;
  while (Clock::now() < deadline) {
    c.Fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      sockaddr_storage me{};
      socklen_t n = sizeof me;
      ::getsockname(c.Fd, reinterpret_cast<sockaddr*>(&me), &n);
      c.LocalPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
      return c;
    }
    ::close(c.Fd);
    c.Fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return c;
}

void Send(const TClient& c, std::string_view bytes) {
  ASSERT_EQ(::send(c.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Reads every client until `done` holds or the deadline passes; returns `done`.
bool ReadUntil(std::vector<TClient*> clients, Clock::time_point deadline,
               const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::vector<pollfd> p;
    for (TClient* c : clients)
      p.push_back({c->Fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) clients[i]->In.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// The AGWPE frames of a stream of whole frames: kind letter and data.
std::vector<std::pair<char, std::string>> AgwFrames(std::string_view s) {
  std::vector<std::pair<char, std::string>> out;
  while (s.size() >= 36) {
    const std::size_t len =
        static_cast<uint8_t>(s[28]) | (static_cast<std::size_t>(static_cast<uint8_t>(s[29])) << 8);
    if (s.size() < 36 + len) break;
    out.emplace_back(s[4], std::string(s.substr(36, len)));
    s.remove_prefix(36 + len);
  }
  return out;
}

// The raw frames ('K') an AGWPE client has received.
std::vector<std::string> AgwRawFrames(const TClient& c) {
  std::vector<std::string> raw;
  for (auto& [kind, data] : AgwFrames(c.In))
    if (kind == 'K') raw.push_back(data);
  return raw;
}

bool AgwAnswered(const TClient& c) {
  for (auto& [kind, data] : AgwFrames(c.In))
    if (kind == 'R') return true;
  return false;
}

// Whether the program has taken the connection that `c` made to `serverPort`: until it is
// accepted, the kernel's entry for the server's end of it has no socket (inode 0).
bool Accepted(const TClient& c, uint16_t serverPort) {
  char ports[32];
  std::snprintf(ports, sizeof ports, ":%04X", serverPort);
  const std::string local = ports;
  std::snprintf(ports, sizeof ports, ":%04X", c.LocalPort);
  const std::string remote = ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string sl, l, r, skip, inode;
      fields >> sl >> l >> r;
      for (int i = 0; i < 6; ++i)
        fields >> skip;
      fields >> inode;
      if (l.ends_with(local) && r.ends_with(remote)) return inode != "0";
    }
  }
  return false;
}

// The lowest descriptor number the process has free.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int n = 0;
  while (open.count(n))
    ++n;
  return n;
}

class TessavimDescriptorsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = PrepareProgramFolder("tessavim-fds");
    ASSERT_FALSE(Dir.empty()) << "tessavim is not built";
  }
  void TearDown() override {
    for (const auto& c : Clients)
      if (c->Fd >= 0) ::close(c->Fd);
    EndChild(Pid);
    fs::remove_all(Dir);
  }
  // The test's clients, closed at its end.
  TClient* Keep(TClient c) {
    Clients.push_back(std::make_unique<TClient>(std::move(c)));
    return Clients.back().get();
  }
  static void Close(TClient* c) {
    ::close(c->Fd);
    c->Fd = -1;
  }

  fs::path Dir;
  pid_t Pid = -1;
  std::vector<std::unique_ptr<TClient>> Clients;
};

TEST_F(TessavimDescriptorsTest, OutOfDescriptorsAfterServingClientsPausesDecodesOnAndServesLater) {
  std::signal(SIGPIPE, SIG_IGN);
  TPipeServer server(Dir / "pulse");
  ASSERT_TRUE(server.Start());
  std::ofstream(Dir / "home" / ".asoundrc") << server.AlsaConfig();
  const bool ipv6 = HaveIPv6Loopback();
  std::vector<int> families = {AF_INET};
  if (ipv6) families.push_back(AF_INET6);
  const uint16_t agwPort = FreePort();
  const uint16_t kissPort = FreePort();
  const fs::path log = Dir / "monitor.txt";
  // "::" gives the AGWPE server a listening socket for each family; the KISS server has one
  // for both.
  std::ofstream(Dir / "prog" / "tessavim.ini")
      << "[Init]\nMonitorLog=" << log.string() << "\n[AGWHost]\nServer=1\nPort=" << agwPort
      << (ipv6 ? "\nAddress=::" : "") << "\n[KISS]\nServer=1\nPort=" << kissPort << "\n";
  Pid = StartModemProgram(Dir);
  ASSERT_GT(Pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(120);

  // The clients that stay all along: a KISS client and an AGWPE client taking raw frames.
  TClient* kiss = Keep(ConnectTo(AF_INET, kissPort, deadline));
  ASSERT_GE(kiss->Fd, 0) << "KISS server on " << kissPort;
  TClient* agw = Keep(ConnectTo(AF_INET, agwPort, deadline));
  ASSERT_GE(agw->Fd, 0) << "AGWPE server on " << agwPort;
  ASSERT_NO_FATAL_FAILURE(Send(*agw, Request(0, 'k') + Request(0, 'R')));
  ASSERT_TRUE(ReadUntil({agw}, deadline, [&] { return AgwAnswered(*agw); }));
  ASSERT_TRUE(server.WaitRecording(deadline)) << "the program records";

  TTestSignal o;
  o.LeadSeconds = 0.3;
  o.TrailSeconds = 0.5;
  std::vector<std::string> datas;
  for (int i = 1; i <= 8; ++i)
    datas.push_back(ZureVerBeacon(i));
  const auto play = [&](std::size_t from, std::size_t to) {
    const std::vector<std::string> part(datas.begin() + static_cast<std::ptrdiff_t>(from),
                                        datas.begin() + static_cast<std::ptrdiff_t>(to));
    return server.Play(MakeZureVerSignal(part, o), 2, deadline);
  };
  std::vector<std::string> expected;
  for (const std::string& d : datas)
    expected.push_back(std::string(1, '\0') + ZureVerDeliveredFrame(d));
  const auto firstOf = [&](std::size_t n) {
    return std::vector<std::string>(expected.begin(),
                                    expected.begin() + static_cast<std::ptrdiff_t>(n));
  };

  // Every listening socket serves a client that goes again; the KISS ones see the first two
  // beacons, the AGWPE ones an answer.
  {
    std::vector<TClient*> passing;
    for (int family : families) {
      passing.push_back(Keep(ConnectTo(family, kissPort, deadline)));
      passing.push_back(Keep(ConnectTo(family, agwPort, deadline)));
      ASSERT_GE(passing.end()[-2]->Fd, 0);
      ASSERT_GE(passing.back()->Fd, 0);
      ASSERT_NO_FATAL_FAILURE(Send(*passing.back(), Request(0, 'R')));
    }
    std::vector<TClient*> all = passing;
    all.push_back(kiss);
    all.push_back(agw);
    ASSERT_TRUE(play(0, 2));
    const bool served = ReadUntil(all, deadline, [&] {
      for (std::size_t i = 0; i < passing.size(); ++i)
        if (i % 2 == 0 ? KissFrames(passing[i]->In).size() < 2 : !AgwAnswered(*passing[i]))
          return false;
      return KissFrames(kiss->In).size() >= 2 && AgwRawFrames(*agw).size() >= 2;
    });
    ASSERT_TRUE(served) << "the passing clients were not all served";
    for (TClient* c : passing)
      Close(c);
    // Their descriptors are free again before the limit is set, or they would be the spare.
    const auto released = [&] {
      for (std::size_t i = 0; i < passing.size(); ++i)
        if (Accepted(*passing[i], i % 2 == 0 ? kissPort : agwPort)) return false;
      return true;
    };
    while (!released() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(released()) << "the program holds the passing clients";
  }
  ASSERT_EQ(KissFrames(kiss->In), firstOf(2));
  ASSERT_EQ(AgwRawFrames(*agw), firstOf(2));

  // No descriptor left: the limit at the lowest free one, checked again after it is set.
  rlimit saved{};
  ASSERT_EQ(::prlimit(Pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 20) << "the program's descriptors do not hold still";
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(Pid));
    ASSERT_EQ(::prlimit(Pid, RLIMIT_NOFILE, &none, nullptr), 0);
    if (static_cast<rlim_t>(LowestFreeDescriptor(Pid)) >= none.rlim_cur) break;
  }
  // Clients come meanwhile, at every listening socket; the AGWPE ones ask at once.
  std::vector<std::pair<TClient*, uint16_t>> waiting;
  for (int family : families) {
    waiting.emplace_back(Keep(ConnectTo(family, kissPort, deadline)), kissPort);
    waiting.emplace_back(Keep(ConnectTo(family, agwPort, deadline)), agwPort);
    ASSERT_NO_FATAL_FAILURE(Send(*waiting.back().first, Request(0, 'R')));
  }
  for (auto& [c, port] : waiting)
    ASSERT_GE(c->Fd, 0);

  const double cpu0 = CpuSeconds(Pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2)); // the time over which CPU is counted
  const double cpu = CpuSeconds(Pid) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t takenShort = 0;
  for (auto& [c, port] : waiting)
    takenShort += Accepted(*c, port) ? 1 : 0;

  // Decoding goes on for the clients the program has.
  ASSERT_TRUE(play(2, 6));
  ReadUntil({kiss, agw}, std::min(deadline, Clock::now() + std::chrono::seconds(15)),
            [&] { return KissFrames(kiss->In).size() >= 6 && AgwRawFrames(*agw).size() >= 6; });
  const std::size_t kissShort = KissFrames(kiss->In).size() - 2;
  const std::size_t agwShort = AgwRawFrames(*agw).size() - 2;
  std::printf("[ figures  ] without descriptors: %.2f s CPU in %.2f s; %zu of %zu waiting clients "
              "taken; beacons delivered %zu (KISS) and %zu (AGWPE) of 4\n",
              cpu, wall, takenShort, waiting.size(), kissShort, agwShort);
  EXPECT_LT(cpu, 0.5 * wall) << "the program spins while descriptors are out";
  EXPECT_EQ(takenShort, 0u) << "a client was taken with no descriptor left";
  EXPECT_EQ(KissFrames(kiss->In), firstOf(6));
  EXPECT_EQ(AgwRawFrames(*agw), firstOf(6));

  // Descriptors come back: the clients that waited are served.
  ASSERT_EQ(::prlimit(Pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  std::vector<TClient*> all = {kiss, agw};
  for (auto& [c, port] : waiting)
    all.push_back(c);
  const bool taken =
      ReadUntil(all, std::min(deadline, Clock::now() + std::chrono::seconds(20)), [&] {
        for (auto& [c, port] : waiting)
          if (!Accepted(*c, port) || (port == agwPort && !AgwAnswered(*c))) return false;
        return true;
      });
  EXPECT_TRUE(taken) << "the waiting clients were not all served";
  ASSERT_TRUE(play(6, 8));
  ReadUntil(all, std::min(deadline, Clock::now() + std::chrono::seconds(15)), [&] {
    for (auto& [c, port] : waiting)
      if (port == kissPort && KissFrames(c->In).size() < 2) return false;
    return KissFrames(kiss->In).size() >= 8 && AgwRawFrames(*agw).size() >= 8;
  });
  EXPECT_EQ(KissFrames(kiss->In), expected);
  EXPECT_EQ(AgwRawFrames(*agw), expected);
  for (auto& [c, port] : waiting)
    if (port == kissPort) {
      const std::vector<std::string> last(expected.end() - 2, expected.end());
      EXPECT_EQ(KissFrames(c->In), last) << "a KISS client that waited";
    }

  // The log holds every line of the time without descriptors, written while the program
  // runs: each beacon once, in order, and the notice once, before the beacons it came with.
  const auto beaconLine = [&](const std::string& data) {
    std::string hex;
    for (char c : ZureVerDeliveredFrame(data))
      hex += ByteToHex(static_cast<uint8_t>(c)) + " ";
    return "R]\r\n" + hex + "\r\n";
  };
  std::string text;
  const auto logDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(15));
  while (Clock::now() < logDeadline) {
    text = ReadFile(log);
    if (text.find(beaconLine(datas.back())) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::size_t inLog = 0;
  std::vector<std::size_t> at;
  for (const std::string& d : datas) {
    const std::size_t p = text.find(beaconLine(d));
    at.push_back(p);
    if (p != std::string::npos) {
      ++inLog;
      EXPECT_EQ(text.find(beaconLine(d), p + 1), std::string::npos) << "a beacon twice";
    }
  }
  const std::string notice =
      "No descriptor left for a new client connection; accepting clients pauses until one is "
      "free\r\n";
  std::size_t notices = 0;
  for (std::size_t p = text.find(notice); p != std::string::npos; p = text.find(notice, p + 1))
    ++notices;
  std::printf("[ figures  ] monitor log: %zu of %zu beacon lines, %zu notice(s)\n", inLog,
              datas.size(), notices);
  EXPECT_EQ(inLog, datas.size());
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "beacon lines out of order";
  ASSERT_EQ(notices, 1u) << text.size() << "\n"
                         << text.substr(text.size() > 600 ? text.size() - 600 : 0);
  const std::size_t n = text.find(notice);
  EXPECT_GT(n, at[1]);
  EXPECT_LT(n, at[2]);

  ASSERT_EQ(::kill(Pid, SIGTERM), 0);
  int status = 0;
  const auto endBy = Clock::now() + std::chrono::seconds(20);
  bool ended = false;
  while (!ended && Clock::now() < endBy) {
    ended = ::waitpid(Pid, &status, WNOHANG) == Pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended) << "tessavim did not end on SIGTERM";
  Pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
