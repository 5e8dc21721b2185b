// The channel service: busy state and lamp from the block's vote, the access timing, the
// round of link slots, the KISS echo and hand-over, and the satellite kinds that never
// transmit. Every block is one call; access shows as a transmitter start.
#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "channel_service.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint8_t Ch = 1;
constexpr uint16_t Block = 512;

std::string Frame(const std::string& info, const std::string& to = "CQ-0") {
  return BuildFrame(info, to + ",N0A-0", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
}

class Service : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitLinkLayer();
    InitDemodulators();
    SeedPersistence(42);
    ModemOutCalls = {};
    Starts.clear();
    Lamps.clear();
    Kiss.clear();
    Raw.clear();
    AckMoves = 0;
    ModemKind[Ch] = 0; // an AX.25 kind: it transmits
    ModemOutCalls.StartTransmit = [this](uint8_t ch) { Starts.push_back(ch); };
    ModemOutCalls.SetDcdLamp = [this](uint8_t ch, bool busy) { Lamps.push_back({ch, busy}); };
    ModemOutCalls.SendKissFrameToClients = [this](uint8_t, const std::string& f) {
      Kiss.push_back(f);
    };
    ModemOutCalls.AgwSendRawFrame = [this](uint8_t, const std::string& f) { Raw.push_back(f); };
    ModemOutCalls.KissTakeTxFrames = [this](uint8_t) {
      std::vector<std::string> out;
      out.swap(KissFrames);
      return out;
    };
    ModemOutCalls.KissAckPendingToReady = [this](uint8_t) { ++AckMoves; };
  }
  void TearDown() override {
    ModemOutCalls = {};
    FreeLinkTable();
    ResetSettingsVariables();
  }

  // One block with the given vote; true when access was granted (a frame waiting in
  // TXQueue started the transmitter). The queue is emptied afterwards, as the
  // transmitter would.
  bool Run(bool busy, uint8_t hold = 0) {
    DcdCount[Ch] = busy ? 0 : 1;
    DcdHold[Ch] = hold;
    TXQueue[Ch] = {Frame("probe")};
    const std::size_t before = Starts.size();
    ServiceChannel(Ch, Block);
    TXQueue[Ch].clear();
    return Starts.size() > before;
  }

  std::string Pattern(const std::string& blocks) {
    std::string out;
    for (char b : blocks)
      out += Run(b == 'B') ? 'G' : '.';
    return out;
  }

  std::vector<uint8_t> Starts;
  std::vector<std::pair<uint8_t, bool>> Lamps;
  std::vector<std::string> Kiss, Raw, KissFrames;
  int AckMoves = 0;
};

TEST_F(Service, BusyFromVoteAndHold) {
  struct Case {
    int32_t count;
    uint8_t hold;
    bool busy;
  };
  const std::vector<Case> cases = {
      {0, 0, true}, {1, 0, false}, {-4, 0, true}, {1, 1, true}, {9, 0, false}};
  for (uint8_t ch : {1, 2, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "ch " << int(ch) << " count " << c.count);
      Lamps.clear();
      DcdCount[ch] = c.count;
      DcdHold[ch] = c.hold;
      ServiceChannel(ch, Block);
      EXPECT_EQ(ChannelBusy[ch], c.busy ? 1 : 0);
      if (ch <= 2) {
        EXPECT_EQ(Lamps, (std::vector<std::pair<uint8_t, bool>>{{ch, c.busy}}));
      } else {
        EXPECT_TRUE(Lamps.empty()) << "channels 3 and 4 have no lamp";
      }
    }
  }
}

