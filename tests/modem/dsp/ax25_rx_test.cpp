/*
 * Exercises the AX.25 receive chain on channel 1: frames modulated by the transmit path are fed
 * back through DemodulateBlock, noise is fed in alone, and AcceptFrame, FlagHold and
 * DemodThreeLevel are driven directly. The fixture resets settings, the link table, demodulators
 * and modulators, and records each delivered frame and its indicator text through
 * ModemOutCalls.AX25ReceiveFrame. RxFrameList and the carrier-hold globals are read afterwards.
 * Tests that loop over cases call SetUp again so every case starts fresh. ThreeLevel builds an
 * HDLC bit stream by hand and runs it straight into the kind-2 demodulator in 512-sample blocks.
 */
#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_links.h"
#include "ax25_mod.h"
#include "ax25_rx.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint8_t Ch = 1;

// Appends the check sequence, so a body of n bytes becomes n + 2.
std::string Frame(const std::string& body) {
  std::string f = body;
  AppendFCS(f);
  return f;
}

// An AX.25 UI frame with its check sequence, `n` info bytes.
std::string UiFrame(int n, int seed = 1) {
  // A fixed 16-byte header: two seven-byte addresses, control 0x03 and PID 0xF0, as a UI frame
  // has.
  std::string f =
      std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16);
  for (int i = 0; i < n; ++i)
    f.push_back(static_cast<char>((i * 31 + seed * 7) & 0xFF));
  return Frame(f);
}

class Ax25Rx : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitDemodulators();
    InitModulators();
    ModemOutCalls = {};
    ModemOutCalls.AX25ReceiveFrame = [this](uint8_t ch, const std::string& f,
                                            std::string_view indicator) {
      EXPECT_EQ(ch, Ch);
      Received.push_back(f);
      Indicators.emplace_back(indicator);
    };
    // Both rate corrections are set to 12000, the rate the filters are designed for.
    RXSampleRateCorr = 12000;
    TXSampleRateCorr = 12000;
  }
  void TearDown() override { ModemOutCalls = {}; }

  // The channel set up for a mode of the given kind, its filters designed at 12000 Hz.
  void SetUpMode(int32_t type, uint8_t kind, uint16_t baud, uint16_t lpfa, uint16_t lpfaTap,
                 uint16_t lpfb, uint16_t lpfbTap, uint16_t txlpf = 2400) {
    ModemType[Ch] = type;
    ModemKind[Ch] = kind;
    ModemBaud[Ch] = baud;
    LPFA[Ch] = lpfa;
    LPFATap[Ch] = lpfaTap;
    LPFB[Ch] = lpfb;
    LPFBTap[Ch] = lpfbTap;
    TXLPF[Ch] = txlpf;
    DesignLpf1(Ch, LPFA[Ch]);
    DesignTxLpf(Ch, TXLPF[Ch]);
    DesignLpf2(Ch, LPFB[Ch]);
    DesignInterpolationFilter(Ch);
  }

  // Modulates the frames at `txBaud` and runs the sound through the receive chain.
  void Loop(const std::vector<std::string>& frames, uint16_t txBaud, float amplitude,
            float offset = 0) {
    TxBaud[Ch] = txBaud;
    TxDelay[Ch] = 300;
    TxTail[Ch] = 100;
    for (const auto& f : frames)
      TXQueue[Ch].push_back(f);
    // TxPhaseNew starts a transmission; the loop ends at TxPhaseDone or after 400 calls of 512
    // samples.
    TxStates[Ch].TxPhase = TxPhaseNew;
    std::vector<float> tx(512), block(512);
    for (int calls = 0; calls < 400 && TxStates[Ch].TxPhase != TxPhaseDone; ++calls) {
      GetTxSamples(Ch, tx, 512);
      for (int i = 0; i < 512; ++i)
        block[i] = std::nearbyint(tx[i] * amplitude + offset);
      DemodulateBlock(Ch, 0, block, true);
    }
    // Some silence to flush the receive filters.
    std::fill(block.begin(), block.end(), offset);
    // Four blocks held at the offset level, so any DC shift stays constant.
    for (int i = 0; i < 4; ++i)
      DemodulateBlock(Ch, 0, block, true);
  }

  std::vector<std::string> Received, Indicators;
};

