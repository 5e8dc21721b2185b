// AGWPE requests that reach the air, sent by a real client on loopback: connected-mode
// links opened, fed, counted and closed, and unconnected and raw frames for the transmit
// queue. The peer station is simulated by handing frames to the receive dispatcher, and
// the link timers run by calling the tick.
#include "agw_client.h"
#include "link_sink.h"
#include "raw_client.h"

#include "ax25.h"
#include "ax25_l2.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <optional>
#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::PumpUntil;
using agwtest::Request;
using linktest::Describe;
using linktest::DescribeAll;
using linktest::TakeReady;

// One address of an address field, as the air carries it: six call characters and the
// SSID byte, each shifted left; `flag` is the C or H bit, `last` ends the field.
std::string Addr(std::string_view call, int ssid, bool flag = false, bool last = false) {
  std::string s(call);
  s.resize(6, ' ');
  s += static_cast<char>(0x30 + ssid + (flag ? 0x40 : 0));
  for (char& c : s)
    c = static_cast<char>(static_cast<uint8_t>(c) << 1);
  if (last) s.back() = static_cast<char>(static_cast<uint8_t>(s.back()) | 1);
  return s;
}

std::string WithFCS(std::string frame) {
  AppendFCS(frame);
  return frame;
}

// A 10-byte call field of a v or V request.
std::string Field(std::string_view call) {
  std::string f(call);
  f.resize(10, '\0');
  return f;
}

std::string Text(std::string_view t) {
  return std::string(t);
}

// The 'd' answer or notice: text, the call, 0D, 00.
std::string DisconnectedText(std::string_view call) {
  return "*** DISCONNECTED From Station " + std::string(call) + "\x0D" + std::string(1, '\0');
}

std::string AgwFrame(uint8_t port, char kind, std::string_view from, std::string_view to,
                     std::string_view data, uint8_t pid = 0) {
  std::string h(36, '\0');
  h[0] = static_cast<char>(port);
  h[4] = kind;
  h[6] = static_cast<char>(pid);
  h.replace(8, from.size(), from);
  h.replace(18, to.size(), to);
  h.resize(36);
  h[28] = static_cast<char>(data.size() & 0xFF);
  h[29] = static_cast<char>(data.size() >> 8);
  return h + std::string(data);
}

// The server with the link layer's hooks filled as the program fills them.
class AgwRequests : public agwtest::ServerFixture {
protected:
  void SetUp() override {
    agwtest::ServerFixture::SetUp();
    InitLinkLayer();
    LinkOutCalls = {};
    LinkOutCalls.AgwNotifyConnected = AgwNotifyConnected;
    LinkOutCalls.AgwNotifyDisconnected = AgwNotifyDisconnected;
    LinkOutCalls.AgwSendConnectedData = AgwSendConnectedData;
  }
  void TearDown() override {
    LinkOutCalls = {};
    agwtest::ServerFixture::TearDown();
  }

  static TAX25Port& Slot(int slot, uint8_t ch = 1) { return AX25Port[ch][slot]; }

  // A link of `owner` already up, as if a UA had completed its connect.
  static void LinkUpFor(int32_t owner, int slot, std::string own, std::string remote,
                        uint8_t ch = 1) {
    TAX25Port& p = AX25Port[ch][slot];
    p.State = LinkUp;
    p.Owner = owner;
    p.OwnCall = std::move(own);
    p.RemoteCall = std::move(remote);
    p.Direction = "Outgoing";
  }

  // Every slot of the channel, for "nothing changed" checks.
  static std::vector<std::string> Table(uint8_t ch = 1) {
    std::vector<std::string> out;
    for (const TAX25Port& p : AX25Port[ch])
      out.push_back(std::to_string(p.State) + "|" + p.OwnCall + "|" + p.RemoteCall + "|" + p.Path +
                    "|" + std::to_string(p.Owner) + "|" + std::to_string(p.DataQueue.size()) + "|" +
                    std::to_string(p.ReadyList.size()));
    return out;
  }
};

// --- Requests answered or queued, byte for byte ---

