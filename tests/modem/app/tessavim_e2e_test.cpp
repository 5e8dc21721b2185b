// The real tessavim program in a prepared folder: a ZureVer-1 signal reaches it through
// an ALSA file-backed capture device, a KISS client on loopback receives every frame,
// the monitor log holds their lines, SIGTERM ends it and its settings load again. A
// user-mode sound server stopped under the running program is a lost sound device.
#include "ax25.h"
#include "kv_config.h"
#include "kv_settings.h"
#include "loopback.h"
#include "program_files.h"
#include "pulse_server.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t FileSize(const fs::path& p) {
  std::error_code e;
  const auto n = fs::file_size(p, e);
  return e ? 0 : static_cast<std::size_t>(n);
}

class TessavimProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = PrepareProgramFolder("tessavim-e2e");
    ASSERT_FALSE(Dir.empty()) << "tessavim is not built";
  }
  void TearDown() override {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Client >= 0) ::close(Client);
    fs::remove_all(Dir);
  }

  // Starts the program in its folder, its stderr in stderr.txt there.
  void Start() {
    Pid = StartModemProgram(Dir);
    ASSERT_GT(Pid, 0);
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

  // One run of the program on a file-backed capture device fed through a FIFO: what a KISS
  // client received until `count` frames were in (or the deadline), and the monitor log.
  struct TRun {
    std::vector<std::string> Frames;
    std::string Log;
  };
  TRun RunOnSound(std::span<const int16_t> sound, int rate, std::size_t count, uint16_t port,
                  const fs::path& log) {
    TRun run;
    const fs::path fifo = Dir / "home" / "capture.fifo";
    fs::remove(fifo);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(Dir / "home" / ".asoundrc")
        << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
        << fifo.string() << "\"; format \"raw\" }\n";
    std::ofstream(Dir / "prog" / "tessavim.ini")
        << "[Init]\nMonitorLog=" << log.string() << "\nRXSampleRate=" << rate
        << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << port << "\n";
    Start();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    if (!Connect(port, deadline)) {
      ADD_FAILURE() << "KISS server on " << port;
      return run;
    }
    EXPECT_TRUE(Feed(fifo, sound, deadline));
    // The whole sound is in the program once the FIFO has taken it; what it decodes comes
    // within moments.
    std::string stream;
    Receive(stream, std::min(deadline, Clock::now() + std::chrono::seconds(15)),
            [&] { return KissFrames(stream).size() >= count; });
    EXPECT_EQ(::kill(Pid, SIGTERM), 0);
    // The program drops its clients as it closes; anything still sent arrives before.
    Receive(stream, deadline, [] { return false; });
    ::close(Client);
    Client = -1;
    int status = 0;
    EXPECT_TRUE(Wait(status, deadline)) << "tessavim did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.Frames = KissFrames(stream);
    run.Log = ReadFile(log);
    fs::remove(log);
    return run;
  }

  fs::path Dir;
  pid_t Pid = -1;
  int Client = -1;
};

