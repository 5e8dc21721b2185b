// The ZureVer-1 decoder fed with clean symbol streams (no filters), its tables and its
// delivery to the monitor and the servers.
#include "ax25.h"
#include "testsignal.h"
#include "zv1_capture.h"

#include <cmath>
#include <random>

namespace {

TEST(Crc16Ccitt, KnownAnswersAndTables) {
  EXPECT_EQ(Crc16Ccitt("123456789", 9), 0x29B1);
  EXPECT_EQ(Crc16Ccitt("123456789", 0), 0xFFFF);
  EXPECT_EQ(Crc16Ccitt("12", 3), 0xFFFF); // beyond the text: nothing read
  EXPECT_EQ(Crc16Ccitt("123456789x", 9), 0x29B1);
  EXPECT_EQ(CrcCcittTable[0], 0x0000);
  EXPECT_EQ(CrcCcittTable[1], 0x1021);
  EXPECT_EQ(CrcCcittTable[255], 0x1EF0);
  EXPECT_EQ(LengthCheckTable[0], 0xF0E1);
  EXPECT_EQ(LengthCheckTable[5], 0x55B1);
  EXPECT_EQ(LengthCheckTable[26], 0x8B52);
  // Every entry is the check of its byte with the two bytes exchanged, as sent.
  for (int n = 0; n < 256; ++n) {
    const char b = static_cast<char>(n);
    const uint16_t c = Crc16Ccitt(std::string_view(&b, 1), 1);
    EXPECT_EQ(LengthCheckTable[n], static_cast<uint16_t>((c << 8) | (c >> 8))) << n;
  }
}

TEST(TimingPhaseError, RisesToTheMiddleAndFallsBack) {
  struct Case {
    float x, want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0}, {0.25f, 0.5f}, {0.5f, 1}, {0.75f, 0.5f}, {1, 0}, {1.25f, 0.5f}, {2.5f, 1}})
    EXPECT_FLOAT_EQ(TimingPhaseError(c.x), c.want) << c.x;
}

// Symbols as half-sine pulses of 48 stream samples (500 baud at twice 12000 Hz), so that
// the energy peaks mid-symbol as it does behind the receive filters.
std::vector<float> Stream(const std::vector<uint8_t>& bits, bool inverted, float level = 0.8f) {
  std::vector<float> s;
  for (uint8_t b : bits) {
    const float sign = ((b != 0) != inverted) ? level : -level;
    for (int i = 0; i < 48; ++i)
      s.push_back(sign * std::sin(M_PI * (i + 0.5) / 48));
  }
  return s;
}

class Decoder : public Zv1Capture {
protected:
  void SetUp() override {
    Zv1Capture::SetUp();
    RXSampleRateCorr = 12000;
  }
  // Runs the stream through channel `ch` in calls of `chunk` samples.
  void Run(const std::vector<float>& s, std::size_t chunk = 1024, uint8_t ch = 1) {
    for (std::size_t at = 0; at < s.size(); at += chunk) {
      const std::size_t n = std::min(chunk, s.size() - at);
      DecodeDazaRar1(true, ch, 0, std::span<const float>(s).subspan(at, n),
                     Detectors[0].TimingBins[ch], static_cast<uint16_t>(n));
    }
  }
  std::vector<float> Frames(const std::vector<std::string>& air, bool inverted, int gap = 4) {
    TTestSignal o;
    o.GapBytes = gap;
    return Stream(ZureVerBits(air, o), inverted);
  }
};

