// Sound input through ALSA: a file-backed capture device defined in a test HOME's ALSA
// configuration, read by the real capture layer on the event loop.
#include "ax25_demod.h"
#include "kv_alsa.h"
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
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The capture layer's reads, counted; an overrun can be made pending, which the device
// reports at its next read as a real card does after its ring has filled up. An
// unplugged device fails every read and every opening, as a USB card that has gone.
struct TReadProbe {
  int Reads = 0;
  bool OverrunPending = false;
  bool Unplugged = false;
  int Opens = 0;
  unsigned RefusedRate = 0; // a rate the device is there for but cannot record
  // The device is there but held by another program: its set-up, or its start, fails
  // with this error while it is not 0.
  int BusySetUp = 0;
  int BusyStart = 0;
};
TReadProbe ReadProbe;

} // namespace

extern "C" int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  using THwParams = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*);
  static const auto alsaHwParams =
      reinterpret_cast<THwParams>(dlsym(RTLD_NEXT, "snd_pcm_hw_params"));
  if (ReadProbe.BusySetUp != 0) return -ReadProbe.BusySetUp;
  return alsaHwParams(pcm, params);
}

extern "C" int snd_pcm_start(snd_pcm_t* pcm) {
  using TStart = int (*)(snd_pcm_t*);
  static const auto alsaStart = reinterpret_cast<TStart>(dlsym(RTLD_NEXT, "snd_pcm_start"));
  if (ReadProbe.BusyStart != 0) return -ReadProbe.BusyStart;
  return alsaStart(pcm);
}

extern "C" int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  using TOpen = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
  static const auto alsaOpen = reinterpret_cast<TOpen>(dlsym(RTLD_NEXT, "snd_pcm_open"));
  ++ReadProbe.Opens;
  if (ReadProbe.Unplugged) return -ENODEV;
  return alsaOpen(pcm, name, stream, mode);
}

extern "C" int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                          unsigned int val, int dir) {
  using TSetRate = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int, int);
  static const auto alsaSetRate =
      reinterpret_cast<TSetRate>(dlsym(RTLD_NEXT, "snd_pcm_hw_params_set_rate"));
  if (ReadProbe.RefusedRate != 0 && val == ReadProbe.RefusedRate) return -EINVAL;
  return alsaSetRate(pcm, params, val, dir);
}

// Stands in front of ALSA's own snd_pcm_readi for the capture layer linked into this test.
extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  using TReadi = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  static const auto alsaReadi = reinterpret_cast<TReadi>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
  ++ReadProbe.Reads;
  if (ReadProbe.Unplugged) return -ENODEV;
  if (ReadProbe.OverrunPending) {
    ReadProbe.OverrunPending = false;
    return -EPIPE;
  }
  return alsaReadi(pcm, buffer, size);
}

namespace {

constexpr int FileFrames = 5000;
constexpr int16_t OtherSample = 1000; // every sample of the other device

int16_t LeftAt(int frame) {
  return static_cast<int16_t>(frame % FileFrames);
}
int16_t RightAt(int frame) {
  return static_cast<int16_t>(-1 - frame % FileFrames);
}

// A frame being collected on both channels, as a break in the sound leaves it.
void CutFrameInProgress() {
  for (uint8_t ch : {1, 2}) {
    TGOMX1& f = DazaRarFramers[ch - 1][ch];
    f.InFrame = 1;
    f.FrameLen = 251;
    f.ByteCount = 120;
    f.Frame.assign(120, '\x55');
    f.ShiftReg = 0xFFFF0000u;
  }
}

// Every framer hunts for a sync word, as at start-up.
void ExpectNoFrameInProgress() {
  for (const auto& polarity : DazaRarFramers)
    for (uint8_t ch = 1; ch <= MaxChannels; ++ch) {
      const TGOMX1& f = polarity[ch];
      EXPECT_EQ(f.InFrame, 0) << int(ch);
      EXPECT_TRUE(f.Frame.empty()) << int(ch);
      EXPECT_EQ(f.ByteCount, 0) << int(ch);
      EXPECT_EQ(f.ShiftReg, 0u) << int(ch);
    }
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
    {
      std::ofstream raw(home + "/other.raw", std::ios::binary);
      for (int i = 0; i < FileFrames; ++i) {
        int16_t f[2] = {OtherSample, OtherSample};
        raw.write(reinterpret_cast<const char*>(f), sizeof f);
      }
    }
    std::ofstream rc(home + "/.asoundrc");
    // The sound servers' names are file devices too: "pulse" the ramp, "pipewire" another.
    for (const char* name : {"default", "pulse"})
      rc << "pcm.!" << name << " { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
         << home << "/ramp.raw\"; format \"raw\" }\n";
    rc << "pcm.!pipewire { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << home
       << "/other.raw\"; format \"raw\" }\n";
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
    Notices.clear();
    Lost.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    SoundInputCalls.Notice = [this](std::string_view line) { Notices.emplace_back(line); };
    SoundInputCalls.LostChanged = [this](bool lost) { Lost.push_back(lost); };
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
    SoundInputCalls = {};
    SoundEnumeration = {};
  }

