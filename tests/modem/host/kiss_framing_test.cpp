// KISS framing without sockets: cutting client streams, unescaping, channel and command
// tests, the per-channel lists and their bounds, and encoding frames for clients.
#include "ax25.h"
#include "hex_text.h"
#include "kiss_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

// Frames as hex texts, from a frame list or from the queue the server fills.
template <typename TFrames = std::vector<std::string>>
std::vector<std::string> Hexes(const TFrames& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    out.push_back(Hex(s));
  return out;
}

std::string WithFcs(std::string f) {
  AppendFCS(f);
  return f;
}

class KissFraming : public testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    KissInit();
    KissClientConnect(Client);
  }
  void TearDown() override {
    KissDone();
    ResetSettingsVariables();
  }
  static constexpr uint64_t Client = 7;
};

TEST_F(KissFraming, EncodeFrameForClients) {
  struct Case {
    uint8_t ch;
    std::string frame, want;
  };
  const std::vector<Case> cases = {
      {1, WithFcs(B({0xC0, 0xDB})), B({0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0})},
      {2, WithFcs("AB"), B({0xC0, 0x10, 'A', 'B', 0xC0})},
      // Escaping in two passes: an escaped FEND is not escaped again.
      {1, WithFcs(B({0xDB, 0xDC, 0xC0, 0xDD})),
       B({0xC0, 0x00, 0xDB, 0xDD, 0xDC, 0xDB, 0xDC, 0xDD, 0xC0})},
      {1, WithFcs("x"), B({0xC0, 0x00, 'x', 0xC0})},
      {1, B({0x11, 0x22}), ""}, // the check sequence alone
      {1, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Hex(KissEncodeFrame(c.ch, c.frame)), Hex(c.want)) << Hex(c.frame);
}

TEST_F(KissFraming, ReplaceAllScansFromTheLeftWithoutOverlap) {
  struct Case {
    std::string text, pattern, replacement, want;
  };
  const std::vector<Case> cases = {
      {"aaa", "aa", "b", "ba"},
      {"abab", "ab", "", ""},
      {"a", "ab", "x", "a"},
      {"xyz", "", "q", "xyz"},
      {"", "a", "b", ""},
      {"cabc", "c", "cc", "ccabcc"},
      {B({0xDB, 0xDB, 0xDC}), B({0xDB, 0xDC}), B({0xC0}), B({0xDB, 0xC0})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KissReplaceAll(c.text, c.pattern, c.replacement), c.want) << c.text;
}

// What one client stream queues: unescaping, the channel test and the commands.
TEST_F(KissFraming, ClientStreamsQueueFramesWithCheckSequence) {
  struct Case {
    std::string name;
    std::string stream;
    bool dualChan;
    std::vector<std::string> ch1, ch2; // without their check sequence
    std::vector<std::string> acks1;
  };
  const std::vector<Case> cases = {
      {"data frame", B({0xC0, 0x00, 0x41, 0x42, 0xC0}), false, {"AB"}, {}, {}},
      {"escaped FESC then TFEND",
       B({0xC0, 0x00, 0xDB, 0xDD, 0xDC, 0xC0}),
       false,
       {B({0xDB, 0xDC})},
       {},
       {}},
      {"escaped FEND", B({0xC0, 0x00, 0xDB, 0xDC, 0xC0}), false, {B({0xC0})}, {}, {}},
      // Two passes: the first makes DB C0, which the second leaves alone.
      {"invalid escape", B({0xC0, 0x00, 0xDB, 0xDB, 0xDC, 0xC0}), false, {B({0xDB, 0xC0})}, {}, {}},
      {"no leading FEND, doubled FENDs",
       B({0x00, 'A', 0xC0, 0xC0, 0xC0, 0x00, 'B', 0xC0}),
       false,
       {"A", "B"},
       {},
       {}},
      {"channel B off", B({0xC0, 0x10, 'A', 0xC0}), false, {}, {}, {}},
      {"channel B on", B({0xC0, 0x10, 'A', 0xC0}), true, {}, {"A"}, {}},
      {"port 2 never", B({0xC0, 0x20, 'A', 0xC0}), true, {}, {}, {}},
      {"return byte", B({0xC0, 0xFF, 0xC0}), true, {}, {}, {}},
      {"type byte alone", B({0xC0, 0x00, 0xC0}), false, {}, {}, {}},
      {"TXDELAY and other commands",
       B({0xC0, 0x01, 0x20, 0xC0, 0xC0, 0x06, 0x01, 0xC0}),
       false,
       {},
       {},
       {}},
      {"data with nothing after the type byte",
       B({0xC0, 0x00, 0xDB, 0xDC, 0xC0, 0xC0, 0x00, 0xC0}),
       false,
       {B({0xC0})},
       {},
       {}},
      {"ACKMODE",
       B({0xC0, 0x0C, 0x12, 0x34, 'h', 'i', 0xC0}),
       false,
       {"hi"},
       {},
       {B({0x12, 0x34})}},
      {"ACKMODE with the id alone",
       B({0xC0, 0x0C, 0x12, 0x34, 0xC0}),
       false,
       {""},
       {},
       {B({0x12, 0x34})}},
      {"ACKMODE with an escaped id",
       B({0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 'x', 0xC0}),
       false,
       {"x"},
       {},
       {B({0xC0, 0xDB})}},
      {"ACKMODE too short", B({0xC0, 0x0C, 0x12, 0xC0}), false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KissInit();
    KissClientConnect(Client);
    DualChan = c.dualChan;
    KissClientRead(Client, c.stream);
    std::vector<std::string> want1, want2;
    for (const auto& f : c.ch1)
      want1.push_back(WithFcs(f));
    for (const auto& f : c.ch2)
      want2.push_back(WithFcs(f));
    EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes(want1));
    EXPECT_EQ(Hexes(KissTxFrames[2]), Hexes(want2));
    std::vector<std::string> ids;
    for (const auto& a : KissAckPending[1]) {
      ids.push_back(a.Id);
      EXPECT_EQ(a.Client, "7");
    }
    EXPECT_EQ(Hexes(ids), Hexes(c.acks1));
  }
  // An id with an empty frame: the frame is its check sequence alone.
  KissInit();
  KissClientConnect(Client);
  KissClientRead(Client, B({0xC0, 0x0C, 0x12, 0x34, 0xC0}));
  ASSERT_EQ(KissTxFrames[1].size(), 1u);
  EXPECT_EQ(Hex(KissTxFrames[1][0]), "FF FF ");
}

// Two frames in one stream, cut into two reads at every point and into single bytes: the
// same two frames come out, once each, in order.
TEST_F(KissFraming, StreamSplitAtEveryPoint) {
  const std::string stream =
      B({0xC0, 0x00, 'A', 0xDB, 0xDC, 'B', 0xDB, 0xDD, 0xC0, 0x00, 'C', 0xDB, 0xDD, 0xC0});
  const std::vector<std::string> want = {WithFcs(B({'A', 0xC0, 'B', 0xDB})),
                                         WithFcs(B({'C', 0xDB}))};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    KissInit();
    KissClientConnect(Client);
    KissClientRead(Client, stream.substr(0, cut));
    KissClientRead(Client, stream.substr(cut));
    EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes(want)) << "cut at " << cut;
    EXPECT_EQ(KissClientBuffers[0], "");
  }
  KissInit();
  KissClientConnect(Client);
  for (char c : stream)
    KissClientRead(Client, std::string(1, c));
  EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes(want));
}

