// Building and parsing raw AX.25 frames.
#include "ax25.h"
#include "ax25_frame_queue.h"
#include "hex_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Turns a list of byte values into a string; values above 127 become negative chars but keep their
// bits.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

TEST(BuildFrame, UiFrameKnownAnswerAsCommandAndResponse) {
  struct Case {
    uint8_t cmd;
    std::string want;
  };
  // The two expected frames differ only at offsets 6 and 13, where CommandFlagFromBothCBits shows
  // ParseFrame reading the 0x80 bits as the command flag, and in the last two check bytes.
  const std::vector<Case> cases = {
      {1, Bytes({0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0xE0, 0x9C, 0x60, 0x86, 0x82, 0x98,
                 0x98, 0x6F, 0x03, 0xF0, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x86, 0x57})},
      {0, Bytes({0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0x60, 0x9C, 0x60, 0x86, 0x82, 0x98,
                 0x98, 0xEF, 0x03, 0xF0, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x11, 0xA3})},
  };
  for (const Case& c : cases) {
    // The fault starts as something other than None, so the test sees that BuildFrame wrote None.
    TFrameFault fault = TFrameFault::TooShort;
    const std::string f =
        BuildFrame("hello", "APRS,N0CALL-7", 0xF0, 0, 0, ClassU, FrameUI, 0, c.cmd, &fault);
    EXPECT_EQ(Hex(f), Hex(c.want)) << "cmd " << int(c.cmd);
    EXPECT_EQ(fault, TFrameFault::None);
    EXPECT_TRUE(CheckFCS(f));

    const TParsedFrame p = ParseFrame(f);
    EXPECT_EQ(p.Fault, TFrameFault::None);
    EXPECT_EQ(p.Class, ClassU);
    EXPECT_EQ(p.Type, FrameUI);
    EXPECT_EQ(p.Cmd, c.cmd);
    EXPECT_EQ(p.PF, 0);
    EXPECT_EQ(p.PID, 0xF0);
    EXPECT_EQ(p.Info, "hello");
    // Two calls, each a 7-byte group with the call padded to six characters.
    EXPECT_EQ(p.AddrText.size(), 14u);
    EXPECT_EQ(p.AddrText.substr(0, 6), "APRS  ");
    EXPECT_EQ(p.AddrText.substr(7, 6), "N0CALL");
  }
}

// Every frame type with P/F and a spread of sequence numbers survives build and parse,
// and only I, UI and FRMR frames carry the PID and the info field.
TEST(BuildFrame, EveryTypeRoundTripsThroughParse) {
  struct Type {
    uint8_t cls, type;
    bool carriesInfo;
  };
  const std::vector<Type> types = {
      {ClassI, FrameI, true},     {ClassS, FrameRR, false},   {ClassS, FrameRNR, false},
      {ClassS, FrameREJ, false},  {ClassU, FrameUI, true},    {ClassU, FrameDM, false},
      {ClassU, FrameSABM, false}, {ClassU, FrameDISC, false}, {ClassU, FrameUA, false},
      {ClassU, FrameFRMR, true},
  };
  // Zero and high bytes in the info field must come back unchanged.
  const std::string info = Bytes({0x00, 0xC0, 0xDB, 0x7E, 0xFF});
  for (const Type& t : types) {
    for (uint8_t pf : {0, 1}) {
      for (uint8_t seq : {0, 3, 7}) {
        // N(R) and N(S) differ in every pass (0/7, 3/4, 7/0), so a swap of the two would be
        // caught.
        const uint8_t nr = seq, ns = static_cast<uint8_t>(7 - seq);
        const std::string f = BuildFrame(info, "DEST-1,SRC-2", 0xCF, nr, ns, t.cls, t.type, pf, 1);
        const TParsedFrame p = ParseFrame(f);
        SCOPED_TRACE(testing::Message()
                     << "type " << int(t.type) << " pf " << int(pf) << " nr " << int(nr));
        EXPECT_EQ(p.Fault, TFrameFault::None);
        EXPECT_EQ(p.Class, t.cls);
        EXPECT_EQ(p.Type, t.type);
        EXPECT_EQ(p.PF, pf);
        EXPECT_EQ(p.NR, t.cls == ClassU ? 0 : nr);
        EXPECT_EQ(p.NS, t.cls == ClassI ? ns : 0);
        EXPECT_EQ(p.Info, t.carriesInfo ? info : "");
        EXPECT_EQ(p.PID, t.carriesInfo ? 0xCF : 0);
        EXPECT_EQ(f.size(), 14u + 1 + (t.carriesInfo ? 1 + info.size() : 0) + 2);
      }
    }
  }
}

