// The demo that ./run.sh runs, started as a user starts it: on a terminal (a pseudo-terminal
// here), on free ports and in a folder of the test's own, with no display and no runtime
// folder, so that it starts its own. This process adopts whatever the script leaves behind,
// so a program it started that outlives it shows up as a child here.
#include "open_folder.h"
#include "port_holders.h"
#include "program_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The ready line's end, on a display of the user's as on one of the script's own.
const char* const Ready = "press Ctrl-C to end it.";
const char* const RetryAdvice = "End the program that uses it";

fs::path BuildBin() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A bin folder of the build's programs, each a link to the build's own (a copy, for a user
// who may not enter the build) or, where `scripts` names it, a shell script of that text; a
// program named with an empty text is left out.
fs::path MakeBin(const fs::path& dir,
                 const std::vector<std::pair<std::string, std::string>>& scripts = {},
                 bool copies = false) {
  fs::create_directories(dir);
  for (const char* p : {"tessavim", "zv1gen", "portcheck", "tlmview"}) {
    auto s =
        std::find_if(scripts.begin(), scripts.end(), [&](const auto& e) { return e.first == p; });
    if (s == scripts.end()) {
      if (copies)
        fs::copy_file(BuildBin() / p, dir / p);
      else
        fs::create_symlink(BuildBin() / p, dir / p);
    } else if (!s->second.empty()) {
      std::ofstream(dir / p) << "#!/bin/sh\n" << s->second << "\n";
      fs::permissions(dir / p, fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec | fs::perms::group_read |
                                   fs::perms::others_read);
    }
  }
  return dir;
}

// Everything under `dir` (or the one file or link it is): each path with its content, its
// link target or a mark for a folder, so that a test can see that nothing was touched.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> t;
  auto one = [&](const fs::path& p, const std::string& name) {
    if (fs::is_symlink(p))
      t[name] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_directory(p))
      t[name] = "<folder>";
    else
      t[name] = ReadFile(p);
  };
  one(dir, ".");
  if (fs::is_directory(dir) && !fs::is_symlink(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir))
      one(e.path(), fs::relative(e.path(), dir).string());
  return t;
}

// The folders of the processes that run now. A process that ends while /proc is read can
// make the read fail ("No such process"); it is then read again.
std::vector<fs::path> ProcessFolders() {
  std::vector<fs::path> folders;
  for (int tries = 0; tries < 20; ++tries) {
    folders.clear();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename();
      if (pid.find_first_not_of("0123456789") == std::string::npos) folders.push_back(it->path());
    }
    if (!ec) break;
  }
  return folders;
}

// The process that runs the program file `exe`, or 0.
pid_t PidOf(const fs::path& exe) {
  for (const fs::path& p : ProcessFolders()) {
    std::error_code ec;
    if (fs::read_symlink(p / "exe", ec) == exe) return std::stoi(p.filename().string());
  }
  return 0;
}

