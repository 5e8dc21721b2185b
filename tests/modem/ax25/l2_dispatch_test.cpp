// The receive dispatcher: where a received frame goes (clients, monitor, digipeater, links),
// the answers the handlers queue, the notices to the owning client, and frames that must
// change nothing.
#include "link_sink.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using linktest::DescribeAll;
using linktest::TakeReady;
using Frames = std::vector<std::string>;
using Kinds = std::vector<std::string>;

// Ch is the channel every test uses. Registrant is the client handle that registers N0B in SetUp.
constexpr uint8_t Ch = 1;
constexpr int32_t Registrant = 5;
// Frames from the remote station N0A to this station's N0B; answers go to N0A.
const std::string ToUs = "N0B-0,N0A-0";
// Reply is ToUs with the calls swapped, the address an outgoing connect from N0B uses.
const std::string Reply = "N0A-0,N0B-0";

std::string Hex(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

// Reorders the arguments into BuildFrame's order (info, address, PID 0xF0, N(R), N(S), class,
// type, P/F, cmd). The default address runs from N0A to N0B.
std::string Peer(uint8_t cls, uint8_t type, uint8_t cmd, uint8_t pf, uint8_t nr = 0, uint8_t ns = 0,
                 const std::string& info = "", const std::string& addr = ToUs) {
  return BuildFrame(info, addr, 0xF0, nr, ns, cls, type, pf, cmd);
}
// Builds an unnumbered frame with P/F set and no info; cmd 0 makes it a response such as UA or DM.
std::string U(uint8_t type, uint8_t cmd = 1, const std::string& addr = ToUs) {
  return Peer(ClassU, type, cmd, 1, 0, 0, "", addr);
}

class Dispatch : public ::testing::Test {
protected:
  // Each test, and each case that calls SetUp again, starts from a cleaned link layer and an empty
  // event list, with both servers on and N0B registered to Registrant.
  void SetUp() override {
    linktest::CleanLinkLayer();
    Sink.Events.clear();
    Sink.Install();
    AGWServerEnabled = true;
    KISSServerEnabled = true;
    ASSERT_TRUE(RegisterCall(Registrant, "N0B"));
  }
  void TearDown() override {
    LinkOutCalls = {};
    FreeLinkTable();
    ResetSettingsVariables();
  }

  void Rx(const std::string& frame) { AX25ReceiveFrame(Ch, frame, "A"); }

  // An incoming link on slot 0, its UA taken.
  void Incoming() {
    // The UA is taken and events are cleared, so later checks see only what the test's own frames
    // cause.
    Rx(U(FrameSABM));
    ASSERT_EQ(AX25Port[Ch][0].State, LinkUp);
    TakeReady(Ch, 0);
    Sink.Events.clear();
  }

  // Drains the slot's ready frames and returns them as short descriptions such as "UA R1".
  Frames Answers(int slot = 0) { return DescribeAll(TakeReady(Ch, slot)); }

  linktest::Sink Sink;
};

// UI "hi" from N0CALL-7 to APRS via RELAY, WIDE2-2.
const std::string ViaRelay =
    Hex({0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0xE0, 0x9C, 0x60, 0x86, 0x82, 0x98,
         0x98, 0x6E, 0xA4, 0x8A, 0x98, 0x82, 0xB2, 0x40, 0x60, 0xAE, 0x92, 0x88,
         0x8A, 0x64, 0x40, 0x65, 0x03, 0xF0, 0x68, 0x69, 0xB8, 0xF5});

TEST_F(Dispatch, DigipeatKnownAnswers) {
  // A lower-case entry still matches RELAY in the path.
  ParseCallList("relay", MyDigiCallList[Ch]);
  // expected is ViaRelay with byte 20 set the way relayDone sets it below. relayDone's last two
  // bytes come from AppendFCS after truncating to 32, so bytes 32 and 33 here hold the check
  // sequence of the changed frame.
  std::string expected = ViaRelay;
  expected[20] = static_cast<char>(0xE0);
  expected[32] = static_cast<char>(0x78);
  expected[33] = static_cast<char>(0x5B);
  // The received frame must pass its check, or the cases below would prove nothing about
  // digipeating.
  ASSERT_TRUE(CheckFCS(ViaRelay));

  struct Case {
    const char* name;
    std::string frame;
    std::deque<std::string> queued;
  };
  std::string relayDone = ViaRelay;
  relayDone[20] = static_cast<char>(0xE0);
  relayDone.resize(32);
  AppendFCS(relayDone);
  // These are the same calls with WIDE2-2 listed before RELAY, so the next digipeater to act is
  // not ours.
  const std::string wideFirst =
      BuildFrame("hi", "APRS-0,N0CALL-7,WIDE2-2,RELAY-0", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
  const std::vector<Case> cases = {
      {"next digipeater is ours", ViaRelay, {expected}},
      {"another digipeater comes first", wideFirst, {}},
      {"ours already repeated", relayDone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue is cleared per case so each expected list holds only that case's frame.
    TXQueue[Ch].clear();
    Rx(c.frame);
    EXPECT_EQ(TXQueue[Ch].Frames(), c.queued);
  }
  // Nothing to repeat without a digipeater call.
  MyDigiCallList[Ch].clear();
  TXQueue[Ch].clear();
  Rx(ViaRelay);
  EXPECT_TRUE(TXQueue[Ch].empty());
}

// Which copies a frame gets, and in what order around the monitor line.
TEST_F(Dispatch, CopiesAndMonitorLine) {
  // badCall puts a shifted '*' into the destination, which the address test rejects. shortFrame is
  // 14 address bytes plus two more, 16 in all.
  const std::string ui = BuildFrame("data", "CQ-0,N0A-0", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
  std::string badCall = ui;
  badCall[1] = static_cast<char>('*' << 1);
  const std::string shortFrame = ui.substr(0, 14) + Hex({0x03, 0x00});
  struct Case {
    const char* name;
    std::string frame;
    bool nonAx25;
    bool exclude;
    Kinds kinds;
  };
  // Order matters. With non-AX.25 frames shown, the raw and kiss copies come before the monitor
  // line. An excluded source gets only the "monitor!" entry. An invalid frame gets nothing unless
  // non-AX.25 frames are shown.
  const std::vector<Case> cases = {
      {"valid", ui, false, false, {"monitor", "raw", "kiss", "agwmon"}},
      {"valid, non-AX.25 shown", ui, true, false, {"raw", "kiss", "monitor", "agwmon"}},
      {"excluded source", ui, false, true, {"monitor!"}},
      {"excluded source, non-AX.25 shown", ui, true, true, {"monitor!"}},
      {"16 bytes", shortFrame, false, false, {}},
      {"16 bytes, non-AX.25 shown", shortFrame, true, false, {"raw", "kiss"}},
      {"bad call", badCall, false, false, {}},
      {"bad call, non-AX.25 shown", badCall, true, false, {"raw", "kiss", "monitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink.Events.clear();
    NonAX25Frm[Ch] = c.nonAx25;
    ParseCallList(c.exclude ? "N0A" : "", ExcludeCallsignsList[Ch]);
    // IconState is reset so each case shows that every received frame, even a dropped one, sets it
    // to 1.
    IconState = 0;
    Rx(c.frame);
    EXPECT_EQ(Sink.Kinds(), c.kinds);
    EXPECT_EQ(IconState, 1);
    for (const auto& e : Sink.Events) {
      if (e.What == "agwmon") {
        EXPECT_EQ(e.Value, 1) << "AGWPE monitor: 1 is received";
      }
      if (e.What.starts_with("monitor")) {
        EXPECT_EQ(e.Value, 0) << "monitor window: 0 is received";
      }
    }
  }
  NonAX25Frm[Ch] = true;
  Sink.Events.clear();
  Rx(badCall);
  // A frame that fails the address test is shown with a NON-AX25| prefix when such frames are
  // enabled.
  EXPECT_EQ(Sink.Events.back().Text.substr(0, 9), "NON-AX25|");

  // The servers that are off get nothing.
  NonAX25Frm[Ch] = false;
  ExcludeCallsignsList[Ch].clear();
  AGWServerEnabled = false;
  Sink.Events.clear();
  Rx(ui);
  // With AGW off, both the raw and agwmon copies go, while the kiss copy stays.
  EXPECT_EQ(Sink.Kinds(), (Kinds{"monitor", "kiss"}));
}

TEST_F(Dispatch, ExcludedFrameIsNotRepeatedNorLinked) {
  ParseCallList("RELAY", MyDigiCallList[Ch]);
  // Excluding the source call stops the digipeat. Excluding N0A afterwards stops a SABM from
  // opening a link.
  ParseCallList("N0CALL-7", ExcludeCallsignsList[Ch]);
  Rx(ViaRelay);
  EXPECT_TRUE(TXQueue[Ch].empty());
  ParseCallList("N0A", ExcludeCallsignsList[Ch]);
  Rx(U(FrameSABM));
  EXPECT_EQ(AX25Port[Ch][0].State, LinkNoLink);
}

TEST_F(Dispatch, IncomingSabmOpensLink) {
  // The digipeaters in this SABM have not repeated it yet, so it is not yet addressed to this
  // station.
  Rx(U(FrameSABM, 1, "N0B-0,N0A-0,RELAY-0,WIDE1-1"));
  EXPECT_EQ(AX25Port[Ch][0].State, LinkNoLink) << "digipeaters not yet passed";
  // This is the same frame as U(FrameSABM): a SABM from N0A straight to N0B.
  Rx(Peer(ClassU, FrameSABM, 1, 1, 0, 0, "", ToUs));
  const TAX25Port& p = AX25Port[Ch][0];
  EXPECT_EQ(p.State, LinkUp);
  EXPECT_EQ(p.Direction, "Incoming");
  EXPECT_EQ(p.Owner, Registrant);
  EXPECT_EQ(p.RemoteCall, "N0A-0");
  EXPECT_EQ(p.OwnCall, "N0B-0");
  const auto notices = Sink.Only("connected");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Handle, Registrant);
  // Value 1 in the connected notice marks an incoming link. An outgoing link completed by UA gives
  // 0, as OwnConnectCompletedOrCrossed shows.
  EXPECT_EQ(notices[0].Value, 1);
  const auto ua = TakeReady(Ch, 0);
  ASSERT_EQ(DescribeAll(ua), Frames{"UA R1"});
  // The UA's address is the SABM's reversed, with calls padded to six characters.
  EXPECT_EQ(AddressTextToCalls(ParseFrame(ua[0]).AddrText), "N0A   -0,N0B   -0");

  // Repeated before any data: UA only.
  Sink.Events.clear();
  // A SABM repeated before any data gets only a UA and no second notice.
  Rx(U(FrameSABM));
  EXPECT_EQ(Answers(), Frames{"UA R1"});
  EXPECT_TRUE(Sink.Only("connected").empty());

  // After data: the session ends and a new one starts.
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 0, "hello"));
  TakeReady(Ch, 0);
  Sink.Events.clear();
  Rx(U(FrameSABM));
  // After data, a SABM ends the old session and opens a new one: one notice of each kind, and the
  // byte count is reset.
  EXPECT_EQ((std::vector<std::string>{Sink.Only("disconnected").size() == 1 ? "d" : "-",
                                      Sink.Only("connected").size() == 1 ? "c" : "-"}),
            (Frames{"d", "c"}));
  EXPECT_EQ(AX25Port[Ch][0].RXByte, 0);
  EXPECT_EQ(Answers(), Frames{"UA R1"});
}

TEST_F(Dispatch, SabmViaDigipeatersStoresPath) {
  const std::string via = "N0B-0,N0A-0,RELAY-0,WIDE1-1";
  std::string f = U(FrameSABM, 1, via);
  // The last digipeater has repeated it.
  f.resize(f.size() - 2);
  f[27] = static_cast<char>(static_cast<uint8_t>(f[27]) | 0x80);
  f[20] = static_cast<char>(static_cast<uint8_t>(f[20]) | 0x80);
  AppendFCS(f);
  Rx(f);
  ASSERT_EQ(AX25Port[Ch][0].State, LinkUp);
  // The stored path keeps the digipeaters in received order, and the UA goes back through them
  // reversed.
  EXPECT_EQ(AX25Port[Ch][0].Path, "RELAY-0,WIDE1-1");
  const auto ua = TakeReady(Ch, 0);
  ASSERT_EQ(ua.size(), 1u);
  EXPECT_EQ(AddressTextToCalls(ParseFrame(ua[0]).AddrText), "N0A   -0,N0B   -0,WIDE1 -1,RELAY -0");
  // The same station over another path gets nothing.
  Rx(U(FrameSABM));
  EXPECT_EQ(AX25Port[Ch][1].State, LinkNoLink);
  EXPECT_TRUE(TakeReady(Ch, 0).empty());
  EXPECT_TRUE(TakeReady(Ch, 1).empty());
}

TEST_F(Dispatch, FramesWithoutLink) {
  struct Case {
    const char* name;
    std::string frame;
    Frames slot0;
  };
  // Commands on no link get DM on slot 0, and responses get nothing. Frames to a call no client
  // registered get nothing. No case opens a link or sends a connected notice.
  const std::vector<Case> cases = {
      {"I command", Peer(ClassI, FrameI, 1, 0, 0, 0, "x"), {"DM R1"}},
      {"RR command", Peer(ClassS, FrameRR, 1, 1), {"DM R1"}},
      {"RNR command", Peer(ClassS, FrameRNR, 1, 0), {"DM R1"}},
      {"REJ command", Peer(ClassS, FrameREJ, 1, 0), {"DM R1"}},
      {"DISC", U(FrameDISC), {"DM R1"}},
      {"RR response", Peer(ClassS, FrameRR, 0, 1), {}},
      {"UA", U(FrameUA, 0), {}},
      {"DM", U(FrameDM, 0), {}},
      {"I command to an unregistered call",
       Peer(ClassI, FrameI, 1, 0, 0, 0, "x", "N0C-0,N0A-0"),
       {}},
      {"SABM to an unregistered call", U(FrameSABM, 1, "N0C-0,N0A-0"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rx(c.frame);
    EXPECT_EQ(Answers(), c.slot0);
    EXPECT_TRUE(Sink.Only("connected").empty());
    for (const auto& p : AX25Port[Ch])
      EXPECT_EQ(p.State, LinkNoLink);
  }
}

TEST_F(Dispatch, AllSlotsBusyGetsDmOnSlotZero) {
  // Every slot is filled with a different pair of calls, so the SABM finds none free.
  for (auto& p : AX25Port[Ch]) {
    p.State = LinkUp;
    p.OwnCall = "X-1";
    p.RemoteCall = "Y-1";
  }
  Rx(U(FrameSABM));
  EXPECT_EQ(Answers(0), Frames{"DM R1"});
  EXPECT_TRUE(Sink.Only("connected").empty());
}

TEST_F(Dispatch, AnswersOnLiveLink) {
  struct Case {
    const char* name;
    std::string frame;
    Frames answers;
  };
  const std::vector<Case> cases = {
      {"RR command P1", Peer(ClassS, FrameRR, 1, 1), {"RR 0 R1"}},
      {"RR command P0", Peer(ClassS, FrameRR, 1, 0), {"RR 0 R0"}},
      {"RNR command", Peer(ClassS, FrameRNR, 1, 0), {"RR 0 R1"}},
      {"REJ command", Peer(ClassS, FrameREJ, 1, 0), {"RR 0 R1"}},
      {"RR response", Peer(ClassS, FrameRR, 0, 1), {}},
      {"I in sequence P1", Peer(ClassI, FrameI, 1, 1, 0, 0, "a"), {"RR 1 R1"}},
      {"I ahead P0", Peer(ClassI, FrameI, 1, 0, 0, 2, "c"), {"REJ 0 R0"}},
      {"UA", U(FrameUA, 0), {}},
      {"UI", Peer(ClassU, FrameUI, 1, 0, 0, 0, "u"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again per case to give a fresh link; TearDown runs once, after the test.
    SetUp();
    Incoming();
    Rx(c.frame);
    EXPECT_EQ(Answers(), c.answers);
    EXPECT_EQ(AX25Port[Ch][0].State, LinkUp);
  }
}

TEST_F(Dispatch, DataDeliveredInOrderWithKeptFrames) {
  Incoming();
  // N(S) 1 arrives while 0 is expected, so it gets REJ 0 and the frame is kept out of sequence.
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 1, "two"));
  EXPECT_EQ(Answers(), Frames{"REJ 0 R0"});
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 2, "three"));
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 2, "three")); // kept already
  // Two frames are kept, N(S) 1 and 2; the repeated 2 adds none.
  EXPECT_EQ(AX25Port[Ch][0].OutOfSeq.size(), 2u);
  TakeReady(Ch, 0);
  // N(S) 0 fills the gap. The three infos go to the owner as one data event in order, V(R) becomes
  // 3 and the P bit is answered with RR 3.
  Rx(Peer(ClassI, FrameI, 1, 1, 0, 0, "one"));
  const auto data = Sink.Only("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], (linktest::TEvent{"data", Registrant, Ch, 0xF0, "onetwothree"}));
  EXPECT_EQ(Answers(), Frames{"RR 3 R1"});

  // The same frame again: its info equals the last one under that N(S), so it is not
  // kept, but still answered.
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 2, "three"));
  EXPECT_TRUE(AX25Port[Ch][0].OutOfSeq.empty());
  // With V(R) at 3, N(S) 2 is out of sequence again and gets REJ 3.
  EXPECT_EQ(Answers(), Frames{"REJ 3 R0"});
}