TEST(BuildControlByte, TableValues) {
  struct Case {
    uint8_t nr, ns, cls, pf, type, want;
  };
  const std::vector<Case> cases = {
      {5, 2, ClassI, 1, FrameI, 0xB4},    {7, 7, ClassI, 0, FrameI, 0xEE},
      {3, 0, ClassS, 1, FrameRR, 0x71},   {3, 0, ClassS, 0, FrameREJ, 0x69},
      {0, 0, ClassU, 1, FrameSABM, 0x3F}, {0, 0, ClassU, 1, FrameDISC, 0x53},
      {0, 0, ClassU, 1, FrameUA, 0x73},   {0, 0, ClassU, 0, FrameFRMR, 0x87},
      {2, 2, ClassU, 0, FrameDM, 0x0F}, // U frames ignore N(R) and N(S)
      {0, 0, ClassU, 2, FrameUI, 0x03}, // only P/F 1 sets the bit
      {1, 1, 3, 1, FrameUI, 0x00},      // no class above 2
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildControlByte(c.nr, c.ns, c.cls, c.pf, c.type), c.want)
        << "type " << int(c.type) << " class " << int(c.cls);
}

TEST(ParseFrame, UnknownUFrameKeepsItsOwnType) {
  // An address field built with 1 as the second argument, then a lone control byte 0x0D. Type
  // keeps the raw value 13, and no info is read.
  std::string f = BuildAddressField("A,B", 1) + Bytes({0x0D});
  AppendFCS(f);
  const TParsedFrame p = ParseFrame(f);
  EXPECT_EQ(p.Class, ClassU);
  EXPECT_EQ(p.Type, 13);
  EXPECT_EQ(p.Info, "");
  // 0xFD: the P/F bit is not part of the type.
  f = BuildAddressField("A,B", 1) + Bytes({0xFD});
  AppendFCS(f);
  // 0xFD gives type 0xED with PF 1: the 0x10 bit is split off as P/F and the rest is kept as the
  // type.
  EXPECT_EQ(ParseFrame(f).Type, 0xED);
  EXPECT_EQ(ParseFrame(f).PF, 1);
}

TEST(ParseFrame, SixteenBytesAreNotParsedSeventeenAre) {
  std::string f = BuildAddressField("APRS,N0CALL", 1) + Bytes({0x03});
  AppendFCS(f);
  // Two 7-byte calls, one control byte and two check bytes make 17 bytes, the smallest frame
  // parsed.
  ASSERT_EQ(f.size(), 17u);
  const TParsedFrame p17 = ParseFrame(f);
  EXPECT_EQ(p17.Fault, TFrameFault::None);
  EXPECT_EQ(p17.Type, FrameUI);
  EXPECT_EQ(p17.Cmd, 1);

  const TParsedFrame p16 = ParseFrame(f.substr(0, 16));
  // A frame that is too short leaves every field zero or empty, not only the fault.
  EXPECT_EQ(p16.Fault, TFrameFault::TooShort);
  EXPECT_EQ(p16.AddrText, "");
  EXPECT_EQ(p16.Type, 0);
  EXPECT_EQ(p16.Class, 0);
  EXPECT_EQ(p16.Cmd, 0);
}

