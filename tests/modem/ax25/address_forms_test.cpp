// The address forms: address strings, address texts and calls.
#include "ax25.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// One 7-character group of an address text: the call and its SSID character.
std::string Group(std::string call, int ssid, bool bit40 = false) {
  // Pads or cuts the call to exactly six characters, then adds the SSID character 0x30 + ssid, so
  // SSID 12 gives 0x3C. bit40 adds 0x40, which the decoders read as the H bit on a digipeater.
  call.resize(6, ' ');
  return call + static_cast<char>(0x30 + ssid + (bit40 ? 0x40 : 0));
}

TEST(SplitString, EntriesSeparatorsAndLimits) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> want; // the entries filled
  };
  // Every separator opens a new entry, so a trailing or lone comma adds an empty last entry and
  // empty text yields one empty entry. max caps the count, and slots past the returned count keep
  // their old contents.
  const std::vector<Case> cases = {
      {"A,B,C", 10, {"A", "B", "C"}},
      {"A,,B", 10, {"A", "", "B"}},
      {"A,", 10, {"A", ""}}, // the trailing empty entry counts
      {"", 10, {""}},
      {",", 10, {"", ""}},
      {"A,B,C,D", 2, {"A", "B"}}, // the rest is dropped
  };
  for (const Case& c : cases) {
    std::array<std::string, 10> out;
    out.fill("untouched");
    const std::size_t n = SplitString(out, ',', c.text, c.max);
    ASSERT_EQ(n, c.want.size()) << c.text;
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(out[i], c.want[i]) << c.text;
    for (std::size_t i = n; i < out.size(); ++i)
      EXPECT_EQ(out[i], "untouched") << c.text;
  }
  // Never beyond the array given.
  std::array<std::string, 2> small;
  // max 8 exceeds the array of two, yet only two entries are filled.
  EXPECT_EQ(SplitString(small, ',', "A,B,C,D", 8), 2u);
}

TEST(NormalizeCall, Forms) {
  struct Case {
    std::string in, want;
  };
  // A missing or empty SSID becomes -0, blanks around the call and the SSID are dropped, letter
  // case is kept, and anything after a second hyphen is dropped.
  const std::vector<Case> cases = {
      {"N0CALL", "N0CALL-0"},         {"N0CALL-", "N0CALL-0"}, {"n0call-7", "n0call-7"},
      {" N0CALL - 12 ", "N0CALL-12"}, {"A-1-2", "A-1"},        {"", "-0"},
      {"N0CALL- ", "N0CALL-0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeCall(c.in), c.want) << "'" << c.in << "'";
}

TEST(Paths, CountDigisNormalizePathAndSplitAddressPair) {
  struct Case {
    std::string path;
    int count;
    std::string normalized;
  };
  // Empty entries are skipped in the count and in the reversed path, but they still use up one of
  // the eight entry places. In the last case B is the ninth entry and is lost.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"D1,,D2,D3", 3, "D3,D2,D1"},
      {",,,", 0, ""},
      {"A,B,C,D,E,F,G,H,I", 8, "H,G,F,E,D,C,B,A"}, // no more than eight
      {"A,,,,,,,,B", 1, "A"},                      // B is the ninth entry
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountDigis(c.path), c.count) << c.path;
    EXPECT_EQ(NormalizePath(c.path), c.normalized) << c.path;
  }
  // Only the first two entries are taken, and the second keeps its blanks.
  const TAddressPair p = SplitAddressPair("APRS, N0CALL-7 ,WIDE");
  EXPECT_EQ(p.First, "APRS");
  EXPECT_EQ(p.Second, " N0CALL-7 ");
  EXPECT_EQ(SplitAddressPair("ONLY").Second, "");
}