TEST_F(Dispatch, PeerEndsLink) {
  struct Case {
    const char* name;
    std::string frame;
    bool trying;
    Frames answers;
  };
  // The trying cases start an outgoing attempt with AX25Connect and owner 9, so their notices must
  // go to 9 rather than to the registrant. DISC gets UA on a live link and DM during an attempt.
  // DM gets nothing, and FRMR gets DM.
  const std::vector<Case> cases = {
      {"DISC in Link", U(FrameDISC), false, {"UA R1"}},
      {"DISC in Try link", U(FrameDISC), true, {"DM R1"}},
      {"DM", U(FrameDM, 0), false, {}},
      {"DM in Try link", U(FrameDM, 0), true, {}},
      {"FRMR", Peer(ClassU, FrameFRMR, 0, 1, 0, 0, "abc"), false, {"DM R1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TAX25Port& p = AX25Port[Ch][0];
    if (c.trying) {
      p.OwnCall = "N0B-0";
      p.RemoteCall = "N0A-0";
      p.Owner = 9;
      AX25Connect(Ch, 0, Reply);
    } else {
      Incoming();
    }
    TakeReady(Ch, 0);
    Sink.Events.clear();
    Rx(c.frame);
    EXPECT_EQ(Answers(), c.answers);
    EXPECT_EQ(p.State, LinkNoLink);
    EXPECT_TRUE(p.OwnCall.empty());
    const auto notices = Sink.Only("disconnected");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Value, 1);
    EXPECT_EQ(notices[0].Handle, c.trying ? 9 : Registrant);
    // The retry count and both timers must be zero once the link is gone.
    EXPECT_EQ(p.RetryCount + p.T1 + p.T3, 0u);
  }
}

TEST_F(Dispatch, OwnConnectCompletedOrCrossed) {
  TAX25Port& p = AX25Port[Ch][0];
  p.OwnCall = "N0B-0";
  p.RemoteCall = "N0A-0";
  p.Owner = Registrant;
  p.Direction = "Outgoing";
  AX25Connect(Ch, 0, Reply);
  TakeReady(Ch, 0);
  // UA completes the own connect with notice value 0. A second UA below must neither notify again
  // nor change the state.
  Rx(U(FrameUA, 0));
  EXPECT_EQ(p.State, LinkUp);
  ASSERT_EQ(Sink.Only("connected").size(), 1u);
  EXPECT_EQ(Sink.Only("connected")[0].Value, 0);
  // A second UA changes nothing.
  Rx(U(FrameUA, 0));
  EXPECT_EQ(p.State, LinkUp);
  EXPECT_EQ(Sink.Only("connected").size(), 1u);

  // The peer's SABM crossing ours: disconnected, then connected as incoming.
  SetUp();
  p.OwnCall = "N0B-0";
  p.RemoteCall = "N0A-0";
  p.Owner = Registrant;
  p.Direction = "Outgoing";
  AX25Connect(Ch, 0, Reply);
  // The peer's SABM arrives while ours is pending. The disconnected and connected notices fall
  // between the kiss and agwmon copies, and the link becomes incoming.
  Rx(U(FrameSABM));
  EXPECT_EQ(Sink.Kinds(), (Kinds{"monitor", "raw", "kiss", "disconnected", "connected", "agwmon"}));
  EXPECT_EQ(p.State, LinkUp);
  EXPECT_EQ(p.Direction, "Incoming");
  EXPECT_EQ(Answers(), Frames{"UA R1"});
}

// A link opened by one client with a call another client registered: the link's traffic
// goes to the client that opened it.
TEST_F(Dispatch, LinkTrafficGoesToItsOwner) {
  TAX25Port& p = AX25Port[Ch][0];
  p.OwnCall = "N0B-0";
  p.RemoteCall = "N0A-0";
  p.Owner = 9;
  AX25Connect(Ch, 0, Reply);
  Rx(U(FrameUA, 0));
  Rx(Peer(ClassI, FrameI, 1, 0, 0, 0, "for nine"));
  Rx(U(FrameDISC));
  // Every link notice and data event goes to handle 9, although N0B is registered to Registrant.
  for (const auto& e : Sink.Events)
    if (e.What == "connected" || e.What == "data" || e.What == "disconnected") {
      EXPECT_EQ(e.Handle, 9) << e.What;
    }
  EXPECT_EQ(Sink.Only("data").size(), 1u);
}

// A source call of six spaces passes the address test, and the link it opens stores it
// as "-3". Its answers go to the reply address and can be built; the first frame built from
// the stored calls (the idle poll) cannot, and ends the link with its notice instead of
// going out without an address.
TEST_F(Dispatch, LinkFromBlankCallNeverQueuesFramesWithoutAddress) {
  const std::string fromBlank = "N0B-0,      -3";
  // Six spaces in the source call pass the address test and are stored as "-3".
  Rx(U(FrameSABM, 1, fromBlank));
  TAX25Port& p = AX25Port[Ch][0];
  ASSERT_EQ(p.State, LinkUp);
  EXPECT_EQ(p.RemoteCall, "-3");
  EXPECT_EQ(Answers(), Frames{"UA R1"});
  Rx(Peer(ClassI, FrameI, 1, 1, 0, 0, "hi", fromBlank));
  EXPECT_EQ(Answers(), Frames{"RR 1 R1"});
  Frames sent;
  int ticks = 0;
  // Ticks until the link ends or 3000 ticks pass, counting the ticks taken. The 400 extra ticks
  // after it check that nothing goes out later either.
  for (; ticks < 3000 && p.State != LinkNoLink; ++ticks) {
    AX25TimerTick();
    for (const auto& f : DescribeAll(TakeReady(Ch, 0)))
      sent.push_back(f);
  }
  for (int t = 0; t < 400; ++t) {
    AX25TimerTick();
    for (const auto& f : DescribeAll(TakeReady(Ch, 0)))
      sent.push_back(f);
  }
  // No frame at all leaves slot 0 while ticking. The end comes with a disconnected notice of value
  // 0, unlike the value 1 a peer's DISC gives.
  EXPECT_EQ(sent, Frames{});
  EXPECT_EQ(p.State, LinkNoLink);
  EXPECT_EQ(ticks, IdleTime[Ch] * 10 + 1) << "ended at the idle poll";
  const auto notices = Sink.Only("disconnected");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Handle, Registrant);
  EXPECT_EQ(notices[0].Value, 0);
}