// The command flag is read from the destination's and source's C bits only.
TEST(ParseFrame, CommandFlagFromBothCBits) {
  struct Case {
    bool destC, srcC;
    uint8_t want;
  };
  // Only a set destination C bit with a clear source C bit reads as a command; both set or both
  // clear read as 0.
  const std::vector<Case> cases = {
      {true, false, 1}, {false, true, 0}, {true, true, 0}, {false, false, 0}};
  for (const Case& c : cases) {
    std::string f = BuildAddressField("AA,BB", 1) + Bytes({0x03, 0xF0});
    // Offsets 6 and 13 are the last bytes of the destination and source groups; their 0x80 bit is
    // forced on or off after BuildAddressField has written them.
    f[6] = static_cast<char>(c.destC ? (f[6] | 0x80) : (f[6] & 0x7F));
    f[13] = static_cast<char>(c.srcC ? (f[13] | 0x80) : (f[13] & 0x7F));
    AppendFCS(f);
    EXPECT_EQ(ParseFrame(f).Cmd, c.want) << c.destC << c.srcC;
  }
}

TEST(BuildFrame, DigipeaterPathsParseBack) {
  struct Case {
    std::string address;
    std::string calls; // AddressTextToCalls of the parsed address
    std::string dest, src, digis;
  };
  // The second case has eight digipeaters, ten calls in all.
  const std::vector<Case> cases = {
      {"APRS,N0CALL-7,RELAY,WIDE2-2", "APRS  -0,N0CALL-7,RELAY -0,WIDE2 -2", "APRS", "N0CALL-7",
       "RELAY,WIDE2-2"},
      {"CQ,K1ABC-15,D1,D2,D3,D4,D5,D6,D7,D8",
       "CQ    -0,K1ABC -15,D1    -0,D2    -0,D3    -0,D4    -0,D5    -0,D6    -0,D7    -0,D8    "
       "-0",
       "CQ", "K1ABC-15", "D1,D2,D3,D4,D5,D6,D7,D8"},
  };
  for (const Case& c : cases) {
    const std::string f = BuildFrame("x", c.address, 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
    const TParsedFrame p = ParseFrame(f);
    EXPECT_EQ(p.Fault, TFrameFault::None) << c.address;
    EXPECT_EQ(AddressTextToCalls(p.AddrText), c.calls);
    const TDecodedAddress d = DecodeAddressText(p.AddrText);
    EXPECT_EQ(d.Dest, c.dest);
    EXPECT_EQ(d.Src, c.src);
    EXPECT_EQ(d.Digis, c.digis);
    EXPECT_EQ(p.Info, "x");
    // The builder never marks a digipeater as repeated.
    EXPECT_FALSE(PathFullyRepeated(p.AddrText));
  }
}

TEST(BuildAddressField, AddressStringEdges) {
  struct Case {
    std::string address;
    std::size_t calls; // 0 = no address field
    TFrameFault fault;
  };
  // BuildAddressField stops at the first empty entry and needs two calls before it. It builds at
  // most ten. It reads SSIDs 0 to 15 and takes anything that is not a number as 0. It refuses
  // larger SSIDs. It tests call characters only after cutting the call to six.
  const std::vector<Case> cases = {
      {"N0CALL", 0, TFrameFault::TooFewCalls},
      {"A,,B", 0, TFrameFault::TooFewCalls}, // stops at the empty entry: only A
      {"", 0, TFrameFault::TooFewCalls},
      {"-3,B", 0, TFrameFault::TooFewCalls},
      {"A,B,C,D,E,F,G,H,I,J,K,L", 10, TFrameFault::None}, // twelve calls: ten built
      {"A,B,,C", 2, TFrameFault::None},
      {"A-x,B", 2, TFrameFault::None},   // not a number: SSID 0
      {"A-,B- 7", 2, TFrameFault::None}, // empty SSID 0, blanks before digits
      {"A-15,B-0", 2, TFrameFault::None},
      {"A-16,B", 0, TFrameFault::SsidRange}, // would set the C bit
      {"A,B-300", 0, TFrameFault::SsidRange},
      {"A,B,C-99", 0, TFrameFault::SsidRange},
      {"A,B-+-1", 2, TFrameFault::None}, // "+" alone is no number
      {"A\xC9,B", 0, TFrameFault::BadCallChar},
      {"A,LONGCALL\xC9", 2, TFrameFault::None}, // cut to six before the test
  };
  for (const Case& c : cases) {
    TFrameFault fault = TFrameFault::TooShort;
    const std::string field = BuildAddressField(c.address, 1, &fault);
    EXPECT_EQ(field.size(), c.calls * 7) << c.address;
    EXPECT_EQ(fault, c.fault) << c.address << ": " << FrameFaultText(fault);
    if (!field.empty()) {
      // Bit 0 of each byte is the extension bit: it is clear everywhere but in the last byte of
      // the field.
      for (std::size_t i = 0; i + 1 < field.size(); ++i)
        EXPECT_EQ(field[i] & 1, 0) << "extension bit inside the field: " << c.address;
      EXPECT_EQ(field.back() & 1, 1);
    }
  }
}

TEST(BuildAddressField, CallsArePaddedCutAndNotTrimmed) {
  struct Case {
    std::string address;
    std::string text; // the field shifted back, as ParseFrame shows it
  };
  const std::vector<Case> cases = {
      {"AB,CD-5", std::string("AB    ") + char(0x70) + "CD    " + char(0x35)},
      {" ab ,LONGCALL-3", std::string(" ab   ") + char(0x70) + "LONGCA" + char(0x33)},
  };
  for (const Case& c : cases) {
    // Shifting each byte right by one undoes the encoding. Call characters come back; the SSID
    // byte gives 0x30 + SSID, plus 0x40 on the destination when built with 1; the extension bit
    // falls off. Leading blanks and lower case are kept, and LONGCALL is cut to LONGCA.
    const std::string field = BuildAddressField(c.address, 1);
    std::string text;
    for (char b : field)
      text += static_cast<char>(static_cast<uint8_t>(b) >> 1);
    EXPECT_EQ(text, c.text) << c.address;
  }
}

TEST(BuildFrame, RefusedAddressGivesNoAddressFieldAndTheReason) {
  struct Case {
    std::string address;
    TFrameFault fault;
  };
  const std::vector<Case> cases = {{"N0CALL", TFrameFault::TooFewCalls},
                                   {"A,,B", TFrameFault::TooFewCalls},
                                   {"A-16,B", TFrameFault::SsidRange}};
  for (const Case& c : cases) {
    TFrameFault fault = TFrameFault::None;
    const std::string f = BuildFrame("hi", c.address, 0xF0, 0, 0, ClassU, FrameUI, 0, 1, &fault);
    EXPECT_EQ(fault, c.fault) << c.address;
    // With the address refused, the frame still holds control 03, PID F0, the info and a valid
    // check sequence: 2 + 2 + 2 = 6 bytes.
    EXPECT_EQ(Hex(f.substr(0, 2)), "03 F0 ") << c.address;
    EXPECT_EQ(f.size(), 6u);
    EXPECT_TRUE(CheckFCS(f));
  }
}

// Malformed frames from the radio or a client are refused with a reason, and nothing of
// the check sequence is taken for address, control, PID or info.
TEST(ParseFrame, MalformedFramesAreRefusedWithTheReason) {
  auto withFcs = [](std::string body) {
    AppendFCS(body);
    return body;
  };
  // dest is the first 7-byte group. destEnds sets its extension bit so the address ends after one
  // call. noEnd clears the bit on byte 13 so that two calls do not end the field.
  const std::string dest = BuildAddressField("APRS,N0CALL", 1).substr(0, 7);
  std::string destEnds = dest;
  destEnds[6] = static_cast<char>(destEnds[6] | 1);
  const std::string twoCalls = BuildAddressField("APRS,N0CALL", 1);
  std::string noEnd = twoCalls;
  noEnd[13] = static_cast<char>(noEnd[13] & 0xFE);

  struct Case {
    std::string name;
    std::string frame;
    TFrameFault fault;
  };
  // "no extension bit" has 28 address bytes and even control bytes, so no odd byte comes before
  // the check sequence. In the next case the extension at offset 20 ends three groups but leaves
  // no control byte. 0x41 at offset 7 is odd and ends the field one byte into the second group. In
  // the last case the first odd byte, 0x03 at offset 77, comes after eleven groups.
  const std::vector<Case> cases = {
      {"empty", "", TFrameFault::TooShort},
      {"single call", withFcs(destEnds + "\x03\xF0" + "abcdefgh"), TFrameFault::SingleCall},
      {"no extension bit", withFcs(noEnd + noEnd + "\x02\x02"), TFrameFault::NoAddressEnd},
      {"extension on the last byte before the check sequence", withFcs(noEnd + dest + "\x01"),
       TFrameFault::NoAddressEnd},
      {"extension inside a call", withFcs(dest + "\x41\x41\x41\x41" + "\x03\xF0\x41\x42"),
       TFrameFault::PartialCall},
      {"more than ten calls", withFcs(std::string(77, '\x82') + "\x03"), TFrameFault::NoAddressEnd},
  };
  for (const Case& c : cases) {
    const TParsedFrame p = ParseFrame(c.frame);
    EXPECT_EQ(p.Fault, c.fault) << c.name << ": " << FrameFaultText(p.Fault);
    // Whatever the fault, the address text stays within ten groups, and address plus info never
    // reach into the last two bytes.
    EXPECT_LE(p.AddrText.size(), 70u) << c.name;
    if (c.frame.size() >= 2) {
      EXPECT_LE(p.AddrText.size() + p.Info.size(), c.frame.size() - 2) << c.name;
    }
    EXPECT_FALSE(IsValidAddress(p.AddrText) && p.Fault == TFrameFault::None) << c.name;
  }
}

// A frame whose only extension bit lies in the check sequence must not pass as a
// three-call I frame.
TEST(ParseFrame, CheckSequenceIsNeverTakenForAddressOrControl) {
  for (int seed = 0; seed < 256; ++seed) {
    // Nineteen bytes of 0x82 hold no extension bit. Byte 5 takes even values (seed x 2) to vary
    // the check sequence, and only seeds whose first check byte, at offset 19, comes out odd are
    // kept.
    std::string body(19, '\x82');
    body[5] = static_cast<char>(seed * 2);
    std::string f = body;
    AppendFCS(f);
    if (!(static_cast<uint8_t>(f[19]) & 1)) continue;
    const TParsedFrame p = ParseFrame(f);
    // The odd check byte is not taken as the end of the address: the 19 bytes come back as address
    // text with NoAddressEnd and no type, PID or info.
    EXPECT_EQ(p.Fault, TFrameFault::NoAddressEnd);
    EXPECT_EQ(p.AddrText.size(), 19u);
    EXPECT_EQ(p.Type, 0);
    EXPECT_EQ(p.PID, 0);
    EXPECT_EQ(p.Info, "");
  }
}

// The PID is taken only when it lies before the check sequence.
TEST(ParseFrame, PidAndInfoStopAtTheCheckSequence) {
  const std::string addr = BuildAddressField("AA,BB", 1);
  struct Case {
    std::string tail; // after the address field, before the FCS
    uint8_t pid;
    std::string info;
  };
  // A UI control byte alone gives PID 0. A zero control byte followed by 0xCC takes 0xCC as the
  // PID, with empty info.
  const std::vector<Case> cases = {
      {"\x03", 0, ""},
      {"\x03\xF0", 0xF0, ""},
      {"\x03\xF0Z", 0xF0, "Z"},
      {std::string("\x00\xCC", 2), 0xCC, ""},
  };
  for (const Case& c : cases) {
    std::string f = addr + c.tail;
    AppendFCS(f);
    const TParsedFrame p = ParseFrame(f);
    EXPECT_EQ(p.Fault, TFrameFault::None);
    EXPECT_EQ(p.PID, c.pid) << Hex(c.tail);
    EXPECT_EQ(p.Info, c.info) << Hex(c.tail);
  }
}

// Random valid frames built from random address strings come back field for field.
TEST(ParseFrame, RandomValidFramesRoundTrip) {
  struct Type {
    uint8_t cls, type;
  };
  const std::vector<Type> types = {{ClassI, FrameI},    {ClassS, FrameRR},   {ClassS, FrameRNR},
                                   {ClassS, FrameREJ},  {ClassU, FrameUI},   {ClassU, FrameDM},
                                   {ClassU, FrameSABM}, {ClassU, FrameDISC}, {ClassU, FrameUA},
                                   {ClassU, FrameFRMR}};
  const std::string callChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
  // The fixed seed makes every run build the same frames, and SCOPED_TRACE names the address of a
  // failing one.
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 3000; ++iter) {
    const int calls = pick(2, 10);
    std::string address, expectCalls;
    for (int k = 0; k < calls; ++k) {
      std::string call;
      for (int n = pick(1, 6); n > 0; --n)
        call += callChars[pick(0, int(callChars.size()) - 1)];
      const int ssid = pick(0, 15);
      if (k) {
        address += ',';
        expectCalls += ',';
      }
      // SSID 0 is written as -0 or left out at random, so both forms are covered; the extra pick
      // runs only when ssid is 0.
      address += call + (ssid || pick(0, 1) ? "-" + std::to_string(ssid) : "");
      // Expected calls are padded to six characters and always carry the SSID, the way
      // AddressTextToCalls writes them.
      expectCalls += call + std::string(6 - call.size(), ' ') + "-" + std::to_string(ssid);
    }
    const Type t = types[pick(0, int(types.size()) - 1)];
    std::string info;
    for (int n = pick(0, 300); n > 0; --n)
      info += static_cast<char>(pick(0, 255));
    const uint8_t pid = uint8_t(pick(0, 255)), nr = uint8_t(pick(0, 7)), ns = uint8_t(pick(0, 7)),
                  pf = uint8_t(pick(0, 1)), cmd = uint8_t(pick(0, 1));

    TFrameFault fault = TFrameFault::TooShort;
    const std::string f = BuildFrame(info, address, pid, nr, ns, t.cls, t.type, pf, cmd, &fault);
    ASSERT_EQ(fault, TFrameFault::None) << address;
    const TParsedFrame p = ParseFrame(f);
    SCOPED_TRACE(address);
    ASSERT_EQ(p.Fault, TFrameFault::None);
    EXPECT_TRUE(IsValidAddress(p.AddrText));
    EXPECT_EQ(AddressTextToCalls(p.AddrText), expectCalls);
    EXPECT_EQ(p.Class, t.cls);
    EXPECT_EQ(p.Type, t.type);
    EXPECT_EQ(p.PF, pf);
    EXPECT_EQ(p.Cmd, cmd);
    const bool carries = t.cls == ClassI || t.type == FrameUI || t.type == FrameFRMR;
    EXPECT_EQ(p.Info, carries ? info : "");
    EXPECT_EQ(p.PID, carries ? pid : 0);
    EXPECT_EQ(p.NR, t.cls != ClassU ? nr : 0);
    EXPECT_EQ(p.NS, t.cls == ClassI ? ns : 0);
  }
}