// Blocks: F free, B busy. G marks a block in which access was granted.
TEST_F(Service, AccessTiming) {
  struct Case {
    const char* name;
    uint16_t persist;
    bool fullDuplex;
    bool rotate;
    uint8_t partnerTx;
    uint8_t ownTx;
    std::string blocks;
    std::string grants;
  };
  const std::vector<Case> cases = {
      {"persist 255", 255, false, false, 0, 0, "FFFFFF", ".G.G.G"},
      {"defaults", 128, false, false, 0, 0, "FFFFFFFF", ".G.G.G.G"},
      {"busy block restarts the wait", 255, false, false, 0, 0, "FBFFFF", "...G.G"},
      {"busy all along", 128, false, false, 0, 0, "BBBB", "...."},
      {"full duplex ignores busy", 128, true, false, 0, 0, "BBFB", "GGGG"},
      {"partner transmits, rotation on", 128, false, true, 2, 0, "FFFF", "...."},
      {"partner transmits, rotation off", 128, false, false, 2, 0, "FFFF", ".G.G"},
      {"own output open", 128, true, false, 0, 2, "FFFF", "...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Persist[Ch] = c.persist;
    FullDuplex[Ch] = c.fullDuplex;
    TXRotate = c.rotate;
    TXState[2] = c.partnerTx;
    TXState[Ch] = c.ownTx;
    EXPECT_EQ(Pattern(c.blocks), c.grants);
  }
}

// With two links on the channel, access after a transmitter start waits for RespTime.
TEST_F(Service, ResponseTimeHoldsBackBusyChannel) {
  for (int links : {1, 2}) {
    SCOPED_TRACE(links);
    SetUp();
    for (int s = 0; s < links; ++s)
      AX25Port[Ch][s].State = LinkUp;
    std::vector<int> grants;
    for (int b = 0; b < 80; ++b)
      if (Run(false)) grants.push_back(b);
    ASSERT_GE(grants.size(), 2u);
    for (std::size_t k = 1; k < grants.size(); ++k) {
      const int gap = grants[k] - grants[k - 1];
      if (links == 1) {
        EXPECT_EQ(gap, 2);
      } else {
        // 1000 ms are 23.4 blocks of 42.67 ms.
        EXPECT_GE(gap, 24);
        EXPECT_LE(gap, 25);
      }
    }
  }
}

TEST_F(Service, PersistenceDelaySets) {
  struct Case {
    uint8_t p;
    std::set<float> values;
  };
  std::set<float> wide;
  for (int k = 0; k < 64; ++k)
    wide.insert(k * 10.0f);
  const std::vector<Case> cases = {{128, {0, 10, 20, 30}}, {255, {0}}, {32, wide}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.p));
    std::set<float> seen;
    for (int n = 0; n < 20000; ++n)
      seen.insert(PersistenceDelay(c.p, Ch));
    EXPECT_EQ(seen, c.values);
  }
  // Seeded once: the same seed gives the same draws, the generator runs on otherwise.
  SeedPersistence(7);
  std::vector<float> a, b;
  for (int n = 0; n < 50; ++n)
    a.push_back(PersistenceDelay(32, Ch));
  SeedPersistence(7);
  for (int n = 0; n < 50; ++n)
    b.push_back(PersistenceDelay(32, 2));
  EXPECT_EQ(a, b);
}

TEST_F(Service, OneSlotPerAccessInRotation) {
  FullDuplex[Ch] = true;
  AX25Port[Ch][5].State = LinkUp;
  AX25Port[Ch][9].State = LinkUp;
  AX25Port[Ch][5].ReadyList = {Frame("5a"), Frame("5b")};
  AX25Port[Ch][9].ReadyList = {Frame("9a")};
  std::vector<std::vector<std::string>> rounds;
  for (int b = 0; b < 3; ++b) {
    DcdCount[Ch] = 1;
    ServiceChannel(Ch, Block);
    std::vector<std::string> infos;
    for (const auto& f : TXQueue[Ch])
      infos.push_back(ParseFrame(f).Info);
    rounds.push_back(infos);
    TXQueue[Ch].clear();
  }
  EXPECT_EQ(rounds, (std::vector<std::vector<std::string>>{{"5a", "5b"}, {"9a"}, {}}));
  EXPECT_EQ(TXRotStart[Ch], 10);

  // A queue that already holds frames ends the round after its first step.
  TXRotStart[Ch] = 3;
  AX25Port[Ch][5].ReadyList = {Frame("5c")};
  TXQueue[Ch] = {Frame("digi")};
  ServiceChannel(Ch, Block);
  EXPECT_EQ(TXQueue[Ch].size(), 1u);
  EXPECT_EQ(AX25Port[Ch][5].ReadyList.size(), 1u);
  EXPECT_EQ(TXRotStart[Ch], 4);
}

