#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_links.h"
#include "ax25_mod.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint8_t Ch = 1;

class Modulator : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitDemodulators();
    InitModulators();
    ModemOutCalls = {};
    // One symbol every two doubled-rate samples, exactly: the clock steps by 0.5.
    TXSampleRateCorr = 12000;
    TxBaud[Ch] = 12000;
    TxDelay[Ch] = 2; // 24 bits
    TxTail[Ch] = 2;  // 24 bits
    TxLpfTaps[Ch] = 64;
    ModemOutCalls.AddMonitorFrame = [this](uint8_t ch, const std::string& f, std::string_view kind,
                                           uint8_t dir, bool hl) {
      EXPECT_EQ(ch, Ch);
      EXPECT_TRUE(kind.empty());
      EXPECT_EQ(dir, 1);
      EXPECT_FALSE(hl);
      Monitored.push_back(f);
    };
    ModemOutCalls.AgwMonitorFrame = [this](uint8_t, uint8_t dir, const std::string& f) {
      EXPECT_EQ(dir, 0);
      AgwSeen.push_back(f);
    };
  }
  void TearDown() override { ModemOutCalls = {}; }

  // Runs one whole transmission and returns the symbols (TxBit at every symbol start) and
  // the sample levels at those starts.
  void Transmit(uint8_t kind) {
    ModemKind[Ch] = kind;
    Symbols.clear();
    Levels.clear();
    TTxState& s = TxStates[Ch];
    s.TxPhase = TxPhaseNew;
    s.TxClock = 0;
    s.NrziLevel = 0;
    s.AmiPolarity = 1;
    s.PairBits = 1;
    s.PairPrev = 6;
    for (int i = 0; i < 200000 && s.TxPhase != TxPhaseDone; ++i) {
      const float before = s.TxClock;
      const float level = NextTxSample(Ch);
      if (s.TxClock < before) {
        Symbols.push_back(s.TxBit);
        Levels.push_back(level);
      }
    }
    ASSERT_EQ(s.TxPhase, TxPhaseDone);
  }

  // The bits before line coding.
  std::vector<uint8_t> DataBits(uint8_t kind) const {
    std::vector<uint8_t> bits;
    if (kind == 2) return Symbols;
    if (kind == 0) {
      uint32_t reg = 0;
      uint8_t last = 0;
      for (uint8_t t : Symbols) {
        const uint8_t level = static_cast<uint8_t>(t ^ ((reg >> 16) & 1) ^ ((reg >> 11) & 1));
        reg = (reg << 1) | t;
        bits.push_back(level == last ? 1 : 0);
        last = level;
      }
      return bits;
    }
    // Kind 1: two symbols a bit; a repeated pair is a 1, an inverted pair a 0.
    int prev = 0b10; // the pair 6 sends 0 then 1
    for (std::size_t i = 0; i + 1 < Symbols.size(); i += 2) {
      const int pair = Symbols[i] | (Symbols[i + 1] << 1);
      bits.push_back(pair == prev ? 1 : 0);
      prev = pair;
    }
    return bits;
  }

  std::vector<uint8_t> Symbols;
  std::vector<float> Levels;
  std::vector<std::string> Monitored, AgwSeen;
};

std::vector<uint8_t> FlagBits() {
  return {0, 1, 1, 1, 1, 1, 1, 0};
}

// HDLC view of a bit stream: the leading zero bits, the frames between flags (unstuffed),
// the number of flags and the trailing zero bits.
struct THdlc {
  std::size_t LeadingZeros = 0;
  std::vector<std::string> Frames;
  int Flags = 0;
  std::size_t TrailingZeros = 0;
};

THdlc Deframe(const std::vector<uint8_t>& bits) {
  THdlc r;
  std::size_t i = 0;
  while (i < bits.size() && bits[i] == 0)
    ++i;
  r.LeadingZeros = i > 0 ? i - 1 : 0; // the flag's first bit is a 0
  if (i > 0) --i;
  auto isFlag = [&](std::size_t p) {
    if (p + 8 > bits.size()) return false;
    for (int k = 0; k < 8; ++k)
      if (bits[p + k] != FlagBits()[k]) return false;
    return true;
  };
  std::size_t lastFlagEnd = i;
  while (isFlag(i)) {
    ++r.Flags;
    i += 8;
    lastFlagEnd = i;
    std::string frame;
    uint8_t acc = 0;
    int n = 0, ones = 0;
    while (i < bits.size() && !isFlag(i)) {
      const uint8_t b = bits[i++];
      if (ones == 5) { // stuffed zero
        EXPECT_EQ(b, 0);
        ones = 0;
        continue;
      }
      ones = b ? ones + 1 : 0;
      acc = static_cast<uint8_t>(acc | (b << n));
      if (++n == 8) {
        frame.push_back(static_cast<char>(acc));
        acc = 0;
        n = 0;
      }
    }
    if (i < bits.size() && !frame.empty()) r.Frames.push_back(frame);
  }
  for (std::size_t k = lastFlagEnd; k < bits.size(); ++k)
    r.TrailingZeros += bits[k] == 0;
  return r;
}

std::string Frame(const std::string& body) {
  std::string f = body;
  AppendFCS(f);
  return f;
}

