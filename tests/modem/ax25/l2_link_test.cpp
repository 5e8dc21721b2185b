// The connected-mode state machine on one slot: set-up retries and give-up, the T1 and T3
// timers driven by the tick, the send window, acknowledgements, polls, the pruning of the
// ready list and the out-of-sequence store. Frames are judged by what ParseFrame finds in
// the ready list, taken as the channel service takes it.
#include "link_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using linktest::Describe;
using linktest::DescribeAll;
using linktest::TakeReady;

constexpr uint8_t Ch = 1;
const std::string Own = "N0B-0";
const std::string Remote = "N0A-0";
const std::string Addr = Remote + "," + Own;

using Frames = std::vector<std::string>;

class Link : public ::testing::Test {
protected:
  void SetUp() override {
    linktest::CleanLinkLayer();
    Sink.Events.clear();
    Sink.Install();
  }
  void TearDown() override {
    LinkOutCalls = {};
    FreeLinkTable();
    ResetSettingsVariables();
  }

  TAX25Port& P(int slot = 0) { return AX25Port[Ch][slot]; }

  // As the AGWPE connect request sets a slot up.
  void Connect(int slot = 0, const std::string& path = "") {
    P(slot).OwnCall = Own;
    P(slot).RemoteCall = Remote;
    P(slot).Path = path;
    P(slot).Direction = "Outgoing";
    P(slot).Owner = 7;
    ResetLinkTimers(Ch, slot);
    AX25Connect(Ch, slot, Addr);
  }

  // Connected, with nothing on the ready list.
  void Up(int slot = 0) {
    Connect(slot);
    ReceiveUA(7, Ch, slot, Addr);
    TakeReady(Ch, slot);
    Sink.Events.clear();
  }

  void Queue(const std::vector<std::string>& items, int slot = 0) {
    for (const auto& s : items)
      ASSERT_TRUE(AppendDataQueue(Ch, slot, s));
  }

  std::vector<std::string> Infos(const std::deque<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
      out.push_back(ParseFrame(f).Info);
    return out;
  }

  // Runs ticks, taking the ready list after each; returns the tick numbers at which a
  // frame of `type` left, up to `ticks`.
  std::vector<int> TicksOf(uint8_t type, int ticks, int slot = 0) {
    std::vector<int> at;
    for (int t = 1; t <= ticks; ++t) {
      AX25TimerTick();
      for (const auto& f : TakeReady(Ch, slot))
        if (ParseFrame(f).Type == type) at.push_back(t);
    }
    return at;
  }

  linktest::Sink Sink;
};

TEST_F(Link, UnansweredConnectSendsFifteenSabmsThenDiscAndNotice) {
  Connect();
  ASSERT_EQ(DescribeAll(TakeReady(Ch, 0)), Frames{"SABM C1"});
  std::vector<int> sabms, discs;
  for (int t = 1; t <= 400; ++t) {
    AX25TimerTick();
    EXPECT_EQ(TimerEvent, 4);
    for (const auto& f : TakeReady(Ch, 0)) {
      const uint8_t type = ParseFrame(f).Type;
      if (type == FrameSABM) sabms.push_back(t);
      if (type == FrameDISC) discs.push_back(t);
    }
  }
  std::vector<int> expected;
  for (int k = 1; k <= 14; ++k)
    expected.push_back(20 * k);
  EXPECT_EQ(sabms, expected) << "14 repeats after the first SABM, every 20 ticks";
  EXPECT_EQ(discs, std::vector<int>{300});
  EXPECT_EQ(P().State, LinkNoLink);
  EXPECT_TRUE(P().RemoteCall.empty() && P().OwnCall.empty());
  const auto notices = Sink.Only("disconnected");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (linktest::TEvent{"disconnected", 7, Ch, 0, Addr}));
}