  // Runs the event loop until `done` or a generous bound.
  template <typename F> bool RunUntil(F done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  }

  static int DeviceNumber(const std::string& name) {
    auto names = SoundDeviceList(true);
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }

  static inline QCoreApplication* App = nullptr;
  static inline QTemporaryDir* Home = nullptr;
  // Runs the event loop for a while, waiting for events as the program's loop does;
  // returns the CPU time the process used meanwhile, in seconds.
  static double RunFor(int ms) {
    const double before = CpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return CpuSeconds() - before;
  }
  static double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  }

  std::vector<std::string> Messages;
  std::vector<std::string> Notices;
  std::vector<bool> Lost;
  std::vector<std::vector<float>> Blocks;
  std::vector<std::vector<float>> Right;
};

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
  InitDemodulators();
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 2; }));
  CutFrameInProgress();
  CloseSoundInput();
  EXPECT_FALSE(InputOpen);
  const auto got = Blocks.size();
  for (int n = 0; n < 20; ++n)
    QCoreApplication::processEvents();
  EXPECT_EQ(Blocks.size(), got);
  CloseSoundInput();
  EXPECT_FALSE(InputOpen);
  // Opening again (as the Settings dialog does) starts cleanly: the frame that the close
  // cut is not collected on.
  OpenSoundInput();
  ExpectNoFrameInProgress();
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

// A device that goes away for good: recovery fails, so the device is closed, the loss is
// told once (no box), nothing reads it while it is gone, it is tried again every 2
// seconds, and once it opens recording starts again from its beginning, with no frame
// in progress on any channel: what was cut cannot be completed.
TEST_F(SoundInputTest, LostDeviceIsToldOnceRetriedAndResumes) {
  InitDemodulators();
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 2; }));
  CutFrameInProgress();
  ReadProbe.Unplugged = true;
  ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
  EXPECT_TRUE(InputOpen);
  const int reads = ReadProbe.Reads;
  const int opens = ReadProbe.Opens;
  const double cpu = RunFor(4500);
  EXPECT_LT(cpu, 0.5 * 4.5) << "the handler spins while the device is gone";
  EXPECT_EQ(ReadProbe.Reads, reads) << "a closed device is not read";
  EXPECT_GE(ReadProbe.Opens - opens, 1);
  EXPECT_LE(ReadProbe.Opens - opens, 4) << "tried about every 2 seconds, not in a loop";
  EXPECT_EQ(Notices, (std::vector<std::string>{"Sound input lost (No such device); retrying"}));
  EXPECT_EQ(Lost, (std::vector<bool>{true}));
  EXPECT_TRUE(Messages.empty()) << Messages.front();

  ReadProbe.Unplugged = false;
  const std::size_t before = Blocks.size();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= before + 2; }));
  EXPECT_FALSE(SoundInputLost());
  EXPECT_EQ(Notices.back(), "Sound input resumed");
  EXPECT_EQ(Notices.size(), 2u);
  EXPECT_EQ(Lost, (std::vector<bool>{true, false}));
  for (int i = 0; i < InputFrames; i += 51)
    ASSERT_EQ(Blocks[before][i], LeftAt(i)) << "the device was opened again";
  ExpectNoFrameInProgress();
}

TEST_F(SoundInputTest, CloseWhileLostEndsTheRetrying) {
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
  ReadProbe.Unplugged = true;
  ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
  CloseSoundInput();
  EXPECT_FALSE(InputOpen);
  EXPECT_FALSE(SoundInputLost());
  EXPECT_EQ(Lost, (std::vector<bool>{true, false}));
  ReadProbe.Unplugged = false;
  const int opens = ReadProbe.Opens;
  const std::size_t blocks = Blocks.size();
  RunFor(2500);
  EXPECT_EQ(ReadProbe.Opens, opens);
  EXPECT_EQ(Blocks.size(), blocks);
  EXPECT_EQ(Notices.size(), 1u);
  // The device is back by the next opening: that is its return.
  OpenSoundInput();
  EXPECT_TRUE(Messages.empty()) << Messages.front();
  EXPECT_EQ(Notices.back(), "Sound input resumed");
  EXPECT_TRUE(RunUntil([&] { return Blocks.size() >= blocks + 1; }));
}