TEST_F(Modulator, EveryLineCodeCarriesTheFramesBetweenSingleFlags) {
  const std::string f1 = Frame(std::string("\x82\xA0\xA4\xA6\x40\x40\x60\xFF\xFF\x7E", 10) + "hi");
  const std::string f2 = Frame("second frame");
  for (uint8_t kind : {0, 1, 2}) {
    TXQueue[Ch] = {f1, f2};
    Monitored.clear();
    AgwSeen.clear();
    Transmit(kind);
    const THdlc h = Deframe(DataBits(kind));
    // Kind 1 sends half as many bits for the same time.
    const std::size_t delayBits = kind == 1 ? 12 : 24;
    EXPECT_EQ(h.LeadingZeros, delayBits) << int(kind);
    ASSERT_EQ(h.Frames.size(), 2u) << int(kind);
    EXPECT_EQ(h.Frames[0], f1) << int(kind);
    EXPECT_EQ(h.Frames[1], f2) << int(kind);
    EXPECT_EQ(h.Flags, 3) << int(kind);
    EXPECT_EQ(Monitored, (std::vector<std::string>{f1, f2}));
    EXPECT_EQ(AgwSeen, Monitored);
    EXPECT_TRUE(TXQueue[Ch].empty());
  }
}

TEST_F(Modulator, StuffingAndFlagBits) {
  TXQueue[Ch] = {std::string("\xFF", 1)};
  Transmit(2);
  const auto bits = DataBits(2);
  // 24 preamble zeros, the opening flag, then 0xFF least significant bit first with a
  // stuffed 0 after the fifth 1, then the closing flag unstuffed.
  std::vector<uint8_t> want(24, 0);
  for (uint8_t b : FlagBits())
    want.push_back(b);
  for (uint8_t b : {1, 1, 1, 1, 1, 0, 1, 1, 1})
    want.push_back(b);
  for (uint8_t b : FlagBits())
    want.push_back(b);
  ASSERT_GE(bits.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + want.size()), want);
}

TEST_F(Modulator, EmptyQueueGivesDelayOneFlagTailAndFlush) {
  Transmit(2);
  const auto bits = DataBits(2);
  std::vector<uint8_t> want(24, 0);
  for (uint8_t b : FlagBits())
    want.push_back(b);
  want.insert(want.end(), 24, 0);
  ASSERT_GE(bits.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + want.size()), want);
  // The flush: TxLpfTaps doubled-rate samples, i.e. 32 symbols of 0 here.
  EXPECT_EQ(bits.size(), want.size() + 32);
  EXPECT_TRUE(Monitored.empty());
}

TEST_F(Modulator, AlternateMarkPulsesAlternateForZerosAndRestForOnes) {
  Transmit(2);
  int lastPulse = 0;
  for (std::size_t i = 0; i < Symbols.size(); ++i) {
    if (Symbols[i] == 1) {
      EXPECT_EQ(Levels[i], 0.0f) << i;
    } else {
      ASSERT_TRUE(Levels[i] == 1.0f || Levels[i] == -1.0f) << i;
      if (lastPulse != 0) {
        EXPECT_EQ(Levels[i], -lastPulse) << i;
      }
      lastPulse = static_cast<int>(Levels[i]);
    }
  }
}

TEST_F(Modulator, DiddlesAlternateThroughDelayAndTail) {
  Diddles = 1;
  Transmit(2);
  const auto bits = DataBits(2);
  // 1 0 1 0 ... from the first preamble bit.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(bits[i], (i % 2 == 0) ? 1 : 0) << i;
}

TEST_F(Modulator, PreambleLengthFollowsTheBaudRate) {
  struct Case {
    uint8_t kind;
    uint16_t baud, delayMs;
    std::size_t bits;
  };
  // 1200 baud, 150 ms: 180 bits; kind 1 takes 90 bits (180 symbols) for the same time.
  const Case cases[] = {{2, 1200, 150, 180}, {1, 1200, 150, 90}, {0, 9600, 10, 96}};
  for (const auto& c : cases) {
    TxBaud[Ch] = c.baud;
    TXSampleRateCorr = static_cast<float>(c.baud); // keeps two samples a symbol
    TxDelay[Ch] = c.delayMs;
    Transmit(c.kind);
    EXPECT_EQ(Deframe(DataBits(c.kind)).LeadingZeros, c.bits) << int(c.kind);
  }
}

TEST_F(Modulator, FilteredSamplesEndAfterTheFlush) {
  ModemKind[Ch] = 2;
  TXLPF[Ch] = 500;
  RXSampleRateCorr = 12000;
  DesignTxLpf(Ch, TXLPF[Ch]);
  TxBaud[Ch] = 1200;
  TxDelay[Ch] = 150;
  TXQueue[Ch] = {Frame("abc")};
  std::vector<float> out(512);
  int calls = 0;
  TxStates[Ch].TxPhase = TxPhaseNew;
  double peak = 0;
  while (TxStates[Ch].TxPhase != TxPhaseDone && calls < 100) {
    GetTxSamples(Ch, out, 512);
    ++calls;
    for (float v : out)
      peak = std::max(peak, double(std::fabs(v)));
  }
  EXPECT_EQ(TxStates[Ch].TxPhase, TxPhaseDone);
  // 180 + 8 + 5 * 8 + 8 + 60 bits at 1200 baud, 10 output samples a bit: about 6 buffers.
  EXPECT_GE(calls, 5);
  EXPECT_LE(calls, 7);
  EXPECT_GT(peak, 0.5);
  EXPECT_LT(peak, 1.5);
  EXPECT_EQ(Monitored.size(), 1u);
}

} // namespace
