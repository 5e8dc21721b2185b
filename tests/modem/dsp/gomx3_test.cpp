// GOMX3 decoder: the CSP header text, and scrambled Reed-Solomon frames built with the
// coding library's encoder that go as sound through the receive chain.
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

// Packs the CSP fields from the top: priority in bits 30–31, source 25–29, destination 20–24,
// destination port 14–19, source port 8–13 and flags 0–7; CspHeader(2, 10, 10, 3, 24, 0) is
// 0x94A0D800.
uint32_t CspHeader(int prio, int src, int dest, int dport, int sport, int flags) {
  return static_cast<uint32_t>(prio) << 30 | static_cast<uint32_t>(src) << 25 |
         static_cast<uint32_t>(dest) << 20 | static_cast<uint32_t>(dport) << 14 |
         static_cast<uint32_t>(sport) << 8 | static_cast<uint32_t>(flags);
}

// Most significant byte first, so 0x94A0D800 becomes 94 A0 D8 00.
std::string HeaderBytes(uint32_t h) {
  return Bytes({static_cast<int>(h >> 24), static_cast<int>((h >> 16) & 0xFF),
                static_cast<int>((h >> 8) & 0xFF), static_cast<int>(h & 0xFF)});
}

TEST(CspHeader, FieldsAndFlagsInTheirOrder) {
  struct Case {
    uint32_t header;
    // The expected ports are listed source first while CspHeader takes the destination port first,
    // so each must come from its own field.
    int prio, src, dest, sport, dport;
    const char* flags;
  };
  // From these cases bit 3 gives HMAC, bit 2 XTEA, bit 1 RDP and bit 0 CRC, each name followed by
  // a space.
  const std::vector<Case> cases = {
      {CspHeader(2, 10, 10, 3, 24, 0), 2, 10, 10, 24, 3, ""},
      {CspHeader(2, 10, 10, 3, 24, 0x9), 2, 10, 10, 24, 3, "HMAC CRC "},
      {CspHeader(3, 31, 31, 63, 63, 0xF), 3, 31, 31, 63, 63, "HMAC XTEA RDP CRC "},
      {CspHeader(0, 1, 2, 4, 8, 0x6), 0, 1, 2, 8, 4, "XTEA RDP "},
      // Bits 4 to 7 are no flags.
      {CspHeader(1, 0, 0, 0, 0, 0xF0), 1, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    TCSP csp;
    csp.Header = c.header;
    // A stale value shows that FormatCspFlags replaces the text rather than appending to it.
    csp.FlagText = "stale ";
    FormatCspFlags(csp);
    EXPECT_EQ(csp.Priority, c.prio) << std::hex << c.header;
    EXPECT_EQ(csp.Source, c.src) << std::hex << c.header;
    EXPECT_EQ(csp.Destination, c.dest) << std::hex << c.header;
    EXPECT_EQ(csp.SourcePort, c.sport) << std::hex << c.header;
    EXPECT_EQ(csp.DestinationPort, c.dport) << std::hex << c.header;
    EXPECT_EQ(csp.FlagText, c.flags) << std::hex << c.header;
  }
  TCSP csp;
  csp.Header = CspHeader(2, 10, 10, 3, 24, 0);
  FormatCspFlags(csp);
  // len counts only the data passed in (5 bytes), the extra text goes between it and RS_err, and
  // each hex byte ends with a space.
  EXPECT_EQ(CspReport(csp, Bytes({1, 2, 0xAB, 3, 4}), " X:1", 7),
            "[priority:2 src:10 src_port:24 dest:10 dest_port:3 flags:len:5 X:1 RS_err:7]\r\n"
            "01 02 AB 03 04 \r\n");
}

// Channel 1 is set up for type 17 at 4800 with only the GOMX3 decoder marked as a library user;
// the tests call SetUp again to start each case afresh.
class Gomx3Air : public FecCapture {
protected:
  void SetUp() override {
    Zv1Capture::SetUp();
    SetUpFecChannel(&TFecUsers::Gomx3, 17, 254, 4800);
  }

  // Alternating bits, the frames with gaps between them, a tail; scrambled as one stream.
  static TBits Stream(const std::vector<TBits>& frames) {
    // One scrambler run covers preamble, frames and gaps, so its state carries from one frame into
    // the next.
    TBits bits;
    AppendAlternating(bits, 96);
    for (const auto& f : frames) {
      bits.insert(bits.end(), f.begin(), f.end());
      AppendAlternating(bits, 48);
    }
    return G3ruhScramble(bits);
  }

  // A bit 0 is the positive level.
  void Send(const std::vector<TBits>& frames, bool inverted = false, double baud = 1200,
            double rate = 12000) {
    FeedBits(Stream(frames), baud, !inverted, rate);
  }

  static std::string Packet(uint32_t header, int dataBytes) {
    // dataBytes is the whole packet length with the four header bytes included, so 5 leaves one
    // byte of Counting filler.
    return HeaderBytes(header) + Counting(dataBytes - 4, 11);
  }

  // What the clients get: the header bytes least significant first.
  static std::string ClientFrame(const std::string& packet) {
    // Reverses the four header bytes: 94 A0 D8 00 becomes 00 D8 A0 94.
    std::string f = packet;
    std::swap(f[0], f[3]);
    std::swap(f[1], f[2]);
    return f;
  }

  static std::string Report(const std::string& header, const std::string& packet, int rs) {
    return "1: [GOMX3] [14:03:27R]\r\n[" + header + "len:" + std::to_string(packet.size()) +
           " RS_err:" + std::to_string(rs) + "]\r\n" + Hex(ClientFrame(packet)) + "\r\n";
  }
};

const char* const PlainHeader = "priority:2 src:10 src_port:24 dest:10 dest_port:3 flags:";

TEST_F(Gomx3Air, PacketReachesMonitorAndClientsInBothPolarities) {
  const std::string packet = Packet(CspHeader(2, 10, 10, 3, 24, 0), 10);
  const TBits frame = Gomx3FrameBits(packet);
  // The length byte L = 43 follows the sync word.
  EXPECT_EQ(PackBits(TBits(frame.begin() + 32, frame.begin() + 40), 1), "\x2B");
  std::string withFcs = ClientFrame(packet);
  // The clients get the byte-swapped frame with the FCS appended, while the monitor shows it
  // without.
  AppendFCS(withFcs);
  for (const bool inverted : {false, true}) {
    SetUp();
    Send({frame}, inverted);
    ASSERT_EQ(Monitor.size(), 1u) << inverted;
    EXPECT_EQ(Monitor[0], "1: [GOMX3] [14:03:27R]\r\n[priority:2 src:10 src_port:24 dest:10 "
                          "dest_port:3 flags:len:10 RS_err:0]\r\n" +
                              Hex(ClientFrame(packet)) + "\r\n")
        << inverted;
    // The data line starts with the header least significant byte first: 0x94A0D800 shows as 00 D8
    // A0 94.
    EXPECT_EQ(Monitor[0].substr(Monitor[0].find("]\r\n", 30) + 3, 12), "00 D8 A0 94 ");
    EXPECT_EQ(Log, Monitor);
    // One copy goes to each of the servers tagged 'A' and 'K', both with the FCS.
    ASSERT_EQ(Sent.size(), 2u);
    EXPECT_EQ(Sent[0].server, 'A');
    EXPECT_EQ(Sent[0].frame, withFcs);
    EXPECT_EQ(Sent[1].server, 'K');
    EXPECT_EQ(Sent[1].frame, withFcs);
    EXPECT_EQ(IconState, 1);
  }
}

TEST_F(Gomx3Air, CorrectionsLengthsAndLostFrames) {
  struct Case {
    const char* name;
    int dataBytes;
    int corrupt;
    bool delivered;
  };
  // The cases set the limits: a packet needs at least one byte beyond its four header bytes, 222
  // bytes still fit one frame, and 16 spoilt codeword bytes are corrected while 17 lose the frame.
  const std::vector<Case> cases = {
      {"five data bytes", 5, 0, true},
      {"four data bytes are no packet", 4, 0, false},
      {"longest frame", 222, 0, true},
      {"sixteen bytes corrected", 60, 16, true},
      {"seventeen bytes are too many", 60, 17, false},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string packet = Packet(CspHeader(1, 2, 3, 4, 5, 1), c.dataBytes);
    // A good frame behind each case shows that the decoder is hunting again.
    const std::string next = Packet(CspHeader(0, 7, 8, 9, 10, 0), 20);
    // The second frame is always good and must always come out, so a lost first frame may not
    // stall the decoder.
    Send({Gomx3FrameBits(packet, c.corrupt), Gomx3FrameBits(next)});
    const std::string h = "priority:1 src:2 src_port:5 dest:3 dest_port:4 flags:CRC ";
    std::vector<std::string> want;
    if (c.delivered) want.push_back(Report(h, packet, c.corrupt));
    want.push_back(Report("priority:0 src:7 src_port:10 dest:8 dest_port:9 flags:", next, 0));
    EXPECT_EQ(Monitor, want) << c.name;
    std::vector<std::string> frames;
    if (c.delivered) frames.push_back(ClientFrame(packet));
    frames.push_back(ClientFrame(next));
    EXPECT_EQ(KissFrames(1), frames) << c.name;
  }
}

TEST_F(Gomx3Air, ShortLengthBytesEndTheFrameAtOnce) {
  const std::string next = Packet(CspHeader(2, 10, 10, 3, 24, 0), 12);
  // Each of these length bytes ends the bad frame without output; the good frame after it must be
  // the only report.
  for (const int len : {0, 1, 2, 20, 33}) {
    SetUp();
    TBits bad;
    AppendWord(bad, 0x930B51DE, 32);
    AppendWord(bad, static_cast<uint32_t>(len), 8);
    // Lengths of 2 and more take their body (L - 1 bytes) before hunting again.
    for (int i = 0; i < std::max(len - 1, 0); ++i)
      AppendWord(bad, 0x55, 8);
    Send({bad, Gomx3FrameBits(next)});
    EXPECT_EQ(Monitor, std::vector<std::string>{Report(PlainHeader, next, 0)}) << len;
    EXPECT_EQ(KissFrames(1), std::vector<std::string>{ClientFrame(next)}) << len;
  }
}

TEST_F(Gomx3Air, TwoThousandFourHundredSymbolsAtNineteenThousandTwoHundredBaud) {
  // Channel 1 is set up again at 19200 with its own parameters and a 24000 sample rate, and the
  // signal is fed at 2400 symbols per second at that rate.
  SetUpSatChannel(1, 13, 254, 19200, 7000, 64, 9000, 16, 24000);
  const std::string packet = Packet(CspHeader(2, 10, 10, 3, 24, 0), 30);
  Send({Gomx3FrameBits(packet)}, false, 2400, 24000);
  EXPECT_EQ(Monitor, std::vector<std::string>{Report(PlainHeader, packet, 0)});
}

TEST_F(Gomx3Air, WithoutTheLibraryNothingIsPrintedOrSent) {
  const std::vector<TBits> frames = {Gomx3FrameBits(Packet(CspHeader(2, 10, 10, 3, 24, 0), 10)),
                                     Gomx3FrameBits(Packet(CspHeader(2, 10, 10, 3, 24, 0), 40))};
  // The mode set up without the library, and the library gone after set-up.
  FecOk.Gomx3[1] = false;
  Send(frames);
  EXPECT_TRUE(Monitor.empty());
  EXPECT_TRUE(Sent.empty());

  SetUp();
  // SetUp loads the library and marks the decoder again; freeing it afterwards leaves the marking
  // without a library.
  FreeFecDll();
  Send(frames);
  EXPECT_TRUE(Monitor.empty());
  EXPECT_TRUE(Sent.empty());
}

TEST_F(Gomx3Air, TruncatedFrameAndNoiseGiveNothing) {
  const TBits frame = Gomx3FrameBits(Packet(CspHeader(2, 10, 10, 3, 24, 0), 100));
  Send({TBits(frame.begin(), frame.begin() + 500)});
  EXPECT_TRUE(Monitor.empty());
  TTestSignal noise;
  noise.Baud = 1200;
  noise.EbN0dB = 0;
  FeedSamples(ChannelSamples(MakeNoiseOnly(4, noise), 1));
  EXPECT_TRUE(Sent.empty());
}

} // namespace
