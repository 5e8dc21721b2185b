// ZureVer-1 sound from the test-signal generator through the whole receive chain, block
// by block, as the main loop feeds it.
#include "ax25.h"
#include "testsignal.h"
#include "zv1_capture.h"
#include "zv1receiver.h"

namespace {

class EndToEnd : public Zv1Capture {
protected:
  // Sets up the receivers of channels 1 and 2 at one rate; it has to follow SetUp, whose
  // ResetSettingsVariables and InitDemodulators start everything afresh.
  void Start(float rate) {
    SetupZureVerReceiver(1, rate);
    SetupZureVerReceiver(2, rate);
  }
};

// Built once when the file loads and shared by the tests that send them.
const std::vector<std::string> Beacons = {ZureVerBeacon(1), ZureVerBeacon(2), ZureVerBeacon(3)};

// The delivered form of each data, which is what KissFrames returns once the check sequence is cut
// off.
std::vector<std::string> Delivered(const std::vector<std::string>& datas) {
  std::vector<std::string> out;
  for (const auto& d : datas)
    out.push_back(ZureVerDeliveredFrame(d));
  return out;
}

TEST_F(EndToEnd, GeneratedBeaconsDecodeOnceEach) {
  struct Case {
    const char* name;
    TTestSignal o;
  };
  // Starts from the generator's defaults and applies one change, so each case lists only what
  // differs.
  auto with = [](auto change) {
    TTestSignal o;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"plain", {}},
      {"inverted", with([](TTestSignal& o) { o.Inverted = true; })},
      {"11025 Hz", with([](TTestSignal& o) { o.SampleRate = 11025; })},
      {"11025 Hz inverted", with([](TTestSignal& o) {
         o.SampleRate = 11025;
         o.Inverted = true;
       })},
      {"+1000 ppm", with([](TTestSignal& o) { o.ClockPpm = 1000; })},
      {"-1000 ppm", with([](TTestSignal& o) { o.ClockPpm = -1000; })},
      {"-1000 ppm at 11025 Hz", with([](TTestSignal& o) {
         o.ClockPpm = -1000;
         o.SampleRate = 11025;
       })},
      {"amplitude 200", with([](TTestSignal& o) { o.Amplitude = 200; })},
      {"amplitude 30000", with([](TTestSignal& o) { o.Amplitude = 30000; })},
      {"DC offset 6000", with([](TTestSignal& o) { o.DcOffset = 6000; })},
      {"DC offset -4000 inverted", with([](TTestSignal& o) {
         o.DcOffset = -4000;
         o.Inverted = true;
       })},
      {"Eb/N0 12 dB", with([](TTestSignal& o) {
         o.EbN0dB = 12;
         o.Amplitude = 3000;
         o.Seed = 11;
       })},
      {"Eb/N0 12 dB, +1000 ppm, DC, inverted", with([](TTestSignal& o) {
         o.EbN0dB = 12;
         o.Amplitude = 3000;
         o.DcOffset = 1000;
         o.ClockPpm = 1000;
         o.Inverted = true;
         o.Seed = 12;
       })},
      {"short preamble", with([](TTestSignal& o) { o.PreambleBytes = 4; })},
      {"long preamble", with([](TTestSignal& o) { o.PreambleBytes = 32; })},
      {"frames back to back", with([](TTestSignal& o) { o.GapBytes = 0; })},
      // Where the first bit falls within a block.
      {"starts at sample 1", with([](TTestSignal& o) { o.LeadSeconds = 1.0 / 12000; })},
      {"starts at sample 511", with([](TTestSignal& o) { o.LeadSeconds = 511.0 / 12000; })},
      {"starts after 3 s", with([](TTestSignal& o) { o.LeadSeconds = 3; })},
  };
  for (const Case& c : cases) {
    SetUp();
    // The receiver runs at the signal's own rate, so the 11025 Hz cases go through the chain at
    // 11025 Hz.
    Start(static_cast<float>(c.o.SampleRate));
    FeedStereo(MakeZureVerSignal(Beacons, c.o));
    // All three beacons, in order, and one monitor entry each: no frame is lost or delivered
    // twice.
    EXPECT_EQ(KissFrames(1), Delivered(Beacons)) << c.name;
    EXPECT_EQ(Monitor.size(), Beacons.size()) << c.name;
  }
}

