// The demo that ./run.sh runs, started as a user starts it: on a terminal (a pseudo-terminal
// here), on free ports and in a folder of the test's own, with no display and no runtime
// folder, so that it starts its own. This process adopts whatever the script leaves behind,
// so a program it started that outlives it shows up as a child here.
#include "port_holders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const Ready = "Close its window or press Ctrl-C to end it.";

fs::path BuildBin() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

fs::path TestFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The processes this one has adopted or started and not yet reaped, by command line.
std::vector<std::string> Survivors() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    for (char& c : line)
      if (c == '\0') c = ' ';
    left.push_back(pid + " " + line);
  }
  return left;
}

// Ends what a failing run left, so that the next case starts clean.
void EndSurvivors() {
  for (int i = 0; i < 3; ++i)
    for (const std::string& s : Survivors())
      ::kill(std::stoi(s), SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// One run of scripts/run-demo.sh on a pseudo-terminal.
class TDemo {
public:
  TDemo(const fs::path& bin, const fs::path& folder, uint16_t agw, uint16_t kiss) {
    const std::string script = TV_SCRIPTS_DIR "/run-demo.sh";
    const std::vector<std::string> args = {script, bin.string(), (folder / "demo").string(),
                                           std::to_string(agw), std::to_string(kiss)};
    Pid = ::forkpty(&Master, nullptr, nullptr, nullptr);
    if (Pid == 0) {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("XDG_RUNTIME_DIR");
      std::vector<char*> argv;
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TDemo() {
    CloseTerminal();
    if (Pid > 0 && !Ended) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
  }

  // Reads the terminal until it shows `text`, the script ends or the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Output.find(text) == std::string::npos) {
      Reap();
      if (Clock::now() > deadline) return false;
      pollfd p{Master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char b[4096];
        const ssize_t n = ::read(Master, b, sizeof b);
        if (n > 0)
          Output.append(b, static_cast<std::size_t>(n));
        else if (Ended)
          return Output.find(text) != std::string::npos;
      } else if (Ended && !(p.revents & POLLIN)) {
        return Output.find(text) != std::string::npos;
      }
    }
    return true;
  }

  // Waits for the script's end, reaping what it leaves meanwhile; its exit status, or -1.
  int WaitEnd(std::chrono::seconds bound, int signalEvery = 0) {
    const auto deadline = Clock::now() + bound;
    while (!Ended && Clock::now() < deadline) {
      if (signalEvery) ::kill(Pid, signalEvery);
      Drain();
      Reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Ended && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }

  // What the terminal has received so far.
  void Drain() {
    pollfd p{Master, POLLIN, 0};
    char b[4096];
    ssize_t n = 0;
    while (Master >= 0 && ::poll(&p, 1, 0) > 0 && (n = ::read(Master, b, sizeof b)) > 0)
      Output.append(b, static_cast<std::size_t>(n));
  }

  // A terminal window closing: the master side goes, and the script gets a hang-up.
  void CloseTerminal() {
    if (Master >= 0) ::close(Master);
    Master = -1;
  }

  pid_t Pid = -1;
  std::string Output;

private:
  int Master = -1;
  bool Ended = false;
  int Status = 0;

  void Reap() {
    int status = 0;
    pid_t p;
    while ((p = ::waitpid(-1, &status, WNOHANG)) > 0)
      if (p == Pid) {
        Ended = true;
        Status = status;
      }
  }
};

class RunDemo : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(fs::exists(BuildBin() / "tessavim"));
    Folder = TestFolder("run-demo");
  }
  void TearDown() override {
    EndSurvivors();
    fs::remove_all(Folder);
  }
  fs::path Folder;
};

TEST_F(RunDemo, AHangUpEndsEverythingItStartedEvenWhenSignalsFollow) {
  struct TCase {
    const char* Name;
    int FollowingSignal; // sent again and again while the script cleans up
  };
  const TCase cases[] = {
      {"hang-up alone", 0},   {"hang-up alone, again", 0}, {"further hang-ups", SIGHUP},
      {"interrupts", SIGINT}, {"terminations", SIGTERM},
  };
  bool first = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDemo demo(BuildBin(), Folder, FreePort(), FreePort());
    ASSERT_GT(demo.Pid, 0);
    ASSERT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
    if (first) {
      // The newcomer's view: frames within seconds, and no warning about a runtime folder.
      EXPECT_TRUE(demo.WaitFor("1: [ZUREVER-1]", std::chrono::seconds(60))) << demo.Output;
      EXPECT_EQ(demo.Output.find("XDG_RUNTIME_DIR"), std::string::npos) << demo.Output;
      first = false;
    }
    demo.CloseTerminal();
    // Ended by the hang-up, or by a signal that came with it before its trap ran.
    const int status = demo.WaitEnd(std::chrono::seconds(60), c.FollowingSignal);
    EXPECT_TRUE(status == 129 || (c.FollowingSignal && status == 128 + c.FollowingSignal))
        << status << "\n"
        << demo.Output;
    const std::vector<std::string> left = Survivors();
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << left.front();
    EndSurvivors();
  }
}