// The family that reads calls out of an address text, over the cases where its members
// differ: SSID 0, a two-digit SSID, the 0x40 bit on a digipeater and a short last group.
TEST(AddressText, FamilyOverTheAddressCases) {
  struct Case {
    std::string name;
    std::string text;
    std::string dest;  // GetDestCall
    std::string calls; // AddressTextToCalls
    std::string reply; // ReplyAddress
    TDecodedAddress decoded;
    bool valid, repeated;
  };
  const std::string aprs = Group("APRS", 0, true), src0 = Group("N0CALL", 0);
  // GetDestCall trims the padding and always writes the SSID. AddressTextToCalls keeps the
  // padding. ReplyAddress swaps the first two calls and reverses the digipeaters.
  // DecodeAddressText drops -0 and marks H-bit digipeaters with *; the 0x40 bit on the destination
  // or source never shows. PathFullyRepeated is true when there are no digipeaters or when the
  // last one carries the H bit. A group shorter than seven bytes makes the text invalid.
  const std::vector<Case> cases = {
      {"SSID 0",
       aprs + src0,
       "APRS-0",
       "APRS  -0,N0CALL-0",
       "N0CALL-0,APRS  -0",
       {"APRS", "N0CALL", ""},
       true,
       true},
      {"SSID 12",
       Group("DEST", 12) + Group("SRC", 12, true) + Group("DIGI", 12),
       "DEST-12",
       "DEST  -12,SRC   -12,DIGI  -12",
       "SRC   -12,DEST  -12,DIGI  -12",
       {"DEST-12", "SRC-12", "DIGI-12"},
       true,
       false},
      {"H bit on the last digipeater",
       aprs + src0 + Group("RELAY", 0, true) + Group("WIDE2", 2, true),
       "APRS-0",
       "APRS  -0,N0CALL-0,RELAY -0,WIDE2 -2",
       "N0CALL-0,APRS  -0,WIDE2 -2,RELAY -0",
       {"APRS", "N0CALL", "RELAY*,WIDE2-2*"},
       true,
       true},
      {"H bit on the first digipeater only",
       aprs + src0 + Group("RELAY", 0, true) + Group("WIDE2", 2),
       "APRS-0",
       "APRS  -0,N0CALL-0,RELAY -0,WIDE2 -2",
       "N0CALL-0,APRS  -0,WIDE2 -2,RELAY -0",
       {"APRS", "N0CALL", "RELAY*,WIDE2-2"},
       true,
       false},
      {"short last group",
       aprs + src0 + "RELAY",
       "APRS-0",
       "APRS  -0,N0CALL-0,RELAY-",
       "N0CALL-0,APRS  -0,RELAY-",
       {"APRS", "N0CALL", ""},
       false,
       false},
      {"short digipeater group",
       aprs + src0 + Group("D1", 1) + "D2 ",
       "APRS-0",
       "APRS  -0,N0CALL-0,D1    -1,D2 -",
       "N0CALL-0,APRS  -0,D2 -,D1    -1",
       {"APRS", "N0CALL", "D1-1,D2"},
       false,
       false},
      {"destination only", aprs, "APRS-0", "APRS  -0", ",APRS  -0", {"APRS", "", ""}, false, true},
      {"short destination", "APR", "APR-0", "APR-", ",APR-", {"", "", ""}, false, true},
      {"empty", "", "-0", "", ",-", {"", "", ""}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDestCall(c.text), c.dest);
    EXPECT_EQ(AddressTextToCalls(c.text), c.calls);
    EXPECT_EQ(ReplyAddress(c.text), c.reply);
    const TDecodedAddress d = DecodeAddressText(c.text);
    EXPECT_EQ(d.Dest, c.decoded.Dest);
    EXPECT_EQ(d.Src, c.decoded.Src);
    EXPECT_EQ(d.Digis, c.decoded.Digis);
    EXPECT_EQ(IsValidAddress(c.text), c.valid);
    EXPECT_EQ(PathFullyRepeated(c.text), c.repeated);
  }
}