TEST_F(Ax25Rx, ModulatedFramesComeBackThroughTheReceiveChain) {
  struct Case {
    const char* name;
    int32_t type;
    uint8_t kind;
    uint16_t modeBaud, txBaud;
    uint16_t lpfa, lpfaTap, lpfb, lpfbTap, txlpf;
  };
  // The transmit rate is the demodulator's symbol rate: 1200 symbols a second. The
  // three-level signal needs rounded pulses for its clock to find the middle of a symbol.
  const Case cases[] = {
      {"scrambled NRZI", 18, 0, 4800, 1200, 3500, 128, 4500, 16, 2400},
      {"two-symbol code", 9, 1, 9600, 1200, 4000, 128, 4500, 16, 2400},
      {"three-level", 11, 2, 4800, 1200, 4000, 256, 4500, 16, 1200},
  };
  // Frames of 40, 3 and 120 info bytes, sent in both polarities for each mode.
  const std::vector<std::string> frames = {UiFrame(40, 1), UiFrame(3, 2), UiFrame(120, 3)};
  for (const auto& c : cases) {
    for (float polarity : {1.0f, -1.0f}) {
      SetUp();
      Received.clear();
      Indicators.clear();
      SetUpMode(c.type, c.kind, c.modeBaud, c.lpfa, c.lpfaTap, c.lpfb, c.lpfbTap, c.txlpf);
      Loop(frames, c.txBaud, 8000 * polarity);
      ASSERT_EQ(Received.size(), frames.size()) << c.name << " polarity " << polarity;
      EXPECT_TRUE(Received == frames) << c.name << " polarity " << polarity;
      // Kind 2 delivers an empty indicator; the other kinds deliver one of 12 characters.
      for (const auto& ind : Indicators) {
        if (c.kind == 2)
          EXPECT_EQ(ind, "") << c.name;
        else
          EXPECT_EQ(ind.size(), 12u) << c.name;
      }
      // Frames that were delivered are no longer in RxFrameList.
      EXPECT_TRUE(RxFrameList.empty());
    }
  }
}

TEST_F(Ax25Rx, EverySlicerFindsAClearFrameAndTheListHoldsItOnce) {
  SetUpMode(18, 0, 4800, 3500, 128, 4500, 16);
  Loop({UiFrame(30)}, 1200, 8000);
  ASSERT_EQ(Received.size(), 1u);
  // One delivery although the frame is clear to every slicer; the indicator text is checked whole.
  EXPECT_EQ(Indicators[0], "AA] [+++++++");
}

TEST_F(Ax25Rx, NoFramesFromNoise) {
  SetUpMode(18, 0, 4800, 3500, 128, 4500, 16);
  std::mt19937 gen(5);
  std::normal_distribution<float> noise(0, 6000);
  std::vector<float> block(512);
  // 1500 blocks of 512 samples at 12000 Hz make 768000 samples, or 64 s.
  for (int b = 0; b < 1500; ++b) { // about a minute
    for (auto& x : block)
      x = std::nearbyint(noise(gen));
    DemodulateBlock(Ch, 0, block, true);
  }
  EXPECT_TRUE(Received.empty());
}