// One variable of a process's environment, or "".
std::string EnvironmentOf(pid_t pid, const std::string& name) {
  const std::string all = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\0', at);
    const std::string e = all.substr(at, end - at);
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

fs::path TestFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The command that runs what follows it in a mount namespace of its own, where it may mount
// and where no mount outlives it: as root, or as the root of a user namespace of its own
// where the system lets a user make one. Empty, with `why` said, where neither may be.
std::vector<std::string> InPrivateMounts(std::string& why) {
  if (::geteuid() == 0) return {"unshare", "-m", "--propagation", "private", "--"};
  if (std::system("unshare -Urm --propagation private true >/dev/null 2>&1") == 0)
    return {"unshare", "-Urm", "--propagation", "private", "--"};
  why = "not root, and this system lets no user make a user namespace: no mount can be made";
  return {};
}

// The processes this one has adopted or started and not yet reaped, by command line.
std::vector<std::string> Survivors() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<std::string> left;
  for (const fs::path& folder : ProcessFolders()) {
    const std::string pid = folder.filename();
    const std::string text = ReadFile(folder / "stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    std::string line = ReadFile(folder / "cmdline");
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

// How a run is started: the script, its four arguments as a user types them, and what the
// user's shell adds (a working folder, variables, a command that runs it as another user).
struct TDemoStart {
  std::string Script = TV_SCRIPTS_DIR "/run-demo.sh";
  std::vector<std::string> Args = {};
  fs::path Cwd = {};
  std::vector<std::string> Env = {}; // NAME=value
  std::vector<std::string> Prefix = {};
};

// One run of scripts/run-demo.sh on a pseudo-terminal.
class TDemo {
public:
  TDemo(const fs::path& bin, const fs::path& folder, uint16_t agw, uint16_t kiss)
      : TDemo(TDemoStart{.Args = {bin.string(), (folder / "demo").string(), std::to_string(agw),
                                  std::to_string(kiss)}}) {}
  explicit TDemo(const TDemoStart& start) {
    std::vector<std::string> args = start.Prefix;
    args.push_back(start.Script);
    args.insert(args.end(), start.Args.begin(), start.Args.end());
    Pid = ::forkpty(&Master, nullptr, nullptr, nullptr);
    if (Pid == 0) {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("XDG_RUNTIME_DIR");
      for (const std::string& e : start.Env)
        ::putenv(const_cast<char*>(e.c_str()));
      if (!start.Cwd.empty() && ::chdir(start.Cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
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

  bool HasEnded() const { return Ended; }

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
      // Its window is on the script's hidden display: there is none to close.
      EXPECT_EQ(demo.Output.find("Close its window"), std::string::npos) << demo.Output;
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

// A folder given as DEMO that this script did not make is refused, and nothing in it, nor
// what a link names, is touched.
TEST_F(RunDemo, AFolderOfTheUsersIsRefusedAndLeftAsItWas) {
  const fs::path user = Folder / "my folder";
  fs::create_directories(user / "sub");
  std::ofstream(user / "notes.txt") << "my notes\n";
  std::ofstream(user / "sub" / "more.txt") << "more\n";
  fs::create_symlink(user, Folder / "link");
  std::ofstream(Folder / "file.txt") << "a file\n";
  fs::create_directories(Folder / "marked by the user");
  std::ofstream(Folder / "marked by the user" / ".run-demo-folder") << "mine\n";
  const fs::path holdsBin = Folder / "holds bin";
  fs::create_directories(holdsBin);
  std::ofstream(holdsBin / ".run-demo-folder")
      << "Made by run-demo.sh, which empties this folder on every run.\n";
  const fs::path bin = MakeBin(holdsBin / "bin");
  struct TCase {
    const char* Name;
    std::string Demo;
    fs::path Cwd;
    fs::path Watched;
    const char* Said;
  };
  const TCase cases[] = {
      {"a folder with files", user.string(), {}, user, "did not make"},
      {"a link to it", (Folder / "link").string(), {}, user, "did not make"},
      {"the working folder", ".", user, user, "did not make"},
      {"a regular file",
       (Folder / "file.txt").string(),
       {},
       Folder / "file.txt",
       "is not a folder"},
      {"a file of the mark's name with other text",
       (Folder / "marked by the user").string(),
       {},
       Folder / "marked by the user",
       "did not make"},
      {"a folder that holds BIN", holdsBin.string(), {}, holdsBin, "holds BIN"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto before = Tree(c.Watched);
    TDemo demo({.Args = {(c.Demo == holdsBin.string() ? bin : BuildBin()).string(), c.Demo,
                         std::to_string(FreePort()), std::to_string(FreePort())},
                .Cwd = c.Cwd});
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 2) << demo.Output;
    demo.Drain();
    EXPECT_NE(demo.Output.find(c.Said), std::string::npos) << demo.Output;
    EXPECT_EQ(Tree(c.Watched), before);
    EXPECT_TRUE(Survivors().empty());
  }
}

// Absent, empty or made by an earlier run: the demo runs there, run after run, and ends
// with its private sound folder gone.
TEST_F(RunDemo, AFolderItMayTakeRunsRunAfterRun) {
  fs::create_directories(Folder / "empty");
  fs::create_directories(Folder / "empty target");
  fs::create_symlink(Folder / "empty target", Folder / "link to empty");
  fs::create_directories(Folder / "cwd");
  struct TCase {
    const char* Name;
    std::string Demo;
    fs::path Cwd;
    fs::path Made; // where the demo's files land
  };
  const TCase cases[] = {
      {"absent, in absent folders",
       (Folder / "a" / "b" / "demo").string(),
       {},
       Folder / "a" / "b" / "demo"},
      {"made by the run before",
       (Folder / "a" / "b" / "demo").string(),
       {},
       Folder / "a" / "b" / "demo"},
      {"empty", (Folder / "empty").string(), {}, Folder / "empty"},
      {"a link to an empty folder",
       (Folder / "link to empty").string(),
       {},
       Folder / "empty target"},
      {"the working folder, empty", ".", Folder / "cwd", Folder / "cwd"},
      {"the working folder, made before", ".", Folder / "cwd", Folder / "cwd"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDemo demo({.Args = {BuildBin().string(), c.Demo, std::to_string(FreePort()),
                         std::to_string(FreePort())},
                .Cwd = c.Cwd});
    ASSERT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
    EXPECT_TRUE(fs::exists(c.Made / "prog" / "tessavim.ini"));
    const pid_t modem = PidOf(c.Made / "prog" / "tessavim");
    ASSERT_GT(modem, 0);
    const fs::path runtime = EnvironmentOf(modem, "XDG_RUNTIME_DIR");
    EXPECT_TRUE(fs::is_directory(runtime)) << runtime;
    ::kill(demo.Pid, SIGTERM);
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 143) << demo.Output;
    EXPECT_FALSE(fs::exists(runtime)) << runtime;
    EXPECT_TRUE(fs::is_symlink(Folder / "link to empty"));
    EXPECT_TRUE(Survivors().empty());
  }
}

// A folder the script made that now holds a mount point: what is mounted there lives outside
// DEMO and stays, and the run refuses before it deletes anything, naming the mount point.
// DEMO itself may be one (its files are the demo's), and a mount beside it is none of its
// business. Each run is in a mount namespace of its own, so no mount outlives it.
TEST_F(RunDemo, AMountPointInsideTheFolderIsNamedAndNothingUnderItIsDeleted) {
  std::string why;
  const std::vector<std::string> inPrivateMounts = InPrivateMounts(why);
  if (inPrivateMounts.empty()) GTEST_SKIP() << why;
  const fs::path bin = MakeBin(Folder / "bin", {{"tessavim", "exit 3"}});
  const fs::path demo = Folder / "demo";
  const fs::path outside = Folder / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "one") << "1\n";
  std::ofstream(outside / "sub" / "two") << "2\n";
  const fs::path madeBefore = Folder / "made before";
  const std::string markText = "Made by run-demo.sh, which empties this folder on every run.\n";
  // Mounts at POINT a bind mount of SOURCE, a tmpfs holding two files, or an empty file over
  // the list of mounts; runs the script, then counts the files under POINT.
  const std::string mountAndRun =
      "set -e; kind=$1 source=$2 point=$3; shift 3; case $kind in "
      "bind) mount --bind \"$source\" \"$point\" ;; "
      "tmpfs) mount -t tmpfs run-demo-test \"$point\"; mkdir \"$point/sub\"; "
      "echo 1 >\"$point/one\"; echo 2 >\"$point/sub/two\" ;; "
      "list) mount --bind /dev/null /proc/$$/mountinfo; exec \"$@\" ;; esac; "
      "status=0; \"$@\" || status=$?; "
      "echo \"files under the mount: $(find \"$point\" -type f | wc -l)\"; exit $status";
  const std::string refused = ": what is mounted there is not the demo's, and emptying DEMO "
                              "would delete it. Unmount it, or give another DEMO.";
  const std::string taken = "tessavim ended with status 3 before it listened";
  struct TCase {
    const char* Name;
    const char* Kind;
    fs::path Source;
    fs::path Point;
    int Status;
    std::string Said;
    bool Counted; // the two files under the mount point are still there after the run
  };
  const fs::path deep = demo / "home" / "my files" / "down \\ here";
  const TCase cases[] = {
      {"a bind mount directly inside", "bind", outside, demo / "prog", 2,
       "holds the mount point " + (demo / "prog").string() + refused, true},
      {"a bind mount two levels down, in names with a space and a backslash", "bind", outside, deep,
       2, "holds the mount point " + deep.string() + refused, true},
      {"a tmpfs directly inside", "tmpfs", "", demo / "pulse", 2,
       "holds the mount point " + (demo / "pulse").string() + refused, true},
      {"a list of mounts that cannot be read", "list", "", demo, 2,
       "may hold a mount point, which the list of mounts (/proc/self/mountinfo) cannot tell",
       false},
      {"DEMO itself, a bind mount of a folder a run made", "bind", madeBefore, demo, 3, taken,
       false},
      {"a mount beside DEMO, its name DEMO's and more", "bind", outside, Folder / "demo more", 3,
       taken, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // As a run leaves it, with the mount point made.
    for (const fs::path& made : {demo, madeBefore}) {
      fs::remove_all(made);
      fs::create_directories(made / "prog");
      std::ofstream(made / ".run-demo-folder") << markText;
      std::ofstream(made / "prog" / "tessavim.ini") << "[KISS]\n";
      std::ofstream(made / "monitor.txt") << "1: [ZUREVER-1]\n";
    }
    fs::create_directories(c.Point);
    const auto demoBefore = Tree(demo);
    const auto outsideBefore = Tree(outside);
    std::vector<std::string> prefix = inPrivateMounts;
    prefix.insert(prefix.end(),
                  {"bash", "-c", mountAndRun, "mount-and-run", c.Kind, c.Source, c.Point});
    TDemo run({.Args = {bin.string(), demo.string(), std::to_string(FreePort()),
                        std::to_string(FreePort())},
               .Prefix = prefix});
    EXPECT_EQ(run.WaitEnd(std::chrono::seconds(60)), c.Status) << run.Output;
    run.Drain();
    EXPECT_NE(run.Output.find(c.Said), std::string::npos) << run.Output;
    if (c.Counted) {
      EXPECT_NE(run.Output.find("files under the mount: 2"), std::string::npos) << run.Output;
    }
    EXPECT_EQ(Tree(outside), outsideBefore);
    if (c.Status == 2) {
      EXPECT_EQ(Tree(demo), demoBefore);
    }
    if (c.Source == madeBefore) {
      // The run emptied the folder mounted as DEMO and ran there.
      EXPECT_EQ(ReadFile(madeBefore / ".run-demo-folder"), markText);
      EXPECT_FALSE(fs::exists(madeBefore / "monitor.txt"));
      EXPECT_NE(ReadFile(madeBefore / "prog" / "tessavim.ini").find("[AGWHost]"),
                std::string::npos);
    }
    EXPECT_TRUE(Survivors().empty());
    fs::remove_all(c.Point);
  }
}

// Ctrl-C (to the terminal's whole group), a kill (to the script alone) or a hang-up (to the
// group) at any moment of a run's start, in particular between the mark's creation and its
// text, leaves a folder that the next run takes: cuts at a spread of moments over the first
// second, on a folder that is absent or made by the run before, and the moment the mark
// appears in an empty one.
TEST_F(RunDemo, ARunCutAtAnyMomentOfItsStartLeavesAFolderTheNextRunTakes) {
  const fs::path bin = MakeBin(Folder / "bin", {{"tessavim", "exit 3"}});
  // The next run ends at its signal's making, once it has taken and emptied the folder.
  const fs::path takes = MakeBin(Folder / "takes", {{"zv1gen", "exit 5"}});
  const fs::path demo = Folder / "demo";
  const fs::path mark = demo / ".run-demo-folder";
  struct TCut {
    const char* Name;
    int Signal;
    bool ToGroup;
  };
  const TCut cuts[] = {
      {"Ctrl-C", SIGINT, true}, {"a kill", SIGTERM, false}, {"a hang-up", SIGHUP, true}};
  int emptyMarks = 0;
  int runs = 0;
  // Cuts a run once `moment` returns, then runs again on the folder it left.
  auto cutAndRunAgain = [&](const TCut& cut, const std::function<void(TDemo&)>& moment) {
    SCOPED_TRACE(cut.Name);
    {
      TDemo run(bin, Folder, FreePort(), FreePort());
      ASSERT_GT(run.Pid, 0);
      moment(run);
      ::kill(cut.ToGroup ? -run.Pid : run.Pid, cut.Signal);
      run.WaitEnd(std::chrono::seconds(60));
      ASSERT_TRUE(run.HasEnded()) << run.Output;
      const std::vector<std::string> left = Survivors();
      EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << left.front();
      EndSurvivors();
    }
    ++runs;
    std::error_code ec;
    if (fs::is_regular_file(mark, ec) && fs::file_size(mark, ec) == 0) ++emptyMarks;
    const uint16_t kiss = FreePort();
    TDemo next(takes, Folder, FreePort(), kiss);
    EXPECT_EQ(next.WaitEnd(std::chrono::seconds(60)), 5) << next.Output;
    EXPECT_EQ(ReadFile(mark), "Made by run-demo.sh, which empties this folder on every run.\n");
    EXPECT_NE(ReadFile(demo / "prog" / "tessavim.ini").find("Port=" + std::to_string(kiss)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(demo / "signal.raw")) << "a file of the run before is there";
    EXPECT_TRUE(Survivors().empty());
    EndSurvivors();
  };
  // Every 2 ms over the first 150 (a run's steps before its traps take some 100 ms here),
  // then every 100 ms to a second.
  std::vector<int> delays;
  for (int ms = 0; ms < 150; ms += 2)
    delays.push_back(ms);
  for (int ms = 200; ms <= 1000; ms += 100)
    delays.push_back(ms);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(std::to_string(delays[i]) + " ms after the start");
    if (i % 2 == 0) fs::remove_all(demo);
    cutAndRunAgain(cuts[i % 3], [&](TDemo&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays[i]));
    });
    if (HasFatalFailure()) return;
  }
  for (const TCut& cut : cuts) {
    SCOPED_TRACE("the moment the mark appears");
    fs::remove_all(demo);
    fs::create_directories(demo);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, demo.c_str(), IN_CREATE), 0);
    cutAndRunAgain(cut, [&](TDemo& run) {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      alignas(inotify_event) char b[4096];
      while (Clock::now() < deadline) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          run.Drain();
          continue;
        }
        const ssize_t n = ::read(watch, b, sizeof b);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(b + at);
          if (e->len && std::string(e->name) == ".run-demo-folder") return;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      ADD_FAILURE() << "no mark made within 30 s: " << run.Output;
    });
    ::close(watch);
    if (HasFatalFailure()) return;
  }
  std::cout << emptyMarks << " of " << runs << " cut runs left an empty mark\n";
}

// A clone and a DEMO where a user may have them: spaces, quotes, a dollar sign, letters
// beyond ASCII, and deeper than a socket's path may be.
TEST_F(RunDemo, FramesComeFromAnyFolderAUserMayCloneInto) {
  const fs::path clone =
      Folder / "My Projects" / "it's \"$HOME\" é" / std::string(90, 'x') / "tessavim";
  fs::create_directories(clone / "scripts");
  fs::copy_file(TV_SCRIPTS_DIR "/run-demo.sh", clone / "scripts" / "run-demo.sh");
  MakeBin(clone / "build" / "bin");
  TDemo demo({.Script = "scripts/run-demo.sh",
              .Args = {"build/bin", "build/demo ; $(x) `y`", std::to_string(FreePort()),
                       std::to_string(FreePort())},
              .Cwd = clone,
              .Env = {"PATH=./scripts:" + std::string(std::getenv("PATH"))}});
  ASSERT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
  EXPECT_TRUE(demo.WaitFor("1: [ZUREVER-1]", std::chrono::seconds(60))) << demo.Output;
  EXPECT_NE(ReadFile(clone / "build" / "demo ; $(x) `y`" / "monitor.txt").find("[ZUREVER-1]"),
            std::string::npos);
  ::kill(demo.Pid, SIGTERM);
  EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 143) << demo.Output;
  EXPECT_TRUE(Survivors().empty());
}

// A modem that ends before it listens did not start; one that ends later is no success.
TEST_F(RunDemo, AModemThatEndsIsAFailureWithItsStatus) {
  struct TCase {
    const char* Name;
    const char* Stub;
    int Status;
    const char* Said;
  };
  const TCase cases[] = {
      {"an error status", "exit 3", 3, "tessavim ended with status 3 before it listened"},
      {"a crash", "kill -SEGV $$", 139, "tessavim ended by signal SIGSEGV (status 139) before"},
      {"status 0", "exit 0", 1, "tessavim ended with status 0 before it listened"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path bin = Folder / ("bin " + std::to_string(c.Status));
    MakeBin(bin, {{"tessavim", c.Stub}});
    TDemo demo({.Args = {bin.string(), (Folder / "demo").string(), std::to_string(FreePort()),
                         std::to_string(FreePort())}});
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), c.Status) << demo.Output;
    demo.Drain();
    EXPECT_NE(demo.Output.find(c.Said), std::string::npos) << demo.Output;
    EXPECT_EQ(demo.Output.find("tessavim runs from"), std::string::npos) << demo.Output;
    EXPECT_TRUE(Survivors().empty());
  }
  for (const int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sig);
    TDemo demo(BuildBin(), Folder, FreePort(), FreePort());
    ASSERT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
    const pid_t modem = PidOf(Folder / "demo" / "prog" / "tessavim");
    ASSERT_GT(modem, 0);
    ::kill(modem, sig);
    // A sanitizer's build reports a SIGSEGV and exits with a status of its own.
    const int status = demo.WaitEnd(std::chrono::seconds(60));
    demo.Drain();
    if (sig == SIGKILL) {
      EXPECT_EQ(status, 128 + SIGKILL) << demo.Output;
      EXPECT_NE(demo.Output.find("tessavim ended by signal SIGKILL (status 137)."),
                std::string::npos)
          << demo.Output;
    } else {
      EXPECT_GT(status, 0) << demo.Output;
      EXPECT_NE(demo.Output.find("tessavim ended "), std::string::npos) << demo.Output;
    }
    EXPECT_TRUE(Survivors().empty());
  }
}