TEST_F(AgwRequests, UnconnectedAndRawFramesQueuedByteExact) {
  DualChan = true;
  const std::string ui = Bytes({0x03});
  struct Case {
    const char* name;
    std::string request;
    uint8_t ch;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases = {
      // PID 0 becomes F0 in the dispatch.
      {"M pid 0",
       Request(0, 'M', "N0A", "APRS", "hi"),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}) + "hi")}},
      {"M pid CF ssid",
       Request(0, 'M', "N0A-7", "APRS-15", "x", 0xCF),
       1,
       {WithFCS(Addr("APRS", 15, true) + Addr("N0A", 7, false, true) + ui + Bytes({0xCF}) + "x")}},
      {"M empty info port 1",
       Request(1, 'M', "N0A", "CQ", ""),
       2,
       {WithFCS(Addr("CQ", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}))}},
      // V takes exactly n fields; the third field starts the info.
      {"V two of three",
       Request(0, 'V', "N0A", "APRS",
               Bytes({2}) + Field("RELAY") + Field("WIDE2-2") + Field("MORE") + "hi"),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0) + Addr("RELAY", 0) +
                Addr("WIDE2", 2, false, true) + ui + Bytes({0xF0}) + Field("MORE") + "hi")}},
      {"V empty fields skipped",
       Request(0, 'V', "N0A", "APRS", Bytes({2}) + Field("") + Field("RELAY") + "z"),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0) + Addr("RELAY", 0, false, true) + ui +
                Bytes({0xF0}) + "z")}},
      // A bad count or too few field bytes: no digipeaters, the rest is info.
      {"V count 0",
       Request(0, 'V', "N0A", "APRS", Bytes({0}) + "hi"),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}) + "hi")}},
      {"V count 8",
       Request(0, 'V', "N0A", "APRS", Bytes({8}) + std::string(80, 'A')),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}) +
                std::string(80, 'A'))}},
      {"V fields short",
       Request(0, 'V', "N0A", "APRS", Bytes({1}) + "RELAY"),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}) +
                "RELAY")}},
      {"V no data",
       Request(0, 'V', "N0A", "APRS", ""),
       1,
       {WithFCS(Addr("APRS", 0, true) + Addr("N0A", 0, false, true) + ui + Bytes({0xF0}))}},
      // K drops its first byte, whatever it is, and adds the check sequence.
      {"K",
       Request(0, 'K', "", "", Bytes({0x00, 0x41, 0x42})),
       1,
       {Bytes({0x41, 0x42, 0xEF, 0x31})}},
      {"K first byte ignored",
       Request(1, 'K', "", "", Bytes({0x10, 0x41, 0x42})),
       2,
       {WithFCS("AB")}},
      {"K empty", Request(0, 'K'), 1, {Bytes({0xFF, 0xFF})}},
      {"K one byte", Request(0, 'K', "", "", Bytes({0x00})), 1, {Bytes({0xFF, 0xFF})}},
  };
  auto c = NewClient();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    TXQueue[1].clear();
    TXQueue[2].clear();
    c->Send(t.request);
    c->ExpectNothingBeforeSentinel();
    EXPECT_EQ(std::vector<std::string>(TXQueue[t.ch].begin(), TXQueue[t.ch].end()), t.queued);
    EXPECT_TRUE(TXQueue[t.ch == 1 ? 2 : 1].empty());
    // A queued UI frame reads back as a UI command from the request's own call.
    if (t.request[4] != 'K') {
      ASSERT_EQ(TXQueue[t.ch].size(), 1u);
      EXPECT_EQ(Describe(TXQueue[t.ch].front()), "UI C0");
    }
  }
}