TEST_F(Ax25Rx, AcceptFrameLengthCheckAndCopies) {
  const std::string seven = Frame("12345"); // 7 bytes with the check sequence
  RawPktMinLen = 8;
  // Seven bytes are below RawPktMinLen 8: the frame is not listed and slicer 3 is not flagged.
  AcceptFrame(Ch, 3, seven);
  EXPECT_TRUE(RxFrameList.empty());
  EXPECT_EQ(Slicers[Ch][3].GotFrame, 0);
  RawPktMinLen = 7;
  AcceptFrame(Ch, 3, seven);
  // Slicer 5 finds the same frame: it is flagged, but the list keeps one copy.
  AcceptFrame(Ch, 5, seven); // a copy: flagged, not listed again
  ASSERT_EQ(RxFrameList.size(), 1u);
  EXPECT_EQ(Slicers[Ch][3].GotFrame, 1);
  EXPECT_EQ(Slicers[Ch][5].GotFrame, 1);
  std::string bad = seven;
  bad[2] ^= 1;
  // One flipped bit breaks the check sequence, so slicer 4 stays unflagged.
  AcceptFrame(Ch, 4, bad);
  EXPECT_EQ(Slicers[Ch][4].GotFrame, 0);
  // Two bytes would always pass a check over nothing.
  RawPktMinLen = 0;
  AcceptFrameAmi(Ch, std::string("\xFF\xFF", 2));
  EXPECT_EQ(RxFrameList.size(), 1u);
}

