/*
 * Tests for the link table and its helpers: resetting every slot and channel list, the call
 * registry's rules for registering, looking up and unregistering, matching destination and source
 * calls in raw address text, parsing call and byte lists, the exclusion checks, storing calls and
 * path from an address text, and the bounded queues. The LinkTable fixture calls InitLinkTable
 * before each test and FreeLinkTable after it, so each test starts from a reset table and an empty
 * registry. The ParseLists tests use neither. Address texts are built with Group, so each
 * 7-character group has the layout the matchers read.
 */
#include "ax25_frame.h"
#include "ax25_links.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// One 7-character group of an address text: the call space-padded to six, then the SSID
// character (0x30 + SSID, plus 0x40 for the C or H bit).
std::string Group(const std::string& call, int ssid, bool bit = false) {
  // resize also cuts a call longer than six characters down to six. Example: Group("FAR", 12)
  // gives "FAR" plus three spaces, then the character 0x30 + 12 = 0x3C. Group("N0CALL", 7, true)
  // ends in 0x30 + 7 + 0x40 = 0x77.
  std::string g = call;
  g.resize(6, ' ');
  g.push_back(static_cast<char>(0x30 + ssid + (bit ? 0x40 : 0)));
  return g;
}

class LinkTable : public ::testing::Test {
protected:
  void SetUp() override { InitLinkTable(); }
  void TearDown() override { FreeLinkTable(); }
};

// Each sum compared with zero stands for checking its fields one by one. That holds only while
// none of them can be negative. Owner -1 is the value a reset slot carries.
void ExpectInitial(const TAX25Port& p) {
  EXPECT_EQ(p.State, 0);
  EXPECT_EQ(p.Owner, -1);
  EXPECT_EQ(p.VS + p.VR + p.VA + p.SendMark, 0);
  EXPECT_EQ(p.T1 + p.T3 + p.RetryCount + p.PollResends, 0);
  EXPECT_TRUE(p.DataQueue.empty() && p.OutOfSeq.empty() && p.ReadyList.empty() && p.Window.empty());
  for (const auto& s : p.InfoSlots)
    EXPECT_TRUE(s.empty());
  EXPECT_TRUE(p.RemoteCall.empty() && p.OwnCall.empty() && p.Path.empty() && p.Direction.empty());
  EXPECT_EQ(p.TXPkt + p.TXByte + p.RXPkt + p.RXByte + p.FCPkt + p.RXSnapshot + p.TXSnapshot, 0);
  EXPECT_EQ(p.SessionBegin, TLinkTime{});
  EXPECT_EQ(p.SessionEnd, TLinkTime{});
}

TEST_F(LinkTable, InitResetsEverySlotAndList) {
  // Slot 31 on channels 1 to 4 gets non-initial values, and each channel list and refused count is
  // filled. A reset that skipped any of them would fail below, because ExpectInitial is then run
  // on every slot of each channel.
  for (uint8_t ch = 1; ch <= 4; ++ch) {
    TAX25Port& p = AX25Port[ch][31];
    p.State = 3;
    p.Owner = 7;
    p.VS = p.VR = p.VA = p.SendMark = 5;
    p.T1 = p.T3 = p.RetryCount = p.PollResends = 9;
    p.DataQueue.push_back("x");
    p.OutOfSeq.push_back("x");
    p.ReadyList.push_back("x");
    p.Window.push_back("x");
    p.InfoSlots[7] = "x";
    p.RemoteCall = p.OwnCall = p.Path = p.Direction = "x";
    p.TXPkt = p.TXByte = p.RXPkt = p.RXByte = p.FCPkt = p.RXSnapshot = p.TXSnapshot = 1;
    p.SessionBegin = p.SessionEnd = std::chrono::system_clock::now();
    TXQueue[ch].push_back("f");
    ExcludeCallsignsList[ch].push_back("A-0");
    ExcludeAPRSFrmTypeList[ch].push_back("!");
    MyDigiCallList[ch].push_back("D-0");
    TXQueueRefused[ch] = DataQueueRefused[ch] = 3;
  }
  // The call is registered before the reset, so the check at the end proves InitLinkTable also
  // empties the registry.
  ASSERT_TRUE(RegisterCall(1, "N0CALL"));
  InitLinkTable();
  for (uint8_t ch = 1; ch <= 4; ++ch) {
    for (const auto& p : AX25Port[ch])
      ExpectInitial(p);
    EXPECT_TRUE(TXQueue[ch].empty() && ExcludeCallsignsList[ch].empty() &&
                ExcludeAPRSFrmTypeList[ch].empty() && MyDigiCallList[ch].empty());
    EXPECT_EQ(TXQueueRefused[ch] + DataQueueRefused[ch], 0u);
  }
  EXPECT_TRUE(CallRegistry.empty());
}