// A kernel booted without IPv6 has no /proc/net/tcp6: the modem that listens is seen all
// the same.
TEST_F(RunDemo, TheModemIsSeenListeningOnAKernelWithoutIpv6) {
  const std::string preload = "LD_PRELOAD=" TV_HIDE_TCP6;
  // The stand-in hides the table from the programs it is loaded into.
  EXPECT_NE(std::system(("env " + preload + " cat /proc/net/tcp6 >/dev/null 2>&1").c_str()), 0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  TDemo demo({.Args = {BuildBin().string(), (Folder / "demo").string(), std::to_string(FreePort()),
                       std::to_string(FreePort())},
              .Env = {preload, std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                   ":verify_asan_link_order=0"}});
  ASSERT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
  EXPECT_EQ(demo.Output.find("in use"), std::string::npos) << demo.Output;
  ::kill(demo.Pid, SIGTERM);
  EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 143) << demo.Output;
  EXPECT_TRUE(Survivors().empty());
}

// Each failure of the port check by its own cause; the advice to free a port only where
// one is in use, naming the script the user ran.
TEST_F(RunDemo, APortCheckThatFailsSaysWhy) {
  const uint16_t held = FreePort();
  TPortHolder holder;
  ASSERT_TRUE(holder.Hold({"", THoldKind::Listener, "127.0.0.1"}, held)) << holder.Error;
  const fs::path noCheck = Folder / "bin without portcheck";
  MakeBin(noCheck, {{"portcheck", ""}});
  const std::string free = std::to_string(FreePort());
  const std::string script = TV_SCRIPTS_DIR "/run-demo.sh";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args; // BIN, AGW_PORT, KISS_PORT
    std::vector<std::string> Env;
    std::vector<std::string> Prefix;
    int Status;
    std::string Said;
    std::string Advice;      // empty: none
    std::string Script = {}; // empty: the clone's
    fs::path Where = {};     // DEMO's folder and the working folder; empty: the test's
  };
  const std::string bin = BuildBin().string();
  std::vector<TCase> cases = {
      {"a word", {bin, "abc", free}, {}, {}, 2, "portcheck: not a port: abc", ""},
      {"port 0", {bin, free, "0"}, {}, {}, 2, "portcheck: not a port: 0", ""},
      {"port 65536", {bin, "65536", free}, {}, {}, 2, "portcheck: not a port: 65536", ""},
      {"one port twice", {bin, free, free}, {}, {}, 2, "need two ports", ""},
      {"no portcheck", {noCheck.string(), free, free}, {}, {}, 2, "has no program portcheck", ""},
      {"a port in use",
       {bin, std::to_string(held), free},
       {},
       {},
       1,
       "Port " + std::to_string(held) + " is in use",
       "run " + script + " again."},
      {"a port in use, from ./run.sh",
       {bin, std::to_string(held), free},
       {"TV_RUN_COMMAND=./run.sh"},
       {},
       1,
       "is in use",
       "run ./run.sh again."},
  };
  // Port 1 is refused to a user who is not root: root drops to nobody, who may not enter the
  // clone's folders (root's home), and so gets the script and the check in a folder that any
  // user may enter; any other user is refused it as it is.
  std::ifstream first("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int firstUserPort = 1024;
  if (int read = 0; first >> read) firstUserPort = read;
  TOpenFolder shared;
  if (firstUserPort > 1 && ::geteuid() == 0) {
    const fs::path nobodysScript = shared.Copy(script);
    ASSERT_FALSE(nobodysScript.empty()) << shared.Error;
    const fs::path nobodysBin =
        MakeBin(shared.Path() / "bin",
                {{"tessavim", "exit 0"}, {"zv1gen", "exit 0"}, {"tlmview", ""}}, true);
    cases.push_back({"a port below the users' first, as nobody",
                     {nobodysBin.string(), "1", free},
                     {},
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                     1,
                     "Port 1 is refused to this user",
                     "",
                     nobodysScript.string(),
                     shared.Path()});
  } else if (firstUserPort > 1) {
    cases.push_back({"a port below the users' first, as this user who is not root",
                     {bin, "1", free},
                     {},
                     {},
                     1,
                     "Port 1 is refused to this user",
                     ""});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path where = c.Where.empty() ? Folder : c.Where;
    TDemo demo({.Script = c.Script.empty() ? script : c.Script,
                .Args = {c.Args[0], (where / "demo").string(), c.Args[1], c.Args[2]},
                .Cwd = where,
                .Env = c.Env,
                .Prefix = c.Prefix});
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), c.Status) << demo.Output;
    demo.Drain();
    EXPECT_NE(demo.Output.find(c.Said), std::string::npos) << demo.Output;
    if (c.Advice.empty())
      EXPECT_EQ(demo.Output.find(RetryAdvice), std::string::npos) << demo.Output;
    else
      EXPECT_NE(demo.Output.find(RetryAdvice +
                                 std::string(" (a connection that is closing lets "
                                             "go within a minute) and ") +
                                 c.Advice),
                std::string::npos)
          << demo.Output;
    EXPECT_FALSE(fs::exists(where / "demo"));
    EXPECT_TRUE(Survivors().empty());
  }
  if (firstUserPort <= 1)
    GTEST_SKIP() << "every port is open to every user here (ip_unprivileged_port_start is "
                 << firstUserPort << "): no case of a port refused to a user";
}

