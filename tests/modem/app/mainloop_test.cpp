// The main loop body: what each captured buffer reaches, and the tick service.
#include "ax25_demod.h"
#include "kv_mainloop.h"
#include "kv_settings.h"
#include "outcalls.h"
#include "testsignal.h"
#include "zv1receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace {

// One DemodulateBlock call. The samples are copied because the span is read after the call has
// returned.
struct TCall {
  uint8_t Ch;
  std::vector<float> Samples;
};

// Records what leaves the loop.
class MainLoopTest : public ::testing::Test {
protected:
  // Resets every recorder and the loop state. Table-driven tests call it again at the start of
  // each case.
  void SetUp() override {
    Demod.clear();
    Lines.clear();
    LinkTicks = 0;
    StatusUpdates = 0;
    Icons.clear();
    ResetSettingsVariables();
    InitMainLoop(7);
    // An open input makes MMWimData return true, meaning the buffer is queued again. TimerEvent 3
    // marks a pending tick and 4 means none is pending.
    InputOpen = true;
    TimerEvent = 4;
    // Each block must come for receiver 0 with delivery on. Both are fixed by the loop for every
    // call.
    MainLoopCalls.DemodulateBlock = [this](uint8_t ch, uint8_t rcvr, std::span<float> s,
                                           bool deliver) {
      EXPECT_EQ(rcvr, 0);
      EXPECT_TRUE(deliver);
      Demod.push_back({ch, std::vector<float>(s.begin(), s.end())});
    };
    // Waterfalls are shown on both channels unless a test replaces this stub.
    MainLoopCalls.WaterfallShown = [](uint8_t) { return true; };
    MainLoopCalls.DrawWaterfallLine = [this](uint8_t ch) { Lines.push_back(ch); };
    MainLoopCalls.AX25TimerTick = [this] {
      EXPECT_EQ(TimerEvent, 4) << "the flag is cleared before the link timers run";
      ++LinkTicks;
    };
    MainLoopCalls.UpdateStatusTable = [this] { ++StatusUpdates; };
    MainLoopCalls.ShowTrayIcon = [this](int icon) { Icons.push_back(icon); };
  }

  // A stereo buffer from per-frame left and right values.
  static std::vector<uint8_t> Buffer(auto left, auto right, std::size_t frames = InputFrames) {
    std::vector<uint8_t> b;
    for (std::size_t i = 0; i < frames; ++i) {
      for (int16_t v : {static_cast<int16_t>(left(i)), static_cast<int16_t>(right(i))}) {
        b.push_back(static_cast<uint8_t>(v & 0xFF));
        b.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
      }
    }
    return b;
  }
  // A full-size buffer of digital silence on both channels.
  static std::vector<uint8_t> Zero() {
    return Buffer([](std::size_t) { return 0; }, [](std::size_t) { return 0; });
  }
  // Spans -1000 to 1000. i=0 gives -1000, i=1 gives -963 and i=28 gives 36. It varies from frame
  // to frame, so silence replacement never applies to it.
  static int Varying(std::size_t i) { return static_cast<int>(i * 37 % 2001) - 1000; }

  std::vector<TCall> Demod;
  std::vector<uint8_t> Lines;
  int LinkTicks = 0;
  int StatusUpdates = 0;
  std::vector<int> Icons;
};

// Every value must be 0 or 1. With bothPresent, both must also occur, so an all-zero block that
// was left unreplaced fails.
bool OnlyZeroAndOne(std::span<const float> v, bool bothPresent = true) {
  std::set<float> seen(v.begin(), v.end());
  if (bothPresent && seen != std::set<float>{0.0f, 1.0f}) return false;
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f || x == 1.0f; });
}

TEST_F(MainLoopTest, SilentBlockReachesDemodulatorAndHistoryAsRandomBits) {
  ASSERT_TRUE(MMWimData(Zero()));
  ASSERT_EQ(Demod.size(), 1u);
  EXPECT_EQ(Demod[0].Ch, 1);
  // Single-channel mode by default: one call, for channel 1, with one sample per frame.
  ASSERT_EQ(Demod[0].Samples.size(), static_cast<std::size_t>(InputFrames));
  EXPECT_TRUE(OnlyZeroAndOne(Demod[0].Samples));
  // The history's newest 512 entries hold the same values; the older ones are untouched.
  for (int i = 0; i < InputFrames; ++i)
    EXPECT_EQ(SampleHistory[1][HistoryLength - InputFrames + i], Demod[0].Samples[i]);
  EXPECT_TRUE(std::all_of(SampleHistory[1], SampleHistory[1] + HistoryLength - InputFrames,
                          [](int16_t v) { return v == 0; }));
}