TEST_F(AgwRequests, KissOptimizationOnRawFrames) {
  KISSOptimization[1] = true;
  const std::string rr =
      Bytes({0x00}) + Addr("FAR", 0, true) + Addr("N0A", 0, false, true) + Bytes({0x31});
  const std::string i = Bytes({0x00}) + Addr("FAR", 0, true) + Addr("N0A", 0, false, true) +
                        Bytes({0x00, 0xF0}) + "data";
  auto c = NewClient();
  // The same frame twice is queued once; an I frame to the same address supersedes a
  // waiting RR command; an RR command behind that I frame is not added.
  c->Send(Request(0, 'K', "", "", rr));
  c->Send(Request(0, 'K', "", "", rr));
  c->ExpectNothingBeforeSentinel();
  ASSERT_EQ(TXQueue[1].size(), 1u);
  EXPECT_EQ(TXQueue[1][0], WithFCS(rr.substr(1)));
  c->Send(Request(0, 'K', "", "", i));
  c->Send(Request(0, 'K', "", "", rr));
  c->ExpectNothingBeforeSentinel();
  ASSERT_EQ(TXQueue[1].size(), 1u);
  EXPECT_EQ(TXQueue[1][0], WithFCS(i.substr(1)));

  // A full queue refuses the I frame and keeps the RR command it would have superseded.
  TXQueue[1].clear();
  TXQueue[1].push_back(WithFCS(rr.substr(1)));
  for (std::size_t n = 1; n < TXQueueMaxFrames; ++n)
    TXQueue[1].push_back("f" + std::to_string(n));
  const uint32_t refused = TXQueueRefused[1];
  c->Send(Request(0, 'K', "", "", i));
  c->ExpectNothingBeforeSentinel();
  ASSERT_EQ(TXQueue[1].size(), TXQueueMaxFrames);
  EXPECT_EQ(TXQueue[1][0], WithFCS(rr.substr(1)));
  EXPECT_EQ(TXQueueRefused[1], refused + 1);
}

// Three clients flood raw frames with the optimisation on while the channel service
// empties the queue from time to time: every frame is queued or refused, and the event
// loop goes on serving a timer that stands for the sound blocks. A stall of a second and
// more is the fault, whether the loop works or waits through it. The stall is the gap
// between two ticks less the time the thread stood ready for a CPU it did not get: that is
// what a loaded machine adds (past a second under the sanitizers).
TEST_F(AgwRequests, RawFrameFloodLeavesTheEventLoopRunning) {
  KISSOptimization[1] = true;
  constexpr int Senders = 3;
  constexpr int PerSender = 4000;
  std::vector<std::unique_ptr<TRawClient>> senders;
  std::vector<std::string> streams(Senders);
  for (int c = 0; c < Senders; ++c) {
    senders.push_back(std::make_unique<TRawClient>(Port));
    ASSERT_TRUE(senders.back()->Connected);
    for (int i = 0; i < PerSender; ++i) {
      const std::string info = Bytes({i & 0xFF, i >> 8});
      const std::string frame = Bytes({0x00}) + Addr("FAR", 0, true) + Addr("N0A", c, false, true) +
                                Bytes({0x00, 0xF0}) + info;
      streams[c] += Request(0, 'K', "", "", frame);
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return AgwClients.size() == Senders; }));

  std::size_t taken = 0;
  QTimer service;
  QObject::connect(&service, &QTimer::timeout, [&] {
    taken += TXQueue[1].size();
    TXQueue[1].clear();
  });
  service.start(85);
  const auto waitedMs = [] {
    std::ifstream f("/proc/thread-self/schedstat");
    unsigned long long onCpuNs = 0, waitingNs = 0;
    f >> onCpuNs >> waitingNs;
    return static_cast<qint64>(waitingNs / 1000000);
  };
  QElapsedTimer clock;
  qint64 last = 0, lastWaited = waitedMs();
  qint64 longest = 0, longestOnClock = 0;
  QTimer blocks;
  QObject::connect(&blocks, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed(), waited = waitedMs();
    longestOnClock = std::max(longestOnClock, now - last);
    longest = std::max(longest, (now - last) - (waited - lastWaited));
    last = now;
    lastWaited = waited;
  });
  clock.start();
  blocks.start(10);

  std::vector<std::thread> threads;
  for (int c = 0; c < Senders; ++c)
    threads.emplace_back([&, c] { senders[c]->Send(streams[c]); });
  const auto handled = [&] { return taken + TXQueue[1].size() + TXQueueRefused[1]; };
  const bool all = PumpUntil([&] { return handled() == Senders * PerSender; }, 120000);
  for (std::thread& t : threads)
    t.join();
  EXPECT_TRUE(all) << handled() << " of " << Senders * PerSender << " frames handled";
  EXPECT_LT(longest, 500) << "the event loop stood still for " << longest << " ms";
  std::printf("raw frame flood: %zu queued, %u refused, longest stall %lld ms, %lld ms with the "
              "wait for a CPU\n",
              taken + TXQueue[1].size(), TXQueueRefused[1], static_cast<long long>(longest),
              static_cast<long long>(longestOnClock));
}

