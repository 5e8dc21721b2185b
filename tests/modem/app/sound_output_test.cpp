#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_links.h"
#include "ax25_mod.h"
#include "ax25_ptt.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundout.h"
#include "outcalls.h"
#include "pulse_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <span>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The HOME of this program's tests: its ALSA configuration, the played file and the sound
// server's files.
fs::path Dir() {
  static const fs::path d = fs::temp_directory_path() / ("soundout_" + std::to_string(getpid()));
  return d;
}

// ALSA's default device: the file plugin (unpaced, every sample kept in out.raw), or
// the sound server of the tests below. ALSA keeps what it read until told to forget it.
void UseFileDevice() {
  std::ofstream(Dir() / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \""
                                     << (Dir() / "out.raw").string() << "\"; format \"raw\" }\n";
  snd_config_update_free_global();
}

fs::path ServerSocket() {
  return Dir() / "pulse.sock";
}

// `options`: more of the plugin's settings, as a user's configuration may give them.
void UseServerDevice(std::string_view options = {}) {
  std::ofstream(Dir() / ".asoundrc")
      << "pcm.!default { type pulse; server \"unix:" << ServerSocket().string() << "\"; " << options
      << " }\n";
  snd_config_update_free_global();
}

// The serial PTT line as the transmitter sees it, with what else happened in between.
struct TKeyLog {
  bool Keyed = false;
  std::vector<std::string> Events;
  std::chrono::steady_clock::time_point ReleasedAt;
};

class TKeyPort : public TPttComPort {
public:
  explicit TKeyPort(TKeyLog& l) : L(l) {}
  bool Open(const std::string&) override { return true; }
  void SetRts(bool on) override {
    if (on != L.Keyed) L.Events.push_back(on ? "keyed" : "released");
    if (L.Keyed && !on) L.ReleasedAt = std::chrono::steady_clock::now();
    L.Keyed = on;
  }
  void SetDtr(bool) override {}
  void Close() override {}
  TKeyLog& L;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

class SoundOutput : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fs::create_directories(Dir());
    setenv("HOME", Dir().c_str(), 1);
    UseFileDevice();
    static int argc = 1;
    static char name[] = "sound_output_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() { fs::remove_all(Dir()); }
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitDemodulators();
    InitModulators();
    Messages.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    PttMessage = nullptr;
    RXSampleRateCorr = TXSampleRateCorr = 12000;
    ModemKind[1] = ModemKind[2] = 2;
    TxBaud[1] = TxBaud[2] = 1200;
    TXLPF[1] = TXLPF[2] = 1200;
    DesignTxLpf(1, 1200);
    DesignTxLpf(2, 1200);
    TxDelay[1] = TxDelay[2] = 100;
  }
  void TearDown() override {
    MessageSink = nullptr;
    ModemOutCalls = {};
  }

  // Runs the event loop until the channel's transmission has ended; returns the stereo
  // samples it played.
  std::vector<int16_t> Transmit(uint8_t ch) {
    fs::remove(Dir() / "out.raw");
    StartTransmit(ch);
    EXPECT_EQ(TXState[ch], 2);
    EXPECT_EQ(IconState, 2);
    QElapsedTimer t;
    t.start();
    while (TXState[ch] == 2 && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(TXState[ch], 0);
    std::ifstream f(Dir() / "out.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }
  std::vector<std::string> Messages;
};

std::string Frame(const std::string& body) {
  std::string f = body;
  AppendFCS(f);
  return f;
}

// The frames that channel `ch`'s side of this stereo sound carries, received on the kind
// the fixture transmits with.
std::vector<std::string> ReceivedFrames(std::span<const int16_t> stereo, uint8_t ch) {
  std::vector<std::string> received;
  const TModemOutCalls saved = ModemOutCalls;
  ModemOutCalls.AX25ReceiveFrame = [&](uint8_t, const std::string& f, std::string_view) {
    received.push_back(f);
  };
  ModemType[1] = 11;
  ModemKind[1] = 2;
  LPFA[1] = 4000;
  LPFATap[1] = 256;
  DesignLpf1(1, 4000);
  DesignInterpolationFilter(1);
  std::vector<float> block(512);
  for (std::size_t pos = 0; pos + 1024 <= stereo.size(); pos += 1024) {
    for (int i = 0; i < 512; ++i)
      block[i] = stereo[pos + 2 * i + (ch - 1)];
    DemodulateBlock(1, 0, block, true);
  }
  std::fill(block.begin(), block.end(), 0.0f);
  for (int i = 0; i < 4; ++i)
    DemodulateBlock(1, 0, block, true);
  ModemOutCalls = saved;
  return received;
}

TEST_F(SoundOutput, PlayedSamplesCarryTheFramesOnTheChannelsSide) {
  const std::vector<std::string> frames = {
      Frame(std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16) +
            "first frame"),
      Frame(std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16) +
            "second")};
  for (uint8_t ch : {1, 2}) {
    SetUp();
    for (const auto& f : frames)
      TXQueue[ch].push_back(f);
    TXBufNumber = 4;
    const auto played = Transmit(ch);
    EXPECT_EQ(IconState, 0); // the key is released
    EXPECT_TRUE(TXQueue[ch].empty());
    ASSERT_GT(played.size(), 4096u);
    // This channel's side carries the signal, the other is silent.
    int loud = 0, other = 0;
    for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
      const int16_t mine = ch == 1 ? played[i] : played[i + 1];
      const int16_t theirs = ch == 1 ? played[i + 1] : played[i];
      loud += std::abs(mine) > 3000;
      other += theirs != 0;
    }
    EXPECT_GT(loud, 1000);
    EXPECT_EQ(other, 0);

    // The played sound, received on the same kind, gives the frames back.
    EXPECT_EQ(ReceivedFrames(played, ch), frames) << int(ch);
  }
}