// Every prefix and random mutations of valid frames: nothing is read outside the
// frame (the sanitizer build checks), and the results stay within their bounds.
TEST(ParseFrame, PrefixesAndMutationsStayInBounds) {
  // Three built frames, then 80 bytes with no extension bit and 80 bytes with the extension bit
  // set in every byte.
  std::vector<std::string> seeds = {
      BuildFrame("hello", "APRS,N0CALL-7,RELAY,WIDE2-2", 0xF0, 0, 0, ClassU, FrameUI, 0, 1),
      BuildFrame("", "A,B", 0, 3, 4, ClassI, FrameI, 1, 0),
      BuildFrame("", "A,B,C,D,E,F,G,H,I,J", 0, 0, 0, ClassU, FrameSABM, 1, 1),
      std::string(80, '\x82'),
      std::string(80, '\x01'),
  };
  std::mt19937 rng(777);
  std::vector<std::string> inputs;
  for (const std::string& s : seeds) {
    // Every prefix of each seed, from empty to full length.
    for (std::size_t n = 0; n <= s.size(); ++n)
      inputs.push_back(s.substr(0, n));
    for (int m = 0; m < 400; ++m) {
      std::string t = s;
      const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
      // One to four random byte edits, then a random length up to 80 padded with 0x40, an even
      // byte, then a fresh check sequence.
      for (int e = 0; e < edits && !t.empty(); ++e) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng);
        t[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      }
      t.resize(std::uniform_int_distribution<std::size_t>(0, 80)(rng), '\x40');
      AppendFCS(t);
      inputs.push_back(t);
    }
  }
  // Each input is parsed, and its address text, faulty or partial, is passed to the other readers.
  // Only the bounds are asserted; the readers' results are dropped.
  for (const std::string& in : inputs) {
    const TParsedFrame p = ParseFrame(in);
    ASSERT_LE(p.AddrText.size(), 70u);
    // Frames of 16 bytes or fewer are refused as too short, so the size - 2 bound applies only
    // above that.
    if (in.size() > 16) {
      ASSERT_LE(p.AddrText.size() + p.Info.size(), in.size() - 2);
    }
    if (p.Fault == TFrameFault::None) {
      // An accepted frame's address text is made of whole 7-byte groups.
      ASSERT_EQ(p.AddrText.size() % 7, 0u);
    }
    (void)DecodeAddressText(p.AddrText);
    (void)IsValidAddress(p.AddrText);
    (void)ReplyAddress(p.AddrText);
    (void)AddressTextToCalls(p.AddrText);
    (void)PathFullyRepeated(p.AddrText);
  }
}