// C, v, Y and d against the link table: what each answers, and the frame it leaves on the
// link's ready list.
TEST_F(AgwRequests, LinkRequestsAnswersAndFrames) {
  auto c = NewClient();
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> answer;
    std::vector<std::string> ready; // the new link's ready list (slot 1), exact bytes
    uint8_t state;                  // slot 1 afterwards
    std::string path;
  };
  const std::string sabm = Bytes({0x3F});
  const std::vector<Case> cases = {
      {"C",
       Request(0, 'C', "N0A", "N0B"),
       std::nullopt,
       {WithFCS(Addr("N0B", 0, true) + Addr("N0A", 0, false, true) + sabm)},
       LinkTryLink,
       ""},
      // v takes every field, not only n: three digipeaters, named in request order.
      {"v n=2 three fields",
       Request(0, 'v', "N0A-1", "N0B-2", Bytes({2}) + Field("D1") + Field("D2-3") + Field("D3")),
       std::nullopt,
       {WithFCS(Addr("N0B", 2, true) + Addr("N0A", 1) + Addr("D1", 0) + Addr("D2", 3) +
                Addr("D3", 0, false, true) + sabm)},
       LinkTryLink,
       "D3-0,D2-3,D1-0"},
      {"v empty fields skipped",
       Request(0, 'v', "N0A", "N0B", Bytes({2}) + Field("") + Field("D1")),
       std::nullopt,
       {WithFCS(Addr("N0B", 0, true) + Addr("N0A", 0) + Addr("D1", 0, false, true) + sabm)},
       LinkTryLink,
       "D1-0"},
      {"v n=0",
       Request(0, 'v', "N0A", "N0B", Bytes({0}) + Field("D1")),
       std::nullopt,
       {},
       LinkNoLink,
       ""},
      {"v n=8 over-long path",
       Request(0, 'v', "N0A", "N0B", Bytes({8}) + std::string(80, 'D')),
       std::nullopt,
       {},
       LinkNoLink,
       ""},
      {"v fields short",
       Request(0, 'v', "N0A", "N0B", Bytes({2}) + Field("D1")),
       std::nullopt,
       {},
       LinkNoLink,
       ""},
      {"v no data", Request(0, 'v', "N0A", "N0B"), std::nullopt, {}, LinkNoLink, ""},
      {"Y own link",
       Request(0, 'Y', "OWN", "FAR-3"),
       Bytes({0, 0, 0, 0, 'Y', 0, 0, 0}) + Text("OWN") + std::string(7, '\0') + "FAR-3" +
           std::string(5, '\0') + Bytes({4, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}),
       {},
       LinkNoLink,
       ""},
      {"Y no link", Request(0, 'Y', "OWN", "OTHER"), std::nullopt, {}, LinkNoLink, ""},
      // The answer names the request's own call, in the request's order.
      {"d no link",
       Request(0, 'd', "N0A-0", "N0B-4"),
       AgwFrame(0, 'd', "N0A", "N0B-4", DisconnectedText("N0A")),
       {},
       LinkNoLink,
       ""},
      {"d no link ssid",
       Request(0, 'd', "N0A-9", "N0B"),
       AgwFrame(0, 'd', "N0A-9", "N0B", DisconnectedText("N0A-9")),
       {},
       LinkNoLink,
       ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    InitLinkTable();
    // Slot 0 holds a link of this client with 2 items queued and 3 in its window.
    LinkUpFor(c->Handle, 0, "OWN-0", "FAR-3");
    Slot(0).DataQueue = {"a", "b"};
    Slot(0).Window = {"c", "d", "e"};
    c->Send(t.request);
    if (t.answer) {
      EXPECT_EQ(c->ReadFrame(), *t.answer);
    }
    c->ExpectNothingBeforeSentinel();
    EXPECT_EQ(Slot(1).State, t.state);
    EXPECT_EQ(std::vector<std::string>(Slot(1).ReadyList.begin(), Slot(1).ReadyList.end()),
              t.ready);
    EXPECT_EQ(Slot(1).Path, t.path);
    if (t.state != LinkNoLink) {
      EXPECT_EQ(Slot(1).Owner, c->Handle);
      EXPECT_EQ(Slot(1).Direction, "Outgoing");
      EXPECT_EQ(Slot(1).RetryCount, 1);
    }
    EXPECT_EQ(Slot(0).State, LinkUp);
    EXPECT_TRUE(Slot(0).ReadyList.empty());
  }
}