TEST_F(RunDemo, APortHeldInAnyWayIsNamedBeforeAnythingStarts) {
  for (const THoldExpectation& e : HoldCases()) {
    SCOPED_TRACE(e.Case.Name);
    for (const bool agwRole : {true, false}) {
      SCOPED_TRACE(agwRole ? "as the AGWPE port" : "as the KISS port");
      if (agwRole ? e.AgwListens : e.KissListens) continue;
      const uint16_t held = FreePort();
      TPortHolder holder;
      ASSERT_TRUE(holder.Hold(e.Case, held)) << holder.Error;
      const uint16_t other = FreePort();
      TDemo demo(BuildBin(), Folder, agwRole ? held : other, agwRole ? other : held);
      EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 1);
      demo.Drain();
      EXPECT_NE(demo.Output.find("Port " + std::to_string(held) +
                                 " is in use: tessavim cannot listen on it"),
                std::string::npos)
          << demo.Output;
      EXPECT_EQ(demo.Output.find("Port " + std::to_string(other)), std::string::npos);
      EXPECT_FALSE(fs::exists(Folder / "demo")) << "it started before refusing";
      const std::vector<std::string> left = Survivors();
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

TEST_F(RunDemo, TheModemListensBesideWhatDoesNotHoldItsPort) {
  for (const THoldExpectation& e : HoldCases()) {
    SCOPED_TRACE(e.Case.Name);
    for (const bool agwRole : {true, false}) {
      SCOPED_TRACE(agwRole ? "as the AGWPE port" : "as the KISS port");
      if (!(agwRole ? e.AgwListens : e.KissListens)) continue;
      const uint16_t held = FreePort();
      TPortHolder holder;
      ASSERT_TRUE(holder.Hold(e.Case, held)) << holder.Error;
      const uint16_t other = FreePort();
      TDemo demo(BuildBin(), Folder, agwRole ? held : other, agwRole ? other : held);
      EXPECT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
      ::kill(demo.Pid, SIGTERM);
      EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 143) << demo.Output;
      const std::vector<std::string> left = Survivors();
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

// A port taken after the check, between the check and the modem's start: the script sees
// that the modem does not listen, names the port and ends the modem waiting behind its box.
TEST_F(RunDemo, APortTakenAfterTheCheckIsNamedOnceTheModemFailsToListen) {
  const fs::path bin = Folder / "bin";
  fs::create_directories(bin);
  fs::create_symlink(BuildBin() / "tessavim", bin / "tessavim");
  fs::create_symlink(BuildBin() / "zv1gen", bin / "zv1gen");
  std::ofstream(bin / "portcheck") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "portcheck", fs::perms::owner_all);
  for (const bool agwRole : {true, false}) {
    SCOPED_TRACE(agwRole ? "the AGWPE port" : "the KISS port");
    const uint16_t held = FreePort();
    TPortHolder holder;
    ASSERT_TRUE(holder.Hold({"", THoldKind::Outgoing, "127.0.0.1"}, held)) << holder.Error;
    const uint16_t other = FreePort();
    TDemo demo(bin, Folder, agwRole ? held : other, agwRole ? other : held);
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(120)), 1) << demo.Output;
    demo.Drain();
    EXPECT_NE(demo.Output.find("Port " + std::to_string(held) +
                               " is in use: tessavim cannot listen on it."),
              std::string::npos)
        << demo.Output;
    EXPECT_EQ(demo.Output.find("Port " + std::to_string(other)), std::string::npos) << demo.Output;
    const std::vector<std::string> left = Survivors();
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

} // namespace
