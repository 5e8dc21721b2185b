// AAUSAT4 decoder: frames convolutionally coded, randomized and Reed-Solomon coded with the
// coding library's encoder, as sound through the receive chain.
#include "gomx3.h"

#include "RSUnit.h"
#include "ax25.h"
#include "fec_capture.h"
#include "hex_text.h"
#include "sat_signals.h"
#include "zv1_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace satsig;

// Priority 2, source 10, destination 10, destination port 3, source port 24, CRC flag.
const std::string Header = Bytes({0x94, 0xA0, 0xD8, 0x01});
// The header line the decoder is expected to print for the four header bytes above, in the order
// it prints them.
const char* const HeaderText = "priority:2 src:10 src_port:24 dest:10 dest_port:3 flags:CRC ";

class AauSat4Air : public FecCapture {
protected:
  // Calls Zv1Capture::SetUp directly, then sets up the AauSat4 channel; the test loops call SetUp
  // again so that each case starts fresh.
  void SetUp() override {
    Zv1Capture::SetUp();
    SetUpFecChannel(&TFecUsers::AauSat4, 14, 253, 9600);
  }

  // A bit 0 is the positive level.
  void Send(const std::vector<TBits>& frames, bool inverted = false) {
    TBits bits;
    // 96 alternating bits lead in, and 48 follow each frame, before everything is fed at 1200
    // baud.
    AppendAlternating(bits, 96);
    for (const auto& f : frames) {
      bits.insert(bits.end(), f.begin(), f.end());
      AppendAlternating(bits, 48);
    }
    // The last argument is the polarity, so inverted frames are fed with the opposite level for
    // each bit.
    FeedBits(bits, 1200, !inverted);
  }

  static std::string Report(const std::string& packet, int bitErrors, int rsErrors) {
    // len counts the whole packet, header included; BIT_err and RS_err are the corrected counts,
    // followed by the packet in hex.
    return std::string("1: [AAUSAT4] [14:03:27R]\r\n[") + HeaderText +
           "len:" + std::to_string(packet.size()) + " BIT_err:" + std::to_string(bitErrors) +
           " RS_err:" + std::to_string(rsErrors) + "]\r\n" + Hex(packet) + "\r\n";
  }
};

TEST_F(AauSat4Air, LongAndShortFramesInBothPolarities) {
  struct Case {
    const char* name;
    bool longFrame;
    int packetBytes;
  };
  const std::vector<Case> cases = {
      {"long frame", true, 60},
      {"long frame, longest packet", true, 90},
      {"short frame", false, 20},
      {"short frame, longest packet", false, 29},
  };
  for (const auto& c : cases)
    for (const bool inverted : {false, true}) {
      SetUp();
      // packetBytes includes the four header bytes, so 60 gives 56 counted bytes after the header.
      const std::string packet = Header + Counting(c.packetBytes - 4, 3);
      Send({AauSat4FrameBits(packet, c.longFrame)}, inverted);
      EXPECT_EQ(Monitor, std::vector<std::string>{Report(packet, 0, 0)})
          << c.name << " inverted " << inverted;
      EXPECT_EQ(Log, Monitor);
      // Both sent frames, to servers 'A' and 'K', carry the packet with its FCS appended.
      std::string withFcs = packet;
      AppendFCS(withFcs);
      ASSERT_EQ(Sent.size(), 2u) << c.name;
      EXPECT_EQ(Sent[0].server, 'A');
      EXPECT_EQ(Sent[0].frame, withFcs) << c.name;
      EXPECT_EQ(Sent[1].server, 'K');
      EXPECT_EQ(Sent[1].frame, withFcs) << c.name;
    }
}