TEST_F(Decoder, FramesAreFoundOnceWhateverThePolarityAndTheCallSizes) {
  struct Case {
    const char* name;
    std::vector<std::string> air;
    std::vector<std::string> want; // delivered frames
    int gap;
  };
  const std::string beacon = CountingBytes(22);
  std::string badLast = ZureVerAirFrame(beacon);
  badLast.back() = static_cast<char>(badLast.back() ^ 0x01);
  std::string badHeader = ZureVerAirFrame(beacon);
  badHeader[2] = static_cast<char>(badHeader[2] ^ 0x80);
  // The inner sync word with its own good length and header check comes inside the data.
  const std::string inner = ZureVerAirFrame("inner");
  const std::string outerData = "ab" + inner + "cd";
  const std::string longest = CountingBytes(251);
  const std::vector<Case> cases = {
      {"beacon", {ZureVerAirFrame(beacon)}, {ZureVerDeliveredFrame(beacon)}, 4},
      {"shortest", {ZureVerAirFrame("B")}, {ZureVerDeliveredFrame("B")}, 4},
      {"longest", {ZureVerAirFrame(longest)}, {ZureVerDeliveredFrame(longest)}, 4},
      {"bad last byte, then a good frame at once",
       {badLast, ZureVerAirFrame("next")},
       {ZureVerDeliveredFrame("next")},
       0},
      {"bad header check", {badHeader}, {}, 4},
      {"length 4", {ZureVerAirFrame("", 4)}, {}, 4},
      {"length 0", {ZureVerAirFrame("", 0)}, {}, 4},
      {"sync word inside the data",
       {ZureVerAirFrame(outerData)},
       {ZureVerDeliveredFrame(outerData)},
       4},
      {"two frames",
       {ZureVerAirFrame("one"), ZureVerAirFrame("two")},
       {ZureVerDeliveredFrame("one"), ZureVerDeliveredFrame("two")},
       2},
  };
  for (const Case& c : cases)
    for (bool inverted : {false, true})
      for (std::size_t chunk : {std::size_t{1024}, std::size_t{1}, std::size_t{333}}) {
        SetUp();
        Run(Frames(c.air, inverted, c.gap), chunk);
        EXPECT_EQ(KissFrames(1).size(), c.want.size())
            << c.name << (inverted ? ", inverted" : "") << ", calls of " << chunk;
        if (KissFrames(1).size() == c.want.size()) {
          EXPECT_EQ(KissFrames(1), c.want) << c.name;
        }
      }
}

TEST_F(Decoder, ATruncatedFrameIsDroppedAndTheFramerHuntsAgain) {
  const std::string air = ZureVerAirFrame(CountingBytes(22));
  TTestSignal o;
  o.TailBytes = 0;
  std::vector<uint8_t> bits = ZureVerBits({air.substr(0, 15)}, o);
  // The framer waits for the rest for the frame's length; after that it hunts again.
  for (int i = 0; i < 40; ++i)
    for (int k = 7; k >= 0; --k)
      bits.push_back((0x55 >> k) & 1);
  const std::vector<uint8_t> more = ZureVerBits({ZureVerAirFrame("after")}, o);
  bits.insert(bits.end(), more.begin(), more.end());
  Run(Stream(bits, false));
  EXPECT_EQ(KissFrames(1), std::vector<std::string>{ZureVerDeliveredFrame("after")});
}

TEST_F(Decoder, DeliveryPrintsThenHandsTheFrameToAgwThenKiss) {
  Run(Frames({ZureVerAirFrame(CountingBytes(22))}, false), 1024, 2);
  const std::string hex = "FF FF 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 "
                          "13 14 15 ";
  ASSERT_EQ(hex.size(), 78u);
  const std::string text = "2: [ZUREVER-1] [14:03:27R]\r\n" + hex + "\r\n";
  EXPECT_EQ(Monitor, std::vector<std::string>{text});
  EXPECT_EQ(Log, std::vector<std::string>{text});
  EXPECT_EQ(IconState, 1);
  std::string withFcs = ZureVerDeliveredFrame(CountingBytes(22)) + "\xD5\x0C";
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].server, 'A');
  EXPECT_EQ(Sent[1].server, 'K');
  for (const auto& s : Sent) {
    EXPECT_EQ(s.ch, 2);
    EXPECT_EQ(s.frame, withFcs);
    EXPECT_TRUE(CheckFCS(s.frame));
  }
}

TEST_F(Decoder, ServersThatAreOffGetNothing) {
  struct Case {
    bool agw, kiss;
    std::string servers;
  };
  for (const Case& c :
       std::vector<Case>{{true, false, "A"}, {false, true, "K"}, {false, false, ""}}) {
    SetUp();
    AGWServerEnabled = c.agw;
    KISSServerEnabled = c.kiss;
    Run(Frames({ZureVerAirFrame("x")}, true));
    std::string got;
    for (const auto& s : Sent)
      got += s.server;
    EXPECT_EQ(got, c.servers);
    EXPECT_EQ(Monitor.size(), 1u); // the monitor always shows it
  }
}