TEST_F(SoundOutput, SingleChannelOutputPutsTheSignalOnBothSides) {
  SCO = true;
  TXQueue[2].push_back(Frame("abc"));
  const auto played = Transmit(2);
  ASSERT_FALSE(played.empty());
  for (std::size_t i = 0; i + 1 < played.size(); i += 2)
    ASSERT_EQ(played[i], played[i + 1]);
}

TEST_F(SoundOutput, SampleScale) {
  std::array<int16_t, OutputSamples> buffer{};
  std::vector<float> samples(OutputFrames, 0.0f);
  samples[0] = 0.5f;
  samples[1] = -0.5f;
  samples[2] = 1.0f;
  samples[3] = 5.0f; // beyond full scale: clipped, not wrapped
  WriteOutputSamples(1, samples, buffer);
  EXPECT_EQ(buffer[0], 6000);
  EXPECT_EQ(buffer[2], -6000);
  EXPECT_EQ(buffer[4], 12000);
  EXPECT_EQ(buffer[6], 32767);
  EXPECT_EQ(buffer[1], 0);
}

TEST_F(SoundOutput, NoSecondStartAndADeviceThatDoesNotOpen) {
  TXQueue[1].push_back(Frame("x"));
  SndTXDevice = 99;
  StartTransmit(1);
  EXPECT_EQ(Messages, (std::vector<std::string>{
                          "Error opening wave output device (device ID out of range)"}));
  EXPECT_EQ(TXState[1], 0);
  EXPECT_EQ(IconState, 0);          // keyed and released again
  EXPECT_EQ(TXQueue[1].size(), 1u); // the frame waits for the next access

  // While transmitting, a second start changes nothing.
  SndTXDevice = 0;
  Messages.clear();
  StartTransmit(1);
  ASSERT_EQ(TXState[1], 2);
  const uint8_t written = TXWriteIndex[1];
  StartTransmit(1);
  EXPECT_EQ(TXWriteIndex[1], written);
  CloseSoundOutput(1);
  EXPECT_EQ(TXState[1], 0);
  MMWomDone(1); // a late notice after closing changes nothing
  EXPECT_EQ(TXState[1], 0);
  EXPECT_TRUE(Messages.empty());
}