// Port 1 is channel 2: the link, its answers and its notices stay on that channel.
TEST_F(AgwRequests, SecondChannelLinks) {
  DualChan = true;
  auto c = NewClient();
  c->Send(Request(1, 'C', "N0A", "N0B") + Request(1, 'D', "N0A", "N0B", "x"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Slot(0, 2).State, LinkTryLink);
  EXPECT_EQ(Slot(0, 1).State, LinkNoLink);
  EXPECT_EQ(DescribeAll(Slot(0, 2).ReadyList), std::vector<std::string>({"SABM C1"}));
  // Channel 1 has no such link.
  c->Send(Request(0, 'Y', "N0A", "N0B") + Request(1, 'Y', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwLinkQueueReply(1, "N0A-0", "N0B-0", 1));
  c->Send(Request(1, 'd', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwFrame(1, 'd', "N0B", "N0A", DisconnectedText("N0B")));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Slot(0, 2).State, LinkNoLink);
  EXPECT_EQ(DescribeAll(Slot(0, 2).ReadyList), std::vector<std::string>({"SABM C1", "DISC C1"}));
}

// A reused slot starts clean: nothing of the link it carried before reaches the new one.
TEST_F(AgwRequests, ConnectOnAReusedSlotStartsClean) {
  TAX25Port& p = Slot(0);
  p.VS = 5;
  p.VR = 3;
  p.VA = 4;
  p.SendMark = 5;
  p.RetryCount = 14;
  p.T1 = 19;
  p.T3 = 1000;
  p.DataQueue = {"old"};
  p.Window = {"stale"};
  p.OutOfSeq = {"\x04x"};
  p.TXByte = 50;
  auto c = NewClient();
  c->Send(Request(0, 'C', "N0A", "N0B"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(p.State, LinkTryLink);
  EXPECT_EQ(std::vector<int>({p.VS, p.VR, p.VA, p.SendMark, p.RetryCount}),
            std::vector<int>({0, 0, 0, 0, 1}));
  EXPECT_EQ(p.T1, 0u);
  EXPECT_EQ(p.T3, 0u);
  EXPECT_TRUE(p.DataQueue.empty() && p.Window.empty() && p.OutOfSeq.empty());
  EXPECT_EQ(p.TXByte, 0);
}

// --- Refusals: nothing changes and nothing is answered ---

TEST_F(AgwRequests, RefusedRequestsChangeNothing) {
  DualChan = false;
  auto a = NewClient();
  auto b = NewClient();
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      // Calls the air cannot carry as one station.
      {"C comma", Request(0, 'C', "A,B", "N0B")},
      {"C ssid 16", Request(0, 'C', "N0A", "N0B-16")},
      {"C too long", Request(0, 'C', "TOOLONGX", "N0B")},
      {"C empty from", Request(0, 'C', "", "N0B")},
      {"C empty to", Request(0, 'C', "N0A", "")},
      {"C leading zero ssid", Request(0, 'C', "N0A-05", "N0B")},
      {"C inner blank", Request(0, 'C', "N0 A", "N0B")},
      {"C high byte", Request(0, 'C',
                              "N\xC4"
                              "A",
                              "N0B")},
      {"v bad digi", Request(0, 'v', "N0A", "N0B", Bytes({1}) + Field("D,X"))},
      {"v bad extra digi", Request(0, 'v', "N0A", "N0B", Bytes({1}) + Field("D1") + Field("D-99"))},
      {"M comma", Request(0, 'M', "N0A", "APRS,WIDE1-1", "x")},
      {"M ssid 16", Request(0, 'M', "N0A-16", "APRS", "x")},
      {"M too long", Request(0, 'M', "TOOLONGX", "APRS", "x")},
      {"M empty", Request(0, 'M', "", "APRS", "x")},
      {"V bad digi", Request(0, 'V', "N0A", "APRS", Bytes({1}) + Field("TOOLONGX") + "x")},
      {"D bad call", Request(0, 'D', "OWN,X", "FAR", "x")},
      // Another client's link: no data, no tear-down, no count.
      {"D other's link", Request(0, 'D', "OWN", "FAR", "injected")},
      {"Y other's link", Request(0, 'Y', "OWN", "FAR")},
      {"Y bad call", Request(0, 'Y', "OWN", "FAR-16")},
      {"d bad call", Request(0, 'd', "OWN", "FAR-16")},
      // An existing pair of calls, whoever holds it, is not connected a second time.
      {"C duplicate", Request(0, 'C', "OWN", "FAR")},
      {"v duplicate", Request(0, 'v', "OWN", "FAR", Bytes({1}) + Field("D1"))},
      // A port that fails the port test.
      {"C port 1 single channel", Request(1, 'C', "N0A", "N0B")},
      {"C port 2", Request(2, 'C', "N0A", "N0B")},
      {"M port 2", Request(2, 'M', "N0A", "APRS", "x")},
      {"K port 1 single channel", Request(1, 'K', "", "", Bytes({0, 0x41}))},
      {"K port 255", Request(255, 'K', "", "", Bytes({0, 0x41}))},
      {"d port 2", Request(2, 'd', "N0A", "N0B")},
      {"Y port 2", Request(2, 'Y', "OWN", "FAR")},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    InitLinkTable();
    LinkUpFor(a->Handle, 0, "OWN-0", "FAR-0");
    Slot(0).Window = {"w"};
    const auto before = Table(1);
    const auto before2 = Table(2);
    b->Send(t.request);
    b->ExpectNothingBeforeSentinel();
    a->ExpectNothingBeforeSentinel();
    EXPECT_EQ(Table(1), before);
    EXPECT_EQ(Table(2), before2);
    EXPECT_TRUE(TXQueue[1].empty() && TXQueue[2].empty());
  }

  // d for another client's link is answered as if there were none, and the link stays.
  InitLinkTable();
  LinkUpFor(a->Handle, 0, "OWN-0", "FAR-0");
  b->Send(Request(0, 'd', "OWN", "FAR"));
  EXPECT_EQ(b->ReadFrame(), AgwFrame(0, 'd', "OWN", "FAR", DisconnectedText("OWN")));
  b->ExpectNothingBeforeSentinel();
  a->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Slot(0).State, LinkUp);
  EXPECT_TRUE(Slot(0).ReadyList.empty());
}

TEST_F(AgwRequests, RegisterRefusesCallsTheAirCannotCarry) {
  auto c = NewClient();
  struct Case {
    std::string call;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"TOOLONGX", false},  {"N0CALL-05", false}, {"N0 CAL", false},  {"N0C*", false},
      {"N0CALL-16", false}, {"A,B", false},       {"", false},        {"N0CALL-10", true},
      {"ABCDEF-15", true},  {"a1", true},         {"N0CALL-9", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.call);
    CallRegistry.clear();
    c->Send(Request(0, 'X', t.call));
    const auto f = c->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->back(), t.registered ? '\x01' : '\x00');
    EXPECT_EQ(CallRegistry.size(), t.registered ? 1u : 0u);
  }
}

