// The real tessavim program when it runs out of descriptors after its servers have served
// and lost clients: it does not spin, every beacon still reaches the clients it has, the
// monitor (and its log) say so once, the clients that came meanwhile are served once
// descriptors are back, and the log holds every line of that time. Started under a low
// limit, with more clients than the limit leaves room for, it lives on when its idle paint
// threads start again.
#include "../host/agw_client.h"
#include "accept_pause.h"
#include "ax25.h"
#include "ax25_agw.h"
#include "kiss_mode.h"
#include "loopback.h"
#include "program_clients.h"
#include "program_files.h"
#include "pulse_server.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace programtest;
using namespace std::chrono_literals;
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

// The threads of Qt's pool the process has; they end after lying idle for 30 s and start
// again when a paint needs them.
std::size_t PooledThreads(pid_t pid) {
  std::size_t n = 0;
  std::error_code gone;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
    n += ReadFile(e.path() / "comm") == "Thread (pooled)\n" ? 1 : 0;
  return n;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code gone;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone))
    ++n;
  return n;
}

bool Alive(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Each wait is bounded by what it waits for, not by a share of one bound for the whole test:
// on a busy machine the steps before it may have taken longer.
Clock::time_point Within(std::chrono::seconds s) {
  return Clock::now() + s;
}

// The kernel's name of a TCP state, as its tables number it.
std::string TcpState(int state) {
  static const char* const names[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                      "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                      "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  return state >= 0 && static_cast<std::size_t>(state) < std::size(names) ? names[state]
                                                                          : std::to_string(state);
}

// A client that waited is served once the program has taken it and, at the AGWPE server,
// answered what it asked.
bool Served(const TClient& c, uint16_t port, uint16_t kissPort) {
  return Accepted(c, port) && (port == kissPort || AgwAnswered(c));
}

// How each client that waits and is not served stands, on both ends of its connection: the
// server side as the system's tables show it, the client's own state, and whether it has
// seen the end of the stream. A connection the program closed shows as a client at its end,
// with no server side left or one that is closing.
std::string Unserved(const std::vector<std::pair<TClient*, uint16_t>>& clients, uint16_t kissPort) {
  std::ostringstream out;
  for (const auto& [c, port] : clients) {
    if (Served(*c, port, kissPort)) continue;
    const TServerSide side = ServerSideEntry(*c, port);
    tcp_info info{};
    socklen_t n = sizeof info;
    const bool known = ::getsockopt(c->Fd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0;
    char b;
    const bool atEnd = ::recv(c->Fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    out << (port == kissPort ? "KISS" : "AGWPE") << " client :" << c->LocalPort << ", server side "
        << (side.Inode.empty() ? "none" : TcpState(side.State) + " inode " + side.Inode)
        << ", client " << (known ? TcpState(info.tcpi_state) : "unknown")
        << (atEnd ? " at its end" : "") << "; ";
  }
  return out.str();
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
    // What the program said is all there is to tell a failure's cause once its folder goes.
    if (HasFailure()) std::printf("tessavim's output:\n%s\n", ReadFile(Dir / "stderr.txt").c_str());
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
  // SIGTERM ends the program as its window's close does.
  void EndsOnSigterm() {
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
  // The clients that stay all along: a KISS client and an AGWPE client taking raw frames.
  void ConnectStayingClients(uint16_t kissPort, uint16_t agwPort, const TPipeServer& server) {
    // The program's start-up, its servers listening.
    Kiss = Keep(ConnectTo(AF_INET, kissPort, Within(60s)));
    ASSERT_GE(Kiss->Fd, 0) << "KISS server on " << kissPort;
    Agw = Keep(ConnectTo(AF_INET, agwPort, Within(30s)));
    ASSERT_GE(Agw->Fd, 0) << "AGWPE server on " << agwPort;
    ASSERT_NO_FATAL_FAILURE(Send(*Agw, Request(0, 'k') + Request(0, 'R')));
    ASSERT_TRUE(ReadUntil({Agw}, Within(30s), [&] { return AgwAnswered(*Agw); }));
    ASSERT_TRUE(server.WaitRecording(Within(60s))) << "the program records";
  }

  fs::path Dir;
  pid_t Pid = -1;
  std::vector<std::unique_ptr<TClient>> Clients;
  TClient* Kiss = nullptr;
  TClient* Agw = nullptr;
};

// Beacons 1 to n, played through the pipe a part at a time, at twice real time; a part is
// given four times its playing time and half a minute more.
struct TBeacons {
  TBeacons(const TPipeServer& server, int n) : Server(server) {
    Options.LeadSeconds = 0.3;
    Options.TrailSeconds = 0.5;
    for (int i = 1; i <= n; ++i)
      Datas.push_back(ZureVerBeacon(i));
  }
  bool Play(std::size_t from, std::size_t to) const {
    const std::vector<std::string> part(Datas.begin() + static_cast<std::ptrdiff_t>(from),
                                        Datas.begin() + static_cast<std::ptrdiff_t>(to));
    const std::vector<int16_t> sound = MakeZureVerSignal(part, Options);
    constexpr double speed = 2;
    const auto playing = std::chrono::duration<double>(sound.size() / 2 / 12000.0 / speed);
    return Server.Play(sound, speed,
                       Within(30s) + std::chrono::duration_cast<Clock::duration>(4 * playing));
  }
  const TPipeServer& Server;
  TTestSignal Options;
  std::vector<std::string> Datas;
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

  ASSERT_NO_FATAL_FAILURE(ConnectStayingClients(kissPort, agwPort, server));
  TClient* kiss = Kiss;
  TClient* agw = Agw;
  const TBeacons beacons(server, 8);
  const std::vector<std::string>& datas = beacons.Datas;
  const auto play = [&](std::size_t from, std::size_t to) { return beacons.Play(from, to); };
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
      passing.push_back(Keep(ConnectTo(family, kissPort, Within(20s))));
      passing.push_back(Keep(ConnectTo(family, agwPort, Within(20s))));
      ASSERT_GE(passing.end()[-2]->Fd, 0);
      ASSERT_GE(passing.back()->Fd, 0);
      ASSERT_NO_FATAL_FAILURE(Send(*passing.back(), Request(0, 'R')));
    }
    std::vector<TClient*> all = passing;
    all.push_back(kiss);
    all.push_back(agw);
    ASSERT_TRUE(play(0, 2));
    const bool served = ReadUntil(all, Within(30s), [&] {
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
    for (const auto bound = Within(30s); !released() && Clock::now() < bound;)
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
    waiting.emplace_back(Keep(ConnectTo(family, kissPort, Within(20s))), kissPort);
    waiting.emplace_back(Keep(ConnectTo(family, agwPort, Within(20s))), agwPort);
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
  ReadUntil({kiss, agw}, Within(30s),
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
  const bool taken = ReadUntil(all, Within(60s), [&] {
    for (auto& [c, port] : waiting)
      if (!Accepted(*c, port) || (port == agwPort && !AgwAnswered(*c))) return false;
    return true;
  });
  EXPECT_TRUE(taken) << "the waiting clients were not all served";
  ASSERT_TRUE(play(6, 8));
  ReadUntil(all, Within(30s), [&] {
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
  const auto logDeadline = Within(30s);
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

  ASSERT_NO_FATAL_FAILURE(EndsOnSigterm());
}

// Started as a user starts it under a low limit (ulimit -Sn), left idle until Qt's paint
// threads have ended, then more clients than the limit leaves room for at both servers, and
// beacons: the threads start again, and the program lives on, decodes and serves the
// clients it took; the clients beyond are taken when the others go.
TEST_F(TessavimDescriptorsTest, UnderALowLimitTheIdlePaintThreadsStartAgainWhileClientsTakeAll) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const int limit : {128, 100}) {
    SCOPED_TRACE("ulimit -Sn " + std::to_string(limit));
    for (const auto& c : Clients)
      if (c->Fd >= 0) Close(c.get());
    Clients.clear();
    TPipeServer server(Dir / ("pulse" + std::to_string(limit)));
    ASSERT_TRUE(server.Start());
    std::ofstream(Dir / "home" / ".asoundrc") << server.AlsaConfig();
    const uint16_t agwPort = FreePort();
    const uint16_t kissPort = FreePort();
    std::ofstream(Dir / "prog" / "tessavim.ini")
        << "[Init]\nMonitorLog=" << (Dir / "monitor.txt").string()
        << "\n[AGWHost]\nServer=1\nPort=" << agwPort << "\n[KISS]\nServer=1\nPort=" << kissPort
        << "\n";
    Pid = Spawn({"/bin/sh", "-c", "ulimit -Sn " + std::to_string(limit) + " && exec \"$0\"",
                 (Dir / "prog" / "tessavim").string()},
                ChildEnvironment({"HOME=" + (Dir / "home").string(), "QT_QPA_PLATFORM=offscreen"}),
                Dir / "stderr.txt");
    ASSERT_GT(Pid, 0);

    ASSERT_NO_FATAL_FAILURE(ConnectStayingClients(kissPort, agwPort, server));
    TClient* kiss = Kiss;
    TClient* agw = Agw;
    const TBeacons beacons(server, 18);
    const auto play = [&](std::size_t from, std::size_t to) { return beacons.Play(from, to); };
    // Enough lines for the monitor to scroll: its scroll bar is painted with the pool's help.
    ASSERT_TRUE(play(0, 12));
    ASSERT_TRUE(
        ReadUntil({kiss, agw}, Within(30s), [&] { return KissFrames(kiss->In).size() >= 12; }));
    ASSERT_GT(PooledThreads(Pid), 0u) << "no paint thread ever ran: the state is not reached";
    // Idle until they have all ended, 30 s after their last task.
    for (const auto bound = Within(120s); PooledThreads(Pid) > 0 && Clock::now() < bound;)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(PooledThreads(Pid), 0u) << "the paint threads never ended";

    // More clients at each server than the limit leaves room for; the AGWPE ones ask. Each
    // server serves at most its bound of clients and closes any further one as it takes it:
    // with the client that stays, this many reach that bound and never pass it, so each
    // client that waits is one the program may take once descriptors are free, whichever
    // server's clients free them and in whatever order.
    constexpr std::size_t perServer = std::min(KissMaxClients, AgwMaxClients) - 1;
    std::vector<TClient*> crowd;
    for (std::size_t i = 0; i < perServer && Alive(Pid); ++i)
      for (const uint16_t port : {kissPort, agwPort}) {
        TClient* c = Keep(ConnectTo(AF_INET, port, Within(20s)));
        if (c->Fd < 0) break;
        crowd.push_back(c);
        if (port == agwPort) {
          ASSERT_NO_FATAL_FAILURE(Send(*c, Request(0, 'R')));
        }
      }
    // Taken until the servers stop: the number of descriptors holds still.
    std::size_t open = 0;
    const auto stillBy = Within(60s);
    for (std::size_t now = OpenDescriptors(Pid);
         now != open && Alive(Pid) && Clock::now() < stillBy; now = OpenDescriptors(Pid)) {
      open = now;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::size_t taken = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i)
      taken += Accepted(*crowd[i], i % 2 == 0 ? kissPort : agwPort) ? 1 : 0;

    std::vector<TClient*> all = crowd;
    all.push_back(kiss);
    all.push_back(agw);
    const bool played = play(12, 16);
    ReadUntil(all, Within(30s),
              [&] { return KissFrames(kiss->In).size() >= 16 && AgwRawFrames(*agw).size() >= 16; });
    const bool alive = Alive(Pid);
    const std::size_t threads = alive ? PooledThreads(Pid) : 0;
    std::printf("[ figures  ] ulimit -Sn %d: %zu open, %zu of %zu more clients taken; after 4 "
                "beacons %s, %zu paint threads, beacons delivered %zu (KISS) and %zu (AGWPE) "
                "of 16\n",
                limit, open, taken, crowd.size(), alive ? "alive" : "dead", threads,
                KissFrames(kiss->In).size(), AgwRawFrames(*agw).size());
    ASSERT_TRUE(alive) << ReadFile(Dir / "stderr.txt");
    EXPECT_TRUE(played);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(crowd.size(), 2 * perServer);
    EXPECT_LT(taken, crowd.size()) << "the limit never ran short";
    EXPECT_GT(threads, 0u) << "the paint threads did not start again";
    EXPECT_EQ(KissFrames(kiss->In).size(), 16u);
    EXPECT_EQ(AgwRawFrames(*agw).size(), 16u);
    // Those it took were served; a KISS client had the last four beacons.
    for (std::size_t i = 0; i < crowd.size(); ++i)
      if (!Accepted(*crowd[i], i % 2 == 0 ? kissPort : agwPort)) {
        continue;
      } else if (i % 2 == 0) {
        EXPECT_GE(KissFrames(crowd[i]->In).size(), 4u) << "a KISS client it took";
      } else {
        EXPECT_TRUE(AgwAnswered(*crowd[i])) << "an AGWPE client it took";
      }

    // The sound device goes and comes back meanwhile: the sound client finds its
    // descriptors again, and decoding goes on.
    server.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(server.Start());
    const bool recording = server.WaitRecording(Within(60s));
    const bool replayed = recording && play(16, 18);
    ReadUntil(all, Within(30s), [&] { return KissFrames(kiss->In).size() >= 18; });
    std::printf("[ figures  ] ulimit -Sn %d: the sound device back: %s, %zu open, beacons "
                "delivered %zu (KISS) of 18\n",
                limit, recording ? "recording" : "not recording",
                Alive(Pid) ? OpenDescriptors(Pid) : 0, KissFrames(kiss->In).size());
    ASSERT_TRUE(Alive(Pid)) << ReadFile(Dir / "stderr.txt");
    EXPECT_TRUE(recording) << "the sound client did not come back";
    EXPECT_TRUE(replayed);
    EXPECT_EQ(KissFrames(kiss->In).size(), 18u);
    EXPECT_EQ(AgwRawFrames(*agw).size(), 18u);

    // The taken ones go: as many of the rest are taken and served in their place. Which is
    // which is seen before any goes, as closing one lets the program take another at once.
    // A client whose connection the system gave up while the queue was full (it sees itself
    // connected, but no server side is left) cannot be taken by anyone: it waits for nothing.
    std::vector<std::pair<TClient*, uint16_t>> rest;
    std::vector<TClient*> heldKiss, heldAgw;
    std::size_t givenUp = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      const uint16_t port = i % 2 == 0 ? kissPort : agwPort;
      const std::string side = ServerSide(*crowd[i], port);
      if (side.empty())
        ++givenUp;
      else if (side != "0")
        (port == kissPort ? heldKiss : heldAgw).push_back(crowd[i]);
      else
        rest.emplace_back(crowd[i], port);
    }
    // The KISS ones first, and the AGWPE ones only once the program has had time to take
    // waiting clients in their place: what one server's clients free serves the clients
    // that wait at the other too.
    for (TClient* c : heldKiss)
      Close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * AcceptPauseMs));
    for (TClient* c : heldAgw)
      Close(c);
    std::vector<TClient*> waiting;
    for (auto& [c, port] : rest)
      waiting.push_back(c);
    // As many as were taken, or fewer only for want of descriptors: since the taken ones
    // were counted, the paint threads have started again and the sound client has connected
    // again, and what they hold is no longer free for clients. Full is where the first
    // crowd left the program (its reserve below the limit), less a client's two descriptors.
    const std::size_t room = std::min(rest.size(), taken);
    const std::size_t fullAt = open - 2;
    std::size_t servedRest = 0;
    std::size_t lastServed = 0;
    std::size_t openNow = 0;
    auto servedSince = Clock::now();
    ReadUntil(waiting, Within(60s), [&] {
      servedRest = 0;
      for (auto& [c, port] : rest)
        servedRest += Served(*c, port, kissPort) ? 1 : 0;
      if (servedRest >= room) return true;
      if (servedRest != lastServed) {
        lastServed = servedRest;
        servedSince = Clock::now();
      }
      openNow = OpenDescriptors(Pid);
      return openNow >= fullAt && Clock::now() - servedSince > 3s;
    });
    if (servedRest >= room) openNow = OpenDescriptors(Pid);
    std::printf("[ figures  ] ulimit -Sn %d: %zu of the %zu clients that waited served, %zu "
                "taken before; %zu open, full at %zu; %zu given up by the system\n",
                limit, servedRest, rest.size(), room, openNow, fullAt, givenUp);
    EXPECT_GT(servedRest, 0u) << "none of the clients that waited was taken";
    EXPECT_TRUE(servedRest >= room || openNow >= fullAt)
        << servedRest << " of the " << rest.size() << " clients that waited served, " << room
        << " expected, with room left: " << openNow << " open, full at " << fullAt
        << "; not served: " << Unserved(rest, kissPort);

    ASSERT_NO_FATAL_FAILURE(EndsOnSigterm());
  }
}

} // namespace
