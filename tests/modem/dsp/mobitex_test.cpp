// MOBITEX-NX decoder: its code, whitening and checks, and frames built from the air format
// that go as sound through the receive chain to the monitor and the clients.
#include "mobitex.h"

#include "ax25.h"
#include "hex_text.h"
#include "sat_signals.h"
#include "zv1_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace satsig;

// Descrambling zeros returns the generator's own output from the nine-bit start state 0x1FF.
TEST(MobitexCodes, KnownAnswers) {
  uint16_t state = 0x1FF;
  EXPECT_EQ(Pn9Descramble(state, std::string(6, '\0')),
            Bytes({0xFF, 0x83, 0xDF, 0x17, 0x32, 0x09}));
  // The generator runs on: the next call continues the same sequence.
  uint16_t split = 0x1FF;
  // The state is taken by reference and left where the generator stopped, so 20 bytes and then 40
  // match one run of 60.
  const std::string first = Pn9Descramble(split, std::string(20, '\0'));
  const std::string second = Pn9Descramble(split, std::string(40, '\0'));
  EXPECT_EQ(first + second, Pn9Sequence(60));
  // The check value for the nine ASCII digits; a length of 0 gives 0.
  EXPECT_EQ(MobitexCrc("123456789", 9), 0x31C3);
  EXPECT_EQ(MobitexCrc("123456789", 0), 0x0000);
  // A length past the end of the string is cut to its two bytes.
  EXPECT_EQ(MobitexCrc("12", 5), MobitexCrc("12", 2));
  // PopCount counts set bits: 0xA5 is 1010 0101, four.
  for (const auto& [b, n] :
       std::vector<std::pair<uint8_t, int>>{{0, 0}, {0x80, 1}, {0xA5, 4}, {0xFF, 8}})
    EXPECT_EQ(PopCount(b), n) << int(b);
}

// All 256 data bytes and all 12 bit positions: a clean word returns 0 and stays as it is, a single
// flip returns 1 and is restored.
TEST(MobitexCodes, EverySingleErrorIsCorrectedInEveryCodeword) {
  for (int d = 0; d < 256; ++d) {
    const uint16_t good = Codeword128(static_cast<uint8_t>(d));
    uint16_t w = good;
    EXPECT_EQ(DecodeCodeword128(w), 0);
    EXPECT_EQ(w, good);
    for (int bit = 0; bit < 12; ++bit) {
      w = static_cast<uint16_t>(good ^ (1u << bit));
      ASSERT_EQ(DecodeCodeword128(w), 1) << d << " bit " << bit;
      ASSERT_EQ(w, good) << d << " bit " << bit;
    }
  }
}

TEST(MobitexCodes, TwoWrongDataBitsAreLeftAsReceived) {
  // Data bits 7 and 6 lie in parity groups 1110 and 1101: their syndrome 0011 is no data
  // bit's and has two bits set.
  const uint16_t good = Codeword128(0x5A);
  // 0xC0 << 4 is 0xC00, bits 11 and 10 of the 12-bit word, where data bits 7 and 6 sit above the
  // four parity bits.
  uint16_t w = good ^ (0xC0 << 4);
  const uint16_t received = w;
  EXPECT_EQ(DecodeCodeword128(w), 2);
  EXPECT_EQ(w, received);
}

class MobitexBlockTest : public Zv1Capture {};

TEST_F(MobitexBlockTest, ReportsCorrectionsAndRefusesBadBlocks) {
  const std::string data = Counting(18, 3);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> flips; // codeword, bit from the top
    bool decodes;
    int fecErrors;
  };
  const std::vector<Case> cases = {
      {"clean", {}, true, 0},
      {"one bit in each of five codewords", {{0, 0}, {3, 11}, {7, 5}, {18, 2}, {19, 9}}, true, 5},
      {"a parity bit", {{12, 10}}, true, 1},
      {"two data bits in one codeword", {{4, 0}, {4, 1}}, false, 0},
  };
  for (const auto& c : cases) {
    MobitexDecoders[1].Report.clear();
    std::string block = MobitexBlock(data);
    for (const auto& [j, k] : c.flips) {
      // The 20 codewords are interleaved across the block: bit k from the top of codeword j is
      // block bit j + 20k, counted from the most significant bit of byte 0; flip {3, 11} is bit
      // 223, byte 27, mask 0x01.
      const int pos = j + 20 * k;
      block[pos / 8] = static_cast<char>(block[pos / 8] ^ (0x80 >> (pos % 8)));
    }
    // out starts as "x" to show the decoder appends the 18 data bytes and, on failure, appends
    // nothing.
    std::string out = "x";
    // allGood stays 1 on success and becomes 0 on failure, so it can be carried across a frame's
    // blocks.
    uint8_t allGood = 1;
    // 7 is only the number printed as block7 in the report line.
    DecodeMobitexBlock(1, block, out, 7, allGood);
    if (c.decodes) {
      EXPECT_EQ(out, "x" + data) << c.name;
      EXPECT_EQ(allGood, 1) << c.name;
      EXPECT_EQ(MobitexDecoders[1].Report,
                "block7: " + Hex(data) + " FEC_err: " + std::to_string(c.fecErrors) + "\r\n")
          << c.name;
    } else {
      EXPECT_EQ(out, "x") << c.name;
      EXPECT_EQ(allGood, 0) << c.name;
      EXPECT_EQ(MobitexDecoders[1].Report, "block7: <not decoded>\r\n") << c.name;
    }
  }
  // A short block is never read beyond its end.
  MobitexDecoders[1].Report.clear();
  std::string out;
  uint8_t allGood = 1;
  // Three bytes are less than a block, so the decoder refuses them and prints the not-decoded
  // line.
  DecodeMobitexBlock(1, "abc", out, 0, allGood);
  EXPECT_EQ(allGood, 0);
  EXPECT_EQ(MobitexDecoders[1].Report, "block0: <not decoded>\r\n");
}