// A run of registry operations, each with its expected result, on one registry.
TEST_F(LinkTable, RegistryOperationsInSequence) {
  enum Op { Register, Unregister, Owner };
  struct Step {
    Op op;
    int32_t handle;
    const char* call;
    int32_t expect; // Register: 1/0; Owner: the handle; Unregister: entries left
  };
  const std::vector<Step> steps = {
      {Register, 1, "N0CALL", 1},
      {Owner, 0, "N0CALL-0", 1},
      {Register, 1, "N0CALL-0", 0}, // the same client again
      {Register, 2, "n0call", 0},   // letter case is ignored
      {Register, 2, " N0CALL -0", 0},
      {Owner, 0, "n0call-0", 1},
      {Owner, 0, "N0CALL-1", -1},
      {Register, 2, "N0CALL-1", 1},
      {Register, 2, "AB1CD- 5", 1}, // the SSID is kept as given
      {Owner, 0, "AB1CD- 5", 2},
      {Owner, 0, "AB1CD-5", -1},
      {Register, 3, "X-1-2", 1}, // text after a second "-" is dropped
      {Owner, 0, "X-1", 3},
      {Unregister, 2, "N0CALL", 4}, // another client's call: nothing changes
      {Owner, 0, "N0CALL", 1},
      {Unregister, 1, "n0call-0", 3}, // its own, any letter case
      {Owner, 0, "N0CALL", -1},
      {Register, 2, "N0CALL", 1}, // free again for anyone
      {Unregister, 2, "NOSUCH", 4},
  };
  // All steps share one registry, so each expected value depends on the steps before it. After
  // step 0, "N0CALL-0" is owned by handle 1, so a call without an SSID counts as -0. Before handle
  // 2's futile unregister, four entries remain: N0CALL, N0CALL-1, "AB1CD- 5" and X-1.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " " << s.call);
    switch (s.op) {
    case Register:
      EXPECT_EQ(RegisterCall(s.handle, s.call), s.expect == 1);
      break;
    case Owner:
      EXPECT_EQ(FindRegisteredOwner(s.call), s.expect);
      break;
    case Unregister:
      UnregisterCall(s.handle, s.call);
      EXPECT_EQ(CallRegistry.size(), static_cast<std::size_t>(s.expect));
      break;
    }
  }
  // N0CALL was registered again near the end, yet N0CALL-1 is now first. So a re-registered call
  // goes to the back rather than back to its old place.
  EXPECT_EQ(CallRegistry.front().Call, "N0CALL-1");
}