TEST_F(Ax25Rx, FlagHoldPatterns) {
  // Bits go least significant first, the order HDLC sends them.
  auto feedByte = [](uint8_t b) {
    for (int i = 0; i < 8; ++i)
      FlagHold(Ch, (b >> i) & 1);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool hold;
  };
  const std::vector<Case> cases = {
      {"two flags", {0x55, 0x7E, 0x7E}, true},
      {"flag after sixteen zeros", {0x55, 0x00, 0x00, 0x7E}, true},
      {"24 zero bits", {0x55, 0x00, 0x00, 0x00}, true},
      {"one flag in data", {0x55, 0xA5, 0x7E, 0x33}, false},
      {"ones", {0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) {
    InitAx25Demodulators();
    DcdHold[Ch] = 0;
    // An all-ones window holds no zeros or flags from earlier bits, so only the bytes fed here can
    // form a pattern.
    DcdBitWindow[Ch] = 0xFFFFFFFF;
    for (uint8_t b : c.bytes)
      feedByte(b);
    EXPECT_EQ(DcdHold[Ch], c.hold ? 1 : 0) << c.name;
  }
  // The hold lasts 48 decisions after the last pattern.
  InitAx25Demodulators();
  DcdBitWindow[Ch] = 0xFFFFFFFF;
  feedByte(0x7E);
  feedByte(0x7E);
  // Two flags set the count to 48; 47 one bits bring it to 1, and the next to 0.
  EXPECT_EQ(DcdHoldCount[Ch], 48);
  for (int i = 0; i < 47; ++i)
    FlagHold(Ch, 1);
  EXPECT_EQ(DcdHoldCount[Ch], 1);
  FlagHold(Ch, 1);
  EXPECT_EQ(DcdHoldCount[Ch], 0);
}

// A clean three-level stream straight into the kind-2 demodulator: 10 samples a symbol.
class ThreeLevel : public Ax25Rx {
protected:
  void SetUp() override {
    Ax25Rx::SetUp();
    ModemType[Ch] = 11;
    ModemKind[Ch] = 2;
  }
  void Bits(const std::vector<uint8_t>& bits) {
    for (uint8_t b : bits) {
      float v = 0;
      if (b == 0) {
        // A zero bit flips the polarity and sends a pulse; a one bit sends level 0, which gives
        // three levels.
        Polarity = -Polarity;
        v = Polarity;
      }
      // A pulse shaped so that its energy peaks mid-symbol, as after the receive filters.
      for (int i = 0; i < 10; ++i) {
        // A sin² window over ten samples peaks at samples 4 and 5, mid-symbol.
        const double w = std::sin(M_PI * (i + 0.5) / 10);
        Stream.push_back(static_cast<float>(v * w * w));
      }
    }
  }
  void Byte(uint8_t b, bool stuff = true) {
    std::vector<uint8_t> bits;
    for (int i = 0; i < 8; ++i) {
      const uint8_t bit = (b >> i) & 1;
      bits.push_back(bit);
      if (!stuff) continue;
      // Ones counts across bytes; after five ones a zero is stuffed, as the receiver expects.
      Ones = bit ? Ones + 1 : 0;
      if (Ones == 5) {
        bits.push_back(0);
        Ones = 0;
      }
    }
    Bits(bits);
  }
  void Flags(int n) {
    for (int i = 0; i < n; ++i)
      Byte(0x7E, false);
    Ones = 0;
  }
  void Hdlc(const std::string& frame) {
    Flags(1);
    for (char c : frame)
      Byte(static_cast<uint8_t>(c));
    Flags(1);
  }
  void Run(bool deliver = true) {
    std::vector<float> s = Stream;
    for (std::size_t pos = 0; pos < s.size(); pos += 512) {
      // The last block may be shorter than 512 samples.
      const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(512, s.size() - pos));
      DemodThreeLevel(deliver, Ch, 0, std::span<const float>(s.data() + pos, n),
                      Detectors[0].TimingBins[Ch], n, Detectors[0].FrameText[Ch]);
    }
  }
  std::vector<float> Stream;
  float Polarity = 1;
  int Ones = 0;
};

TEST_F(ThreeLevel, FramesStuffingAndLengths) {
  RawPktMinLen = 8;
  // The 0xFF and run-of-ones bytes force stuffing; the seven-byte frame is below RawPktMinLen 8,
  // so only the stuffed frame is listed.
  const std::string stuffed = Frame(std::string("\xFF\xFF\x1F\x3E\xF8", 5) + "abcdef");
  const std::string seven = Frame("12345");
  Flags(40);
  Hdlc(stuffed);
  Hdlc(seven);
  Flags(4);
  Run();
  EXPECT_EQ(RxFrameList, (std::vector<std::string>{stuffed}));
}

TEST_F(ThreeLevel, FrameNotEndingOnAByteBoundaryIsDropped) {
  const std::string f = Frame("a whole frame");
  Flags(40);
  Flags(1);
  for (char c : f)
    Byte(static_cast<uint8_t>(c));
  // Three stray bits leave the frame off a byte boundary, so the first copy is dropped.
  Bits({1, 0, 1}); // three stray bits before the flag
  Flags(1);
  Hdlc(f); // the same frame, whole: found
  Flags(4);
  Run();
  EXPECT_EQ(RxFrameList.size(), 1u);
}

TEST_F(ThreeLevel, WithoutDeliveryFramesAreFoundButTheCarrierStateStays) {
  const std::string f = Frame("quiet frame");
  Flags(40);
  Hdlc(f);
  Flags(4);
  // The jitter is set to 0.5 so the check below shows that it is left alone when delivery is off.
  DcdPhaseJitter[Ch] = 0.5f;
  Run(false);
  EXPECT_EQ(RxFrameList, (std::vector<std::string>{f}));
  EXPECT_EQ(DcdHold[Ch], 0);
  EXPECT_EQ(DcdPhaseJitter[Ch], 0.5f);
  EXPECT_EQ(DcdCount[Ch], 0);
}

TEST_F(ThreeLevel, FlagsHoldTheChannelBusy) {
  Flags(40);
  Run();
  EXPECT_EQ(DcdHold[Ch], 1);
  // The hold falls at the start of the first block after 48 decisions without a pattern.
  Stream.clear();
  // 50 one bits of ten samples each make 500 samples, one block.
  std::vector<uint8_t> ones(50, 1); // one block of 500 samples
  Bits(ones);
  Run();
  EXPECT_EQ(DcdHoldCount[Ch], 0);
  // The count has reached 0 within this block, but the hold only falls at the next block's start.
  EXPECT_EQ(DcdHold[Ch], 1);
  // A short block of ten zero samples; at its start the hold falls.
  Stream.assign(10, 0.0f);
  Run();
  EXPECT_EQ(DcdHold[Ch], 0);
}

} // namespace