TEST_F(SoundOutput, ShortTransmissionStopsAtTheFirstNotice) {
  TxDelay[1] = 1;
  TxTail[1] = 1;
  TXBufNumber = 2;
  Transmit(1);
  EXPECT_EQ(TXWriteIndex[1], 1);
  EXPECT_EQ(TXDoneIndex[1], 1);
}

// A real, paced output: the transmission played through a sound server.
class SoundOutputServer : public SoundOutput {
protected:
  void SetUp() override {
    SoundOutput::SetUp();
    SavedComPort = MakeComPort;
    UseServerDevice();
    ASSERT_TRUE(Server.Start()) << "the sound server did not start, see "
                                << (Dir() / "server.log").string();
    PTT = "COM1";
    MakeComPort = [this] { return std::make_unique<TKeyPort>(Key); };
    OpenComPtt();
    ModemOutCalls.MonitorInsertText = [this](std::string_view t) {
      Key.Events.push_back(std::string(t));
    };
  }
  void TearDown() override {
    for (uint8_t ch : {1, 2})
      StopTransmit(ch);
    CloseComPtt();
    CloseLptPtt();
    MakeComPort = SavedComPort;
    Server.Stop();
    UseFileDevice();
    SoundOutput::TearDown();
  }
  // Runs the event loop, sleeping while nothing happens, for `limitMs` or until the channel's
  // transmission has ended (`untilEnd`).
  static void RunEvents(uint8_t ch, int limitMs, bool untilEnd) {
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (untilEnd && TXState[ch] != 2) loop.quit();
    });
    look.start(10);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  void QueueFrames(uint8_t ch, int count, std::size_t length) {
    for (int i = 0; i < count; ++i)
      TXQueue[ch].push_back(Frame(
          std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16) +
          std::string(length, char('A' + i % 26))));
  }
  // A null sink: played sound goes nowhere, at the pace of a real card.
  TPulseServer Server{Dir(), ServerSocket(),
                      "load-module module-null-sink sink_name=tvnull\nset-default-sink tvnull\n"};
  TKeyLog Key;
  decltype(MakeComPort) SavedComPort;
};

TEST_F(SoundOutputServer, TransmissionEndsAndReleasesThePtt) {
  struct TCase {
    std::string_view Options;
    uint16_t Buffers;
    int Frames;
    std::size_t Length;
  };
  // All of it primed at once (the modulator ends before the first buffer has played), and a
  // transmission several rings long, refilled as it plays. Without its underrun handling
  // the plugin never reports the ring wholly free (one frame short) nor an underrun.
  const TCase cases[] = {{"", 32, 1, 20},
                         {"", 4, 3, 40},
                         {"handle_underrun false", 32, 1, 20},
                         {"handle_underrun false", 4, 3, 40}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Options) + " " + std::to_string(c.Buffers));
    UseServerDevice(c.Options);
    Key.Events.clear();
    TXBufNumber = c.Buffers;
    QueueFrames(1, c.Frames, c.Length);
    QElapsedTimer t;
    t.start();
    StartTransmit(1);
    ASSERT_EQ(TXState[1], 2);
    EXPECT_TRUE(Key.Keyed);
    RunEvents(1, 15000, true);
    const double seconds = t.elapsed() / 1000.0;
    EXPECT_EQ(TXState[1], 0) << "still transmitting after " << seconds << " s";
    EXPECT_FALSE(Key.Keyed);
    EXPECT_EQ(IconState, 0);
    EXPECT_EQ(TXDoneIndex[1], TXWriteIndex[1]);
    EXPECT_EQ(Key.Events, (std::vector<std::string>{"keyed", "released"}));
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    std::printf("%s %u buffers, %d frames: PTT released after %.3f s\n", c.Options.data(),
                c.Buffers, c.Frames, seconds);
  }
}