// Only digital silence is replaced: a block that holds one other value throughout is a
// clean signal's long run of equal bits and reaches the chain as recorded.
TEST_F(MainLoopTest, ChannelsSplitUnscaledAndOnlyTheSilentOneReplaced) {
  // With DualChan, the right channel goes to channel 2. Here the left is silent and the right
  // carries Varying.
  DualChan = true;
  ASSERT_TRUE(MMWimData(Buffer([](std::size_t) { return 0; }, Varying)));
  ASSERT_EQ(Demod.size(), 2u);
  EXPECT_EQ(Demod[0].Ch, 1);
  EXPECT_TRUE(OnlyZeroAndOne(Demod[0].Samples));
  EXPECT_EQ(Demod[1].Ch, 2);
  for (int i = 0; i < InputFrames; ++i) {
    // Unscaled means each float equals the 16-bit sample, and the same integer goes into the
    // history.
    ASSERT_EQ(Demod[1].Samples[i], static_cast<float>(Varying(i)));
    ASSERT_EQ(SampleHistory[2][HistoryLength - InputFrames + i], Varying(i));
  }
}

// A constant non-zero level on each side is not silence. It reaches both the demodulator and the
// history exactly.
TEST_F(MainLoopTest, ConstantNonZeroBlockReachesTheChainAndHistoryUnchanged) {
  DualChan = true;
  ASSERT_TRUE(
      MMWimData(Buffer([](std::size_t) { return 100; }, [](std::size_t) { return -8000; })));
  ASSERT_EQ(Demod.size(), 2u);
  for (int i = 0; i < InputFrames; ++i) {
    ASSERT_EQ(Demod[0].Samples[i], 100.0f) << i;
    ASSERT_EQ(Demod[1].Samples[i], -8000.0f) << i;
    ASSERT_EQ(SampleHistory[1][HistoryLength - InputFrames + i], 100);
    ASSERT_EQ(SampleHistory[2][HistoryLength - InputFrames + i], -8000);
  }
}

TEST_F(MainLoopTest, ExtremeSampleValuesKeepTheirSign) {
  DualChan = true;
  auto left = [](std::size_t i) { return i % 2 ? -32768 : 32767; };
  ASSERT_TRUE(MMWimData(Buffer(left, left)));
  ASSERT_EQ(Demod.size(), 2u);
  // The extremes survive the split into bytes and the reassembly with their sign, in both the
  // float block and the int16 history.
  EXPECT_EQ(Demod[0].Samples[0], 32767.0f);
  EXPECT_EQ(Demod[0].Samples[1], -32768.0f);
  EXPECT_EQ(SampleHistory[2][HistoryLength - InputFrames + 1], -32768);
}

TEST_F(MainLoopTest, HistoryShiftsByOneBlockPerBuffer) {
  DualChan = true;
  // Buffer n carries n*1000+i on the left and -(n*1000+i)-1 on the right. With room for four
  // buffers, the fifth pushes buffer 0 out.
  for (int n = 0; n < 5; ++n)
    MMWimData(Buffer([n](std::size_t i) { return n * 1000 + static_cast<int>(i); },
                     [n](std::size_t i) { return -n * 1000 - static_cast<int>(i) - 1; }));
  // Oldest first: buffers 1 to 4 fill the four quarters of the history.
  for (int q = 0; q < 4; ++q)
    for (int i = 0; i < InputFrames; i += 97) {
      // Every 97th frame is checked. For example, q=0 and i=97 expect 1097 on channel 1 and -1098
      // on channel 2.
      EXPECT_EQ(SampleHistory[1][q * InputFrames + i], (q + 1) * 1000 + i);
      EXPECT_EQ(SampleHistory[2][q * InputFrames + i], -(q + 1) * 1000 - i - 1);
    }
}