// Frames cut short or bit-flipped anywhere: no crash, and no frame whose address is not
// valid touches the link.
TEST_F(Dispatch, MalformedFramesLeaveLinkAlone) {
  Incoming();
  const std::vector<std::string> seeds = {Peer(ClassI, FrameI, 1, 1, 0, 0, "payload"), U(FrameSABM),
                                          U(FrameDISC), ViaRelay};
  std::mt19937 rng(1234);
  for (int n = 0; n < 4000; ++n) {
    // The mutation follows n mod 3: cut to a random length from 0 up to the full size, flip one
    // bit, or replace each byte with a one-in-four chance.
    std::string f = seeds[n % seeds.size()];
    switch (n % 3) {
    case 0:
      f.resize(rng() % (f.size() + 1));
      break;
    case 1:
      f[rng() % f.size()] ^= static_cast<char>(1u << (rng() % 8));
      break;
    default:
      for (auto& c : f)
        if (rng() % 4 == 0) c = static_cast<char>(rng());
    }
    const TParsedFrame parsed = ParseFrame(f);
    // Valid means the frame parses without fault and its address passes the test. Only invalid
    // frames are checked against the saved copy of slot 0.
    const bool valid = parsed.Fault == TFrameFault::None && IsValidAddress(parsed.AddrText);
    const TAX25Port before = AX25Port[Ch][0];
    AX25ReceiveFrame(Ch, f, "A");
    if (!valid) {
      EXPECT_EQ(AX25Port[Ch][0].State, before.State);
      EXPECT_EQ(AX25Port[Ch][0].VR, before.VR);
      EXPECT_EQ(AX25Port[Ch][0].ReadyList, before.ReadyList);
    }
    // Answers from frames that were still valid are drained, so the next comparison starts with an
    // empty ready list.
    TakeReady(Ch, 0);
  }
}

} // namespace
