// The 36-byte header both ways and the answers built on it, byte for byte.
#include "agw_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using namespace std::string_literals;

// Each case gives a ten-byte call field, the text AgwCallField reads from it, and the CALL-SSID
// form the header parser makes of it. A single leading zero is skipped, so the third case gives
// "N0". An all-zero field gives empty text and "-0". Ten bytes with no zero are read whole. A call
// with no SSID gets "-0" added.
TEST(AgwCallField, ReadsUpToTheFirstZeroUnlessItLeads) {
  struct Case {
    std::string field;
    std::string text;
    std::string call; // after the header parser's CALL-SSID form
  };
  const std::vector<Case> cases = {
      {Bytes({0x4E, 0x30, 0x43, 0x41, 0x4C, 0x4C, 0, 0, 0, 0}), "N0CALL", "N0CALL-0"},
      {std::string(10, '\0'), "", "-0"},
      {Bytes({0x00, 0x4E, 0x30, 0, 0, 0, 0, 0, 0, 0}), "N0", "N0-0"},
      {"N0CALL-10\0"s, "N0CALL-10", "N0CALL-10"},
      {"AB\x01"
       "C-3\0\0\0\0"s,
       "ABC-3", "ABC-3"},                     // bytes below 0x20 are dropped
      {"N0CALL\0XYZ"s, "N0CALL", "N0CALL-0"}, // nothing after the first zero
      {"ABCDEFGHIJ", "ABCDEFGHIJ", "ABCDEFGHIJ-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgwCallField(c.field), c.text);
    // Request copies the same field into the from slot at byte 8 and the to slot at byte 18. Each
    // field here is at most ten bytes, so it fills one slot exactly and a single parse checks both
    // CallFrom and CallTo.
    const TAgwHeader h = AgwParseHeader(agwtest::Request(0, 'R', c.field, c.field));
    EXPECT_EQ(h.CallFrom, c.call);
    EXPECT_EQ(h.CallTo, c.call);
  }
}

TEST(AgwParseHeader, FieldsLengthAndData) {
  // Request puts port 1 at byte 0, 'M' at byte 4 and PID 0xCC at byte 6. The calls go at bytes 8
  // and 18, the length 5 goes little-endian in bytes 28 to 31, and "hello" follows the 36 header
  // bytes.
  std::string f = agwtest::Request(1, 'M', "N0CALL-7", "APRS", "hello", 0xCC);
  f[1] = f[5] = f[7] = '\x55'; // reserved bytes are not read
  // Byte 32 lies just past the four length bytes, so DataLen still coming out as 5 shows the
  // parser takes the length from bytes 28 to 31 only.
  f[32] = '\x77';
  const TAgwHeader h = AgwParseHeader(f);
  EXPECT_EQ(h.Port, 1);
  EXPECT_EQ(h.Kind, 'M');
  EXPECT_EQ(h.PID, 0xCC);
  EXPECT_EQ(h.CallFrom, "N0CALL-7");
  // "APRS" has no SSID, so the parser adds "-0", while "N0CALL-7" keeps its own.
  EXPECT_EQ(h.CallTo, "APRS-0");
  EXPECT_EQ(h.DataLen, 5u);
  EXPECT_EQ(h.Data, "hello");

  const TAgwHeader bare = AgwParseHeader(agwtest::Request(0, 'R'));
  EXPECT_EQ(bare.DataLen, 0u);
  EXPECT_TRUE(bare.Data.empty());
  // A length beyond the bytes present reads only what is there.
  EXPECT_EQ(AgwParseHeader(agwtest::Request(0, 'D', "", "", "", 0, 9) + "abc").Data, "abc");
  // An empty input, shorter than any header, still yields a header, with Kind 0.
  EXPECT_EQ(AgwParseHeader("").Kind, 0);
}

// Only a final "-0" is removed: "-05" and "-10" stay, the inner "-0" of "A-0B-0" stays, and "-0"
// alone becomes empty.
TEST(StripZeroSsid, OnlyATrailingZeroSsid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"N0CALL-0", "N0CALL"},
      {"N0CALL-05", "N0CALL-05"},
      {"N0CALL-10", "N0CALL-10"},
      {"N0CALL", "N0CALL"},
      {"-0", ""},
      {"", ""},
      {"A-0B-0", "A-0B"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(StripZeroSsid(in), out) << in;
}

TEST(BuildAgwHeader, LayoutOfEveryField) {
  // Trace: port 1 goes at byte 0, 'D' at 4 and 0xF0 at 6. "N0CALL-0" is written without its zero
  // SSID as "N0CALL" plus four zeros, and "N0CALL-10" keeps its SSID. 300 is 0x012C, stored as 2C
  // 01 00 00 and followed by four zero bytes.
  const std::string h = BuildAgwHeader(1, 'D', 0xF0, "N0CALL-0", "N0CALL-10", 300);
  const std::string expected = Bytes({0x01, 0, 0, 0, 'D', 0, 0xF0, 0}) + "N0CALL" +
                               std::string(4, '\0') + "N0CALL-10" + std::string(1, '\0') +
                               Bytes({0x2C, 0x01, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(h, expected);
  // A call that does not fit is cut to the field.
  EXPECT_EQ(BuildAgwHeader(0, 'X', 0, "ABCDEFGHIJKL", "", 0).substr(8, 10), "ABCDEFGHIJ");
}

TEST(AgwAnswers, FixedAnswersByteForByte) {
  EXPECT_EQ(AgwVersionReply(), agwtest::VersionAnswer());

  // With default settings there is one channel. The data is "1;Port1 with SoundCard Ch: A;" (29
  // characters) plus 21 zeros, 50 bytes in all, so the length field reads 0x32.
  ResetSettingsVariables();
  std::string one = AgwPortInfoReply();
  ASSERT_EQ(one.size(), 36u + 50u);
  EXPECT_EQ(one.substr(28, 4), Bytes({0x32, 0, 0, 0}));
  EXPECT_EQ(one.substr(36), std::string("1;Port1 with SoundCard Ch: A;") + std::string(21, '\0'));
  // A second channel adds a second 27-character entry: 56 characters plus 21 zeros make 77, which
  // is 0x4D.
  DualChan = true;
  std::string two = AgwPortInfoReply();
  ASSERT_EQ(two.size(), 36u + 77u);
  EXPECT_EQ(two.substr(28, 4), Bytes({0x4D, 0, 0, 0}));
  EXPECT_EQ(two.substr(36),
            std::string("2;Port1 with SoundCard Ch: A;Port2 with SoundCard Ch: B;") +
                std::string(21, '\0'));
  // Resetting here keeps DualChan from carrying into later tests.
  ResetSettingsVariables();

  EXPECT_EQ(AgwPortCapsReply(1),
            Bytes({0x01, 0, 0, 0, 'g', 0, 0, 0}) + std::string(20, '\0') +
                Bytes({12, 0, 0, 0, 0, 0, 0, 0}) +
                Bytes({0x00, 0xFF, 0x19, 0x04, 0x80, 0x0F, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // The zero SSID is stripped from the from field, and the true flag comes back as the single data
  // byte 1.
  EXPECT_EQ(AgwRegisterReply("N0CALL-0", true), Bytes({0, 0, 0, 0, 'X', 0, 0, 0}) + "N0CALL" +
                                                    std::string(14, '\0') +
                                                    Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  // The count 0x1234 is stored as four little-endian data bytes: 34 12 00 00.
  EXPECT_EQ(AgwPortQueueReply(0, 0x1234).substr(36), Bytes({0x34, 0x12, 0, 0}));
  // "A-1" is kept as given, "B-0" becomes "B", and the count 3 fills four data bytes.
  EXPECT_EQ(AgwLinkQueueReply(1, "A-1", "B-0", 3),
            Bytes({1, 0, 0, 0, 'Y', 0, 0, 0}) + "A-1" + std::string(7, '\0') + "B" +
                std::string(9, '\0') + Bytes({4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
}

// Each builder gets port 1, calls "A" and "B" and data "x". Only the data builder and the 'T'
// builder carry a PID. For 'T' the PID is the first byte of its second argument, and 0 when that
// argument is empty.
TEST(AgwFrameBuilders, KindAndPidOfEachBuilder) {
  struct Case {
    std::string frame;
    char kind;
    uint8_t pid;
  };
  const std::vector<Case> cases = {
      {AgwConnectedFrame(1, "A", "B", "x"), 'C', 0},
      {AgwDisconnectedFrame(1, "A", "B", "x"), 'd', 0},
      {AgwDataFrame(1, 0xCF, "A", "B", "x"), 'D', 0xCF},
      {AgwMonitorIFrame(1, "A", "B", "x"), 'I', 0},
      {AgwMonitorSFrame(1, "A", "B", "x"), 'S', 0},
      {AgwMonitorUFrame(1, "A", "B", "x"), 'U', 0},
      {AgwMonitorTFrame(1, "", "A", "B", "x"), 'T', 0},
      {AgwMonitorTFrame(1, "\xF0zz", "A", "B", "x"), 'T', 0xF0},
      {AgwRawFrame(1, "A", "B", "x"), 'K', 0},
  };
  for (const auto& c : cases) {
    // A 36-byte header plus the one data byte.
    ASSERT_EQ(c.frame.size(), 37u);
    EXPECT_EQ(c.frame[0], '\x01');
    EXPECT_EQ(c.frame[4], c.kind);
    EXPECT_EQ(static_cast<uint8_t>(c.frame[6]), c.pid) << c.kind;
    EXPECT_EQ(c.frame.substr(8, 2), std::string("A\0", 2));
    EXPECT_EQ(c.frame.substr(18, 2), std::string("B\0", 2));
    EXPECT_EQ(c.frame.substr(28, 4), Bytes({1, 0, 0, 0}));
    EXPECT_EQ(c.frame.back(), 'x');
  }
}

} // namespace
