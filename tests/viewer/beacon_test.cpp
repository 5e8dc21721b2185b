// Beacon decoding into the record store, and the byte and text helpers it rests on.
#include "module1.h"
#include "module5.h"

#include "frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace viewer_test;

namespace {

// Each test starts with an empty record store and no hooks set. The hooks are cleared again
// afterwards because the tests' lambdas capture their own locals by reference, and those locals
// are gone once the test returns.
class BeaconTest : public ::testing::Test {
protected:
  void SetUp() override {
    StoreInit();
    BeaconHooks = {};
  }
  void TearDown() override { BeaconHooks = {}; }
};

// The words are read as little-endian signed 16-bit numbers: 0100 gives 1 and F6FF gives -10. 9A01
// gives 410, then 4100 because the third field is scaled by ten. 2C01 gives 300, and the final
// byte 01 becomes the eighth value.
TEST_F(BeaconTest, KnownAnswerFromPayloadHex) {
  // FFFF0000 544553543031 00 0100 F6FF 9A01 2C01 1900 0C00 0700 01 behind a type byte.
  const std::string frame =
      Bytes({0x00, 0xFF, 0xFF, 0x00, 0x00, 'T',  'E',  'S',  'T',  '0',  '1',  0x00, 0x01, 0x00,
             0xF6, 0xFF, 0x9A, 0x01, 0x2C, 0x01, 0x19, 0x00, 0x0C, 0x00, 0x07, 0x00, 0x01});
  // The frame has 27 bytes in all: the type byte, four sync bytes, six characters, one more byte,
  // seven words and the final byte.
  ASSERT_TRUE(IsBeaconFrame(frame));
  std::string shown;
  int sliderMax = -1;
  BeaconHooks.ShowBeaconText = [&](std::string_view t) { shown = t; };
  BeaconHooks.SetSliderMax = [&](int m) { sliderMax = m; };
  DecodeBeacon(frame, "2022-02-13 16:24:51.123 UTC");

  // Records are numbered from 1, so the first decoded frame lands in Records[1], and the slider's
  // maximum follows the record count.
  ASSERT_EQ(ViewerStore.RecordCount, 1);
  const TelemetryRecord& r = ViewerStore.Records[1];
  const double want[8] = {1, -10, 4100, 300, 25, 12, 7, 1};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(r.values[i], want[i]) << "value " << i;
  EXPECT_EQ(r.time, "2022-02-13 16:24:51.123 UTC");
  EXPECT_EQ(shown, "TEST01");
  EXPECT_EQ(ViewerStore.BeaconText, "TEST01");
  EXPECT_EQ(sliderMax, 1);
}

// Every 16-bit field is read as a signed little-endian word, so 0x8000 gives -32768 and 0x0080
// gives 128. Only field 2 is multiplied by ten, which turns 0x8000 into -327680. Each case's name
// lists the bytes in frame order.
TEST_F(BeaconTest, FieldExtremesAndScaling) {
  struct Case {
    const char* what;
    uint16_t word; // raw little-endian word placed in every 16-bit field
    double asIs;   // value of an unscaled field
  };
  const std::vector<Case> cases = {
      {"F6 FF", 0xFFF6, -10}, {"00 80", 0x8000, -32768}, {"FF 7F", 0x7FFF, 32767},
      {"80 00", 0x0080, 128}, {"9A 01", 0x019A, 410},    {"00 00", 0x0000, 0},
      {"FF FF", 0xFFFF, -1},
  };
  for (const Case& c : cases) {
    // Emptying the store for each case keeps every decode in Records[1].
    StoreInit();
    std::array<int16_t, 7> w;
    w.fill(static_cast<int16_t>(c.word));
    DecodeBeacon(Beacon(0x10, "ABCDEF", w, 0), "");
    const TelemetryRecord& r = ViewerStore.Records[1];
    for (int i = 0; i < 7; ++i) {
      const double want = i == 2 ? c.asIs * 10 : c.asIs;
      EXPECT_EQ(r.values[i], want) << c.what << " value " << i;
    }
  }
}

// The final byte is kept unsigned and unscaled, so 255 stays 255 rather than becoming -1.
TEST_F(BeaconTest, AntennaByteStoredAsIs) {
  for (const int antenna : {1, 0, 2, 255}) {
    StoreInit();
    DecodeBeacon(Beacon(0, "ABCDEF", {}, static_cast<uint8_t>(antenna)), "");
    EXPECT_EQ(ViewerStore.Records[1].values[7], antenna);
  }
}

// These sync bytes differ from the FF FF 00 00 of the first test. The CR, LF and 0xFF among the
// six characters come back byte for byte in BeaconText.
TEST_F(BeaconTest, NothingInTheFrameIsChecked) {
  // Any type byte, any sync word, control characters in the six characters.
  const std::string six = Bytes({0x01, 0x0D, 0x0A, '<', 'b', 0xFF});
  DecodeBeacon(Beacon(0xAB, six, {5, 0, 0, 0, 0, 0, 0}, 0, std::string_view("\x12\x34\x56\x78", 4)),
               "t");
  ASSERT_EQ(ViewerStore.RecordCount, 1);
  EXPECT_EQ(ViewerStore.Records[1].values[0], 5);
  EXPECT_EQ(ViewerStore.BeaconText, six);
}

// Only the length is compared: 26 bytes, 28 bytes and an empty string are all turned down.
TEST_F(BeaconTest, WrongLengthsAreNotBeacons) {
  const std::string frame = Beacon(0, "ABCDEF", {}, 0);
  EXPECT_TRUE(IsBeaconFrame(frame));
  EXPECT_FALSE(IsBeaconFrame(frame.substr(0, 26)));
  EXPECT_FALSE(IsBeaconFrame(frame + '\0'));
  EXPECT_FALSE(IsBeaconFrame(""));
}

// DecodeBeacon is handed 1000 bytes here without the length check and still stores one record,
// with the input's byte in the frame buffer's last position. A 16-bit read at position 255 gets
// 0x7F in its low byte and 0 for the position past the buffer.
TEST_F(BeaconTest, LongTextCannotOverrunTheFrameBuffer) {
  std::string big(1000, '\x7F');
  DecodeBeacon(big, "x");
  EXPECT_EQ(ViewerStore.RecordCount, 1);
  EXPECT_EQ(ViewerStore.FrameBytes[FrameBytesSize - 1], 0x7F);
  EXPECT_EQ(ReadUInt16LE(255), 0x7F); // position 256 lies outside and reads 0
}

// The times "t1" to "t10000" mark each record, so the time in the last slot shows which frame
// filled it.
TEST_F(BeaconTest, TheRecordAfterTheTenThousandthIsNotStored) {
  int sliderMax = 0;
  BeaconHooks.SetSliderMax = [&](int m) { sliderMax = m; };
  for (int i = 1; i <= MaxRecords; ++i)
    DecodeBeacon(Beacon(0, "ABCDEF", {static_cast<int16_t>(i), 0, 0, 0, 0, 0, 0}, 1),
                 "t" + std::to_string(i));
  ASSERT_EQ(ViewerStore.RecordCount, MaxRecords);
  // Copies taken before the extra frame, to compare with the store after it.
  const TelemetryRecord before = ViewerStore.Records[MaxRecords];
  const std::string bufferBefore(reinterpret_cast<const char*>(ViewerStore.FrameBytes),
                                 FrameBytesSize);

  // With the store full, this frame leaves the count, the slider, the last record and the frame
  // buffer as they were; of all of these only BeaconText changes.
  DecodeBeacon(Beacon(0, "LATEST", {1, 2, 3, 4, 5, 6, 7}, 0), "late");
  EXPECT_EQ(ViewerStore.RecordCount, MaxRecords);
  EXPECT_EQ(sliderMax, MaxRecords);
  const TelemetryRecord& after = ViewerStore.Records[MaxRecords];
  EXPECT_EQ(std::memcmp(before.values, after.values, sizeof before.values), 0);
  EXPECT_EQ(after.time, before.time);
  EXPECT_EQ(after.time, "t10000");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ViewerStore.FrameBytes), FrameBytesSize),
            bufferBefore);
  // The six characters still show the frame that came last.
  EXPECT_EQ(ViewerStore.BeaconText, "LATEST");
}