// Which channels a buffer reaches under the channel settings.
struct TChannelCase {
  const char* Name;
  bool Dual;
  // TXState of channel 1. The case names treat 2 as transmitting. Reached lists channels in the
  // order of their first call.
  uint8_t TxState1;
  bool FullDuplex1;
  std::vector<uint8_t> Reached;
};

TEST_F(MainLoopTest, ChannelsReachedBySettings) {
  const std::vector<TChannelCase> cases = {
      {"single channel", false, 0, false, {1}},
      {"dual channel", true, 0, false, {1, 2}},
      {"A transmitting, half duplex", true, 2, false, {2}},
      {"A transmitting, full duplex", true, 2, true, {1, 2}},
      {"A transmitting, single channel", false, 2, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Re-running SetUp clears settings, history and recorders, so each case starts from nothing.
    SetUp();
    DualChan = c.Dual;
    TXState[1] = c.TxState1;
    FullDuplex[1] = c.FullDuplex1;
    // Three buffers give exactly one waterfall line per processed channel, since a line comes
    // every third processed buffer.
    for (int n = 0; n < 3; ++n)
      MMWimData(Buffer(Varying, Varying));
    std::vector<uint8_t> reached;
    for (const auto& d : Demod)
      if (std::find(reached.begin(), reached.end(), d.Ch) == reached.end()) reached.push_back(d.Ch);
    EXPECT_EQ(reached, c.Reached);
    // A channel that is skipped keeps no history and draws no waterfall line.
    for (uint8_t ch : {1, 2}) {
      const bool in = std::find(c.Reached.begin(), c.Reached.end(), ch) != c.Reached.end();
      // The newest history entry stays zero for a skipped channel. For a reached one it holds
      // Varying's last frame, which the test expects to be non-zero.
      EXPECT_EQ(SampleHistory[ch][HistoryLength - 1] != 0, in) << int(ch);
      EXPECT_EQ(std::count(Lines.begin(), Lines.end(), ch), in ? 1 : 0) << int(ch);
    }
  }
}

// The expected effect of one DisableUnit bit: whether history is written, waterfall lines drawn
// and blocks demodulated.
struct TDisableCase {
  const char* Name;
  uint8_t Disable;
  bool History;
  bool Lines;
  bool Demod;
};

TEST_F(MainLoopTest, DisableUnitBits) {
  const std::vector<TDisableCase> cases = {
      {"nothing disabled", 0, true, true, true},
      {"no waterfall", DisableWaterfall, true, false, true},
      {"no demodulation", DisableDemod, true, true, false},
      {"sound ignored", DisableSound, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    DisableUnit = c.Disable;
    for (int n = 0; n < 3; ++n) {
      // A tick is pending before each buffer. LinkTicks reaching 3 shows that each one is
      // serviced, even when DisableSound drops the sound.
      TimerEvent = 3;
      EXPECT_TRUE(MMWimData(Buffer(Varying, Varying))) << "the buffer is queued again";
    }
    EXPECT_EQ(SampleHistory[1][HistoryLength - 1] != 0, c.History);
    EXPECT_EQ(!Lines.empty(), c.Lines);
    EXPECT_EQ(!Demod.empty(), c.Demod);
    EXPECT_EQ(LinkTicks, 3) << "ticks are serviced whether the sound is processed or not";
  }
}

TEST_F(MainLoopTest, WaterfallLineEveryThirdProcessedBuffer) {
  DualChan = true;
  bool first = true, second = false;
  // Only channel 1's waterfall is shown at first, so only channel 1 may draw.
  MainLoopCalls.WaterfallShown = [&](uint8_t ch) { return ch == 1 ? first : second; };
  for (int n = 0; n < 9; ++n) {
    MMWimData(Zero());
    auto b = Zero();
    // The 100-byte buffers are too short to be processed and do not advance the every-third count.
    // So 9 full buffers give 3 lines.
    MMWimData(std::span<const uint8_t>(b).subspan(0, 100)); // short buffers do not count
  }
  EXPECT_EQ(Lines, (std::vector<uint8_t>{1, 1, 1}));
  // Both waterfalls are now shown. The next three buffers give one more line each, channel 1
  // first, then channel 2.
  second = true;
  for (int n = 0; n < 3; ++n)
    MMWimData(Zero());
  EXPECT_EQ(Lines, (std::vector<uint8_t>{1, 1, 1, 1, 2}));
}

TEST_F(MainLoopTest, ShortBufferIsNotProcessedButTheTickIsServiced) {
  TimerEvent = 3;
  auto b = Zero();
  // Four bytes short, one stereo frame. Nothing is demodulated and the waterfall counter stays 0.
  // The pending tick still runs once and moves TimerEvent from 3 to 4.
  EXPECT_TRUE(MMWimData(std::span<const uint8_t>(b).subspan(0, InputBufferBytes - 4)));
  EXPECT_TRUE(Demod.empty());
  EXPECT_EQ(WaterfallCount, 0);
  EXPECT_EQ(LinkTicks, 1);
  EXPECT_EQ(StatusUpdates, 1);
  EXPECT_EQ(TimerEvent, 4);
}

TEST_F(MainLoopTest, ClosedInputIsNotQueuedAgainNorServiced) {
  // A closed input returns false, so the buffer is not queued again. It also leaves the pending
  // tick alone: TimerEvent stays 3.
  InputOpen = false;
  TimerEvent = 3;
  EXPECT_FALSE(MMWimData(Zero()));
  EXPECT_TRUE(Demod.empty());
  EXPECT_EQ(LinkTicks, 0);
  EXPECT_EQ(TimerEvent, 3);
}

TEST_F(MainLoopTest, SeveralTimerTicksBetweenBuffersAreServicedOnce) {
  for (int n = 0; n < 3; ++n)
    TimerCallback();
  MMWimData(Zero());
  MMWimData(Zero());
  EXPECT_EQ(LinkTicks, 1);
  EXPECT_EQ(StatusUpdates, 1);
}

TEST_F(MainLoopTest, TickDoesNothingWhileGuardedOrDisabled) {
  for (uint8_t guard : {1, 2}) {
    // Guard values 1 and 2 both make TimerTick return at once and leave the guard as it was.
    TickGuard = guard;
    TimerTick();
    EXPECT_EQ(StatusUpdates, 0);
    EXPECT_EQ(TickGuard, guard);
  }
  TickGuard = 0;
  // The DisableTimer bit also stops the tick. IconState 1 is left unnoticed and no icon is shown.
  DisableUnit = DisableTimer;
  IconState = 1;
  TimerTick();
  EXPECT_EQ(StatusUpdates, 0);
  EXPECT_TRUE(Icons.empty());
  EXPECT_EQ(IconState, 1);
}

TEST_F(MainLoopTest, ReceivedIconHoldsTenTicksAfterTheLastFrame) {
  // State 1 means a frame came. The tick shows icon 1 and moves to 3, which holds the icon.
  IconState = 1;
  TimerTick(); // tick 0 notices the frame
  EXPECT_EQ(Icons, (std::vector<int>{1}));
  EXPECT_EQ(IconState, 3);
  for (int t = 1; t <= 5; ++t)
    TimerTick();
  // A new frame during the hold shows icon 1 again and restarts the count. After nine more ticks
  // the state is still 3, and the tenth drops it to 0 with icon 0.
  IconState = 1; // a second frame five ticks later
  TimerTick();
  EXPECT_EQ(Icons, (std::vector<int>{1, 1}));
  for (int t = 1; t <= 9; ++t) {
    TimerTick();
    ASSERT_EQ(IconState, 3) << t;
  }
  TimerTick(); // the tenth tick after the second notice
  EXPECT_EQ(IconState, 0);
  EXPECT_EQ(Icons, (std::vector<int>{1, 1, 0}));
  TimerTick();
  EXPECT_EQ(Icons.size(), 3u) << "an unchanged state shows nothing";
}

TEST_F(MainLoopTest, TransmitIconAndUnknownStates) {
  // Transmit state 2 shows icon 2 on the first tick only. The second tick sees no change.
  IconState = 2;
  TimerTick();
  TimerTick();
  EXPECT_EQ(Icons, (std::vector<int>{2}));
  IconState = 0;
  TimerTick();
  // The unknown state 9 shows no icon, yet it is recorded as LastIconState.
  IconState = 9;
  TimerTick();
  EXPECT_EQ(Icons, (std::vector<int>{2, 0}));
  EXPECT_EQ(LastIconState, 9);
}

TEST(FillSilenceTest, OnlyAllZeroBlocksOfTwoOrMoreAreReplaced) {
  // This test has no fixture, so it initialises the loop itself before FillSilence is used.
  InitMainLoop(3);
  std::vector<float> one{0.0f};
  FillSilence(one);
  EXPECT_EQ(one[0], 0.0f);
  // Constant non-zero levels, even 1.0, are left alone. So are a single zero sample and a zero
  // block with one non-zero sample at the end.
  for (float level : {100.0f, -7.0f, 8000.0f, 1.0f}) {
    std::vector<float> flat(512, level);
    FillSilence(flat);
    EXPECT_EQ(flat, std::vector<float>(512, level)) << level;
  }
  std::vector<float> mixed(64, 0.0f);
  mixed[63] = 6.0f;
  auto before = mixed;
  FillSilence(mixed);
  EXPECT_EQ(mixed, before);
  // 4096 zeros become random 0s and 1s. About half must be ones, between 1800 and 2300 of 4096
  // (2048 give or take about 250).
  std::vector<float> silent(4096, 0.0f);
  FillSilence(silent);
  EXPECT_TRUE(OnlyZeroAndOne(silent));
  const auto ones = std::count(silent.begin(), silent.end(), 1.0f);
  EXPECT_GT(ones, 1800);
  EXPECT_LT(ones, 2300);
}

// The real receive chain behind the main loop: a noise-free signal, as a file played
// through a loopback device gives it, whose frames hold long runs of equal bits. Each
// run of 8 equal bytes spans at least one whole buffer of one constant value.
class CleanSignalTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    // Real demodulators are used here. Frames reach SendKissFrameToClients only because the KISS
    // server is enabled.
    InitDemodulators();
    InitMainLoop(5);
    Frames.clear();
    ModemOutCalls = {};
    KISSServerEnabled = true;
    // Only channel 1 may deliver. The last two bytes of each delivered frame are dropped before it
    // is compared with ZureVerDeliveredFrame.
    ModemOutCalls.SendKissFrameToClients = [this](uint8_t ch, const std::string& f) {
      EXPECT_EQ(ch, 1);
      Frames.push_back(f.substr(0, f.size() - 2));
    };
    // Connects the loop to the real demodulator instead of a recorder.
    MainLoopCalls.DemodulateBlock = [](uint8_t ch, uint8_t rcv, std::span<float> s, bool deliver) {
      DemodulateBlock(ch, rcv, s, deliver);
    };
    InputOpen = true;
  }
  // Both call tables hold lambdas capturing this fixture, so they are cleared before it goes.
  void TearDown() override {
    ModemOutCalls = {};
    MainLoopCalls = {};
  }

  // Every whole buffer of the sound through MMWimData, as the capture layer cuts it.
  void Feed(std::span<const int16_t> stereo) {
    // One buffer is 2*InputFrames int16 values, left and right per frame. A trailing partial
    // buffer is never fed.
    const std::size_t perBuffer = 2 * InputFrames;
    for (std::size_t at = 0; at + perBuffer <= stereo.size(); at += perBuffer) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(stereo.data() + at);
      ASSERT_TRUE(MMWimData(std::span<const uint8_t>(bytes, InputBufferBytes)));
    }
  }

  std::vector<std::string> Frames;
};