TEST_F(EndToEnd, MonitorTextAndClientBytesAreExact) {
  Start(12000);
  FeedStereo(MakeZureVerSignal({ZureVerBeacon(7)}, {}));
  ASSERT_EQ(Monitor.size(), 1u);
  std::string hex;
  for (char c : ZureVerDeliveredFrame(ZureVerBeacon(7)))
    hex += ByteToHex(static_cast<uint8_t>(c)) + " ";
  EXPECT_EQ(Monitor[0], "1: [ZUREVER-1] [14:03:27R]\r\n" + hex + "\r\n");
  // The heading "1: [ZUREVER-1] [14:03:27R]" with its CR LF takes 28 characters, so the hex starts
  // there with the delivered frame's FF FF 00 00.
  EXPECT_EQ(Monitor[0].substr(28, 12), "FF FF 00 00 ");
  EXPECT_EQ(Log, Monitor);
  // The AGW server gets the frame before the KISS clients, and both get it with the check sequence
  // appended.
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].server, 'A');
  EXPECT_EQ(Sent[1].server, 'K');
  std::string want = ZureVerDeliveredFrame(ZureVerBeacon(7));
  AppendFCS(want);
  EXPECT_EQ(Sent[0].frame, want);
  EXPECT_EQ(Sent[1].frame, want);
  EXPECT_EQ(IconState, 1);
}

TEST_F(EndToEnd, EachChannelDecodesItsOwnSide) {
  struct Case {
    TSignalChannel side;
    bool both;
    std::size_t onA, onB;
  };
  // With both false only side A is fed, so a signal on B alone decodes nowhere; with it true each
  // receiver decodes only its own side.
  const std::vector<Case> cases = {{TSignalChannel::A, true, 3, 0},
                                   {TSignalChannel::B, true, 0, 3},
                                   {TSignalChannel::Both, true, 3, 3},
                                   {TSignalChannel::B, false, 0, 0}};
  for (const Case& c : cases) {
    SetUp();
    Start(12000);
    TTestSignal o;
    o.Channel = c.side;
    FeedStereo(MakeZureVerSignal(Beacons, o), c.both);
    EXPECT_EQ(KissFrames(1).size(), c.onA);
    EXPECT_EQ(KissFrames(2).size(), c.onB);
    for (const auto& s : Sent)
      EXPECT_TRUE(s.ch == 1 || s.ch == 2);
  }
}

TEST_F(EndToEnd, BadFramesAreDroppedAndTheGoodOnesAroundThemDecode) {
  const std::string good = ZureVerBeacon(5);
  // Toggles bit 4 of one byte of an air frame.
  auto flip = [](std::string air, std::size_t at) {
    air[at] = static_cast<char>(air[at] ^ 0x10);
    return air;
  };
  const std::string air = ZureVerAirFrame(good);
  struct Case {
    const char* name;
    std::string bad;
  };
  const std::vector<Case> cases = {
      {"wrong header check", flip(air, 1)},
      {"wrong sync word", flip(air, 5)},
      {"wrong frame check", flip(air, air.size() - 1)},
      {"wrong data byte", flip(air, 12)},
      {"length 0", ZureVerAirFrame("", 0)},
      {"length 1", ZureVerAirFrame("", 1)},
      {"length 2", ZureVerAirFrame("", 2)},
      {"length 3", ZureVerAirFrame("", 3)},
      {"length 4", ZureVerAirFrame("", 4)},
      {"length 255, truncated", ZureVerAirFrame(std::string(251, 'x')).substr(0, 100)},
      {"length larger than the data", ZureVerAirFrame("abc", 40)},
  };
  for (const Case& c : cases) {
    SetUp();
    Start(12000);
    TTestSignal o;
    // After a bad frame the framer may stay busy for up to 255 bytes before it hunts.
    const std::vector<std::string> frames = {ZureVerAirFrame("before"), c.bad};
    std::vector<uint8_t> bits = ZureVerBits(frames, o);
    // Set only after the first frames are built, so just the good frame behind the bad one gets
    // 260 bytes of preamble, more than the 255 a bad length can hold the framer for.
    o.PreambleBytes = 260;
    const std::vector<uint8_t> after = ZureVerBits({ZureVerAirFrame("after")}, o);
    bits.insert(bits.end(), after.begin(), after.end());
    FeedStereo(MakeSignalFromBits(bits, o));
    // Only the bad frame is lost; the frames on either side of it still arrive.
    EXPECT_EQ(KissFrames(1), Delivered({"before", "after"})) << c.name;
    EXPECT_EQ(Monitor.size(), 2u) << c.name;
  }
}