class MobitexAir : public Zv1Capture {
protected:
  void SetUp() override {
    Zv1Capture::SetUp();
    // Channel 1 is set up for type 12, with no coding library loaded.
    SetUpSatChannel(1, 12, 255, 4800, 3500, 128, 4500, 16);
  }

  static TBits AirBits(const std::vector<std::string>& airFrames) {
    TBits bits;
    AppendAlternating(bits, 96);
    for (const auto& a : airFrames) {
      AppendBits(bits, a);
      AppendAlternating(bits, 64);
    }
    return bits;
  }

  void Send(const std::vector<std::string>& airFrames, bool inverted = false) {
    FeedBits(AirBits(airFrames), 1200, inverted);
  }

  static std::string Report(const TMobitexFrame& f, const std::vector<std::string>& blockLines,
                            bool crcOk = true) {
    // The callsign line gets " - CRC OK" only when its check passed; the block count comes from
    // the frame's block list.
    std::string r = "1: [MOBITEX-NX] [14:03:27R]\r\nCTRL: " + ByteToHex(f.Ctrl1) +
                    ByteToHex(f.Ctrl2) + "\r\nNR_blocks: " + std::to_string(f.Blocks.size()) +
                    "\r\nCallsign: " + f.Callsign + (crcOk ? " - CRC OK" : "") + "\r\n";
    for (const auto& l : blockLines)
      r += l;
    return r;
  }

  static std::string GoodLine(int n, const std::string& data, int fec = 0) {
    return "block" + std::to_string(n) + ": " + Hex(data) + " FEC_err: " + std::to_string(fec) +
           "\r\n";
  }
};

TEST_F(MobitexAir, OneBlockFrameReachesMonitorAndClientsInBothPolarities) {
  TMobitexFrame f;
  f.Ctrl1 = 0x40; // one block
  f.Ctrl2 = 0x9C;
  f.Blocks = {Counting(18, 1)};
  const std::string want = MobitexClientFrame(f);
  // One block gives a 40-byte client frame whose first eight bytes are fixed here.
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(want.substr(0, 8), Bytes({0x00, 0x26, 4, 0, 0, 0, 0, 0}));
  const std::string report =
      Report(f, {GoodLine(0, f.Blocks[0]), "All blocks successfully decoded!\r\n"});
  for (const bool inverted : {false, true}) {
    SetUp();
    Send({MobitexAirBytes(f)}, inverted);
    ASSERT_EQ(Monitor.size(), 1u) << inverted;
    EXPECT_EQ(Monitor[0], report) << inverted;
    EXPECT_EQ(Log, Monitor);
    // Both servers get the client frame with an FCS appended; the monitor shows the decoded text
    // only.
    ASSERT_EQ(Sent.size(), 2u) << inverted;
    EXPECT_EQ(Sent[0].server, 'A');
    EXPECT_EQ(Sent[1].server, 'K');
    std::string withFcs = want;
    AppendFCS(withFcs);
    EXPECT_EQ(Sent[0].frame, withFcs);
    EXPECT_EQ(Sent[1].frame, withFcs);
    EXPECT_EQ(IconState, 1);
  }
}