// Runs of 8 equal bytes at the start, the end and the middle of a payload, plus payloads that are
// one 22-byte run of zeros or of 0xFF.
std::vector<std::string> LongRunDatas() {
  const std::string zeros(8, '\0'), ones(8, '\xFF');
  return {
      "ZV1BCN\x01\xFF\x01\x02\x03\x04\x05\x06" + zeros, // a beacon ending in 8 zero bytes
      ones + "ZV1BCN\x01\x02\x03\x04\x05\x06\x07\x08",
      "ZV1" + ones + zeros + "\x01\x02\x03",
      std::string(22, '\0'),
      std::string(22, '\xFF'),
  };
}

TEST_F(CleanSignalTest, FramesWithLongRunsOfEqualBitsAllDecode) {
  for (double rate : {11025.0, 12000.0, 13000.0}) {
    SCOPED_TRACE(rate);
    // A fresh set-up and a receiver tuned to each sample rate, so one rate's state cannot carry
    // into the next.
    SetUp();
    SetupZureVerReceiver(1, static_cast<float>(rate));
    TTestSignal o;
    o.SampleRate = rate;
    o.LeadSeconds = 0.5;
    o.TrailSeconds = 0.5;
    std::vector<std::string> datas;
    // Each of the five payloads goes twice, ten frames per rate, in order.
    for (int repeat = 0; repeat < 2; ++repeat)
      for (const auto& d : LongRunDatas())
        datas.push_back(d);
    Feed(MakeZureVerSignal(datas, o));
    EXPECT_EQ(Frames.size(), datas.size());
    // Compares up to the shorter length, so a wrong count still shows which frames differ.
    for (std::size_t i = 0; i < std::min(datas.size(), Frames.size()); ++i)
      EXPECT_EQ(Frames[i], ZureVerDeliveredFrame(datas[i])) << i;
  }
}