// The Settings dialog's restart while the device is gone: close, then open, which fails.
// The opening is tried again as the loss was, without a box, until the device is back;
// a later close and failing open are ordinary again.
TEST_F(SoundInputTest, ReopenWhileLostGoesOnRetryingUntilTheDeviceIsBack) {
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
  ReadProbe.Unplugged = true;
  ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
  CloseSoundInput();
  OpenSoundInput();
  EXPECT_TRUE(Messages.empty()) << Messages.front();
  EXPECT_TRUE(InputOpen);
  EXPECT_TRUE(SoundInputLost());
  EXPECT_EQ(Lost, (std::vector<bool>{true, false, true}));
  const int opens = ReadProbe.Opens;
  RunFor(2500);
  EXPECT_GE(ReadProbe.Opens - opens, 1) << "tried again";
  EXPECT_EQ(Notices.size(), 1u);

  ReadProbe.Unplugged = false;
  const std::size_t blocks = Blocks.size();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= blocks + 2; }));
  EXPECT_FALSE(SoundInputLost());
  EXPECT_EQ(Notices, (std::vector<std::string>{"Sound input lost (No such device); retrying",
                                               "Sound input resumed"}));
  EXPECT_TRUE(Messages.empty()) << Messages.front();

  // Recording when closed: a failing opening is said in a box and stays closed.
  CloseSoundInput();
  ReadProbe.Unplugged = true;
  OpenSoundInput();
  EXPECT_EQ(Messages.size(), 1u);
  EXPECT_FALSE(InputOpen);
  EXPECT_FALSE(SoundInputLost());
}

// The Settings dialog's restart while the device is gone, with a rate the device refuses:
// its absence is retried in silence, but once it is there and refuses the set-up, that is
// said as without a loss, and it is no longer tried. Whether it is back when the dialog
// opens it or comes back later is the same.
TEST_F(SoundInputTest, ReopenWhileLostWithARefusedRateIsSaidOnceTheDeviceIsThere) {
  for (const bool backBeforeTheOpening : {false, true}) {
    SCOPED_TRACE(backBeforeTheOpening ? "back before the opening" : "back later");
    ReadProbe = {};
    Messages.clear();
    Notices.clear();
    Lost.clear();
    RXSampleRate = 12000;
    OpenSoundInput();
    ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
    ReadProbe.Unplugged = true;
    ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
    CloseSoundInput();
    RXSampleRate = 11025;
    ReadProbe.RefusedRate = 11025;
    ReadProbe.Unplugged = !backBeforeTheOpening;
    OpenSoundInput();
    if (!backBeforeTheOpening) {
      EXPECT_TRUE(Messages.empty()) << "a box while the device is away";
      EXPECT_TRUE(SoundInputLost());
      ReadProbe.Unplugged = false;
      ASSERT_TRUE(RunUntil([&] { return !Messages.empty(); })) << "the refusal is never said";
    }
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0], "Error opening wave input device (Invalid argument)");
    EXPECT_FALSE(InputOpen);
    EXPECT_FALSE(SoundInputLost());
    EXPECT_EQ(Lost.back(), false);
    const int opens = ReadProbe.Opens;
    RunFor(2500);
    EXPECT_EQ(ReadProbe.Opens, opens) << "a refusing device is tried again";
    // The monitor, which said the device is retried, says that it no longer is.
    EXPECT_EQ(Notices, (std::vector<std::string>{
                           "Sound input lost (No such device); retrying",
                           "Sound input refused (Invalid argument); no longer retried"}));
    ReadProbe.RefusedRate = 0;
  }
}

// A lost device that is back but held by another program (a shared device at other
// parameters, a USB card's endpoint at another rate) answers busy, or try again, from its
// set-up or its start. That is not a refusal: it is tried again, in silence, and decoding
// resumes by itself once it is free, whether the retry timer or the Settings dialog's
// restart meets it busy. Without a loss, a busy device gets its box as any failed opening.
struct TBusyCase {
  const char* Name;
  int TReadProbe::*Where;
  int Err;
  bool SettingsRestart; // the Settings dialog closes and opens the input while it is busy
};