// One monitor text per frame, in order and none twice: its header line and its bytes in hex.
void ExpectMonitorTexts(const std::string& text, const std::vector<std::string>& datas) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < datas.size(); ++i) {
    std::string hex;
    for (char c : ZureVerDeliveredFrame(datas[i]))
      hex += ByteToHex(static_cast<uint8_t>(c)) + " ";
    at = text.find("1: [ZUREVER-1] [", at);
    ASSERT_NE(at, std::string::npos) << i;
    at = text.find("R]\r\n" + hex + "\r\n\r\n", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_EQ(text.find("1: [ZUREVER-1] [", at), std::string::npos) << "no frame twice";
}

TEST_F(TessavimProgramTest, DecodedFramesReachAKissClientOnceAndTheMonitorLog) {
  const int count = 5;
  std::vector<std::string> datas;
  for (int i = 1; i <= count; ++i)
    datas.push_back(ZureVerBeacon(i));
  TTestSignal o;
  o.LeadSeconds = 2; // the client is served before the first frame comes
  const std::vector<int16_t> sound = MakeZureVerSignal(datas, o);
  const uint16_t port = FreePort();
  const fs::path log = Dir / "monitor log.txt";
  const TRun run = RunOnSound(sound, 12000, count, port, log);

  ASSERT_EQ(run.Frames.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(run.Frames[i], std::string(1, '\0') + ZureVerDeliveredFrame(datas[i])) << i;
  ExpectMonitorTexts(run.Log, datas);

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

// A noise-free signal, as a file played through a loopback device gives it: frames whose
// data hold runs of 8 and 22 equal bytes, each longer than a buffer of one constant value,
// at three input rates. Every frame reaches the client and the log.
TEST_F(TessavimProgramTest, CleanFramesWithLongRunsOfEqualBitsAllArrive) {
  const std::string zeros(8, '\0'), ones(8, '\xFF');
  const std::vector<std::string> kinds = {
      "ZV1BCN\x01\xFF\x01\x02\x03\x04\x05\x06" + zeros, // a beacon ending in 8 zero bytes
      ones + "ZV1BCN\x01\x02\x03\x04\x05\x06\x07\x08",
      "ZV1" + ones + zeros + "\x01\x02\x03",
      std::string(22, '\0'),
      std::string(22, '\xFF'),
  };
  std::vector<std::string> datas;
  for (int repeat = 0; repeat < 2; ++repeat)
    datas.insert(datas.end(), kinds.begin(), kinds.end());
  for (int rate : {11025, 12000, 13000}) {
    SCOPED_TRACE(rate);
    TTestSignal o;
    o.SampleRate = rate;
    o.LeadSeconds = 1;
    const std::vector<int16_t> sound = MakeZureVerSignal(datas, o);
    const TRun run = RunOnSound(sound, rate, datas.size(), FreePort(), Dir / "monitor.txt");
    EXPECT_EQ(run.Frames.size(), datas.size());
    for (std::size_t i = 0; i < std::min(run.Frames.size(), datas.size()); ++i)
      EXPECT_EQ(run.Frames[i], std::string(1, '\0') + ZureVerDeliveredFrame(datas[i])) << i;
    ExpectMonitorTexts(run.Log, datas);
  }
}

// The capture device goes away under the running program, in the middle of a long frame,
// and comes back: the program says so once in the monitor, neither spins nor floods
// stderr while it is gone, opens the device again by itself and decodes all that comes
// after; the cut frame neither holds the receiver busy nor comes out as a frame.
TEST_F(TessavimProgramTest, LostSoundInputIsReportedRetriedQuietlyAndDecodesAgain) {
  std::signal(SIGPIPE, SIG_IGN); // a pipe whose server has gone
  TPipeServer server(Dir / "pulse");
  ASSERT_TRUE(server.Start());
  std::ofstream(Dir / "home" / ".asoundrc") << server.AlsaConfig();
  const uint16_t port = FreePort();
  const fs::path log = Dir / "monitor.txt";
  std::ofstream(Dir / "prog" / "tessavim.ini")
      << "[Init]\nMonitorLog=" << log.string()
      << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << port << "\n";
  const fs::path errors = Dir / "stderr.txt";
  Start();
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  ASSERT_TRUE(Connect(port, deadline));
  ASSERT_TRUE(server.WaitRecording(deadline)) << "the program records";

  TTestSignal o;
  o.LeadSeconds = 0.3;
  o.TrailSeconds = 0.5;
  std::vector<std::string> before, after;
  for (int i = 1; i <= 2; ++i)
    before.push_back(ZureVerBeacon(i));
  for (int i = 1; i <= 6; ++i)
    after.push_back(ZureVerBeacon(10 + i));
  ASSERT_TRUE(server.Play(MakeZureVerSignal(before, o), 2, deadline));
  std::string stream;
  Receive(stream, deadline, [&] { return KissFrames(stream).size() >= before.size(); });
  ASSERT_EQ(KissFrames(stream).size(), before.size());

  // The device goes 2 s into a frame of 251 bytes from the sync word on (about 4 s long).
  std::vector<int16_t> cut = MakeZureVerSignal({CountingBytes(247)}, o);
  const double cutSeconds = o.LeadSeconds + o.PreambleBytes * 8 / o.Baud + 2;
  cut.resize(std::min(cut.size(), 2 * static_cast<std::size_t>(cutSeconds * o.SampleRate)));
  ASSERT_TRUE(server.Play(cut, 2, deadline));
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the program has taken it in
  server.Stop();
  const double cpu0 = CpuSeconds(Pid);
  const std::size_t err0 = FileSize(errors);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500)); // two retries and more
  const double cpu = CpuSeconds(Pid) - cpu0;
  const std::size_t err = FileSize(errors) - err0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("[ figures  ] after the loss: %.2f s CPU in %.2f s, %zu bytes on stderr\n", cpu, wall,
              err);
  EXPECT_LT(cpu, 0.5 * wall) << "the program spins while the device is gone";
  EXPECT_LT(err, 4096u) << "stderr is flooded while the device is gone";

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitRecording(Clock::now() + std::chrono::seconds(20)))
      << "the program opens the device again";
  ASSERT_TRUE(server.Play(MakeZureVerSignal(after, o), 2, deadline));
  const std::size_t all = before.size() + after.size();
  Receive(stream, std::min(deadline, Clock::now() + std::chrono::seconds(15)),
          [&] { return KissFrames(stream).size() >= all; });
  ASSERT_EQ(::kill(Pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(Wait(status, deadline));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::vector<std::string> frames = KissFrames(stream);
  std::printf("[ figures  ] after the resume: %zu of %zu beacons delivered\n",
              frames.size() - std::min(frames.size(), before.size()), after.size());
  ASSERT_EQ(frames.size(), all);
  for (std::size_t i = 0; i < all; ++i) {
    const std::string& d = i < before.size() ? before[i] : after[i - before.size()];
    EXPECT_EQ(frames[i], std::string(1, '\0') + ZureVerDeliveredFrame(d)) << i;
  }
  // One notice each way, between the frames before and the frames after.
  const std::string text = ReadFile(log);
  const std::size_t lost = text.find("Sound input lost (");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_EQ(text.find("Sound input lost (", lost + 1), std::string::npos) << text;
  EXPECT_NE(text.find("); retrying", lost), std::string::npos);
  std::printf("[ notice   ] %s\n", text.substr(lost, text.find('\r', lost) - lost).c_str());
  const std::size_t back = text.find("Sound input resumed", lost);
  ASSERT_NE(back, std::string::npos) << text;
  EXPECT_EQ(text.find("Sound input resumed", back + 1), std::string::npos) << text;
  EXPECT_LT(text.rfind("1: [ZUREVER-1] [", lost), lost);
  EXPECT_GT(text.find("1: [ZUREVER-1] [", back), back);
}

// The environment of the program of `dir` with a test library preloaded and its
// variable set; a sanitized program lets that library come before its runtime.
std::vector<std::string> PreloadEnvironment(const fs::path& dir, const std::string& library,
                                            const std::string& variable) {
  std::string asan = "verify_asan_link_order=0";
  if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
  return ChildEnvironment({"HOME=" + (dir / "home").string(), "QT_QPA_PLATFORM=offscreen",
                           "LD_PRELOAD=" + library, variable, "ASAN_OPTIONS=" + asan});
}

// The capture read fails in the middle of a long frame, as a card's overrun or a suspend
// does, and the program recovers the device; the samples it missed were the rest of the
// frame. Every beacon after it arrives on every channel that hears it, and nothing else.
TEST_F(TessavimProgramTest, EveryBeaconAfterAnOverrunOrSuspendInAFrameArrives) {
  std::signal(SIGPIPE, SIG_IGN);
  struct TCut {
    const char* Fault;
    double Seconds; // into the frame's data
  };
  const std::vector<TCut> cuts = {{"EPIPE", 2}, {"EPIPE", 1}, {"ESTRPIPE", 2}};
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "DualChan=1" : "DualChan=0");
    TPipeServer server(Dir / "pulse");
    ASSERT_TRUE(server.Start());
    std::ofstream(Dir / "home" / ".asoundrc") << server.AlsaConfig();
    const uint16_t port = FreePort();
    std::ofstream(Dir / "prog" / "tessavim.ini")
        << "[Init]\nDualChan=" << dual << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << port
        << "\n";
    const fs::path trigger = Dir / "fault";
    fs::remove(trigger);
    Pid = Spawn({(Dir / "prog" / "tessavim").string()},
                PreloadEnvironment(Dir, TV_READI_FAULT, "TV_READI_FAULT=" + trigger.string()),
                Dir / "stderr.txt");
    ASSERT_GT(Pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    ASSERT_TRUE(Connect(port, deadline));
    ASSERT_TRUE(server.WaitRecording(deadline)) << "the program records";

    TTestSignal o;
    o.Channel = dual ? TSignalChannel::Both : TSignalChannel::A;
    o.LeadSeconds = 0.3;
    o.TrailSeconds = 0.5;
    const std::size_t channels = dual ? 2 : 1;
    std::vector<std::string> expected; // in the order sent, each on every channel
    std::string stream;
    auto waitFor = [&](std::size_t n) {
      Receive(stream, std::min(deadline, Clock::now() + std::chrono::seconds(10)),
              [&] { return KissFrames(stream).size() >= n * channels; });
    };
    expected.push_back(ZureVerBeacon(1));
    ASSERT_TRUE(server.Play(MakeZureVerSignal(expected, o), 2, deadline));
    waitFor(expected.size());
    ASSERT_EQ(KissFrames(stream).size(), channels) << "a beacon before any fault";

    const std::vector<int16_t> quiet(2 * 2400, 0); // 0.2 s
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      SCOPED_TRACE(std::string(cuts[c].Fault) + " " + std::to_string(cuts[c].Seconds) + " s in");
      std::vector<int16_t> cut = MakeZureVerSignal({CountingBytes(247)}, o);
      const double seconds = o.LeadSeconds + (o.PreambleBytes + 7) * 8 / o.Baud + cuts[c].Seconds;
      cut.resize(2 * static_cast<std::size_t>(seconds * o.SampleRate));
      ASSERT_TRUE(server.Play(cut, 2, deadline));
      std::ofstream(trigger) << cuts[c].Fault;
      // The read fails once the program reads again, silence or not.
      while (fs::exists(trigger) && Clock::now() < deadline)
        ASSERT_TRUE(server.Play(quiet, 2, deadline));
      ASSERT_FALSE(fs::exists(trigger)) << "the program never read again";
      std::vector<std::string> after;
      for (int i = 1; i <= 6; ++i)
        after.push_back(ZureVerBeacon(static_cast<int>(10 * (c + 1)) + i));
      ASSERT_TRUE(server.Play(MakeZureVerSignal(after, o), 2, deadline));
      const std::size_t had = KissFrames(stream).size();
      expected.insert(expected.end(), after.begin(), after.end());
      waitFor(expected.size());
      const std::size_t got = KissFrames(stream).size() - had;
      std::printf("[ figures  ] %s %s %.0f s into the frame: %zu of %zu beacons delivered\n",
                  dual ? "DualChan=1" : "DualChan=0", cuts[c].Fault, cuts[c].Seconds, got,
                  after.size() * channels);
      EXPECT_EQ(got, after.size() * channels);
    }
    ASSERT_EQ(::kill(Pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(Wait(status, deadline));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Receive(stream, Clock::now() + std::chrono::milliseconds(200), [] { return false; });
    ::close(Client);
    Client = -1;

    // Each beacon once on each channel, in order, and no other frame.
    std::vector<std::string> frames[2];
    for (const std::string& f : KissFrames(stream))
      frames[!f.empty() && f[0] == '\x10'].push_back(f);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch ? "channel B" : "channel A");
      const std::size_t want = ch < channels ? expected.size() : 0;
      EXPECT_EQ(frames[ch].size(), want);
      for (std::size_t i = 0; i < std::min(want, frames[ch].size()); ++i)
        EXPECT_EQ(frames[ch][i],
                  std::string(1, ch ? '\x10' : '\0') + ZureVerDeliveredFrame(expected[i]))
            << i;
    }
  }
}