// A gap in the sound in the middle of a long frame: a buffer that came short (both
// channels lose what it lacks), or a transmission of channel A alone, which hears nothing
// meanwhile without full duplex. Every beacon after the gap arrives on both channels, and
// channel B, which heard the whole frame, delivers it too.
TEST_F(CleanSignalTest, AGapInAChannelsSoundCostsNoBeaconAfterIt) {
  const std::size_t perBuffer = 2 * InputFrames;
  for (const bool transmission : {false, true}) {
    SCOPED_TRACE(transmission ? "transmission on channel A" : "short buffer");
    SetUp();
    DualChan = true;
    SetupZureVerReceiver(1, 12000);
    SetupZureVerReceiver(2, 12000);
    // Indexed by channel number 1 or 2. Index 0 is unused.
    std::vector<std::string> got[3];
    ModemOutCalls.SendKissFrameToClients = [&](uint8_t ch, const std::string& f) {
      got[ch].push_back(f.substr(0, f.size() - 2));
    };
    TTestSignal o;
    o.Channel = TSignalChannel::Both;
    o.LeadSeconds = 0.5;
    o.TrailSeconds = 0.5;
    // A 247-byte frame, long enough for a gap to fall well inside its data.
    const std::string longData = CountingBytes(247);
    std::vector<int16_t> frame = MakeZureVerSignal({longData}, o);
    // 2 s into the frame's data, in whole buffers.
    const double seconds = o.LeadSeconds + (o.PreambleBytes + 7) * 8 / o.Baud + 2;
    const std::size_t cut =
        static_cast<std::size_t>(seconds * o.SampleRate) / InputFrames * perBuffer;
    const std::span<const int16_t> all(frame);
    Feed(all.first(cut));
    if (transmission) {
      // Channel A transmitting without full duplex skips the rest of the frame while B keeps
      // hearing it, as ChannelsReachedBySettings shows.
      TXState[1] = 2;
      Feed(all.subspan(cut));
      TXState[1] = 0;
    } else {
      const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data() + cut);
      // Half a buffer is too short to process, so both channels lose it. The rest of the long
      // frame is never fed in this case.
      ASSERT_TRUE(MMWimData(std::span<const uint8_t>(bytes, InputBufferBytes / 2)));
    }
    std::vector<std::string> beacons;
    for (int i = 1; i <= 6; ++i)
      beacons.push_back(ZureVerBeacon(i));
    Feed(MakeZureVerSignal(beacons, o));

    std::vector<std::string> want[3];
    for (const auto& b : beacons)
      want[1].push_back(ZureVerDeliveredFrame(b));
    want[2] = want[1];
    // Only when A alone lost the sound did B hear the long frame whole, so B must deliver it
    // before the beacons.
    if (transmission) want[2].insert(want[2].begin(), ZureVerDeliveredFrame(longData));
    for (uint8_t ch : {1, 2}) {
      // Prints the counts for the log. Pass or fail rests only on the EXPECT below.
      std::printf("[ figures  ] %s: channel %d, %zu of %zu frames\n",
                  transmission ? "transmission" : "short buffer", ch, got[ch].size(),
                  want[ch].size());
      EXPECT_EQ(got[ch], want[ch]) << "channel " << int(ch);
    }
    TXState[1] = 0;
  }
}

} // namespace
