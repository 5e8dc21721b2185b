// LILACSAT2 decoder: its trellis and Viterbi decoder, the KISS stream's frames, and
// convolutionally coded blocks built with the coding library's encoder as sound through
// the receive chain.
#include "lilacsat2.h"

#include "RSUnit.h"
#include "ax25.h"
#include "fec_capture.h"
#include "hex_text.h"
#include "sat_signals.h"
#include "zv1_capture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace satsig;

std::string Report(const std::string& frame, int rs) {
  return "1: [LILACSAT2] [14:03:27R]\r\n[RS_err:" + std::to_string(rs) +
         " len:" + std::to_string(frame.size()) + "]\r\n" + Hex(frame) + "\r\n";
}

TEST(LilacTables, BranchTableAndReplaceAll) {
  const uint8_t first[8] = {1, 2, 3, 0, 2, 1, 0, 3};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(ViterbiBranchTable[i], first[i]) << i;
  // The same code as the encoder of the test signals.
  for (unsigned i = 0; i < 128; ++i) {
    unsigned reg = i >> 1;
    const TBits coded = ConvEncode({static_cast<uint8_t>(i & 1)}, reg);
    EXPECT_EQ(ViterbiBranchTable[i], coded[0] * 2 + coded[1]) << i;
  }
  struct Case {
    std::string src, pat, rep, want;
  };
  const std::vector<Case> cases = {
      {"", "ab", "x", ""},        {"abc", "", "x", "abc"},
      {"a", "ab", "x", "a"},      {"aaa", "aa", "b", "ba"},
      {"xabyab", "ab", "", "xy"}, {"\xDB\xDC\xDB\xDD", "\xDB\xDC", "\xC0", "\xC0\xDB\xDD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceAll(c.src, c.pat, c.rep), c.want) << c.src;
}

TEST(LilacViterbi, DecidesEachBitThirtyFiveStepsLate) {
  std::mt19937 rng(7);
  TBits in;
  for (int i = 0; i < 400; ++i)
    in.push_back(rng() & 1);
  unsigned reg = 0;
  TBits coded = ConvEncode(in, reg);
  // A few wrong symbols, far enough apart for the code to correct them.
  for (const int e : {101, 260, 511})
    coded[e] ^= 1;
  InitLilacSat2Decoders();
  TBits out;
  for (std::size_t t = 0; t < in.size(); ++t)
    out.push_back(ViterbiStep(1, 0, static_cast<uint8_t>(coded[2 * t] * 2 + coded[2 * t + 1])));
  for (std::size_t t = 35 + 40; t < in.size(); ++t)
    ASSERT_EQ(out[t], in[t - 35]) << t;
  EXPECT_EQ(ViterbiStep(0, 0, 0), 0); // no channel 0
  EXPECT_EQ(ViterbiStep(1, 4, 0), 0); // no decoder 4
}

class LilacStream : public Zv1Capture {};

TEST_F(LilacStream, FramesAreCutAtFendAndUnescaped) {
  OutputLilacFrames(1, Bytes({0xC0, 0x01, 0x02, 0xC0}));
  EXPECT_EQ(Monitor, std::vector<std::string>{Report(Bytes({1, 2}), 0)});
  EXPECT_EQ(KissFrames(1), std::vector<std::string>{Bytes({1, 2})});

  SetUp();
  OutputLilacFrames(1, Bytes({0x10, 0xDB, 0xDC, 0x20, 0xC0, 0xDB, 0xDD, 0xC0, 0xC0, 0x7E, 0xC0}));
  EXPECT_EQ(KissFrames(1),
            (std::vector<std::string>{Bytes({0x10, 0xC0, 0x20}), Bytes({0xDB}), Bytes({0x7E})}));

  // A frame cut over two blocks is output once, when its FEND arrives; the corrections of
  // both blocks are shown with it and start again from 0.
  SetUp();
  LilacSat2Decoders[1].RsErrors = 3;
  OutputLilacFrames(1, Bytes({0xC0, 0x31, 0x32}));
  EXPECT_TRUE(Monitor.empty());
  LilacSat2Decoders[1].RsErrors += 4;
  OutputLilacFrames(1, Bytes({0x33, 0xC0, 0x44, 0xC0}));
  EXPECT_EQ(Monitor, (std::vector<std::string>{Report("123", 7), Report("D", 0)}));
  EXPECT_EQ(LilacSat2Decoders[1].RsErrors, 0);
}

TEST_F(LilacStream, AStreamWithoutFendIsBoundedAndItsTailDropped) {
  for (int i = 0; i < 100; ++i)
    OutputLilacFrames(1, std::string(114, 'x'));
  EXPECT_LE(LilacSat2Decoders[1].KissStream.size(), MaxLilacKissStream);
  OutputLilacFrames(1, Bytes({0x41, 0xC0, 0x42, 0xC0}));
  EXPECT_EQ(KissFrames(1), std::vector<std::string>{"B"});
}

class LilacAir : public FecCapture {
protected:
  void SetUp() override {
    Zv1Capture::SetUp();
    SetUpFecChannel(&TFecUsers::LilacSat2, 15, 252, 4800);
  }

  // Blocks of 114 data bytes, `corrupt[i]` codeword bytes of block i spoilt; the whole
  // stream convolutionally coded. `skew` symbols go before it, so that either pairing of
  // the symbols is the right one.
  static TBits Symbols(const std::vector<std::string>& blocks, const std::vector<int>& corrupt,
                       int skew) {
    std::mt19937 rng(3);
    TBits in;
    for (int i = 0; i < 120; ++i)
      in.push_back(rng() & 1);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::string d = blocks[b];
      d.resize(114, '\0');
      std::string cw = RsCodeword(d);
      CorruptBytes(cw, b < corrupt.size() ? corrupt[b] : 0);
      Randomize(cw);
      AppendWord(in, 0x1ACFFC1D, 32);
      AppendBits(in, cw);
      for (int i = 0; i < 24; ++i)
        in.push_back(rng() & 1);
    }
    for (int i = 0; i < 80; ++i)
      in.push_back(rng() & 1);
    unsigned reg = 0;
    TBits sym(static_cast<std::size_t>(skew), 1);
    const TBits coded = ConvEncode(in, reg);
    sym.insert(sym.end(), coded.begin(), coded.end());
    return sym;
  }

  static std::string Block(const std::string& content) {
    std::string b = content;
    b.resize(114, '\x55');
    return b;
  }
};

TEST_F(LilacAir, FramesOfTwoBlocksInEveryPairingAndPolarity) {
  const std::string f1 = Counting(40, 1) + "\xC0";
  const std::string f2 = Bytes({0x00, 0x11, 0xDB, 0xDC, 0x22});
  // Block 1: a FEND, frame 1 (with an escaped FEND), a FEND, the start of frame 2;
  // block 2: the rest of frame 2 and its FEND.
  const std::string esc1 = Counting(40, 1) + "\xDB\xDC";
  const std::string b1 = Block("\xC0" + esc1 + "\xC0" + Counting(50, 9));
  const std::string b2 = Block(f2 + "\xC0");
  const std::string frame2 = b1.substr(1 + esc1.size() + 1) + Bytes({0x00, 0x11, 0xC0, 0x22});
  for (const int skew : {0, 1})
    for (const bool inverted : {false, true}) {
      SetUp();
      FeedBits(Symbols({b1, b2}, {}, skew), 1200, inverted);
      EXPECT_EQ(Monitor, (std::vector<std::string>{Report(f1, 0), Report(frame2, 0)}))
          << "skew " << skew << " inverted " << inverted;
      EXPECT_EQ(KissFrames(1), (std::vector<std::string>{f1, frame2}))
          << "skew " << skew << " inverted " << inverted;
      EXPECT_EQ(Sent.size(), 4u);
      EXPECT_EQ(LilacSat2Decoders[1].Chosen >= 2, inverted) << skew;
    }
}

TEST_F(LilacAir, CorrectionsAddUpAndALostBlockJoinsTheStreamsAroundIt) {
  const std::string b1 = Block(Bytes({0xC0, 0x01, 0xC0, 0x02}));
  const std::string b2 = Block(Bytes({0x03, 0xC0, 0x04}));
  const std::string b3 = Block(Bytes({0x05, 0xC0}));
  // Each block's corrections show with the first frame printed after it.
  FeedBits(Symbols({b1, b2, b3}, {5, 9, 0}, 0), 1200);
  const std::string second = Bytes({0x02}) + std::string(110, '\x55') + Bytes({0x03});
  const std::string third = Bytes({0x04}) + std::string(111, '\x55') + Bytes({0x05});
  EXPECT_EQ(Monitor,
            (std::vector<std::string>{Report("\x01", 5), Report(second, 9), Report(third, 0)}));

  // An uncorrectable middle block is dropped: the stream of block 1 runs on into block 3.
  SetUp();
  FeedBits(Symbols({b1, b2, b3}, {0, 17, 0}, 0), 1200);
  const std::string joined = Bytes({0x02}) + std::string(110, '\x55') + Bytes({0x05});
  EXPECT_EQ(KissFrames(1), (std::vector<std::string>{"\x01", joined}));
}

TEST_F(LilacAir, WithoutTheLibraryNothingIsPrintedOrSent) {
  const std::string b1 = Block(Bytes({0xC0, 0x01, 0xC0, 0x02, 0xC0}));
  FecOk.LilacSat2[1] = false;
  FeedBits(Symbols({b1}, {}, 0), 1200);
  EXPECT_TRUE(Monitor.empty());
  EXPECT_TRUE(Sent.empty());
  SetUp();
  FreeFecDll();
  FeedBits(Symbols({b1}, {}, 0), 1200);
  EXPECT_TRUE(Monitor.empty());
  TTestSignal noise;
  noise.Baud = 1200;
  noise.EbN0dB = 0;
  SetUp();
  FeedSamples(ChannelSamples(MakeNoiseOnly(4, noise), 1));
  EXPECT_TRUE(Sent.empty());
}

} // namespace