// How many output buffers the modulator fills for what the channel has queued: the whole
// transmission, counted without a device; then the queue is put back and the modulators
// start afresh.
int SignalBuffers(uint8_t ch) {
  const auto queued = TXQueue[ch];
  TxStates[ch].TxPhase = TxPhaseNew;
  std::array<float, OutputFrames> samples{};
  int buffers = 0;
  do {
    GetTxSamples(ch, samples, OutputFrames);
    ++buffers;
  } while (TxStates[ch].TxPhase != TxPhaseDone);
  TXQueue[ch] = queued;
  InitModulators();
  return buffers;
}

// What the server's null sink plays, recorded from its monitor as raw 12000 Hz stereo.
class TMonitorRecorder {
public:
  TMonitorRecorder(const fs::path& socket, fs::path file) : File(std::move(file)) {
    fs::remove(File);
    Pid = Spawn({"parec", "--server=unix:" + socket.string(), "--device=tvnull.monitor",
                 "--rate=12000", "--channels=2", "--format=s16le", "--raw", "--latency-msec=20",
                 File.string()},
                ChildEnvironment({"HOME=" + Dir().string()}), Dir() / "parec.log");
  }
  ~TMonitorRecorder() { EndChild(Pid); }
  // The null sink runs while nothing plays, so its monitor gives silence from the start.
  bool WaitRecording() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code e;
      if (fs::file_size(File, e) > 0 && !e) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<int16_t> Stop() {
    EndChild(Pid);
    return Recorded();
  }
  // What the file holds so far.
  std::vector<int16_t> Recorded() const {
    std::ifstream f(File, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 4 * 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }

private:
  fs::path File;
  pid_t Pid = -1;
};

// Stereo frames from the first to the last sample of the channel's side above `level`.
std::size_t SignalSpan(std::span<const int16_t> stereo, uint8_t ch, int level) {
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = ch - 1u; i < stereo.size(); i += 2)
    if (std::abs(stereo[i]) > level) {
      if (!any) first = i / 2;
      last = i / 2;
      any = true;
    }
  return any ? last - first + 1 : 0;
}

// True once the recording runs on for a quarter of a second past the last of the channel's
// signal: the recorder has taken in all that was played before. A loaded machine can leave
// the recorder well behind the sink.
bool RecordedPastTheSignal(std::span<const int16_t> stereo, uint8_t ch, int level) {
  for (std::size_t i = stereo.size(); i-- > 0;)
    if ((i % 2 == ch - 1u) && std::abs(stereo[i]) > level) return stereo.size() / 2 - i / 2 > 3000;
  return false;
}

// A transmission many rings long, refilled as it plays, reaches the air whole: the sound
// recorded from the sink's monitor holds every frame and all of the signal, and the key
// is released only after the last of it. The server plays at a card's pace, so the
// release cannot come before the signal's length has passed unless its end was dropped;
// two buffers' time allow for where the server's clock starts.
TEST_F(SoundOutputServer, TransmissionManyRingsLongIsPlayedToItsEnd) {
  struct TCase {
    uint16_t Buffers;
    int Frames;
    std::size_t Length;
  };
  const TCase cases[] = {{8, 6, 100}, {32, 8, 100}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Buffers) + " buffers");
    Key.Events.clear();
    TXBufNumber = c.Buffers;
    QueueFrames(1, c.Frames, c.Length);
    const std::vector<std::string> frames(TXQueue[1].begin(), TXQueue[1].end());
    const int buffers = SignalBuffers(1);
    ASSERT_GE(buffers, 4 * c.Buffers) << "several rings long";
    const double signalSeconds = double(buffers) * OutputFrames / TXSampleRate;

    TMonitorRecorder recorder(ServerSocket(), Dir() / "monitor.raw");
    ASSERT_TRUE(recorder.WaitRecording()) << "see " << (Dir() / "parec.log").string();
    const auto start = std::chrono::steady_clock::now();
    StartTransmit(1);
    ASSERT_EQ(TXState[1], 2);
    RunEvents(1, 30000, true);
    ASSERT_EQ(TXState[1], 0) << "still transmitting";
    const auto recordedBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!RecordedPastTheSignal(recorder.Recorded(), 1, 1000) &&
           std::chrono::steady_clock::now() < recordedBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<int16_t> recorded = recorder.Stop();
    const double releaseSeconds = std::chrono::duration<double>(Key.ReleasedAt - start).count();

    const std::vector<std::string> received = ReceivedFrames(recorded, 1);
    const double recordedSeconds = double(SignalSpan(recorded, 1, 1000)) / 12000;
    std::printf("%u buffers: %zu of %zu frames received; %.3f s of %.3f s signal recorded; PTT "
                "released after %.3f s\n",
                c.Buffers, received.size(), frames.size(), recordedSeconds, signalSeconds,
                releaseSeconds);
    EXPECT_EQ(received, frames);
    EXPECT_EQ(Key.Events, (std::vector<std::string>{"keyed", "released"}));
    const double slack = 2.0 * OutputFrames / TXSampleRate;
    EXPECT_GE(recordedSeconds, signalSeconds - slack);
    EXPECT_GE(releaseSeconds, signalSeconds - slack);
    EXPECT_TRUE(Messages.empty()) << Messages.front();
  }
}