// Positions are 1-based and inclusive, and bytes combine little-endian: 01 02 gives 0x0201 = 513.
// A last of 0 runs to the array's end. The top byte of the range carries the sign, except that a
// single byte is unsigned. An inverted range or a negative start returns -1 with one message. A
// position past the array, or a start of 0, returns 0 without a message.
TEST(BytesToNumber, Cases) {
  struct Case {
    std::vector<uint8_t> bytes;
    int first, last;
    bool isUnsigned;
    double want;
    bool message;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x02}, 1, 2, false, 513, false},
      {{0x01, 0x02}, 1, 2, true, 513, false},
      {{0xFF, 0xFF}, 1, 2, false, -1, false},
      {{0xFF, 0xFF}, 1, 2, true, 65535, false},
      {{0xFF, 0xFF}, 1, 0, true, 65535, false}, // last 0: the upper bound
      {{0x80}, 1, 1, false, 128, false},        // a single byte is unsigned
      {{0x00, 0x00, 0x00, 0x80}, 1, 4, false, -2147483648.0, false},
      {{0x01, 0x02}, 2, 1, false, -1, true},  // inverted range
      {{0x01, 0x02}, -1, 2, false, -1, true}, // negative start
      {{0x01, 0x02}, 1, 3, false, 0, false},  // a position outside the array
      {{0x01, 0x02}, 0, 2, false, 0, false},
  };
  for (const Case& c : cases) {
    int messages = 0;
    std::string text;
    Module5Hooks.ShowInformation = [&](std::string_view t) {
      ++messages;
      text = t;
    };
    EXPECT_EQ(BytesToNumber(c.bytes, c.first, c.last, c.isUnsigned), c.want)
        << c.first << ".." << c.last;
    EXPECT_EQ(messages, c.message ? 1 : 0);
    if (c.message) {
      EXPECT_EQ(text, "Start record can not be greater then End record...!");
    }
  }
  // The last hook set still refers to the loop's locals, which no longer exist, so it is cleared
  // here.
  Module5Hooks = {};
}