TEST_F(LinkTable, RegisteredDestinationIgnoresCaseAndReadsTheSsidBits) {
  ASSERT_TRUE(RegisterCall(4, "N0CALL-7"));
  struct Case {
    std::string text;
    bool registered;
  };
  // The first group is the destination. Its 0x40 bit is ignored and letter case does not matter. A
  // bare "N0CALL" reads as SSID 0, so it does not match the registered -7.
  const std::vector<Case> cases = {
      {Group("N0CALL", 7, true) + Group("SRC", 0), true},
      {Group("n0call", 7) + Group("SRC", 0), true},
      {Group("N0CALL", 6) + Group("SRC", 0), false},
      {Group("SRC", 0) + Group("N0CALL", 7), false}, // only the destination counts
      {"", false},
      {"N0CALL", false}, // no SSID character: SSID 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsRegisteredDest(c.text), c.registered) << c.text;
}

TEST_F(LinkTable, ClientGoneEndsOnlyItsOwnRegistrationsAndLinks) {
  ASSERT_TRUE(RegisterCall(1, "MINE-1"));
  ASSERT_TRUE(RegisterCall(2, "THEIRS-1"));
  ASSERT_TRUE(RegisterCall(1, "MINE-2"));
  auto fill = [](TAX25Port& p, int32_t owner, const char* own) {
    p.State = LinkWaitAck;
    p.Owner = owner;
    p.OwnCall = own;
    p.RemoteCall = "FAR-0";
    p.Path = "DIGI-0";
    p.Direction = "Outgoing";
    p.VS = p.VR = p.SendMark = p.VA = 3;
    p.T1 = p.T3 = p.RetryCount = 4;
    p.DataQueue.push_back("data");
    p.Window.push_back("win");
    p.ReadyList.push_back("frame");
    p.ReadyList.push_back(BuildFrame("win", "FAR-0,MINE-1", 0xF0, 3, 3, ClassI, FrameI, 1, 1));
    p.RXByte = 10;
  };
  TAX25Port& own = AX25Port[1][0];
  // This link uses client 1's call MINE-2 but has Owner 2. It survives, which shows that links are
  // ended by their owner handle, not by their call.
  TAX25Port& other = AX25Port[2][5]; // client 2's link under client 1's call
  fill(own, 1, "MINE-1");
  fill(other, 2, "MINE-2");

  AgwClientGone(1);

  ASSERT_EQ(CallRegistry.size(), 1u);
  EXPECT_EQ(CallRegistry[0].Call, "THEIRS-1");
  EXPECT_EQ(own.State, LinkNoLink);
  EXPECT_EQ(own.VS + own.VR + own.SendMark + own.VA + own.T1 + own.T3 + own.RetryCount, 0);
  EXPECT_TRUE(own.DataQueue.empty() && own.Window.empty());
  EXPECT_EQ(own.RXByte, 0);
  // What identifies the slot stays, and frames already made still leave, but for its I
  // frames, whose numbers belong to the ended link.
  EXPECT_EQ(own.OwnCall, "MINE-1");
  EXPECT_EQ(own.RemoteCall, "FAR-0");
  EXPECT_EQ(own.Path, "DIGI-0");
  EXPECT_EQ(own.Owner, 1);
  EXPECT_EQ(own.Direction, "Outgoing");
  EXPECT_EQ(own.ReadyList, std::deque<std::string>{"frame"});

  EXPECT_EQ(other.State, LinkWaitAck);
  EXPECT_EQ(other.DataQueue.size(), 1u);
  EXPECT_EQ(other.ReadyList.size(), 2u);
  EXPECT_EQ(other.RetryCount, 4);
  EXPECT_EQ(other.RXByte, 10);
}

TEST(ParseLists, CallListPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  };
  const std::vector<Case> cases = {
      {" a , b-1 , , c ", {"a-0", "b-1", "c-0"}},  {"", {}}, {",,", {}}, {"b-", {"b-"}},
      {"N0CALL,N0CALL", {"N0CALL-0", "N0CALL-0"}},
  };
  for (const auto& c : cases) {
    // The list starts with "old-0", so an exact match proves ParseCallList replaces the contents
    // instead of appending. Entries are trimmed, empty entries are skipped, a missing SSID becomes
    // -0, duplicates are kept and "b-" stays as written.
    std::vector<std::string> list = {"old-0"};
    ParseCallList(c.text, list);
    EXPECT_EQ(list, c.list) << c.text;
  }
}