// The T1 limit: 10 ticks per frack plus 20 per frack and digipeater; with DynamicFrack
// frack grows by half of FrackTime for every further active link.
TEST_F(Link, T1LimitFollowsPathAndActiveLinks) {
  struct Case {
    std::string path;
    uint16_t frack;
    bool dynamic;
    int otherLinks;
    int firstRunOut;
  };
  const std::vector<Case> cases = {
      {"", 2, false, 0, 20},       {"RELAY-0", 2, false, 0, 60}, {"A-1,B-2", 2, false, 0, 100},
      {"", 2, true, 0, 20},        {"", 2, true, 2, 40},         {"", 3, true, 1, 45},
      {"RELAY-0", 1, true, 3, 75}, {"", 7000, false, 0, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "path '" << c.path << "' frack " << c.frack << " dynamic "
                                    << c.dynamic << " others " << c.otherLinks);
    SetUp();
    FrackTime[Ch] = c.frack;
    DynamicFrack[Ch] = c.dynamic;
    for (int s = 1; s <= c.otherLinks; ++s)
      P(s).State = LinkUp;
    Connect(0, c.path);
    TakeReady(Ch, 0);
    const auto at = TicksOf(FrameSABM, c.firstRunOut);
    EXPECT_EQ(at, std::vector<int>{c.firstRunOut});
  }
}

TEST_F(Link, T1HeldWhileTransmittingOrFramesWait) {
  Connect();
  TakeReady(Ch, 0);
  TXState[Ch] = 2;
  EXPECT_TRUE(TicksOf(FrameSABM, 50).empty());
  TXState[Ch] = 0;
  // The SABM is left waiting: T1 counts from the moment the channel service took it.
  for (int t = 0; t < 19; ++t)
    AX25TimerTick();
  P().ReadyList.push_back(BuildFrame("", Addr, 0xF0, 0, 0, ClassU, FrameDM, 1, 0));
  for (int t = 0; t < 50; ++t)
    AX25TimerTick();
  EXPECT_EQ(P().ReadyList.size(), 1u);
  TakeReady(Ch, 0);
  EXPECT_EQ(TicksOf(FrameSABM, 1), std::vector<int>{1});
}