class ReaderTest : public ::testing::Test {
protected:
  void SetUp() override { StoreInit(); }
  // Puts bytes at frame positions from p on.
  void Put(int p, std::initializer_list<int> b) {
    for (int v : b)
      ViewerStore.FrameBytes[p++ - 1] = static_cast<uint8_t>(v);
  }
};

// The bytes from position 1 on are FE FF 12 34 56 80 00 00 00 01. Bit 0 is the least significant,
// so 0xFE gives 0 at bit 0 and 1 at bit 1. FE FF read big-endian is 0xFEFF, which is -257 signed.
// The 64-bit expectations are converted to double so both sides round alike.
TEST_F(ReaderTest, IntegerReaders) {
  Put(1, {0xFE, 0xFF, 0x12, 0x34, 0x56, 0x80, 0x00, 0x00, 0x00, 0x01});
  struct Case {
    const char* what;
    double got, want;
  };
  const std::vector<Case> cases = {
      {"ReadByte", ReadByte(1), 254},
      {"ReadSignedByte", ReadSignedByte(1), -2},
      {"ReadSignedByte+", ReadSignedByte(3), 0x12},
      {"ReadBit 0", ReadBit(1, 0), 0},
      {"ReadBit 1", ReadBit(1, 1), 1},
      {"ReadBit 7", ReadBit(6, 7), 1},
      {"ReadUInt16LE", ReadUInt16LE(1), 0xFFFE},
      {"ReadInt16LE", ReadInt16LE(1), -2},
      {"ReadUInt16BE", ReadUInt16BE(3), 0x1234},
      {"ReadInt16BE", ReadInt16BE(1), -257},
      {"ReadUInt32LE", ReadUInt32LE(3), 0x80563412},
      {"ReadInt32LE", ReadInt32LE(3), -2141834222.0},
      {"ReadUInt32BE", ReadUInt32BE(3), 0x12345680},
      {"ReadInt32BE", ReadInt32BE(6), -2147483648.0},
      {"ReadUInt64BE", ReadUInt64BE(3), 0x1234568000000001ULL / 1.0},
      {"ReadUInt64LE", ReadUInt64LE(3), 0x0100000080563412ULL / 1.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(ReaderTest, FloatReadersAndEdgeOfTheBuffer) {
  Put(1, {0x00, 0x00, 0x80, 0x3F});                          // 1.0f LE
  Put(5, {0xC0, 0x20, 0x00, 0x00});                          // -2.5f BE
  Put(9, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F});  // 1.0 LE
  Put(17, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}); // pi BE
  EXPECT_EQ(ReadFloatLE(1), 1.0);
  EXPECT_EQ(ReadFloatBE(5), -2.5);
  EXPECT_EQ(ReadDoubleLE(9), 1.0);
  EXPECT_EQ(ReadDoubleBE(17), 3.141592653589793);

  // Near the end of the 255 positions the missing bytes count as 0.
  Put(254, {0x34, 0x12});
  // Positions 254 and 255 are the last two. The 32-bit read from 254 counts positions 256 and 257
  // as 0, which leaves 0x1234, and a read from 255 gets just 0x12.
  EXPECT_EQ(ReadUInt16LE(254), 0x1234);
  EXPECT_EQ(ReadUInt32LE(254), 0x1234);
  EXPECT_EQ(ReadUInt16LE(255), 0x12);
  // Positions past either end read 0 whatever the width.
  for (const int p : {256, 1000, -20}) {
    EXPECT_EQ(ReadByte(p), 0) << p;
    EXPECT_EQ(ReadDoubleBE(p), 0) << p;
    EXPECT_EQ(ReadUInt64LE(p), 0) << p;
  }
}

// HexTextToLong takes an optional 0x or &H prefix in either case and stops at the first character
// that is not hex, so "1G" gives 1. Text with no digits gives 0, and the 32 bits come back signed,
// so FFFFFFFF gives -1.
TEST(TextHelpers, Cases) {
  EXPECT_EQ(HexByte(0x0A), "0A");
  EXPECT_EQ(HexByte(0xFF), "FF");
  EXPECT_EQ(HexByte(0), "00");

  struct HexCase {
    const char* text;
    int32_t want;
  };
  for (const HexCase& c : std::vector<HexCase>{{"FF", 255},
                                               {"0xff", 255},
                                               {"0XFF", 255},
                                               {"&HFF", 255},
                                               {"&hff", 255},
                                               {"ZZ", 0},
                                               {"", 0},
                                               {"1G", 1},
                                               {"7", 7},
                                               {"FFFFFFFF", -1}})
    EXPECT_EQ(HexTextToLong(c.text), c.want) << c.text;

  // PadRight adds spaces up to the width but never shortens: the six-byte unit text stays as it
  // is.
  EXPECT_EQ(PadRight("mV", 4), "mV  ");
  EXPECT_EQ(PadRight("\xB5Sv/hr", 4), "\xB5Sv/hr");
  EXPECT_EQ(PadRight("", 3), "   ");

  struct MsCase {
    double seconds;
    const char* want;
  };
  // Milliseconds come back as three digits with leading zeros, so whole seconds give "000".
  for (const MsCase& c : std::vector<MsCase>{
           {0.05, "050"}, {0.005, "005"}, {1644769491.123, "123"}, {12.999, "999"}, {7, "000"}})
    EXPECT_EQ(FractionToMilliseconds(c.seconds), c.want) << c.seconds;

  // Eight digits, most significant bit first, with leading zeros kept.
  EXPECT_EQ(ByteToBinaryText(0xA5), "10100101");
  EXPECT_EQ(ByteToBinaryText(0x01), "00000001");
}

} // namespace