// The round prunes a slot's list as the link layer wants before it takes it: a frame
// left on a freed slot (a DISC) still leaves, a superseded one does not.
TEST_F(Service, RoundPrunesReadyListFirst) {
  FullDuplex[Ch] = true;
  auto& ready = AX25Port[Ch][0].ReadyList;
  ready = {BuildFrame("", "N0A-0,N0B-0", 0xF0, 0, 0, ClassU, FrameSABM, 1, 1),
           BuildFrame("", "N0A-0,N0B-0", 0xF0, 0, 0, ClassU, FrameDISC, 1, 1)};
  DcdCount[Ch] = 1;
  ServiceChannel(Ch, Block);
  ASSERT_EQ(TXQueue[Ch].size(), 1u);
  EXPECT_EQ(ParseFrame(TXQueue[Ch][0]).Type, FrameDISC);
  EXPECT_TRUE(ready.empty());
}

TEST_F(Service, KissFramesAndAcksWaitForAccess) {
  KISSServerEnabled = true;
  AGWServerEnabled = true;
  Persist[Ch] = 255;
  AX25Port[Ch][0].State = LinkUp;
  AX25Port[Ch][0].ReadyList = {Frame("link")};
  KissFrames = {Frame("from kiss")};
  DcdCount[Ch] = 1;
  ServiceChannel(Ch, Block); // slot wait: no access yet
  EXPECT_EQ(AckMoves, 0);
  EXPECT_TRUE(Raw.empty());
  EXPECT_EQ(KissFrames.size(), 1u);
  ServiceChannel(Ch, Block);
  EXPECT_EQ(AckMoves, 1);
  EXPECT_EQ(Kiss, std::vector<std::string>{Frame("link")}) << "the client's frame is not echoed";
  EXPECT_EQ(Raw, std::vector<std::string>{Frame("from kiss")});
  EXPECT_EQ(TXQueue[Ch].Frames(), (std::deque<std::string>{Frame("link"), Frame("from kiss")}));
  EXPECT_EQ(Starts, std::vector<uint8_t>{Ch});
  EXPECT_EQ(RespTimer[Ch], 0.0f);

  // Without the KISS server neither list is touched.
  SetUp();
  FullDuplex[Ch] = true;
  KissFrames = {Frame("from kiss")};
  ServiceChannel(Ch, Block);
  EXPECT_EQ(AckMoves, 0);
  EXPECT_EQ(KissFrames.size(), 1u);
}

TEST_F(Service, SatelliteKindCopiesThenDrops) {
  KISSServerEnabled = true;
  AGWServerEnabled = true;
  FullDuplex[Ch] = true;
  ModemKind[Ch] = 251;
  AX25Port[Ch][0].State = LinkUp;
  AX25Port[Ch][0].ReadyList = {Frame("link")};
  KissFrames = {Frame("from kiss")};
  for (int b = 0; b < 4; ++b)
    ServiceChannel(Ch, Block);
  EXPECT_EQ(Kiss, std::vector<std::string>{Frame("link")});
  EXPECT_EQ(Raw, std::vector<std::string>{Frame("from kiss")});
  EXPECT_TRUE(TXQueue[Ch].empty());
  EXPECT_TRUE(Starts.empty());
  EXPECT_EQ(AckMoves, 4);
}

// The receive chain runs the real service after every delivered block.
TEST_F(Service, ReceiveChainServesTheChannel) {
  const std::vector<float> block(RxBlockLength, 0.0f);
  DemodulateBlock(Ch, 0, block, true);
  DemodulateBlock(Ch, 0, block, false);
  EXPECT_EQ(Lamps.size(), 1u);
}

} // namespace