TEST_F(SoundOutputServer, ServerStoppedDuringATransmission) {
  struct TCase {
    std::string_view Name;
    uint16_t Buffers;
    int Frames;
    std::size_t Length;
    int StopAfterMs;
  };
  const TCase cases[] = {
      // Far longer than the test runs: the device is lost while it is being refilled.
      {"refilling", 8, 40, 200, 500},
      // All of it primed at once: the device is lost while the last buffers play out.
      {"playing out", 32, 1, 120, 300},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Server.Start());
    Key.Events.clear();
    TXBufNumber = c.Buffers;
    QueueFrames(1, c.Frames, c.Length);
    StartTransmit(1);
    ASSERT_EQ(TXState[1], 2);
    RunEvents(1, c.StopAfterMs, false);
    ASSERT_EQ(TXState[1], 2);
    ASSERT_TRUE(Key.Keyed);

    // What ALSA and the program print from here on goes to a file.
    std::fflush(stderr);
    const fs::path errPath = Dir() / "stderr.txt";
    const int saved = ::dup(2);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(errFd, 2);
    ::close(errFd);

    Server.Stop();
    const double cpu0 = CpuSeconds();
    QElapsedTimer t;
    t.start();
    RunEvents(1, 2000, false);
    const double wall = t.elapsed() / 1000.0;
    const double cpu = CpuSeconds() - cpu0;
    // The loss may take longer to show than the window the CPU is measured over.
    RunEvents(1, 20000, true);

    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const auto errBytes = fs::file_size(errPath);
    std::printf("lost while %s: %.3f s CPU in %.3f s, %ju bytes on stderr, %s\n", c.Name.data(),
                cpu, wall, static_cast<uintmax_t>(errBytes),
                ::testing::PrintToString(Key.Events).c_str());

    EXPECT_EQ(TXState[1], 0) << "the output is closed";
    EXPECT_FALSE(Key.Keyed);
    EXPECT_EQ(IconState, 0);
    // The key is released first, and the user is told once.
    ASSERT_EQ(Key.Events.size(), 3u) << ::testing::PrintToString(Key.Events);
    EXPECT_EQ(Key.Events[0], "keyed");
    EXPECT_EQ(Key.Events[1], "released");
    EXPECT_TRUE(Key.Events[2].starts_with("Sound output lost (")) << Key.Events[2];
    EXPECT_TRUE(Key.Events[2].ends_with(")")) << Key.Events[2];
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    // No busy loop and no stream of error lines.
    EXPECT_LT(cpu, 0.5 * wall);
    EXPECT_LT(errBytes, 1000u);
    TXQueue[1].clear();
  }
}

} // namespace