TEST_F(Link, WindowOfSixThenRestOnAcknowledgement) {
  Up();
  Queue({"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  auto sent = TakeReady(Ch, 0);
  EXPECT_EQ(DescribeAll(sent),
            (Frames{"I 0 0 C0", "I 1 0 C0", "I 2 0 C0", "I 3 0 C0", "I 4 0 C0", "I 5 0 C1"}));
  EXPECT_EQ(Infos(sent), (Frames{"d0", "d1", "d2", "d3", "d4", "d5"}));
  EXPECT_EQ(P().State, LinkWaitAck);

  ReceiveRR(Ch, 0, Addr, 0, 1, 6);
  sent = TakeReady(Ch, 0);
  EXPECT_EQ(DescribeAll(sent), (Frames{"I 6 0 C0", "I 7 0 C0", "I 0 0 C0", "I 1 0 C1"}));
  EXPECT_EQ(Infos(sent), (Frames{"d6", "d7", "d8", "d9"}));
  EXPECT_EQ(P().TXPkt, 6);
  EXPECT_EQ(P().TXByte, 12);

  ReceiveRR(Ch, 0, Addr, 0, 1, 2);
  EXPECT_TRUE(TakeReady(Ch, 0).empty());
  EXPECT_EQ(P().State, LinkUp);
  EXPECT_TRUE(P().Window.empty());
}

TEST_F(Link, SingleResendModeAfterReject) {
  TXFrmMode[Ch] = 1;
  Up();
  Queue({"a", "b", "c", "d", "e"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  ASSERT_EQ(TakeReady(Ch, 0).size(), 5u);

  // Three left unacknowledged: only the first of them again, with P.
  ReceiveREJ(Ch, 0, Addr, 0, 0, 2);
  auto sent = TakeReady(Ch, 0);
  EXPECT_EQ(DescribeAll(sent), Frames{"I 2 0 C1"});
  EXPECT_EQ(Infos(sent), Frames{"c"});
  EXPECT_EQ(P().VS, 3);
  EXPECT_EQ(P().State, LinkWaitAck);

  // One left: the window is refilled from the data queue and sent whole.
  Queue({"f", "g"});
  ReceiveREJ(Ch, 0, Addr, 0, 0, 4);
  sent = TakeReady(Ch, 0);
  EXPECT_EQ(DescribeAll(sent), (Frames{"I 4 0 C0", "I 5 0 C0", "I 6 0 C1"}));
  EXPECT_EQ(Infos(sent), (Frames{"e", "f", "g"}));
}

TEST_F(Link, PartialAcknowledgementStaysInWaitAck) {
  Up();
  Queue({"aa", "bbb", "c", "dddd"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  TakeReady(Ch, 0);
  ReceiveRR(Ch, 0, Addr, 0, 0, 2);
  EXPECT_TRUE(TakeReady(Ch, 0).empty());
  EXPECT_EQ(P().State, LinkWaitAck);
  EXPECT_EQ(P().Window, (std::deque<std::string>{"c", "dddd"}));
  EXPECT_EQ(P().TXByte, 5);
}

TEST_F(Link, AckFramesStepsFromVaToNr) {
  P().Window = {"12", "345", "6", "7890"};
  P().VA = 6;
  AckFrames(Ch, 0, 6);
  EXPECT_EQ(P().Window.size(), 4u);
  EXPECT_EQ(P().TXPkt, 0);
  AckFrames(Ch, 0, 1); // 6, 7, 0: three entries
  EXPECT_EQ(P().Window, std::deque<std::string>{"7890"});
  EXPECT_EQ(P().TXPkt, 3);
  EXPECT_EQ(P().TXByte, 6);
  EXPECT_EQ(P().VA, 1);
}

// A peer's N(R) behind V(A), or beyond the send mark, must not count as an
// acknowledgement: it would throw away info fields the peer never received.
TEST_F(Link, NrOutsideWindowKeepsUnacknowledgedData) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t nr;
  };
  const std::vector<Case> cases = {
      {"RR behind", FrameRR, 6},   {"RR beyond", FrameRR, 5}, {"REJ behind", FrameREJ, 7},
      {"RNR behind", FrameRNR, 6}, {"I behind", FrameI, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Up();
    Queue({"a", "b", "c", "d"});
    AX25SendWindow(Ch, 0, Addr, P().VS);
    TakeReady(Ch, 0);
    if (c.type == FrameRR) ReceiveRR(Ch, 0, Addr, 0, 1, c.nr);
    if (c.type == FrameREJ) ReceiveREJ(Ch, 0, Addr, 0, 1, c.nr);
    if (c.type == FrameRNR) ReceiveRNR(Ch, 0, Addr, 0, 1, c.nr);
    if (c.type == FrameI) ReceiveIFrame(7, Ch, 0, 0, 0, c.nr, "x", Addr, 0xF0);
    EXPECT_EQ(P().Window.size(), 4u);
    EXPECT_EQ(P().TXPkt, 0);
    // The data of an I frame is still taken and answered.
    if (c.type == FrameI) {
      EXPECT_EQ(Sink.Only("data").size(), 1u);
      EXPECT_EQ(DescribeAll(TakeReady(Ch, 0)), Frames{"RR 1 R0"});
    }
    // A good acknowledgement afterwards takes all four.
    ReceiveRR(Ch, 0, Addr, 0, 1, 4);
    EXPECT_EQ(P().TXPkt, 4);
    EXPECT_TRUE(P().Window.empty());
  }
}

TEST_F(Link, PollsUseShortWindowEntryAtMostTwice) {
  Up();
  IPOLL[Ch] = 3;
  Queue({"abc"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  TakeReady(Ch, 0);
  std::vector<std::string> polls;
  for (int k = 0; k < 3; ++k) {
    AX25CheckLink(Ch, 0, Addr);
    for (const auto& f : TakeReady(Ch, 0))
      polls.push_back(Describe(f));
  }
  EXPECT_EQ(polls, (Frames{"I 0 0 C1", "I 0 0 C1", "RR 0 C1"}));
  EXPECT_EQ(P().State, LinkChkLink);
  EXPECT_EQ(P().RetryCount, 3);

  // An entry longer than IPOLL is never re-sent as a poll.
  SetUp();
  Up();
  IPOLL[Ch] = 2;
  Queue({"abc"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  TakeReady(Ch, 0);
  AX25CheckLink(Ch, 0, Addr);
  EXPECT_EQ(DescribeAll(TakeReady(Ch, 0)), Frames{"RR 0 C1"});
}

TEST_F(Link, IdleLinkPolledAfterIdleTime) {
  IdleTime[Ch] = 3;
  Up();
  std::vector<std::string> first;
  int at = 0;
  for (int t = 1; t <= 40 && first.empty(); ++t) {
    AX25TimerTick();
    for (const auto& f : TakeReady(Ch, 0))
      first.push_back(Describe(f));
    at = t;
  }
  EXPECT_EQ(at, 31);
  EXPECT_EQ(first, Frames{"RR 0 C1"});
  EXPECT_EQ(P().State, LinkChkLink);
  // The poll is answered: back to Link.
  ReceiveRR(Ch, 0, Addr, 0, 1, 0);
  EXPECT_EQ(P().State, LinkUp);
}

TEST_F(Link, MutePeerOfLiveLinkPolledThenClosed) {
  Retries[Ch] = 3;
  Up();
  Queue({"x"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  TakeReady(Ch, 0);
  EXPECT_EQ(TicksOf(FrameI, 200).size(), 2u) << "two I-frame polls";
  EXPECT_EQ(P().State, LinkNoLink);
  const auto notices = Sink.Only("disconnected");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Value, 0);
}

// Data a client queues while the SABM is outstanding survives the SABM repeats and goes
// out when the UA arrives.
TEST_F(Link, DataQueuedDuringSetupSentWhenLinkComesUp) {
  Connect();
  TakeReady(Ch, 0);
  Queue({"early"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  EXPECT_TRUE(TakeReady(Ch, 0).empty());
  EXPECT_EQ(TicksOf(FrameSABM, 45), (std::vector<int>{20, 40}));
  EXPECT_EQ(P().DataQueue.size(), 1u);
  ReceiveUA(7, Ch, 0, Addr);
  const auto sent = TakeReady(Ch, 0);
  EXPECT_EQ(DescribeAll(sent), Frames{"I 0 0 C1"});
  EXPECT_EQ(Infos(sent), Frames{"early"});
  EXPECT_EQ(Sink.Only("connected").size(), 1u);
}

// A slot that a received DISC freed with its retry count at the limit carries a new link
// that must not be dropped at its first T1 run-out.
TEST_F(Link, ReusedSlotStartsWithCleanCounters) {
  Retries[Ch] = 2;
  Up();
  Queue({"x"});
  AX25SendWindow(Ch, 0, Addr, P().VS);
  TakeReady(Ch, 0);
  TicksOf(FrameI, 40); // two polls: the retry count is at the limit
  ASSERT_EQ(P().State, LinkChkLink);
  ReceiveDISC(7, Ch, 0, Addr);
  TakeReady(Ch, 0);
  ASSERT_EQ(P().State, LinkNoLink);
  P().OwnCall = Own;
  P().RemoteCall = Remote;
  ReceiveSABM(7, Ch, 0, Addr);
  TakeReady(Ch, 0);
  Sink.Events.clear();
  TicksOf(FrameDISC, 100);
  EXPECT_EQ(P().State, LinkUp);
  EXPECT_TRUE(Sink.Only("disconnected").empty());
  EXPECT_EQ(P().VA, 0);
}

// The tick that ends a link must leave the freed slot alone, whatever T3 says.
TEST_F(Link, TickDoesNotPollFreedSlot) {
  Retries[Ch] = 1;
  Up();
  AX25CheckLink(Ch, 0, Addr);
  TakeReady(Ch, 0);
  P().T1 = 19; // the give-up falls on the next tick
  P().T3 = 100000;
  const auto at = TicksOf(FrameRR, 30);
  EXPECT_TRUE(at.empty());
  EXPECT_EQ(P().State, LinkNoLink);
  EXPECT_EQ(Sink.Only("disconnected").size(), 1u);
}

TEST_F(Link, CollectFramesPrunesTheReadyList) {
  auto rr = [](uint8_t nr, uint8_t pf, uint8_t cmd) {
    return BuildFrame("", Addr, 0xF0, nr, 0, ClassS, FrameRR, pf, cmd);
  };
  auto rej = [](uint8_t nr, uint8_t pf) {
    return BuildFrame("", Addr, 0xF0, nr, 0, ClassS, FrameREJ, pf, 0);
  };
  auto iframe = [](uint8_t ns, uint8_t nr, uint8_t pf) {
    return BuildFrame("i" + std::to_string(ns), Addr, 0xF0, nr, ns, ClassI, FrameI, pf, 1);
  };
  auto u = [](uint8_t type, uint8_t cmd) {
    return BuildFrame("", Addr, 0xF0, 0, 0, ClassU, type, 1, cmd);
  };
  struct Case {
    const char* name;
    uint8_t va, vs, vr, state;
    std::vector<std::string> in;
    Frames out;
  };
  const std::vector<Case> cases = {
      {"current final RR wins", 0, 0, 3, LinkUp, {rr(3, 0, 0), rr(3, 1, 0)}, {"RR 3 R1"}},
      {"stale RR goes", 0, 0, 3, LinkUp, {rr(2, 1, 0), rr(3, 0, 0)}, {"RR 3 R0"}},
      {"current REJ drops every RR", 0, 0, 3, LinkUp, {rej(3, 0), rr(3, 1, 0)}, {"REJ 3 R0"}},
      {"final REJ drops plain REJ", 0, 0, 3, LinkUp, {rej(3, 1), rej(3, 0)}, {"REJ 3 R1"}},
      {"stale REJ goes", 0, 0, 3, LinkUp, {rej(1, 0), rej(3, 0)}, {"REJ 3 R0"}},
      {"stale final REJ still drops plain REJ", 0, 0, 3, LinkUp, {rej(1, 1), rej(3, 0)}, {}},
      {"scan stops at first final REJ",
       0,
       0,
       3,
       LinkUp,
       {rej(2, 1), rr(3, 1, 0), rr(3, 0, 0)},
       {"RR 3 R1", "RR 3 R0"}},
      {"I frames rebuilt in place or dropped",
       1,
       3,
       5,
       LinkWaitAck,
       {u(FrameDM, 0), iframe(1, 2, 0), iframe(2, 5, 1), iframe(3, 5, 0)},
       {"DM R1", "I 1 5 C0", "I 2 5 C1"}},
      {"no I frame outstanding", 4, 4, 0, LinkUp, {iframe(3, 0, 0), iframe(4, 0, 1)}, {}},
      {"left-over SABM goes", 0, 0, 0, LinkUp, {u(FrameSABM, 1), u(FrameUA, 0)}, {"UA R1"}},
      {"SABM stays while trying", 0, 0, 0, LinkTryLink, {u(FrameSABM, 1)}, {"SABM C1"}},
      {"RR poll goes in Wait ack", 0, 1, 0, LinkWaitAck, {rr(0, 1, 1)}, {}},
      {"RR poll stays in Chk link", 0, 1, 0, LinkChkLink, {rr(0, 1, 1)}, {"RR 0 C1"}},
      {"others stay", 0, 0, 0, LinkNoLink, {u(FrameDISC, 1), u(FrameDM, 0)}, {"DISC C1", "DM R1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAX25Port& p = P();
    p.VA = c.va;
    p.VS = c.vs;
    p.VR = c.vr;
    p.State = c.state;
    std::deque<std::string> list(c.in.begin(), c.in.end());
    CollectFrames(Ch, 0, list);
    EXPECT_EQ(DescribeAll(list), c.out);
    for (const auto& f : list)
      EXPECT_TRUE(CheckFCS(f));
  }
}

TEST_F(Link, OutOfSequenceStoreAndDelivery) {
  TAX25Port& p = P();
  p.VR = 0;
  for (uint8_t ns = 0; ns < 8; ++ns)
    StoreOutOfSequence(Ch, 0, ns, "n" + std::to_string(ns));
  StoreOutOfSequence(Ch, 0, 3, "again");
  std::vector<int> kept;
  for (const auto& e : p.OutOfSeq)
    kept.push_back(static_cast<uint8_t>(e[0]));
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  FrameCollector[Ch] = 0;
  p.OutOfSeq.clear();
  StoreOutOfSequence(Ch, 0, 1, "x");
  EXPECT_TRUE(p.OutOfSeq.empty());

  // Kept in the order 3, 2: one delivery gives 2 then 3.
  p.VR = 2;
  p.OutOfSeq = {std::string(1, '\3') + "three", std::string(1, '\2') + "two",
                std::string(1, '\6') + "six"};
  EXPECT_EQ(DeliverInSequence(Ch, 0), "twothree");
  EXPECT_EQ(p.VR, 4);
  EXPECT_EQ(p.OutOfSeq.size(), 1u);
  EXPECT_EQ(p.FCPkt, 2);
  EXPECT_EQ(p.RXByte, 8);
  EXPECT_EQ(p.InfoSlots[3], "three");
}

TEST_F(Link, ConnectAndDisconnectRules) {
  // No link: disconnect does nothing. Link: connect does nothing.
  AX25Disconnect(7, Ch, 0, Addr);
  EXPECT_TRUE(P().ReadyList.empty());
  EXPECT_TRUE(Sink.Events.empty());
  Up();
  AX25Connect(Ch, 0, Addr);
  EXPECT_TRUE(P().ReadyList.empty());
  EXPECT_EQ(P().State, LinkUp);

  // The notice names the address as passed; the DISC goes via the path.
  P().Path = "RELAY-0,WIDE1-1";
  AX25Disconnect(7, Ch, 0, Addr);
  const auto sent = TakeReady(Ch, 0);
  ASSERT_EQ(DescribeAll(sent), Frames{"DISC C1"});
  EXPECT_EQ(AddressTextToCalls(ParseFrame(sent[0]).AddrText),
            "N0A   -0,N0B   -0,WIDE1 -1,RELAY -0");
  EXPECT_EQ(Sink.Only("disconnected")[0].Text, Addr);
  EXPECT_EQ(P().State, LinkNoLink);
  EXPECT_TRUE(P().Path.empty());
}

// A source call of six spaces with SSID 3 is stored as "-3", an address the codec refuses:
// every SABM, poll, I frame and DISC of such a link would go out without an address field.
// Nothing refused is queued; the link ends as one whose peer never answers, with its notice.
TEST_F(Link, FramesTheCodecRefusesAreNeverQueued) {
  const std::string bad = "-3," + Own;
  struct Case {
    const char* name;
    uint8_t state;
    std::function<void(TAX25Port&)> act;
  };
  const std::vector<Case> cases = {
      {"connect", LinkNoLink, [&](TAX25Port&) { AX25Connect(Ch, 0, bad); }},
      {"SABM again", LinkTryLink,
       [](TAX25Port& p) {
         p.T1 = 19;
         AX25TimerTick();
       }},
      {"RR poll", LinkUp,
       [](TAX25Port& p) {
         p.T3 = IdleTime[Ch] * 10;
         AX25TimerTick();
       }},
      {"I-frame poll", LinkWaitAck,
       [](TAX25Port& p) {
         p.Window = {"x"};
         p.VS = p.SendMark = 1;
         p.T1 = 19;
         AX25TimerTick();
       }},
      {"I frames", LinkUp,
       [&](TAX25Port& p) {
         ASSERT_TRUE(AppendDataQueue(Ch, 0, "x"));
         ASSERT_TRUE(AppendDataQueue(Ch, 0, "y"));
         AX25SendWindow(Ch, 0, bad, p.VS);
       }},
      {"I frames on a received N(R)", LinkUp,
       [&](TAX25Port&) {
         ASSERT_TRUE(AppendDataQueue(Ch, 0, "x"));
         ReceiveIFrame(7, Ch, 0, 1, 0, 0, "late", bad, 0xF0);
       }},
      {"disconnect", LinkUp, [&](TAX25Port&) { AX25Disconnect(7, Ch, 0, bad); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::CleanLinkLayer();
    Sink.Events.clear();
    TAX25Port& p = P();
    p.OwnCall = Own;
    p.RemoteCall = "-3";
    p.Owner = 7;
    p.State = c.state;
    ASSERT_NO_FATAL_FAILURE(c.act(p));
    EXPECT_EQ(DescribeAll(p.ReadyList), Frames{});
    EXPECT_EQ(p.State, LinkNoLink);
    EXPECT_TRUE(p.RemoteCall.empty() && p.OwnCall.empty() && p.Window.empty());
    EXPECT_TRUE(Sink.Only("data").empty()) << "data of a link already ended";
    EXPECT_EQ(Sink.Only("disconnected"),
              (std::vector<linktest::TEvent>{{"disconnected", 7, Ch, 0, bad}}));
    // The ended link stays silent.
    for (int t = 0; t < 400; ++t)
      AX25TimerTick();
    EXPECT_TRUE(p.ReadyList.empty());
    EXPECT_EQ(Sink.Only("disconnected").size(), 1u);
  }
}

// A link that ends while I frames wait on its ready list (the channel was busy) sends none
// of them, however it ends: whether they left used to depend on a V(A) left from the link.
TEST_F(Link, EndedLinkSendsNoneOfItsIFrames) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"client gone", [] { AgwClientGone(7); }},
      {"client disconnects", [] { AX25Disconnect(7, Ch, 0, Addr); }},
      {"retries run out",
       [this] {
         P().RetryCount = Retries[Ch];
         P().T1 = 1000;
         AX25TimerTick();
       }},
      {"DISC received", [] { ReceiveDISC(7, Ch, 0, Addr); }},
      {"DM received", [] { ReceiveDM(7, Ch, 0, Addr); }},
      {"FRMR received", [] { ReceiveFRMR(7, Ch, 0, Addr); }},
      {"SABM received", [] { ReceiveSABM(7, Ch, 0, Addr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::CleanLinkLayer();
    Up();
    Queue({"a", "b", "c"});
    AX25SendWindow(Ch, 0, Addr, P().VS);
    TakeReady(Ch, 0);
    ReceiveRR(Ch, 0, Addr, 0, 0, 3);
    ASSERT_EQ(P().VA, 3);
    Queue({"old3", "old4"});
    AX25SendWindow(Ch, 0, Addr, P().VS);
    ASSERT_EQ(DescribeAll(P().ReadyList), (Frames{"I 3 0 C0", "I 4 0 C1"}));
    c.end();
    ASSERT_NE(P().State, LinkWaitAck) << "the link did not end";
    for (const auto& f : TakeReady(Ch, 0))
      EXPECT_NE(ParseFrame(f).Type, FrameI) << Describe(f) << " " << ParseFrame(f).Info;
  }
}

TEST_F(Link, ReadyListTakesNoDuplicate) {
  const std::string f = BuildFrame("", Addr, 0xF0, 0, 0, ClassU, FrameDM, 1, 0);
  QueueLinkFrame(Ch, 0, f);
  QueueLinkFrame(Ch, 0, f);
  EXPECT_EQ(P().ReadyList.size(), 1u);
}

} // namespace