TEST_F(EndToEnd, AGoodFrameRightAfterACorruptOneDecodes) {
  for (bool inverted : {false, true}) {
    SetUp();
    Start(12000);
    std::string bad = ZureVerAirFrame(ZureVerBeacon(1));
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    TTestSignal o;
    // No gap: the good frame follows the corrupt one at once, so the framer has to hunt again
    // straight after the failed check.
    o.GapBytes = 0;
    o.Inverted = inverted;
    FeedStereo(MakeSignalFromBits(ZureVerBits({bad, ZureVerAirFrame(ZureVerBeacon(2))}, o), o));
    EXPECT_EQ(KissFrames(1), Delivered({ZureVerBeacon(2)})) << inverted;
  }
}

TEST_F(EndToEnd, LongestFrameSpansManyBlocks) {
  Start(12000);
  std::string data;
  // 251 data bytes give the length byte its largest value, 251 + 4 = 255; i x 7 wraps modulo 256,
  // so the bytes vary.
  for (int i = 0; i < 251; ++i)
    data += static_cast<char>(i * 7);
  // The short frame behind it shows the framer is free again after the longest one.
  FeedStereo(MakeZureVerSignal({data, "z"}, {}));
  EXPECT_EQ(KissFrames(1), Delivered({data, "z"}));
}

TEST_F(EndToEnd, NoFramesFromAMinuteOfNoise) {
  struct Case {
    const char* name;
    std::vector<int16_t> sound;
  };
  TTestSignal o;
  o.EbN0dB = 0; // the noise of a weak signal, without the signal
  o.Amplitude = 3000;
  o.Channel = TSignalChannel::Both;
  o.Seed = 99;
  // What the sound input gives for digital silence: random zeros and ones.
  std::vector<int16_t> silence(12000 * 2 * 30);
  uint32_t x = 12345;
  for (auto& v : silence) {
    x = x * 1664525u + 1013904223u;
    // The top bit of the generator state, so every sample is 0 or 1.
    v = static_cast<int16_t>(x >> 31);
  }
  const std::vector<Case> cases = {{"Gaussian noise", MakeNoiseOnly(65, o)}, {"silence", silence}};
  for (const Case& c : cases) {
    SetUp();
    Start(12000);
    // ServiceChannel records DcdCount into BlockVotes each time it runs, which gives the vote
    // counts checked below.
    const std::size_t blocks = FeedStereo(c.sound, true);
    EXPECT_GT(blocks, 0u);
    EXPECT_TRUE(Sent.empty()) << c.name;
    EXPECT_TRUE(Monitor.empty()) << c.name;
    // Noise keeps the channel free in nearly every block.
    std::size_t free = 0;
    for (int32_t v : BlockVotes)
      free += v > 0;
    // A positive vote means free, so more than 9 in 10 recorded votes must be free.
    EXPECT_GT(free, BlockVotes.size() * 9 / 10) << c.name;
  }
}

TEST_F(EndToEnd, ASignalMakesTheChannelBusy) {
  Start(12000);
  TTestSignal o;
  o.PreambleBytes = 200; // about 3 s of alternating bits
  o.LeadSeconds = 0;
  FeedStereo(MakeZureVerSignal({ZureVerBeacon(1)}, o));
  // Enough recorded votes must exist to cover the range checked below.
  ASSERT_GT(BlockVotes.size(), 60u);
  // Once the clock has settled, the blocks of the preamble vote busy.
  for (std::size_t b = 20; b < 60; ++b)
    EXPECT_LT(BlockVotes[b], 0) << "block " << b;
}

} // namespace