// A second run on the folder of one that runs says so and leaves that one as it was.
TEST_F(RunDemo, ASecondRunOnTheSameFolderLeavesTheFirstAlone) {
  const uint16_t agw = FreePort(), kiss = FreePort();
  TDemo first(BuildBin(), Folder, agw, kiss);
  ASSERT_TRUE(first.WaitFor(Ready, std::chrono::seconds(60))) << first.Output;
  const pid_t modem = PidOf(Folder / "demo" / "prog" / "tessavim");
  ASSERT_GT(modem, 0);
  // On ports of its own, and on the first one's, which that one's modem holds.
  for (const bool samePorts : {false, true}) {
    SCOPED_TRACE(samePorts ? "the same ports" : "other ports");
    TDemo second(BuildBin(), Folder, samePorts ? agw : FreePort(), samePorts ? kiss : FreePort());
    EXPECT_EQ(second.WaitEnd(std::chrono::seconds(60)), 1) << second.Output;
    second.Drain();
    EXPECT_NE(second.Output.find("Another run of the demo holds " + (Folder / "demo").string()),
              std::string::npos)
        << second.Output;
    EXPECT_EQ(second.Output.find("in use"), std::string::npos) << second.Output;
    EXPECT_EQ(PidOf(Folder / "demo" / "prog" / "tessavim"), modem);
  }
  EXPECT_TRUE(first.WaitFor("1: [ZUREVER-1]", std::chrono::seconds(60))) << first.Output;
  ::kill(first.Pid, SIGTERM);
  EXPECT_EQ(first.WaitEnd(std::chrono::seconds(60)), 143) << first.Output;
  EXPECT_TRUE(Survivors().empty());
}

