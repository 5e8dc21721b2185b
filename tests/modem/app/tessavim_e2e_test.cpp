// The real tessavim program in a prepared folder: a ZureVer-1 signal reaches it through
// an ALSA file-backed capture device, a KISS client on loopback receives every frame,
// the monitor log holds their lines, SIGTERM ends it and its settings load again.
#include "ax25.h"
#include "kv_config.h"
#include "kv_settings.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// KISS frames cut at FEND and unescaped.
std::vector<std::string> KissFrames(std::string_view stream) {
  std::vector<std::string> out;
  std::string cur;
  bool esc = false, in = false;
  for (char c : stream) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b == 0xC0) {
      if (in && !cur.empty()) out.push_back(cur);
      cur.clear();
      in = true;
    } else if (esc) {
      cur += static_cast<char>(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
      esc = false;
    } else if (b == 0xDB) {
      esc = true;
    } else {
      cur += c;
    }
  }
  return out;
}

class TessavimProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("tessavim-e2e-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "prog");
    fs::create_directories(Dir / "home");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    Program = self.parent_path().parent_path() / "bin" / "tessavim";
    ASSERT_TRUE(fs::exists(Program)) << Program;
    fs::copy_file(Program, Dir / "prog" / "tessavim");
  }
  void TearDown() override {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Client >= 0) ::close(Client);
    fs::remove_all(Dir);
  }

  void Start() {
    const std::string home = "HOME=" + (Dir / "home").string();
    std::vector<std::string> env = {home, "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("HOME=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = (Dir / "prog" / "tessavim").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string errors = (Dir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ASSERT_EQ(::posix_spawn(&Pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::string Stderr() const { return ReadFile(Dir / "stderr.txt"); }

  bool Connect(uint16_t port, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      Client = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(Client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      ::close(Client);
      Client = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Reads until `enough` says so, the peer closes, or the deadline passes.
  template <typename F> void Receive(std::string& into, Clock::time_point deadline, F enough) {
    while (!enough() && Clock::now() < deadline) {
      pollfd p{Client, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(Client, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Writes the whole sound into the capture FIFO once the program has opened it.
  bool Feed(const fs::path& fifo, std::span<const int16_t> sound, Clock::time_point deadline) {
    int fd = -1;
    while (fd < 0 && Clock::now() < deadline) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, 0);
    const char* p = reinterpret_cast<const char*>(sound.data());
    std::size_t left = sound.size_bytes();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return left == 0;
  }

  bool Wait(int& status, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path Dir;
  fs::path Program;
  pid_t Pid = -1;
  int Client = -1;
};

TEST_F(TessavimProgramTest, DecodedFramesReachAKissClientOnceAndTheMonitorLog) {
  const int count = 5;
  std::vector<std::string> datas;
  for (int i = 1; i <= count; ++i)
    datas.push_back(ZureVerBeacon(i));
  TTestSignal o;
  o.LeadSeconds = 2; // the client is served before the first frame comes
  const std::vector<int16_t> sound = MakeZureVerSignal(datas, o);

  const fs::path fifo = Dir / "home" / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(Dir / "home" / ".asoundrc")
      << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
      << fifo.string() << "\"; format \"raw\" }\n";
  const uint16_t port = FreePort();
  const fs::path log = Dir / "monitor log.txt";
  std::ofstream(Dir / "prog" / "tessavim.ini")
      << "[Init]\nMonitorLog=" << log.string()
      << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << port << "\n";

  Start();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(Connect(port, deadline)) << "KISS server on " << port;
  ASSERT_TRUE(Feed(fifo, sound, deadline));
  std::string stream;
  Receive(stream, deadline, [&] { return KissFrames(stream).size() >= count; });
  ASSERT_EQ(::kill(Pid, SIGTERM), 0);
  // The program drops its clients as it closes; anything still sent arrives before.
  Receive(stream, deadline, [] { return false; });
  int status = 0;
  ASSERT_TRUE(Wait(status, deadline)) << "tessavim did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::vector<std::string> frames = KissFrames(stream);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(frames[i], std::string(1, '\0') + ZureVerDeliveredFrame(datas[i])) << i;

  // One monitor text per frame: its header line and its bytes in hex.
  const std::string text = ReadFile(log);
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    std::string hex;
    for (char c : ZureVerDeliveredFrame(datas[i]))
      hex += ByteToHex(static_cast<uint8_t>(c)) + " ";
    at = text.find("1: [ZUREVER-1] [", at);
    ASSERT_NE(at, std::string::npos) << i;
    at = text.find("R]\r\n" + hex + "\r\n\r\n", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_EQ(text.find("1: [ZUREVER-1] [", at), std::string::npos) << "no frame twice";

  // The settings written at the close load again.
  ResetSettingsVariables();
  ResetShellState();
  ProgramFolder = (Dir / "prog").string() + "/";
  LoadSettings();
  EXPECT_TRUE(KISSServerEnabled);
  EXPECT_EQ(KISSServerPort, port);
  EXPECT_FALSE(AGWServerEnabled);
  EXPECT_EQ(MonitorLog, log.string());
  EXPECT_EQ(RXSampleRate, 12000);
}

// A service manager's stop, or Ctrl+C in a terminal: nobody is there to answer a box.
TEST_F(TessavimProgramTest, SignalWithAReadOnlySettingsFileEndsSaysSoOnStderrAndFlushesTheLog) {
  const std::string data = ZureVerBeacon(7);
  TTestSignal o;
  o.LeadSeconds = 1;
  const std::vector<int16_t> sound = MakeZureVerSignal({data}, o);
  const fs::path fifo = Dir / "home" / "capture.fifo";
  std::ofstream(Dir / "home" / ".asoundrc")
      << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
      << fifo.string() << "\"; format \"raw\" }\n";
  const fs::path log = Dir / "monitor.txt";
  const fs::path ini = Dir / "prog" / "tessavim.ini";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::remove(log);
    fs::remove(ini);
    const uint16_t port = FreePort();
    std::ostringstream settings;
    settings << "[Init]\nMonitorLog=" << log.string()
             << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << port << "\n";
    std::ofstream(ini) << settings.str();
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);

    Start();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(Connect(port, deadline)) << "KISS server on " << port;
    ASSERT_TRUE(Feed(fifo, sound, deadline));
    std::string stream;
    Receive(stream, deadline, [&] { return !KissFrames(stream).empty(); });
    ASSERT_EQ(KissFrames(stream).size(), 1u);
    ::close(Client);
    Client = -1;
    ASSERT_EQ(::kill(Pid, signal), 0);
    int status = 0;
    // One signal is enough: with no answer from a person the program still ends.
    ASSERT_TRUE(Wait(status, Clock::now() + std::chrono::seconds(20)))
        << "tessavim waits after the signal; stderr: " << Stderr();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(Stderr().find("Unable to write to " + fs::canonical(ini).string() + "\n"),
              std::string::npos)
        << Stderr();
    EXPECT_EQ(ReadFile(ini), settings.str());
    EXPECT_EQ(fs::status(ini).permissions(), fs::perms(0444));
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("1: [ZUREVER-1] ["), std::string::npos) << text;
  }
}

} // namespace