// The program on the paced sound server with the dialog agent preloaded: Settings >
// Devices, with one sound setting changed and OK, is worked in the program's own dialog.
class TessavimSettingsTest : public TessavimProgramTest {
protected:
  void SetUp() override {
    TessavimProgramTest::SetUp();
    std::signal(SIGPIPE, SIG_IGN);
    Log = Dir / "monitor.txt";
    Command = Dir / "settings-command";
    Server = std::make_unique<TPipeServer>(Dir / "pulse");
    std::ofstream(Dir / "home" / ".asoundrc") << Server->AlsaConfig();
    Port = FreePort();
    std::ofstream(Dir / "prog" / "tessavim.ini")
        << "[Init]\nMonitorLog=" << Log.string()
        << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << Port << "\n";
  }
  void TearDown() override {
    // The program, then its sound server, then their folder.
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
      Pid = -1;
    }
    Server.reset();
    TessavimProgramTest::TearDown();
  }
  // `more`: further variables; with TV_REFUSED_RATE, the sound device is there but cannot
  // record at that rate.
  void StartWithAgent(const std::vector<std::string>& more = {}) {
    std::vector<std::string> env =
        PreloadEnvironment(Dir, std::string(TV_DIALOG_AGENT) + ":" + TV_READI_FAULT,
                           "TV_DIALOG_AGENT=" + Command.string());
    env.insert(env.end(), more.begin(), more.end());
    Pid = Spawn({(Dir / "prog" / "tessavim").string()}, env, Dir / "stderr.txt");
    ASSERT_GT(Pid, 0);
  }
  // Settings > Devices, "TX rotation" clicked (a sound setting) or the changes given
  // (lines as the dialog agent takes them), OK; true once the dialog has closed.
  bool SettingsOk(Clock::time_point deadline, const std::string& changes = "TX rotation\n") {
    const std::string done = Command.string() + ".done";
    fs::remove(done);
    // The agent takes the command as soon as its name is there, so it appears whole; and
    // the agent's answer is read once its line is whole.
    const fs::path part = Command.string() + ".part";
    std::ofstream(part) << changes;
    fs::rename(part, Command);
    std::string answer;
    while (Clock::now() < deadline && (answer = ReadFile(done)).find('\n') == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (answer != "closed\n") std::printf("[ agent    ] answered \"%s\"\n", answer.c_str());
    return answer == "closed\n";
  }
  // The boxes the program has shown so far, one text a line.
  std::string Boxes() const { return ReadFile(Command.string() + ".boxes"); }
  template <typename F> bool WaitUntil(Clock::time_point deadline, F done) {
    while (Clock::now() < deadline && !done())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  }
  // Plays six beacons and returns how many of them a KISS client received.
  std::size_t BeaconsAfter(int first, std::string& stream, Clock::time_point deadline) {
    TTestSignal o;
    o.LeadSeconds = 0.3;
    o.TrailSeconds = 0.5;
    std::vector<std::string> datas;
    for (int i = 0; i < 6; ++i)
      datas.push_back(ZureVerBeacon(first + i));
    const std::size_t had = KissFrames(stream).size();
    EXPECT_TRUE(Server->Play(MakeZureVerSignal(datas, o), 2, deadline));
    Receive(stream, std::min(deadline, Clock::now() + std::chrono::seconds(10)),
            [&] { return KissFrames(stream).size() >= had + datas.size(); });
    const std::vector<std::string> frames = KissFrames(stream);
    std::size_t got = 0;
    for (std::size_t i = had; i < frames.size(); ++i)
      got += std::find_if(datas.begin(), datas.end(), [&](const std::string& d) {
               return frames[i] == std::string(1, '\0') + ZureVerDeliveredFrame(d);
             }) != datas.end();
    EXPECT_EQ(frames.size() - had, got) << "a frame that was not sent";
    return got;
  }
  // The program started with its agent decodes six beacons, then its device is lost and
  // the monitor log says so.
  void RecordThenLose(const std::vector<std::string>& more, std::string& stream,
                      Clock::time_point deadline) {
    ASSERT_TRUE(Server->Start());
    StartWithAgent(more);
    ASSERT_TRUE(Connect(Port, deadline));
    ASSERT_TRUE(Server->WaitRecording(deadline)) << "the program records";
    ASSERT_EQ(BeaconsAfter(1, stream, deadline), 6u) << "before the loss";
    Server->Stop();
    ASSERT_TRUE(WaitUntil(deadline, [&] {
      return ReadFile(Log).find("Sound input lost (") != std::string::npos;
    })) << "the loss is told";
  }
  // Ends the program with SIGTERM; its monitor log is then complete.
  void End(Clock::time_point deadline) {
    ASSERT_EQ(::kill(Pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(Wait(status, deadline)) << "SIGTERM does not end it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::unique_ptr<TPipeServer> Server;
  uint16_t Port = 0;
  fs::path Log;
  fs::path Command;
};

// The device is lost, and Settings > Devices > OK closes the input and opens it again
// while it is still gone: the opening goes on being retried as the loss was, nothing
// says the input is closed, and decoding resumes once the device is back.
TEST_F(TessavimSettingsTest, SettingsOkWhileTheDeviceIsLostGoesOnRetrying) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(RecordThenLose({}, stream, deadline));
  ASSERT_TRUE(SettingsOk(deadline)) << Boxes();
  std::printf("[ figures  ] boxes after OK while lost: \"%s\"\n", Boxes().c_str());
  EXPECT_EQ(Boxes(), "") << "a box says the input is closed, while it is tried again";

  ASSERT_TRUE(Server->Start());
  const bool recording = Server->WaitRecording(Clock::now() + std::chrono::seconds(20));
  const std::size_t got = recording ? BeaconsAfter(11, stream, deadline) : 0;
  std::printf("[ figures  ] after the device came back: %s, %zu of 6 beacons delivered\n",
              recording ? "recording" : "not recording", got);
  EXPECT_TRUE(recording) << "the program opens the device again";
  EXPECT_EQ(got, 6u);
  End(deadline);

  // One loss and one return, told in that order.
  const std::string text = ReadFile(Log);
  const std::size_t lost = text.find("Sound input lost (");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_EQ(text.find("Sound input lost (", lost + 1), std::string::npos) << text;
  const std::size_t back = text.find("Sound input resumed", lost);
  ASSERT_NE(back, std::string::npos) << text;
  EXPECT_EQ(text.find("Sound input resumed", back + 1), std::string::npos) << text;
}

// A device missing at start-up is said in a box and left closed: it is not tried again
// by itself, and Settings > Devices > OK opens it once it is there.
TEST_F(TessavimSettingsTest, DeviceMissingAtStartUpIsReportedAndOpenedBySettingsOk) {
  StartWithAgent();
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  ASSERT_TRUE(Connect(Port, deadline));
  ASSERT_TRUE(WaitUntil(deadline, [&] { return !Boxes().empty(); }));
  EXPECT_EQ(Boxes().rfind("Error opening wave input device (", 0), 0u) << Boxes();

  ASSERT_TRUE(Server->Start());
  // Two retry periods and more: nothing opens it.
  EXPECT_FALSE(Server->WaitRecording(Clock::now() + std::chrono::milliseconds(4500)));
  const std::string before = Boxes();
  ASSERT_TRUE(SettingsOk(deadline));
  EXPECT_EQ(Boxes(), before);
  ASSERT_TRUE(Server->WaitRecording(Clock::now() + std::chrono::seconds(20)));
  std::string stream;
  EXPECT_EQ(BeaconsAfter(1, stream, deadline), 6u);
  End(deadline);
  const std::string text = ReadFile(Log);
  EXPECT_EQ(text.find("Sound input"), std::string::npos) << text;
}

// The sound server's own device (number 1 while the server runs) is lost, and Settings >
// Devices > OK is pressed while the list, without it, is shorter: the device stays the one
// in use, is tried again by its name and records once it is back, and its number stays.
TEST_F(TessavimSettingsTest, SettingsOkWhileTheDeviceIsLostKeepsToItByName) {
  std::ofstream(Dir / "prog" / "tessavim.ini")
      << "[Init]\nSndRXDevice=1\nMonitorLog=" << Log.string()
      << "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" << Port << "\n";
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::string stream;
  // The server named so, its device is listed while it answers.
  ASSERT_NO_FATAL_FAILURE(
      RecordThenLose({"PULSE_SERVER=unix:" + Server->Socket().string()}, stream, deadline));
  ASSERT_TRUE(SettingsOk(deadline)) << Boxes();
  EXPECT_EQ(Boxes(), "");
  ASSERT_TRUE(Server->Start());
  ASSERT_TRUE(Server->WaitRecording(Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(BeaconsAfter(11, stream, deadline), 6u);
  End(deadline);
  const std::string ini = ReadFile(Dir / "prog" / "tessavim.ini");
  const std::size_t at = ini.find("SndRXDevice=");
  ASSERT_NE(at, std::string::npos) << ini;
  const std::string stored = ini.substr(at, ini.find_first_of("\r\n", at) - at);
  std::printf("[ figures  ] after OK while the list was short: %s\n", stored.c_str());
  EXPECT_EQ(stored, "SndRXDevice=1") << "the device was changed for another";
}

// The device is lost, and Settings > Devices > OK sets an RX rate the device cannot record
// at: its absence is retried in silence, and once it is back its refusal is said in the
// box it gets without a loss. A rate it takes then opens it again.
TEST_F(TessavimSettingsTest, ARateTheDeviceRefusesIsSaidOnceItIsBackAfterALoss) {
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(RecordThenLose({"TV_REFUSED_RATE=11025"}, stream, deadline));
  ASSERT_TRUE(SettingsOk(deadline, "RX SampleRate=11025\n")) << Boxes();
  EXPECT_EQ(Boxes(), "") << "a box while the device is away";
  ASSERT_TRUE(Server->Start());
  const bool said =
      WaitUntil(Clock::now() + std::chrono::seconds(15), [&] { return !Boxes().empty(); });
  std::printf("[ figures  ] 15 s after the device came back: boxes \"%s\"\n", Boxes().c_str());
  EXPECT_TRUE(said) << "the refusal is never said";
  EXPECT_EQ(Boxes(), "Error opening wave input device (Invalid argument)\n");

  // Without a loss the same rate gets the same box at once; a rate it takes opens it.
  ASSERT_TRUE(SettingsOk(deadline, "RX SampleRate=11025\nTX rotation\n"));
  EXPECT_EQ(Boxes(), "Error opening wave input device (Invalid argument)\n"
                     "Error opening wave input device (Invalid argument)\n");
  ASSERT_TRUE(SettingsOk(deadline, "RX SampleRate=12000\n"));
  ASSERT_TRUE(Server->WaitRecording(Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(BeaconsAfter(11, stream, deadline), 6u);
  End(deadline);
  // The monitor log, which said the device is retried, says when the retrying ended; the
  // refusals without a loss are the boxes' alone.
  const std::string text = ReadFile(Log);
  const std::size_t lost = text.find("Sound input lost (");
  ASSERT_NE(lost, std::string::npos) << text;
  const std::string refused = "Sound input refused (Invalid argument); no longer retried";
  const std::size_t at = text.find(refused, lost);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(refused, at + 1), std::string::npos) << text;
}

// The device is lost, and when it is back another program holds it at other parameters:
// its set-up answers busy for a while. That is retried as the loss is, without a box, and
// decoding resumes by itself once the device is free.
TEST_F(TessavimSettingsTest, ADeviceBackButBusyIsTakenUpAgainOnceItIsFree) {
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  const fs::path busy = Dir / "device-busy";
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(RecordThenLose({"TV_BUSY_SETUP=" + busy.string()}, stream, deadline));
  std::ofstream(busy) << "held by another program\n";
  ASSERT_TRUE(Server->Start());
  // Two retries and more meet the device busy.
  const bool early = Server->WaitRecording(Clock::now() + std::chrono::milliseconds(4500));
  EXPECT_FALSE(early) << "recording while the set-up is refused";
  EXPECT_EQ(Boxes(), "") << "a box while the device is busy";
  fs::remove(busy);
  const bool recording = Server->WaitRecording(Clock::now() + std::chrono::seconds(20));
  const std::size_t got = recording ? BeaconsAfter(11, stream, deadline) : 0;
  std::printf(
      "[ figures  ] after the device was free: %s, %zu of 6 beacons delivered, boxes \"%s\"\n",
      recording ? "recording" : "not recording", got, Boxes().c_str());
  EXPECT_TRUE(recording) << "the program takes the device up again";
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(Boxes(), "");
  End(deadline);
  const std::string text = ReadFile(Log);
  const std::size_t lost = text.find("Sound input lost (");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_NE(text.find("Sound input resumed", lost), std::string::npos) << text;
  EXPECT_EQ(text.find("Sound input refused"), std::string::npos) << text;
}

// A monitor log that is a named pipe nobody reads: the program goes on as with any file
// that cannot take the text now: beacons reach a KISS client, SIGTERM ends it.
TEST_F(TessavimSettingsTest, AMonitorLogThatIsAPipeWithoutAReaderStopsNothing) {
  fs::remove(Log);
  ASSERT_EQ(::mkfifo(Log.c_str(), 0600), 0);
  ASSERT_TRUE(Server->Start());
  Start();
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  ASSERT_TRUE(Connect(Port, deadline));
  ASSERT_TRUE(Server->WaitRecording(deadline)) << "the program records";
  std::string stream;
  std::size_t got = 0;
  for (int round = 0; round < 3; ++round)
    got += BeaconsAfter(1 + 10 * round, stream, deadline);
  std::printf("[ figures  ] %zu of 18 beacons delivered with the log a pipe without reader\n", got);
  EXPECT_EQ(got, 18u);
  End(Clock::now() + std::chrono::seconds(20));
}

// Every entry of a monitor log after `from` is whole: a beacon's header, its frame line
// and the line between entries; true when there are `atLeast` of them and nothing else.
bool WholeBeaconEntries(const std::string& text, std::size_t from, std::size_t atLeast) {
  std::size_t at = from, count = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) return false;
    const std::string entry = text.substr(at, end - at);
    const std::size_t mid = entry.find("\r\n");
    if (entry.rfind("1: [ZUREVER-1] [", 0) != 0 || mid == std::string::npos || mid != 26 ||
        entry.find("\r\n", mid + 2) != std::string::npos)
      return false;
    if ((entry.size() - mid - 2) % 3 != 0) return false;
    for (std::size_t i = mid + 2; i < entry.size(); i += 3)
      if (!std::isxdigit(static_cast<unsigned char>(entry[i])) ||
          !std::isxdigit(static_cast<unsigned char>(entry[i + 1])) || entry[i + 2] != ' ')
        return false;
    ++count;
    at = end + 4;
  }
  return count >= atLeast;
}

// Started under a small file size limit with SIGXFSZ at its default: the program lives
// (also through its sound client's shared memory meeting the limit), decodes, and its log
// keeps whole entries where the limit cut a write; started again on the same file without
// the limit, it appends whole entries behind them.
TEST_F(TessavimSettingsTest, UnderAFileSizeLimitTheProgramLivesAndItsLogStaysWhole) {
  const std::size_t limit = 64 * 1024;
  const std::string earlier = "earlier\r\n";
  {
    std::ofstream f(Log, std::ios::binary);
    f << earlier << std::string(limit - earlier.size() - 150 - 2, 'e') << "\r\n";
  }
  const std::size_t prefilled = FileSize(Log);
  ASSERT_TRUE(Server->Start());
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  {
    const auto savedSignal = std::signal(SIGXFSZ, SIG_DFL);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Start();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, savedSignal);
  }
  int status = 0;
  bool died = false, connected = false;
  while (!connected && !died && Clock::now() < deadline) {
    connected = Connect(Port, Clock::now() + std::chrono::milliseconds(500));
    died = !connected && Wait(status, Clock::now() + std::chrono::milliseconds(20));
  }
  const bool recording =
      connected && Server->WaitRecording(Clock::now() + std::chrono::seconds(20));
  std::string stream;
  const std::size_t got = recording ? BeaconsAfter(1, stream, deadline) : 0;
  died = died || Wait(status, Clock::now() + std::chrono::milliseconds(100));
  std::printf("[ figures  ] under a %zu-byte file size limit: %s, %zu of 6 beacons\n", limit,
              died ? ("ended, status " + std::to_string(status)).c_str() : "running", got);
  ASSERT_FALSE(died) << "status " << status;
  EXPECT_EQ(got, 6u);
  End(deadline);
  const std::string first = ReadFile(Log);
  EXPECT_LE(first.size(), limit);
  EXPECT_TRUE(WholeBeaconEntries(first, prefilled, 0)) << first.substr(prefilled);

  // Again on the same file, without the limit.
  Start();
  ASSERT_TRUE(Connect(Port, deadline));
  ASSERT_TRUE(Server->WaitRecording(Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(BeaconsAfter(11, stream, deadline), 6u);
  End(deadline);
  const std::string text = ReadFile(Log);
  EXPECT_EQ(text.rfind(first, 0), 0u) << "what the first run wrote changed";
  EXPECT_TRUE(WholeBeaconEntries(text, prefilled, 6)) << text.substr(prefilled);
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