TEST_F(AauSat4Air, CodedBitErrorsAndByteErrorsAreCorrectedAndCounted) {
  const std::string packet = Header + Counting(40, 9);
  struct Case {
    const char* name;
    std::vector<int> flips; // coded bits of the body
    int corrupt;            // codeword bytes
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"three scattered coded bits", {10, 500, 1500}, 0, true},
      {"ten codeword bytes", {}, 10, true},
      {"both", {77, 900}, 16, true},
      {"seventeen codeword bytes", {}, 17, false},
  };
  // The short frame sent after each case is always reported, so even when the long frame is lost,
  // the one after it is still found.
  const std::string next = Header + Counting(12, 1);
  for (const auto& c : cases) {
    SetUp();
    TBits frame = AauSat4FrameBits(packet, true, -1, -1, c.corrupt);
    for (const int f : c.flips)
      frame[40 + f] ^= 1;
    Send({frame, AauSat4FrameBits(next, false)});
    std::vector<std::string> want;
    // A delivered report counts one BIT_err per flipped coded bit and one RS_err per corrupted
    // byte; sixteen bytes still decode, seventeen lose the frame.
    if (c.delivered) want.push_back(Report(packet, static_cast<int>(c.flips.size()), c.corrupt));
    want.push_back(Report(next, 0, 0));
    EXPECT_EQ(Monitor, want) << c.name;
  }
}

TEST_F(AauSat4Air, SizeCodesLengthFieldsAndShortPackets) {
  const std::string next = Header + Counting(16, 5);
  // Any other size code ends the frame after it; the next frame is found.
  for (const int code : {0x00, 0x58, 0xA7, 0xFF}) {
    SetUp();
    // The third argument sets the size code; with a bad code only the following frame is reported.
    Send({AauSat4FrameBits(Header + Counting(30, 2), true, code), AauSat4FrameBits(next, false)});
    EXPECT_EQ(Monitor, std::vector<std::string>{Report(next, 0, 0)}) << code;
  }
  // A length field shorter than the packet cuts it; one longer than the decoded bytes stops at
  // their end; a packet of four bytes or fewer is dropped.
  struct Case {
    int lengthField;
    std::size_t want; // four bytes or fewer: nothing delivered
  };
  const std::string full = Header + Counting(86, 4); // 90 bytes, all decoded bytes of the frame
  // Traced: length field 20 yields 22 bytes, 88 yields all 90, 500 stops at the 90 decoded bytes,
  // and 2 and 0 yield 4 and 0 bytes, which are dropped.
  for (const Case c : std::vector<Case>{{20, 22}, {88, 90}, {500, 90}, {2, 4}, {0, 0}}) {
    SetUp();
    Send({AauSat4FrameBits(full, true, -1, c.lengthField)});
    if (c.want <= 4) {
      EXPECT_TRUE(Monitor.empty()) << c.lengthField;
      EXPECT_TRUE(Sent.empty()) << c.lengthField;
    } else {
      EXPECT_EQ(Monitor, std::vector<std::string>{Report(full.substr(0, c.want), 0, 0)})
          << c.lengthField;
      // The KISS output holds the cut packet bytes themselves.
      EXPECT_EQ(KissFrames(1), std::vector<std::string>{full.substr(0, c.want)}) << c.lengthField;
    }
  }
}

TEST_F(AauSat4Air, WithoutTheLibraryNothingIsPrintedOrSent) {
  const std::vector<TBits> frames = {AauSat4FrameBits(Header + Counting(30, 1), true),
                                     AauSat4FrameBits(Header + Counting(10, 1), false)};
  // Clearing this flag alone stops all output; after a fresh SetUp, freeing the library does the
  // same.
  FecOk.AauSat4[1] = false;
  Send(frames);
  EXPECT_TRUE(Monitor.empty());
  EXPECT_TRUE(Sent.empty());

  SetUp();
  FreeFecDll();
  Send(frames);
  EXPECT_TRUE(Monitor.empty());
  EXPECT_TRUE(Sent.empty());
}

TEST_F(AauSat4Air, TruncatedFrameAndNoiseGiveNothing) {
  const TBits frame = AauSat4FrameBits(Header + Counting(30, 1), true);
  // Only the first 900 bits of the frame are sent.
  Send({TBits(frame.begin(), frame.begin() + 900)});
  EXPECT_TRUE(Monitor.empty());
  TTestSignal noise;
  noise.Baud = 1200;
  noise.EbN0dB = 0;
  // Noise alone, at 1200 baud and 0 dB Eb/N0, must not produce a sent frame.
  FeedSamples(ChannelSamples(MakeNoiseOnly(4, noise), 1));
  EXPECT_TRUE(Sent.empty());
}

} // namespace