TEST_F(KissFraming, RestIsKeptPerClient) {
  KissClientConnect(8);
  KissClientRead(Client, B({0xC0, 0x00, 'A'}));
  KissClientRead(8, B({0xC0, 0x00, 'B'}));
  KissClientRead(Client, B({'a', 0xC0}));
  KissClientRead(8, B({'b', 0xC0}));
  KissClientRead(99, B({0xC0, 0x00, 'X', 0xC0})); // no such client: ignored
  EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes({WithFcs("Aa"), WithFcs("Bb")}));
}

TEST_F(KissFraming, LongStreamsWithoutFend) {
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{65535, true}, {65536, false}}) {
    KissInit();
    KissClientConnect(Client);
    KissClientRead(Client, B({0xC0, 0x00}));
    KissClientRead(Client, std::string(c.bytes - 1, 'x'));
    EXPECT_EQ(KissClientSockets.size(), c.kept ? 1u : 0u) << c.bytes;
  }
}

// A piece over the limit that arrives with its FEND is dropped whole, and the stream is
// in step again for the next frame.
TEST_F(KissFraming, OversizedPieceIsDroppedWhole) {
  std::string stream = B({0xC0, 0x00});
  stream += std::string(70000, 'x');
  stream += B({0xC0, 0x00, 'o', 'k', 0xC0});
  KissClientRead(Client, stream);
  EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes({WithFcs("ok")}));
  EXPECT_EQ(KissClientSockets.size(), 1u);

  // The largest piece allowed still passes.
  KissInit();
  KissClientConnect(Client);
  std::string most = B({0x00}) + std::string(KissMaxPiece - 1, 'y');
  KissClientRead(Client, B({0xC0}) + most + B({0xC0}));
  ASSERT_EQ(KissTxFrames[1].size(), 1u);
  EXPECT_EQ(KissTxFrames[1][0].size(), KissMaxPiece - 1 + 2);
}

