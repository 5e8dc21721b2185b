// Sound input through ALSA: a file-backed capture device defined in a test HOME's ALSA
// configuration, read by the real capture layer on the event loop.
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The capture layer's reads, counted; an overrun can be made pending, which the device
// reports at its next read as a real card does after its ring has filled up.
struct TReadProbe {
  int Reads = 0;
  bool OverrunPending = false;
};
TReadProbe ReadProbe;

} // namespace

// Stands in front of ALSA's own snd_pcm_readi for the capture layer linked into this test.
extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  using TReadi = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  static const auto alsaReadi = reinterpret_cast<TReadi>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
  ++ReadProbe.Reads;
  if (ReadProbe.OverrunPending) {
    ReadProbe.OverrunPending = false;
    return -EPIPE;
  }
  return alsaReadi(pcm, buffer, size);
}

namespace {

constexpr int FileFrames = 5000;

int16_t LeftAt(int frame) {
  return static_cast<int16_t>(frame % FileFrames);
}
int16_t RightAt(int frame) {
  return static_cast<int16_t>(-1 - frame % FileFrames);
}

class SoundInputTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "soundin_test";
    static char* argv[] = {name, nullptr};
    App = new QCoreApplication(argc, argv);
    Home = new QTemporaryDir;
    const std::string home = Home->path().toStdString();
    {
      std::ofstream raw(home + "/ramp.raw", std::ios::binary);
      for (int i = 0; i < FileFrames; ++i) {
        int16_t f[2] = {LeftAt(i), RightAt(i)};
        raw.write(reinterpret_cast<const char*>(f), sizeof f);
      }
    }
    std::ofstream rc(home + "/.asoundrc");
    rc << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << home
       << "/ramp.raw\"; format \"raw\" }\n"
       << "pcm.broken { type file; slave.pcm \"nosuchdevice\"; file \"/dev/null\"; "
          "hint { show on description \"broken\" } }\n";
    rc.close();
    // ALSA reads the user's configuration at its first use in the process.
    setenv("HOME", home.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete Home;
    delete App;
  }

  void SetUp() override {
    ResetSettingsVariables();
    InitMainLoop(1);
    ReadProbe = {};
    Messages.clear();
    Blocks.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    MainLoopCalls.DemodulateBlock = [this](uint8_t ch, uint8_t, std::span<float> s, bool) {
      if (ch == 1) Blocks.emplace_back(s.begin(), s.end());
      if (ch == 2) Right.emplace_back(s.begin(), s.end());
    };
    RXSampleRate = 12000;
    RXBufNumber = 4;
    DualChan = true;
  }
  void TearDown() override {
    CloseSoundInput();
    MessageSink = {};
  }

  // Runs the event loop until `done` or a generous bound.
  template <typename F> bool RunUntil(F done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  }

  static int DeviceNumber(const std::string& name) {
    auto names = SoundDeviceNames(true);
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }

  static inline QCoreApplication* App = nullptr;
  static inline QTemporaryDir* Home = nullptr;
  std::vector<std::string> Messages;
  std::vector<std::vector<float>> Blocks;
  std::vector<std::vector<float>> Right;
};

TEST_F(SoundInputTest, DeviceListStartsWithDefaultOnceAndHasConfiguredDevices) {
  auto names = SoundDeviceNames(true);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "default");
  EXPECT_EQ(std::count(names.begin(), names.end(), "default"), 1);
  EXPECT_GT(DeviceNumber("broken"), 0);
  EXPECT_EQ(SoundDeviceNames(false).front(), "default");
}

TEST_F(SoundInputTest, CapturedFileArrivesInWholeBuffersInOrder) {
  SndRXDevice = 0;
  OpenSoundInput();
  ASSERT_TRUE(Messages.empty()) << Messages.front();
  ASSERT_TRUE(InputOpen);
  // The file holds nine whole buffers and a part of one.
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 9; }));
  for (std::size_t b = 0; b < 9; ++b) {
    ASSERT_EQ(Blocks[b].size(), static_cast<std::size_t>(InputFrames));
    for (int i = 0; i < InputFrames; ++i) {
      const int frame = static_cast<int>(b) * InputFrames + i;
      ASSERT_EQ(Blocks[b][i], LeftAt(frame)) << "buffer " << b << " frame " << i;
      ASSERT_EQ(Right[b][i], RightAt(frame)) << "buffer " << b << " frame " << i;
    }
  }
}