TEST_F(MobitexAir, FramesOfSeveralBlocksWithCorrectionsAndFailures) {
  struct Case {
    const char* name;
    int blocks;
    std::vector<std::tuple<int, int, int>> flips; // block, codeword, bit
    bool badCallsign;
    std::vector<int> fec; // per block; -1 not decoded
  };
  const std::vector<Case> cases = {
      {"three clean blocks", 3, {}, false, {0, 0, 0}},
      {"corrections in two blocks", 3, {{0, 1, 0}, {0, 9, 4}, {2, 19, 11}}, false, {2, 0, 1}},
      {"middle block lost", 3, {{1, 5, 0}, {1, 5, 1}}, false, {0, -1, 0}},
      {"bad callsign check", 2, {}, true, {0, 0}},
      {"thirty-two blocks",
       32,
       {{31, 0, 3}},
       false,
       [] {
         std::vector<int> v(32, 0);
         v[31] = 1;
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SetUp();
    TMobitexFrame f;
    // The low five bits of Ctrl1 hold the block count minus one: 0xA0 | 31 is 0xBF for 32 blocks,
    // and 0x40 in the first test means one block.
    f.Ctrl1 = static_cast<uint8_t>(0xA0 | (c.blocks - 1));
    f.Ctrl2 = 0x11;
    f.BadCallsignCrc = c.badCallsign;
    for (int b = 0; b < c.blocks; ++b)
      f.Blocks.push_back(Counting(18, 40 * b + 5));
    std::string air = MobitexAirBytes(f);
    for (const auto& [b, j, k] : c.flips)
      MobitexFlip(air, b, j, k);
    // One entry per block: the corrections expected, or −1 when two flips in one codeword leave it
    // undecoded.
    const std::vector<int>& fec = c.fec;
    std::vector<std::string> lines;
    bool all = true;
    for (int b = 0; b < c.blocks; ++b) {
      if (fec[b] < 0) {
        lines.push_back("block" + std::to_string(b) + ": <not decoded>\r\n");
        all = false;
      } else {
        lines.push_back(GoodLine(b, f.Blocks[b], fec[b]));
      }
    }
    // The closing line appears only when every block decodes; only then is a client frame sent,
    // and a frame with a lost block sends nothing.
    if (all) lines.push_back("All blocks successfully decoded!\r\n");
    Send({air});
    ASSERT_EQ(Monitor.size(), 1u) << c.name;
    EXPECT_EQ(Monitor[0], Report(f, lines, !c.badCallsign)) << c.name;
    if (all) {
      ASSERT_EQ(KissFrames(1).size(), 1u) << c.name;
      EXPECT_EQ(KissFrames(1)[0], MobitexClientFrame(f)) << c.name;
    } else {
      EXPECT_TRUE(Sent.empty()) << c.name;
    }
  }
}

TEST_F(MobitexAir, ControlCodewordErrorsAreCorrectedBeforeTheBlockCountIsTaken) {
  TMobitexFrame f;
  f.Ctrl1 = 0x02; // three blocks
  f.Ctrl2 = 0x77;
  f.Blocks = {Counting(18, 1), Counting(18, 2), Counting(18, 3)};
  std::string air = MobitexAirBytes(f);
  air[4] = static_cast<char>(air[4] ^ 0x01); // the lowest data bit of control byte 1
  air[6] = static_cast<char>(air[6] ^ 0x01); // a parity bit of codeword 2
  Send({air});
  ASSERT_EQ(Monitor.size(), 1u);
  // Uncorrected, control byte 1 would read 0x02 ^ 0x01 = 0x03 and count four blocks; the expected
  // 0277 and 3 show the codeword was repaired first.
  EXPECT_NE(Monitor[0].find("CTRL: 0277\r\nNR_blocks: 3\r\n"), std::string::npos) << Monitor[0];
  EXPECT_EQ(KissFrames(1), std::vector<std::string>{MobitexClientFrame(f)});
}

TEST_F(MobitexAir, BackToBackFramesAndServersSwitchedOff) {
  TMobitexFrame a, b;
  a.Ctrl1 = 0x00;
  a.Blocks = {Counting(18, 9)};
  b.Ctrl1 = 0x01;
  b.Callsign = "DL2XYZ";
  b.Blocks = {Counting(18, 10), Counting(18, 11)};
  // Two frames with only a 64-bit gap between them must both come out, in order.
  Send({MobitexAirBytes(a), MobitexAirBytes(b)});
  EXPECT_EQ(Monitor.size(), 2u);
  EXPECT_EQ(KissFrames(1),
            (std::vector<std::string>{MobitexClientFrame(a), MobitexClientFrame(b)}));

  SetUp();
  // With both servers off the monitor still gets the report, but nothing is sent.
  AGWServerEnabled = false;
  KISSServerEnabled = false;
  Send({MobitexAirBytes(a)});
  EXPECT_EQ(Monitor.size(), 1u);
  EXPECT_TRUE(Sent.empty());
}

TEST_F(MobitexAir, TruncatedFramesAndNoiseReportNothing) {
  TMobitexFrame f;
  // 0x03 in the low bits means four blocks.
  f.Ctrl1 = 0x03;
  for (int b = 0; b < 4; ++b)
    f.Blocks.push_back(Counting(18, b));
  const std::string air = MobitexAirBytes(f);
  // Cut inside the header at 5 and 12 bytes, and seven bytes into block 2; none of these may give
  // a report.
  for (const std::size_t keep : {std::size_t{5}, std::size_t{12}, MobitexBlockOffset(2) + 7}) {
    SetUp();
    TBits bits;
    AppendAlternating(bits, 96);
    AppendBits(bits, air.substr(0, keep));
    FeedBits(bits, 1200);
    EXPECT_TRUE(Monitor.empty()) << keep;
    EXPECT_TRUE(Sent.empty()) << keep;
  }
  SetUp();
  TTestSignal noise;
  noise.Baud = 1200;
  noise.EbN0dB = 0;
  // Noise alone must send nothing to the clients.
  FeedSamples(ChannelSamples(MakeNoiseOnly(4, noise), 1));
  EXPECT_TRUE(Sent.empty());
}

} // namespace