TEST_F(KissFraming, QueuesAreCappedAndCounted) {
  const std::string frame = B({0xC0, 0x00, 'f', 0xC0});
  for (std::size_t i = 0; i < KissMaxQueuedFrames; ++i)
    KissClientRead(Client, frame);
  EXPECT_EQ(KissTxFrames[1].size(), KissMaxQueuedFrames);
  EXPECT_EQ(KissDroppedFrames[1], 0u);
  KissClientRead(Client, frame);
  // A frame that finds no room does not get its id answered either.
  KissClientRead(Client, B({0xC0, 0x0C, 0x01, 0x02, 'a', 0xC0}));
  EXPECT_EQ(KissTxFrames[1].size(), KissMaxQueuedFrames);
  EXPECT_EQ(KissDroppedFrames[1], 2u);
  EXPECT_TRUE(KissAckPending[1].empty());

  // The channel service takes the list; there is room again.
  EXPECT_EQ(KissTakeTxFrames(1).size(), KissMaxQueuedFrames);
  EXPECT_TRUE(KissTxFrames[1].empty());
  KissClientRead(Client, frame);
  EXPECT_EQ(KissTxFrames[1].size(), 1u);

  // The byte budget holds for large frames too.
  KissInit();
  KissClientConnect(Client);
  const std::string big = B({0xC0, 0x00}) + std::string(60000, 'b') + B({0xC0});
  for (int i = 0; i < 80; ++i)
    KissClientRead(Client, big);
  EXPECT_EQ(KissTxFrames[1].size(), KissMaxQueuedBytes / 60002);
  EXPECT_EQ(KissDroppedFrames[1], 80 - KissMaxQueuedBytes / 60002);
}

TEST_F(KissFraming, OptimisationRefusesTheFrameButKeepsItsId) {
  KISSOptimization[1] = true;
  const std::string ui = BuildFrame("x", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
  const std::string body = ui.substr(0, ui.size() - 2);
  const std::string stream = B({0xC0, 0x0C, 0x00, 0x01}) + body + B({0xC0, 0x0C, 0x00, 0x02}) +
                             body + B({0xC0, 0x00}) + body + B({0xC0});
  KissClientRead(Client, stream);
  EXPECT_EQ(Hexes(KissTxFrames[1]), Hexes({ui}));
  ASSERT_EQ(KissAckPending[1].size(), 2u);
  EXPECT_EQ(Hex(KissAckPending[1][1].Id), "00 02 ");
}

TEST_F(KissFraming, ChannelServiceMovesIdsToReady) {
  KissClientConnect(8);
  KissClientRead(Client, B({0xC0, 0x0C, 0x00, 0x01, 'a', 0xC0}));
  KissClientRead(8, B({0xC0, 0x0C, 0x00, 0x01, 'b', 0xC0}));
  KissAckPendingToReady(1);
  EXPECT_TRUE(KissAckPending[1].empty());
  const std::vector<TKissAck> want = {{"7", B({0x00, 0x01})}, {"8", B({0x00, 0x01})}};
  EXPECT_EQ(KissAckReady[1], want);
  // Channels outside the table are ignored.
  KissAckPendingToReady(0);
  KissAckPendingToReady(5);
  EXPECT_TRUE(KissTakeTxFrames(9).empty());
  // Ids of clients that have gone are dropped when answered; the list is cleared.
  KissClientDisconnect(Client);
  KissClientDisconnect(8);
  KissSendAckMode(1);
  EXPECT_TRUE(KissAckReady[1].empty());
}

TEST_F(KissFraming, ReadyIdsAreCapped) {
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < KissMaxQueuedFrames; ++i)
      KissClientRead(Client, B({0xC0, 0x0C, 0x00, 0x01, 0xC0}));
    KissTakeTxFrames(1);
    KissAckPendingToReady(1);
  }
  EXPECT_EQ(KissAckReady[1].size(), KissMaxQueuedFrames);
  EXPECT_EQ(KissDroppedAcks[1], 2 * KissMaxQueuedFrames);
}

} // namespace