TEST_F(SoundInputTest, CloseStopsDeliveryAndCloseWhenClosedDoesNothing) {
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 2; }));
  CloseSoundInput();
  EXPECT_FALSE(InputOpen);
  const auto got = Blocks.size();
  for (int n = 0; n < 20; ++n)
    QCoreApplication::processEvents();
  EXPECT_EQ(Blocks.size(), got);
  CloseSoundInput();
  EXPECT_FALSE(InputOpen);
  // Opening again starts cleanly.
  OpenSoundInput();
  EXPECT_TRUE(RunUntil([&] { return Blocks.size() >= got + 2; }));
}

// A modal box raised inside the receive chain runs a nested event loop; the next
// captured buffer must wait for the first one to finish.
TEST_F(SoundInputTest, NestedEventLoopInsideABufferDoesNotReenter) {
  int depth = 0, deepest = 0, calls = 0;
  MainLoopCalls.DemodulateBlock = [&](uint8_t ch, uint8_t, std::span<float>, bool) {
    if (ch != 1) return;
    ++calls;
    deepest = std::max(deepest, ++depth);
    if (calls == 1)
      for (int n = 0; n < 50; ++n)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    --depth;
  };
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return calls >= 5; }));
  EXPECT_EQ(deepest, 1);
}

// The box is the real danger: the file device always has data ready, and while the box
// stays open a card's ring overruns. Neither may let the capture handler run again, read
// the device or hand another buffer to the receive chain before the first one is done.
TEST_F(SoundInputTest, ErrorBoxInsideABufferKeepsTheCaptureHandlerOut) {
  int depth = 0, deepest = 0, calls = 0, boxes = 0;
  int readsWhileBoxOpen = -1;
  bool busyInBox = false;
  MessageSink = [&](TMessageKind, std::string_view) {
    ++boxes;
    busyInBox = SoundBufferBusy();
    const int readsBefore = ReadProbe.Reads;
    ReadProbe.OverrunPending = true;
    // What a modal box does: its own event loop until it is answered.
    QEventLoop box;
    QTimer::singleShot(200, &box, &QEventLoop::quit);
    box.exec();
    readsWhileBoxOpen = ReadProbe.Reads - readsBefore;
  };
  MainLoopCalls.DemodulateBlock = [&](uint8_t ch, uint8_t, std::span<float>, bool) {
    if (ch != 1) return;
    ++calls;
    deepest = std::max(deepest, ++depth);
    if (calls == 1) ShowMessageBox(TMessageKind::Error, "raised inside the receive chain");
    --depth;
  };
  OpenSoundInput();
  ASSERT_TRUE(InputOpen);
  // Capture goes on after the box, past the overrun it left behind.
  ASSERT_TRUE(RunUntil([&] { return calls >= 5; }));
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(busyInBox);
  EXPECT_EQ(readsWhileBoxOpen, 0);
  EXPECT_EQ(deepest, 1);
  EXPECT_FALSE(ReadProbe.OverrunPending);
  EXPECT_FALSE(SoundBufferBusy());
}

struct TOpenFailure {
  const char* Name;
  std::string Device; // empty: a number past the end of the list
  std::string Message;
};

TEST_F(SoundInputTest, OpenFailuresAreReportedAndLeaveTheInputClosed) {
  const std::vector<TOpenFailure> cases = {
      {"number past the list", "", "Error opening wave input device (device ID out of range)"},
      {"negative number", "-", "Error opening wave input device (device ID out of range)"},
      {"slave that does not exist", "broken", "Error opening wave input device ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Messages.clear();
    if (c.Device.empty())
      SndRXDevice = static_cast<int32_t>(SoundDeviceNames(true).size());
    else if (c.Device == "-")
      SndRXDevice = -1;
    else
      SndRXDevice = DeviceNumber(c.Device);
    OpenSoundInput();
    EXPECT_FALSE(InputOpen);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].rfind(c.Message, 0), 0u) << Messages[0];
    EXPECT_EQ(Messages[0].back(), ')');
    EXPECT_EQ(Messages[0].find("unknown error"), std::string::npos);
  }
}

TEST(WaveErrorTextTest, CodesAndUnknown) {
  EXPECT_EQ(WaveErrorText(1), "unspecified error");
  EXPECT_EQ(WaveErrorText(7), "memory allocation error, could be incorrect samplerate");
  EXPECT_EQ(WaveErrorText(12), "handle being used simultaneously on another thread (eg callback)");
  EXPECT_EQ(WaveErrorText(20), "driver does not call DriverCallback");
  for (int c : {0, 21, -1})
    EXPECT_EQ(WaveErrorText(c), "unknown error");
}

} // namespace