// On the user's own display the modem's window is there to close, and the viewer it starts
// is set to the KISS port given.
TEST_F(RunDemo, OnTheUsersDisplayTheViewerIsSetToTheKissPortGiven) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::close(fds[0]);
    ::setsid();
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n')
    number += ch;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty());
  const uint16_t kiss = FreePort();
  {
    TDemo demo({.Args = {BuildBin().string(), (Folder / "demo").string(),
                         std::to_string(FreePort()), std::to_string(kiss)},
                .Env = {"DISPLAY=:" + number}});
    EXPECT_TRUE(demo.WaitFor(Ready, std::chrono::seconds(60))) << demo.Output;
    EXPECT_NE(demo.Output.find("Close its window or press Ctrl-C to end it."), std::string::npos)
        << demo.Output;
    const fs::path viewer = Folder / "demo" / "viewer" / "tlmview";
    // It may still be starting.
    pid_t shown = 0;
    for (int i = 0; i < 100 && !(shown = PidOf(viewer)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(shown, 0) << demo.Output;
    const std::string conf = ReadFile(viewer.parent_path() / "conf.ini");
    EXPECT_NE(conf.find("TCP_SERVER=localhost\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("TCP_PORT=" + std::to_string(kiss) + "\n"), std::string::npos) << conf;
    ::kill(demo.Pid, SIGTERM);
    EXPECT_EQ(demo.WaitEnd(std::chrono::seconds(60)), 143) << demo.Output;
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  EXPECT_TRUE(Survivors().empty());
}

} // namespace