class KissOptimizeTest : public testing::Test {
protected:
  const std::string rrTo = BuildFrame("", "DEST,SRC", 0, 2, 0, ClassS, FrameRR, 1, 1);
  const std::string rrResponse = BuildFrame("", "DEST,SRC", 0, 2, 0, ClassS, FrameRR, 1, 0);
  const std::string iTo = BuildFrame("data", "DEST,SRC", 0xF0, 2, 5, ClassI, FrameI, 0, 1);
  const std::string iTo2 = BuildFrame("more", "DEST,SRC", 0xF0, 2, 6, ClassI, FrameI, 0, 1);
  const std::string rrOther = BuildFrame("", "OTHER,SRC", 0, 2, 0, ClassS, FrameRR, 1, 1);
  const std::string rrLower = BuildFrame("", "dest,SRC", 0, 2, 0, ClassS, FrameRR, 1, 1);
  const std::string ui = BuildFrame("x", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
};

TEST_F(KissOptimizeTest, DecisionsAndListChanges) {
  struct Case {
    std::string name;
    std::vector<std::string> list;
    std::string frame;
    bool accept;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, rrTo, true, {}},
      {"identical frame", {ui}, ui, false, {ui}},
      {"RR command behind an I frame", {iTo}, rrTo, false, {iTo}},
      {"RR response is not an RR command", {iTo}, rrResponse, true, {iTo}},
      {"RR command to another station", {iTo}, rrOther, true, {iTo}},
      {"letter case counts", {iTo}, rrLower, true, {iTo}},
      {"I frame removes RR commands", {rrTo, ui, rrOther, rrTo}, iTo2, true, {ui, rrOther}},
      {"I frame keeps RR responses", {rrResponse, rrTo}, iTo2, true, {rrResponse}},
      {"other frames are accepted", {iTo, rrTo}, ui, true, {iTo, rrTo}},
      {"short frames match nothing", {"\x01\x02"}, rrTo, true, {"\x01\x02"}},
  };
  for (const Case& c : cases) {
    TFrameQueue list;
    for (const std::string& f : c.list)
      list.push_back(f);
    EXPECT_EQ(KissOptimize(1, c.frame, list), c.accept) << c.name;
    // The whole queue is compared in order, so removals must leave the remaining frames in place.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.after) << c.name;
  }
}

} // namespace
