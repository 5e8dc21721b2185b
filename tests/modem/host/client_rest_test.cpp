// The second descriptor kept for every client of both servers: a program the modem starts
// while clients are connected must hold none of the servers' sockets, or the clients
// would never see the modem end.
#include "both_servers.h"
#include "raw_client.h"

#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using agwtest::PumpUntil;

// The socket descriptors of a process above the standard three, with what they point at.
std::map<int, std::string> Sockets(const std::string& process) {
  std::map<int, std::string> out;
  const std::string folder = "/proc/" + process + "/fd";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::stoi(name);
    if (fd <= 2) continue;
    char target[256];
    const ssize_t n = ::readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.rfind("socket:", 0) == 0) out[fd] = t;
  }
  ::closedir(d);
  return out;
}

std::string Comm(qint64 pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

class ClientRest : public hosttest::BothServers {
protected:
  void SetUp() override {
    for (const auto& [fd, target] : Sockets("self"))
      Before.insert(target);
    hosttest::BothServers::SetUp();
  }
  std::set<std::string> Before;
};

TEST_F(ClientRest, ProgramStartedWhileClientsAreConnectedHoldsNoneOfTheirSockets) {
  QTcpSocket agw, kiss;
  agw.connectToHost("127.0.0.1", ServerSocket1->ListeningPort());
  kiss.connectToHost("127.0.0.1", KissServerListenPort());
  ASSERT_TRUE(PumpUntil([&] { return AgwClients.size() == 1 && KissClientSockets.size() == 1; }));

  // Both listening sockets, the server's side of both clients (a second descriptor points
  // at the same socket) and the test's own two clients.
  std::set<std::string> own;
  for (const auto& [fd, target] : Sockets("self")) {
    if (Before.count(target)) continue;
    own.insert(target);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited";
  }
  ASSERT_GE(own.size(), 6u);

  // As the volume commands are started: detached, not waited for.
  qint64 pid = 0;
  ASSERT_TRUE(QProcess::startDetached("sleep", {"30"}, QString(), &pid));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PumpUntil([&] { return Comm(pid) == "sleep"; }));
  const std::map<int, std::string> child = Sockets(std::to_string(pid));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (const auto& [fd, target] : child)
    EXPECT_EQ(own.count(target), 0u) << "the started program holds " << target;
}

// Sixty senders one after another, each connecting, sending one frame and closing at once:
// the server takes their connections faster than it handles their closes, and still every
// frame arrives. An empty table is no sign that all are in: connections still waiting in
// the kernel's queue are in no table yet, so the wait is for every frame and no row.
TEST_F(ClientRest, BurstOfOneShotSendersDeliversEveryFrame) {
  struct Case {
    const char* name;
    uint16_t port;
    std::function<std::string(const std::string&)> request;
    std::function<std::size_t()> queued;
    std::function<std::size_t()> rows;
  };
  const Case cases[] = {
      {"AGWPE", ServerSocket1->ListeningPort(),
       [](const std::string& f) { return agwtest::Request(0, 'K', "", "", '\0' + f); },
       [] { return TXQueue[1].size(); }, [] { return AgwClients.size(); }},
      {"KISS", KissServerListenPort(),
       [](const std::string& f) { return std::string("\xC0\x00", 2) + f + "\xC0"; },
       [] { return KissTxFrames[1].size(); }, [] { return KissClientSockets.size(); }},
  };
  constexpr int Senders = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done = false;
    std::atomic<int> sent = 0;
    std::thread burst([&] {
      for (int i = 0; i < Senders; ++i) {
        TRawClient sender(c.port);
        if (sender.Connected && sender.Send(c.request("one-shot " + std::to_string(i)))) ++sent;
        sender.Close(false);
      }
      done = true;
    });
    const bool settled = PumpUntil(
        [&] { return done && c.queued() >= static_cast<std::size_t>(Senders) && c.rows() == 0; },
        60000);
    burst.join();
    EXPECT_EQ(sent, Senders);
    EXPECT_TRUE(settled) << c.queued() << " queued, " << c.rows() << " rows";
    EXPECT_EQ(c.queued(), static_cast<std::size_t>(Senders));
  }
}

} // namespace
