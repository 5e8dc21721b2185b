/*
 * Checks the frame check sequence helpers. CalcFCS covers the first count bytes, AppendFCS adds
 * the result low byte first, and CheckFCS accepts a frame that ends with its own sequence. The
 * file also checks the two-digit hex form of a byte.
 */
#include "ax25.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string Digits = "123456789";

TEST(CalcFCS, KnownAnswerAndAppendOrder) {
  EXPECT_EQ(CalcFCS(Digits, 9), 0x906E);
  std::string f = Digits;
  AppendFCS(f);
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(static_cast<uint8_t>(f[9]), 0x6E);
  EXPECT_EQ(static_cast<uint8_t>(f[10]), 0x90);
  EXPECT_TRUE(CheckFCS(f));
}

TEST(CalcFCS, CountOutsideTheFrameGivesAllOnes) {
  // A count of zero, or a count one past the end (10 for nine bytes), leaves the starting value
  // 0xFFFF.
  EXPECT_EQ(CalcFCS(Digits, 0), 0xFFFF);
  EXPECT_EQ(CalcFCS(Digits, 10), 0xFFFF);
  EXPECT_EQ(CalcFCS("", 0), 0xFFFF);
  // Bytes beyond the count are not covered.
  EXPECT_EQ(CalcFCS(Digits + "\xA5", 9), 0x906E);
}

TEST(CalcFCS, GoodFramesLeaveTheStandardResidue) {
  for (std::size_t len = 1; len < 40; ++len) {
    std::string f;
    for (std::size_t i = 0; i < len; ++i) f.push_back(static_cast<char>(i * 37 + 11));
    AppendFCS(f);
    // Running CalcFCS over data followed by its own sequence gives 0x0F47 whatever the data, for
    // each length from 1 to 39.
    EXPECT_EQ(CalcFCS(f, f.size()), 0x0F47) << "length " << len;
  }
}

TEST(CalcFCS, EverySingleBitFlipFailsTheCheck) {
  std::string f;
  for (int i = 0; i < 23; ++i) f.push_back(static_cast<char>(0xF0 - i * 7));
  AppendFCS(f);
  ASSERT_TRUE(CheckFCS(f));
  // 25 bytes of 8 bits each: all 200 single-bit errors must be caught.
  for (std::size_t byte = 0; byte < f.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string g = f;
      g[byte] = static_cast<char>(static_cast<uint8_t>(g[byte]) ^ (1u << bit));
      EXPECT_FALSE(CheckFCS(g)) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(ByteToHex, TwoUpperCaseDigits) {
  struct Case {
    uint8_t b;
    const char* text;
  };
  const Case cases[] = {{0x00, "00"}, {0x05, "05"}, {0x0A, "0A"}, {0xAB, "AB"}, {0xFF, "FF"}};
  for (const auto& c : cases) EXPECT_EQ(ByteToHex(c.b), c.text);
  // Bytes taken from a char buffer are negative chars here; they must not sign-extend.
  const char raw[] = "\xFF\x80";
  EXPECT_EQ(ByteToHex(static_cast<uint8_t>(raw[0])), "FF");
  EXPECT_EQ(ByteToHex(static_cast<uint8_t>(raw[1])), "80");
}

} // namespace