TEST(ParseLists, ByteListKeepsNumbersFromZeroTo255) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
  };
  const std::vector<Case> cases = {
      {"33, 300, x, 0", {"\x21", std::string(1, '\0')}},
      {" 255 ,256,-1, 12a, 7", {"\xFF", "\x07"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Values outside 0 to 255 and text that is not a plain number ("x", "-1", "12a") are dropped.
    // Each kept number becomes a one-byte string, and a "0" entry gives a NUL byte.
    std::vector<std::string> list = {"old"};
    ParseByteList(c.text, list);
    EXPECT_EQ(list, c.list) << c.text;
  }
}

TEST_F(LinkTable, ExcludedSourceCalls) {
  // The destination comes first and the source second, and only the source group is checked
  // against the list.
  const std::string frame = Group("APRS", 0, true) + Group("N0CALL", 7);
  EXPECT_FALSE(IsExcludedCall(1, frame)); // empty list
  // The list is written in lower case and still matches N0CALL-7 in the frame. OTHER has no SSID,
  // so it is stored as OTHER-0.
  ParseCallList("n0call-7, OTHER", ExcludeCallsignsList[1]);
  struct Case {
    std::string text;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {frame, true},
      {Group("APRS", 0) + Group("N0CALL", 7, true), true}, // the C bit is not the SSID
      {Group("APRS", 0) + Group("N0CALL", 8), false},
      {Group("APRS", 0) + Group("OTHER", 0) + Group("DIGI", 0), true},
      {Group("N0CALL", 7) + Group("APRS", 0), false}, // the destination does not count
      {frame.substr(0, 13), false},                   // shorter than 14
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsExcludedCall(1, c.text), c.excluded) << c.text;
  EXPECT_FALSE(IsExcludedCall(2, frame)); // another channel's list
}

TEST_F(LinkTable, ExcludedFrameTypes) {
  EXPECT_FALSE(IsExcludedFrameType(1, 3, "!x")); // empty list
  // The list holds the bytes 33 and 0, which are matched against the first byte of the info field.
  // Among these cases only type 3 is excluded: types 0, 1 and 135 are kept even when the info
  // starts with a listed byte.
  ParseByteList("33,0", ExcludeAPRSFrmTypeList[1]);
  struct Case {
    uint8_t type;
    std::string info;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {3, "!hello", true},  {3, std::string(1, '\0') + "x", true},
      {3, "hello!", false}, {3, "", false},
      {0, "!hello", false}, {135, "!hello", false},
      {1, "!", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsExcludedFrameType(1, c.type, c.info), c.excluded) << int(c.type) << c.info;
}

TEST_F(LinkTable, StoresCallsAndPathInCallForm) {
  struct Case {
    std::string text;
    const char* own;
    const char* remote;
    const char* path;
  };
  // Own call comes from the destination group, remote call from the source group, and every later
  // group goes into the comma-separated path. The 0x40 bit of D1 does not appear in the stored
  // path. A trailing group shorter than seven characters is read as SSID 0.
  const std::vector<Case> cases = {
      {Group("N0CALL", 0, true) + Group("FAR", 12), "N0CALL-0", "FAR-12", ""},
      {Group("N0CALL", 1) + Group("FAR", 2) + Group("D1", 3, true) + Group("D2", 0), "N0CALL-1",
       "FAR-2", "D1-3,D2-0"},
      {Group("N0CALL", 1) + "FAR", "N0CALL-1", "FAR-0", ""},
      {Group("N0CALL", 1) + Group("FAR", 2) + "DIG", "N0CALL-1", "FAR-2", "DIG-0"},
  };
  for (const auto& c : cases) {
    StoreOwnCall(1, 3, c.text);
    StoreRemoteCall(1, 3, c.text);
    StoreDigiPath(1, 3, c.text);
    EXPECT_EQ(AX25Port[1][3].OwnCall, c.own);
    EXPECT_EQ(AX25Port[1][3].RemoteCall, c.remote);
    EXPECT_EQ(AX25Port[1][3].Path, c.path);
  }
}

TEST_F(LinkTable, QueuesRefuseAndCountWhatDoesNotFit) {
  // TXQueue holds at most TXQueueMaxFrames frames per channel. Refused frames are counted per
  // channel and do not replace the frames already queued, which is why the last entry is still
  // "frame".
  for (std::size_t i = 0; i < TXQueueMaxFrames; ++i)
    ASSERT_TRUE(AppendTXQueue(1, "frame"));
  EXPECT_FALSE(AppendTXQueue(1, "one too many"));
  EXPECT_FALSE(AppendTXQueue(1, "and another"));
  EXPECT_EQ(TXQueue[1].size(), TXQueueMaxFrames);
  EXPECT_EQ(TXQueue[1].back(), "frame");
  EXPECT_EQ(TXQueueRefused[1], 2u);
  EXPECT_TRUE(AppendTXQueue(2, "other channel"));

  // The byte budget holds however few items there are.
  const std::string big(DataQueueMaxBytes / 2, 'x');
  // Two halves fill DataQueueMaxBytes, so even one more byte is refused. The item cap is then
  // tested on its own after the queue is cleared.
  EXPECT_TRUE(AppendDataQueue(2, 4, big));
  EXPECT_TRUE(AppendDataQueue(2, 4, big));
  EXPECT_FALSE(AppendDataQueue(2, 4, "x"));
  EXPECT_EQ(DataQueueRefused[2], 1u);
  AX25Port[2][4].DataQueue.clear();
  for (std::size_t i = 0; i < DataQueueMaxItems; ++i)
    ASSERT_TRUE(AppendDataQueue(2, 4, "d"));
  EXPECT_FALSE(AppendDataQueue(2, 4, "d"));
  EXPECT_EQ(DataQueueRefused[2], 2u);

  // Channel 0 and slot LinkSlots are refused outright.
  EXPECT_FALSE(AppendTXQueue(0, "f"));
  EXPECT_FALSE(AppendDataQueue(1, LinkSlots, "d"));
}

} // namespace