TEST_F(Decoder, UnusableTimingDivisorOrRateNeverLeavesTheBins) {
  // A divisor below 1 acts as the default; odd rates only bend the timing. The bins are
  // followed by guard values that must stay untouched, also for bins shorter than a symbol.
  struct Case {
    float afc, rate;
    bool decodes;
  };
  const std::vector<Case> cases = {{0, 12000, true},   {-5, 12000, true},   {0.5f, 12000, true},
                                   {NAN, 12000, true}, {32, 100, false},    {32, 1e9f, false},
                                   {32, 0, false},     {32, -12000, false}, {1, 12000, true},
                                   {32, 64000, false}, {32, 70000, false}};
  const std::vector<float> s = Frames({ZureVerAirFrame(CountingBytes(22))}, false);
  for (std::size_t nbins : {std::size_t{TimingBinCount}, std::size_t{40}}) {
    for (const Case& c : cases) {
      SetUp();
      AFC = c.afc;
      RXSampleRateCorr = c.rate;
      std::vector<float> bins(nbins + 64, 0.0f);
      std::fill(bins.begin() + nbins, bins.end(), 12345.0f);
      for (std::size_t at = 0; at < s.size(); at += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, s.size() - at);
        DecodeDazaRar1(true, 1, 0, std::span<const float>(s).subspan(at, n),
                       std::span<float>(bins).first(nbins), static_cast<uint16_t>(n));
      }
      for (std::size_t i = nbins; i < bins.size(); ++i)
        ASSERT_EQ(bins[i], 12345.0f) << c.afc << " at " << c.rate << ", " << nbins << " bins";
      if (c.decodes && nbins == TimingBinCount) {
        EXPECT_EQ(KissFrames(1).size(), 1u) << c.afc << " at " << c.rate;
      }
    }
  }
}

TEST_F(Decoder, DcdVotesPerBlock) {
  // Constant input: the peak never moves, so every symbol votes free and the hold clears.
  std::vector<float> zeros(1024, 0.0f);
  DcdHold[1] = 1;
  Run(zeros);
  EXPECT_EQ(DcdHold[1], 0);
  EXPECT_GE(DcdCount[1], 21); // 1024 samples of 48 per symbol
  EXPECT_LE(DcdCount[1], 22);

  // A steady symbol stream holds the peak in place: busy.
  std::mt19937 rng(5);
  std::vector<uint8_t> bits;
  for (int i = 0; i < 2000; ++i)
    bits.push_back(rng() & 1);
  const std::vector<float> s = Stream(bits, false);
  int busy = 0, blocks = 0;
  for (std::size_t at = 0; at + 1024 <= s.size(); at += 1024) {
    Run(std::vector<float>(s.begin() + at, s.begin() + at + 1024));
    if (at > 20 * 1024) {
      ++blocks;
      busy += DcdCount[1] < 0;
    }
  }
  EXPECT_EQ(busy, blocks);

  // Random sample values wander the peak: free.
  std::uniform_real_distribution<float> u(-1, 1);
  int free = 0;
  for (int b = 0; b < 40; ++b) {
    std::vector<float> noise(1024);
    for (auto& v : noise)
      v = u(rng);
    Run(noise);
    if (b >= 10) free += DcdCount[1] > 0;
  }
  EXPECT_EQ(free, 30);
}

TEST_F(Decoder, WithoutDeliverTheVoteIsLeftAloneButFramesStillGoOut) {
  DcdCount[1] = 77;
  DcdHold[1] = 1;
  const std::vector<float> s = Frames({ZureVerAirFrame("quiet")}, false);
  DecodeDazaRar1(false, 1, 0, s, Detectors[0].TimingBins[1], static_cast<uint16_t>(s.size()));
  EXPECT_EQ(DcdCount[1], 77);
  EXPECT_EQ(DcdHold[1], 1);
  EXPECT_EQ(KissFrames(1).size(), 1u);
}

} // namespace