TEST_F(SoundInputTest, ALostDeviceThatIsBackButBusyIsTriedAgainUntilItIsFree) {
  const std::vector<TBusyCase> cases = {
      {"set-up busy", &TReadProbe::BusySetUp, EBUSY, false},
      {"set-up try again", &TReadProbe::BusySetUp, EAGAIN, false},
      {"start busy", &TReadProbe::BusyStart, EBUSY, false},
      {"set-up busy, Settings restart", &TReadProbe::BusySetUp, EBUSY, true},
      {"start busy, Settings restart", &TReadProbe::BusyStart, EBUSY, true},
  };
  for (const TBusyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ReadProbe = {};
    Messages.clear();
    Notices.clear();
    Lost.clear();
    OpenSoundInput();
    ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
    ReadProbe.Unplugged = true;
    ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
    ReadProbe.Unplugged = false;
    ReadProbe.*c.Where = c.Err;
    if (c.SettingsRestart) {
      CloseSoundInput();
      OpenSoundInput();
    }
    const int opens = ReadProbe.Opens;
    RunFor(4500);
    EXPECT_GE(ReadProbe.Opens - opens, 2) << "tried again while busy";
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    EXPECT_TRUE(InputOpen);
    EXPECT_TRUE(SoundInputLost());
    EXPECT_EQ(Notices, (std::vector<std::string>{"Sound input lost (No such device); retrying"}));

    ReadProbe.*c.Where = 0;
    const std::size_t blocks = Blocks.size();
    EXPECT_TRUE(RunUntil([&] { return Blocks.size() >= blocks + 2; })) << "records once free";
    EXPECT_FALSE(SoundInputLost());
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    EXPECT_EQ(Notices, (std::vector<std::string>{"Sound input lost (No such device); retrying",
                                                 "Sound input resumed"}));
    EXPECT_EQ(Lost.back(), false);

    CloseSoundInput();
    ReadProbe.*c.Where = c.Err;
    OpenSoundInput();
    EXPECT_EQ(Messages, (std::vector<std::string>{"Error opening wave input device (" +
                                                  std::string(snd_strerror(-c.Err)) + ")"}));
    EXPECT_FALSE(InputOpen);
    EXPECT_FALSE(SoundInputLost());
    EXPECT_EQ(Notices.size(), 2u) << "no loss, nothing retried";
    ReadProbe.*c.Where = 0;
  }
}

// A lost device is tried again by its name, also when the list of devices has shrunk
// meanwhile and another device holds its number.
TEST_F(SoundInputTest, ALostDeviceIsTriedAgainByItsName) {
  // Two sound servers' devices; while the first is away, the second takes its number.
  bool pulseThere = true;
  SoundEnumeration.ConfiguredNames = [](bool) {
    return std::vector<std::string>{"pulse", "pipewire"};
  };
  SoundEnumeration.ServerAnswers = [&](std::string_view p) { return p != "pulse" || pulseThere; };
  SoundEnumeration.CardPcms = [] { return std::vector<TCardPcm>{}; };
  ASSERT_EQ(SoundDeviceList(true), (std::vector<std::string>{"default", "pulse", "pipewire"}));
  SndRXDevice = 1;
  NameSoundInput("pulse");
  OpenSoundInput();
  ASSERT_TRUE(InputOpen) << (Messages.empty() ? "" : Messages[0]);
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
  ReadProbe.Unplugged = true;
  pulseThere = false;
  ASSERT_TRUE(RunUntil([&] { return SoundInputLost(); }));
  // The Settings dialog, opened before the loss, restarts the input on the device it
  // listed as number 1.
  CloseSoundInput();
  NameSoundInput("pulse");
  OpenSoundInput();
  EXPECT_TRUE(SoundInputLost());
  EXPECT_TRUE(Messages.empty()) << Messages.front();
  ReadProbe.Unplugged = false;
  const std::size_t before = Blocks.size();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= before + 1; }));
  EXPECT_EQ(SoundInputDeviceName(), "pulse");
  std::printf("[ figures  ] the device opened again records %s\n",
              Blocks[before][100] == OtherSample ? "the other device's sound" : "its own sound");
  for (int i = 0; i < InputFrames; i += 51)
    ASSERT_EQ(Blocks[before][i], LeftAt(i)) << "another device was opened in its place";
}

// An overrun (the ring filled while the program was busy) loses samples: the partial
// buffer and the frame the framers were collecting do not go on with what comes next.
TEST_F(SoundInputTest, OverrunStartsTheFramersAfresh) {
  InitDemodulators();
  OpenSoundInput();
  ASSERT_TRUE(RunUntil([&] { return Blocks.size() >= 1; }));
  CutFrameInProgress();
  ReadProbe.OverrunPending = true;
  ASSERT_TRUE(RunUntil([&] { return !ReadProbe.OverrunPending; }));
  ExpectNoFrameInProgress();
  const std::size_t blocks = Blocks.size();
  EXPECT_TRUE(RunUntil([&] { return Blocks.size() >= blocks + 1; })) << "capture goes on";
  EXPECT_FALSE(SoundInputLost());
  EXPECT_TRUE(Messages.empty()) << Messages.front();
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
      {"card that has gone", "plughw:CARD=Gone,DEV=0", "Error opening wave input device ("},
  };
  // A card that was listed and has been unplugged since: ALSA itself refuses it.
  SoundEnumeration.CardPcms = [] { return std::vector<TCardPcm>{{7, "Gone", 0, true, true}}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Messages.clear();
    if (c.Device.empty())
      SndRXDevice = static_cast<int32_t>(SoundDeviceList(true).size());
    else if (c.Device == "-")
      SndRXDevice = -1;
    else {
      SndRXDevice = DeviceNumber(c.Device);
      ASSERT_GE(SndRXDevice, 0) << "not listed";
    }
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