TEST(AddressText, ReplyAddressBuildsTheAnswerFrame) {
  const std::string text =
      Group("APRS", 0) + Group("N0CALL", 7, true) + Group("D1", 1, true) + Group("D2", 2, true);
  // The reply text, padding included, is accepted by BuildFrame as an address string. Parsing the
  // result gives source and destination swapped and the path reversed, with no H bits even though
  // every original digipeater carried one.
  const std::string reply = ReplyAddress(text);
  const TParsedFrame p = ParseFrame(BuildFrame("", reply, 0, 0, 0, ClassU, FrameDM, 1, 0));
  ASSERT_EQ(p.Fault, TFrameFault::None);
  const TDecodedAddress d = DecodeAddressText(p.AddrText);
  EXPECT_EQ(d.Dest, "N0CALL-7");
  EXPECT_EQ(d.Src, "APRS");
  EXPECT_EQ(d.Digis, "D2-2,D1-1"); // the path back, not yet repeated
}

TEST(IsValidAddress, CharactersAndGroupCounts) {
  const std::string two = Group("APRS", 0) + Group("N0CALL", 1);
  struct Case {
    std::string name, text;
    bool valid;
  };
  std::string eleven;
  // Eleven groups, D-0 to D-10; the first 70 bytes hold ten of them.
  for (int i = 0; i < 11; ++i)
    eleven += Group("D", i);
  // Between two and ten whole groups pass. Call characters may be letters of either case, digits,
  // hyphen or the padding blank; punctuation and control characters fail. The seventh byte of a
  // group is not checked.
  const std::vector<Case> cases = {
      {"two calls", two, true},
      {"ten calls", eleven.substr(0, 70), true},
      {"eleven calls", eleven, false},
      {"one call", Group("APRS", 0), false},
      {"lower case, hyphen and digits", Group("ab-9", 0) + Group("Z", 0), true},
      {"punctuation", Group("AB/C", 0) + Group("Z", 0), false},
      {"control character", Group(std::string("A\x01"), 0) + Group("Z", 0), false},
      {"SSID character is not tested", two.substr(0, 13) + "\x7F", true},
      {"partial group", two + "AB", false},
      {"empty", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidAddress(c.text), c.valid) << c.name;
}

TEST(AddressText, LinkSlotMatches) {
  // REMOTE carries the 0x40 bit and D1 the H bit, and neither stops a match.
  const std::string noDigis = Group("MYCALL", 3) + Group("REMOTE", 0, true);
  const std::string viaDigis = noDigis + Group("D1", 0, true) + Group("D2", 5);
  struct Case {
    std::string name, text, own, remote, path;
    bool own_, remote_, path_;
  };
  // MatchOwnCall compares the first group, MatchRemoteCall the second, and MatchDigiPath the rest
  // in order. An empty path matches only a text without digipeaters. Comparison is exact, so SSID
  // 0 must be written as -0 and letter case must agree.
  const std::vector<Case> cases = {
      {"direct", noDigis, "MYCALL-3", "REMOTE-0", "", true, true, true},
      {"direct, path stored", noDigis, "MYCALL-3", "REMOTE-0", "D1-0", true, true, false},
      {"via digipeaters", viaDigis, "MYCALL-3", "REMOTE-0", "D1-0,D2-5", true, true, true},
      {"path order counts", viaDigis, "MYCALL-3", "REMOTE-0", "D2-5,D1-0", true, true, false},
      {"SSID 0 must be written", noDigis, "MYCALL-3", "REMOTE", "", true, false, true},
      {"letter case counts", noDigis, "mycall-3", "REMOTE-0", "", false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchOwnCall(c.own, c.text), c.own_) << c.name;
    EXPECT_EQ(MatchRemoteCall(c.remote, c.text), c.remote_) << c.name;
    EXPECT_EQ(MatchDigiPath(c.path, c.text), c.path_) << c.name;
  }
}

} // namespace