TEST_F(AgwRequests, ConnectWithEverySlotBusyChangesNothing) {
  auto c = NewClient();
  for (int s = 0; s < LinkSlots; ++s)
    LinkUpFor(c->Handle, s, "OWN-0", "R" + std::to_string(s) + "-0");
  const auto before = Table(1);
  c->Send(Request(0, 'C', "N0A", "N0B"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Table(1), before);
}

// The queues a client fills are bounded: beyond the cap a request is dropped, counted, and
// what was queued before stays.
TEST_F(AgwRequests, QueueCapsRefuseFurtherRequests) {
  auto c = NewClient();
  LinkUpFor(c->Handle, 0, "OWN-0", "FAR-0");
  Slot(0).State = LinkTryLink; // data waits in the queue while the link is set up
  Slot(0).DataQueue.assign(DataQueueMaxItems - 1, "q");
  c->Send(Request(0, 'D', "OWN", "FAR", "last") + Request(0, 'D', "OWN", "FAR", "refused"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Slot(0).DataQueue.size(), DataQueueMaxItems);
  EXPECT_EQ(Slot(0).DataQueue.back(), "last");
  EXPECT_EQ(DataQueueRefused[1], 1u);

  TXQueue[1].clear();
  for (std::size_t i = 0; i + 1 < TXQueueMaxFrames; ++i)
    TXQueue[1].push_back("f");
  c->Send(Request(0, 'M', "N0A", "APRS", "last") + Request(0, 'K', "", "", Bytes({0, 1})) +
          Request(0, 'V', "N0A", "APRS", "x"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(TXQueue[1].size(), TXQueueMaxFrames);
  EXPECT_EQ(ParseFrame(TXQueue[1].back()).Info, "last");
  EXPECT_EQ(TXQueueRefused[1], 2u);
}

// --- A whole connection driven through the tick, the peer simulated ---

class AgwLinkRound : public AgwRequests {
protected:
  // A frame from the peer N0B to us (N0A), as the receive path hands it on.
  static void FromPeer(uint8_t cls, uint8_t type, uint8_t cmd, uint8_t pf, uint8_t nr = 0,
                       uint8_t ns = 0, std::string_view info = "") {
    AX25ReceiveFrame(1, BuildFrame(info, "N0A-0,N0B-0", 0xF0, nr, ns, cls, type, pf, cmd), "AX25");
  }
  // The slot's frames as the channel service would take them.
  static std::vector<std::string> Sent(int slot) { return DescribeAll(TakeReady(1, slot)); }
};

TEST_F(AgwLinkRound, ConnectDataDisconnect) {
  FrackTime.fill(1); // T1 runs out after 10 ticks
  Retries.fill(3);
  auto c = NewClient();
  auto other = NewClient();

  c->Send(Request(0, 'C', "N0A", "N0B"));
  c->ExpectNothingBeforeSentinel();
  const TSlotFound link = FindConnection(1, "N0A-0", "N0B-0");
  ASSERT_TRUE(link.Found);
  const int s = link.Slot;
  EXPECT_EQ(Sent(s), std::vector<std::string>({"SABM C1"}));

  // Data queued while the link is being set up waits; a SABM retry keeps it.
  c->Send(Request(0, 'D', "N0A", "N0B", "early"));
  c->ExpectNothingBeforeSentinel();
  EXPECT_TRUE(Sent(s).empty());
  for (int i = 0; i < 10; ++i)
    AX25TimerTick();
  EXPECT_EQ(Sent(s), std::vector<std::string>({"SABM C1"}));
  ASSERT_EQ(Slot(s).DataQueue.size(), 1u);

  // The peer answers: the owner is told, and the waiting data goes out at once.
  FromPeer(ClassU, FrameUA, 0, 1);
  EXPECT_EQ(c->ReadFrame(), AgwFrame(0, 'C', "N0B", "N0A",
                                     "*** CONNECTED With Station N0B\x0D" + std::string(1, '\0')));
  const auto early = TakeReady(1, s);
  ASSERT_EQ(DescribeAll(early), std::vector<std::string>({"I 0 0 C1"}));
  EXPECT_EQ(ParseFrame(early[0]).Info, "early");

  // An unanswered window is polled after T1; the peer's RR then acknowledges it.
  for (int i = 0; i < 10; ++i)
    AX25TimerTick();
  EXPECT_EQ(Slot(s).State, LinkChkLink);
  EXPECT_EQ(Sent(s), std::vector<std::string>({"I 0 0 C1"}));
  FromPeer(ClassS, FrameRR, 0, 1, 1);
  EXPECT_EQ(Slot(s).State, LinkUp);
  EXPECT_TRUE(Slot(s).Window.empty());

  // Data in the link goes out at once; more data waits while the window is unanswered, and
  // Y counts both.
  c->Send(Request(0, 'D', "N0A", "N0B", "one"));
  c->ExpectNothingBeforeSentinel();
  const auto one = TakeReady(1, s);
  ASSERT_EQ(DescribeAll(one), std::vector<std::string>({"I 1 0 C1"}));
  EXPECT_EQ(ParseFrame(one[0]).Info, "one");
  c->Send(Request(0, 'D', "N0A", "N0B", "two") + Request(0, 'Y', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwLinkQueueReply(0, "N0A-0", "N0B-0", 2));
  EXPECT_TRUE(Sent(s).empty());

  // The peer's I frame acknowledges "one" and reaches the owner only; "two" goes out.
  FromPeer(ClassI, FrameI, 1, 1, 2, 0, "reply");
  EXPECT_EQ(c->ReadFrame(), AgwFrame(0, 'D', "N0B", "N0A", "reply", 0xF0));
  const auto two = TakeReady(1, s);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(Describe(two[0]), "I 2 1 C1");
  EXPECT_EQ(ParseFrame(two[0]).Info, "two");
  FromPeer(ClassS, FrameRR, 0, 1, 3);
  EXPECT_TRUE(Slot(s).Window.empty());
  c->Send(Request(0, 'Y', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwLinkQueueReply(0, "N0A-0", "N0B-0", 0));
  other->ExpectNothingBeforeSentinel();

  // The owner closes: one notice, one DISC, the slot free.
  c->Send(Request(0, 'd', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwFrame(0, 'd', "N0B", "N0A", DisconnectedText("N0B")));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(Sent(s), std::vector<std::string>({"DISC C1"}));
  EXPECT_EQ(Slot(s).State, LinkNoLink);
  EXPECT_FALSE(FindConnection(1, "N0A-0", "N0B-0").Found);
  // Now there is no link to close: the request's own call is named.
  c->Send(Request(0, 'd', "N0A", "N0B"));
  EXPECT_EQ(c->ReadFrame(), AgwFrame(0, 'd', "N0A", "N0B", DisconnectedText("N0A")));
  other->ExpectNothingBeforeSentinel();
}

// A peer that never answers: the SABMs repeat until the retry limit, then the owner gets
// the disconnect notice and a DISC goes out.
TEST_F(AgwLinkRound, UnansweredConnectGivesUp) {
  FrackTime.fill(1);
  Retries.fill(3);
  auto c = NewClient();
  c->Send(Request(0, 'C', "N0A", "N0B-5"));
  c->ExpectNothingBeforeSentinel();
  const int s = FindConnection(1, "N0A-0", "N0B-5").Slot;
  std::vector<std::string> sent;
  for (int i = 0; i < 100 && Slot(s).State != LinkNoLink; ++i) {
    for (const auto& f : Sent(s))
      sent.push_back(f);
    AX25TimerTick();
  }
  for (const auto& f : Sent(s))
    sent.push_back(f);
  EXPECT_EQ(sent, std::vector<std::string>({"SABM C1", "SABM C1", "SABM C1", "DISC C1"}));
  EXPECT_EQ(c->ReadFrame(), AgwFrame(0, 'd', "N0B-5", "N0A", DisconnectedText("N0B-5")));
  c->ExpectNothingBeforeSentinel();
}

} // namespace
