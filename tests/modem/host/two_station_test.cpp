// Two stations of the one modem talk to each other over a simulated radio path: station A
// on channel 1 (N0A), station B on channel 2 (N0B). Whatever the channel service hands to
// the transmitter on one channel reaches the other channel's receive dispatcher, after a
// seeded schedule has dropped, duplicated and delayed it. A connects to B, both send
// several kilobytes, one side disconnects; each side must get exactly the other's bytes,
// in order, with one connect and one disconnect notice and one session log line.
//
// Time runs only through the blocks the test feeds the channel service and the 100 ms
// ticks it gives the link layer; the TCP side is served by pumping the event loop.
#include "agw_client.h"
#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "channel_service.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint8_t ChA = 1;
constexpr uint8_t ChB = 2;
const std::string CallA = "N0A-0";
const std::string CallB = "N0B-0";
constexpr uint16_t BlockLength = 512;
// Far above what any run needs; only keeps a broken build from looping for ever.
constexpr uint64_t MaxBlocks = 600000;

uint8_t Partner(uint8_t ch) {
  return ch == ChA ? ChB : ChA;
}

// What the radio path does to the frames, in per-mille chances per frame (per block and
// channel for Busy), with a jitter of 0..Jitter extra blocks on every arrival. The jitter
// reorders frames of one transmission; it stays below a round trip, so a repeated SABM can
// never overtake the data that followed its UA (which AX.25 could not tell from a new
// connect).
struct TSchedule {
  const char* Name;
  uint32_t Seed;
  int Drop;
  int Dup;
  int Jitter;
  int Busy;
};

const std::vector<TSchedule> Schedules = {
    {"clean", 11, 0, 0, 0, 0},
    {"lossy", 22, 100, 50, 0, 0},
    {"reordering", 33, 0, 100, 2, 0},
    {"harsh", 44, 250, 150, 2, 200},
};

// Bytes 0..255 once, then seeded noise: every byte value crosses the link and no two
// pieces are alike.
std::string TestData(uint32_t seed, std::size_t n) {
  std::string s;
  for (int b = 0; b < 256 && s.size() < n; ++b)
    s.push_back(static_cast<char>(b));
  std::mt19937 r(seed);
  while (s.size() < n)
    s.push_back(static_cast<char>(r() & 0xFF));
  return s;
}

// The data cut into client-sized pieces of 1..256 bytes.
std::vector<std::string> Pieces(const std::string& data, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t n = std::min<std::size_t>(1 + r() % 256, data.size() - pos);
    out.push_back(data.substr(pos, n));
    pos += n;
  }
  return out;
}

// The radio path and the clock: one Step is one sound block on both channels.
class TRadio {
public:
  TRadio(const TSchedule& s, uint32_t seed) : Schedule(s), Random(seed) {}

  // The transmitter of `ch` takes the channel's queue.
  void Transmit(uint8_t ch) {
    for (const std::string& f : TXQueue[ch]) {
      ++Sent;
      if (Roll(Schedule.Drop)) {
        ++Dropped;
        continue;
      }
      const int copies = Roll(Schedule.Dup) ? 2 : 1;
      if (copies == 2) ++Duplicated;
      for (int c = 0; c < copies; ++c) {
        const uint64_t jitter = Schedule.Jitter ? Random() % (Schedule.Jitter + 1) : 0;
        Flights.emplace(std::pair(Block + 1 + jitter, Sequence++), std::pair(Partner(ch), f));
      }
    }
    TXQueue[ch].clear();
  }

  // One block: the frames due now reach the receivers, then each channel is serviced as
  // after a received block, then the link timers run for every 100 ms that has passed.
  void Step() {
    while (!Flights.empty() && Flights.begin()->first.first <= Block) {
      auto n = Flights.extract(Flights.begin());
      if (BeforeDelivery) BeforeDelivery(n.mapped().first, n.mapped().second);
      AX25ReceiveFrame(n.mapped().first, n.mapped().second, "A");
    }
    for (uint8_t ch : {ChA, ChB}) {
      DcdCount[ch] = Roll(Schedule.Busy) ? 0 : 1;
      DcdHold[ch] = 0;
      ServiceChannel(ch, BlockLength);
    }
    ElapsedMs += BlockLength * 1000.0 / RXSampleRateCorr;
    while (ElapsedMs >= NextTickMs) {
      TimerEvent = 3;
      AX25TimerTick();
      NextTickMs += 100.0;
    }
    ++Block;
  }

  bool Quiet() const {
    if (!Flights.empty()) return false;
    for (uint8_t ch : {ChA, ChB}) {
      if (!TXQueue[ch].empty()) return false;
      for (const TAX25Port& p : AX25Port[ch])
        if (!p.ReadyList.empty()) return false;
    }
    return true;
  }

  TLinkTime Now() const {
    return TLinkTime{} + std::chrono::hours(24 * 365 * 50) +
           std::chrono::milliseconds(std::llrint(ElapsedMs));
  }

  const TSchedule& Schedule;
  uint64_t Block = 0;
  uint64_t Sent = 0, Dropped = 0, Duplicated = 0;
  // Sees every frame just before the dispatcher does.
  std::function<void(uint8_t ch, const std::string& frame)> BeforeDelivery;

private:
  bool Roll(int perMille) { return perMille > 0 && static_cast<int>(Random() % 1000) < perMille; }

  std::mt19937 Random;
  uint64_t Sequence = 0;
  double ElapsedMs = 0;
  double NextTickMs = 100.0;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint8_t, std::string>> Flights;
};

// A notice as the user sees it: 'C' or 'd', and what identifies it (the value and the
// remote call for the link layer's hooks, the data text for AGWPE frames).
struct TNotice {
  char Kind;
  std::string Text;
  bool operator==(const TNotice&) const = default;
};

void PrintTo(const TNotice& n, std::ostream* os) {
  *os << n.Kind << " \"";
  for (char c : n.Text) {
    if (static_cast<uint8_t>(c) < 0x20)
      *os << "\\x" << ByteToHex(static_cast<uint8_t>(c));
    else
      *os << c;
  }
  *os << "\"";
}

// One station's user: what it asks of the modem and what reaches it.
class TUser {
public:
  TUser(uint8_t ch, std::string own, std::string remote)
      : Ch(ch), Own(std::move(own)), Remote(std::move(remote)) {}
  virtual ~TUser() = default;
  virtual void Register() = 0;
  virtual void Connect() = 0;
  virtual void Send(const std::vector<std::string>& pieces) = 0;
  virtual void Disconnect() = 0;
  // Collects what has reached the user since the last call.
  virtual void Collect() {}
  // The notices this user must have seen, in order.
  virtual std::vector<TNotice> Expected(bool outgoing, bool endedHere) const = 0;

  const uint8_t Ch;
  const std::string Own;
  const std::string Remote;
  std::string Received;
  std::vector<TNotice> Notices;
};

// Drives the link layer directly, as the AGWPE requests C, D and d do.
class TLinkUser : public TUser {
public:
  TLinkUser(int32_t handle, uint8_t ch, std::string own, std::string remote)
      : TUser(ch, std::move(own), std::move(remote)), Handle(handle) {}

  void Register() override { ASSERT_TRUE(RegisterCall(Handle, Own)); }
  void Connect() override {
    const TSlotFound free = FindFreeConnection(Ch);
    ASSERT_TRUE(free.Found);
    TAX25Port& p = AX25Port[Ch][free.Slot];
    p.OwnCall = Own;
    p.RemoteCall = Remote;
    p.Path.clear();
    ResetLinkTimers(Ch, free.Slot);
    p.Direction = "Outgoing";
    p.Owner = Handle;
    AX25Connect(Ch, free.Slot, Remote + "," + Own);
  }
  void Send(const std::vector<std::string>& pieces) override {
    for (const std::string& piece : pieces) {
      const TSlotFound link = FindConnection(Ch, Own, Remote);
      ASSERT_TRUE(link.Found);
      ASSERT_EQ(AX25Port[Ch][link.Slot].Owner, Handle);
      ASSERT_TRUE(AppendDataQueue(Ch, link.Slot, piece));
      AX25SendWindow(Ch, link.Slot, Remote + "," + Own, AX25Port[Ch][link.Slot].VS);
    }
  }
  void Disconnect() override {
    const TSlotFound link = FindConnection(Ch, Own, Remote);
    ASSERT_TRUE(link.Found);
    ResetLinkTimers(Ch, link.Slot);
    AX25Disconnect(Handle, Ch, link.Slot, Remote + "," + Own);
  }
  std::vector<TNotice> Expected(bool outgoing, bool endedHere) const override {
    return {{'C', (outgoing ? "0 " : "1 ") + Remote}, {'d', (endedHere ? "0 " : "1 ") + Remote}};
  }

  const int32_t Handle;
};

// Routes the link layer's notices and data to the link-level users by handle.
void InstallLinkHooks(std::vector<TLinkUser*> users) {
  auto find = [users](int32_t h, uint8_t ch) -> TLinkUser* {
    for (TLinkUser* u : users)
      if (u->Handle == h) {
        EXPECT_EQ(ch, u->Ch) << "a notice on the other station's channel";
        return u;
      }
    ADD_FAILURE() << "a notice for the unknown owner " << h;
    return nullptr;
  };
  auto remoteOf = [](std::string_view address) {
    return NormalizeCall(SplitAddressPair(address).First);
  };
  LinkOutCalls.AgwNotifyConnected = [=](int32_t h, uint8_t ch, uint8_t v, std::string_view a) {
    if (TLinkUser* u = find(h, ch))
      u->Notices.push_back({'C', std::to_string(v) + " " + remoteOf(a)});
  };
  LinkOutCalls.AgwNotifyDisconnected = [=](int32_t h, uint8_t ch, uint8_t v, std::string_view a) {
    if (TLinkUser* u = find(h, ch))
      u->Notices.push_back({'d', std::to_string(v) + " " + remoteOf(a)});
  };
  LinkOutCalls.AgwSendConnectedData = [=](int32_t h, uint8_t ch, uint8_t pid, std::string_view,
                                          std::string_view data) {
    EXPECT_EQ(pid, 0xF0);
    if (TLinkUser* u = find(h, ch)) u->Received.append(data);
  };
}

// A real AGWPE client over loopback TCP. Each request is followed by a version request,
// and the user waits for its answer: the server handles a client's requests in order, so
// the request has then been acted on, at a known block of the simulation.
class TAgwUser : public TUser {
public:
  TAgwUser(uint16_t port, uint8_t ch, std::string own, std::string remote, std::string ownText,
           std::string remoteText)
      : TUser(ch, std::move(own), std::move(remote)), OwnText(std::move(ownText)),
        RemoteText(std::move(remoteText)) {
    int32_t highest = -1;
    for (const TAgwClient& c : AgwClients)
      highest = std::max(highest, c.Handle);
    Socket.connectToHost("127.0.0.1", port);
    Connected = agwtest::PumpUntil([&] {
      if (Socket.state() != QAbstractSocket::ConnectedState) return false;
      for (const TAgwClient& c : AgwClients)
        if (c.Handle > highest) Handle = c.Handle;
      return Handle > highest;
    });
  }

  void Register() override {
    const std::size_t before = RegisterAnswers.size();
    Socket.write(ToQt(agwtest::Request(0, 'X', OwnText)));
    ASSERT_TRUE(agwtest::PumpUntil([&] {
      Collect();
      return RegisterAnswers.size() > before;
    }));
    EXPECT_EQ(RegisterAnswers.back(), std::string(1, '\x01'));
  }
  void Connect() override { Ask(agwtest::Request(Port(), 'C', OwnText, RemoteText)); }
  void Send(const std::vector<std::string>& pieces) override {
    std::string requests;
    for (const std::string& piece : pieces)
      requests += agwtest::Request(Port(), 'D', OwnText, RemoteText, piece);
    Ask(requests);
  }
  void Disconnect() override { Ask(agwtest::Request(Port(), 'd', OwnText, RemoteText)); }

  void Collect() override {
    const QByteArray b = Socket.readAll();
    Pending.append(b.constData(), static_cast<std::size_t>(b.size()));
    while (Pending.size() >= AgwHeaderSize) {
      const TAgwHeader h = AgwParseHeader(Pending);
      if (Pending.size() < AgwHeaderSize + h.DataLen) break;
      Pending.erase(0, AgwHeaderSize + h.DataLen);
      switch (h.Kind) {
      case 'R':
        ++Answers;
        break;
      case 'X':
        RegisterAnswers.push_back(h.Data);
        break;
      case 'C':
      case 'd':
      case 'D':
        // Unasked frames name this station's link: its port, the remote call, the own call.
        EXPECT_EQ(h.Port, Port());
        EXPECT_EQ(h.CallFrom, Remote);
        EXPECT_EQ(h.CallTo, Own);
        if (h.Kind == 'D') {
          EXPECT_EQ(h.PID, 0xF0);
          EXPECT_LE(h.Data.size(), 250u);
          Received += h.Data;
        } else {
          Notices.push_back({static_cast<char>(h.Kind), h.Data});
        }
        break;
      default:
        ADD_FAILURE() << "unexpected frame kind " << h.Kind;
      }
    }
  }

  std::vector<TNotice> Expected(bool outgoing, bool) const override {
    const std::string remote = StripZeroSsid(Remote);
    return {
        {'C', std::string(outgoing ? "*** CONNECTED With Station " : "*** CONNECTED To Station ") +
                  remote + std::string("\r\0", 2)},
        {'d', "*** DISCONNECTED From Station " + remote + std::string("\r\0", 2)}};
  }

  bool Connected = false;
  int32_t Handle = -1;
  // What the link layer has handed the server for this client so far.
  std::size_t SentBytes = 0;
  std::size_t SentNotices = 0;

private:
  static QByteArray ToQt(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
  }
  uint8_t Port() const { return static_cast<uint8_t>(Ch - 1); }
  void Ask(const std::string& requests) {
    const std::size_t before = Answers;
    Socket.write(ToQt(requests + agwtest::Request(0, 'R')));
    ASSERT_TRUE(agwtest::PumpUntil([&] {
      Collect();
      return Answers > before;
    }));
  }

  const std::string OwnText, RemoteText;
  QTcpSocket Socket;
  std::string Pending;
  std::size_t Answers = 0;
  std::vector<std::string> RegisterAnswers;
};

// A clean modem with both channels on and the session log in a folder of the test's own.
class TwoStations : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitLinkLayer();
    InitChannelService();
    InitDemodulators();
    ModemOutCalls = {};
    LinkOutCalls = {};
    DualChan = true;
    StatLog = true;
    for (uint8_t ch : {ChA, ChB}) {
      ModemKind[ch] = 0; // an AX.25 kind: what is queued is transmitted
      // Short enough that a link left behind would poll within the quiet period.
      IdleTime[ch] = 30;
    }
    Dir = fs::temp_directory_path() /
          ("two_station_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Old = fs::current_path();
    fs::current_path(Dir);
  }
  void TearDown() override {
    fs::current_path(Old);
    fs::remove_all(Dir);
    ModemOutCalls = {};
    LinkOutCalls = {};
    FreeLinkTable();
    ResetSettingsVariables();
  }

  // Sends the session log's lines (without its two header lines) and empties it.
  std::vector<std::string> TakeLogLines() {
    std::vector<std::string> lines;
    std::ifstream f(Dir / "log.txt", std::ios::binary);
    std::string line;
    for (int n = 0; std::getline(f, line); ++n) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (n >= 2) lines.push_back(line);
    }
    f.close();
    fs::remove(Dir / "log.txt");
    return lines;
  }

  struct TRun {
    const TSchedule* Schedule;
    uint8_t Maxframe;
    uint8_t TXFrmMode;
    bool ADisconnects;
    std::size_t BytesA;
    std::size_t BytesB;
  };

  // The whole conversation; `pump` serves the TCP side after every block (and must
  // make the users' Collect see what the server has sent).
  void Converse(const TRun& run, TUser& a, TUser& b, const std::function<void()>& pump = {}) {
    const TSchedule& s = *run.Schedule;
    // Every run draws its own losses, so that each of them meets the first frames lost too.
    const uint32_t seed = s.Seed * 1000 + run.Maxframe * 10 + run.TXFrmMode;
    SeedPersistence(seed);
    for (uint8_t ch : {ChA, ChB}) {
      Maxframe[ch] = run.Maxframe;
      TXFrmMode[ch] = run.TXFrmMode;
    }
    TRadio radio(s, seed);
    Radio = &radio;
    ModemOutCalls.StartTransmit = [&radio](uint8_t ch) { radio.Transmit(ch); };
    LinkOutCalls.Now = [&radio] { return radio.Now(); };
    if (Inject) radio.BeforeDelivery = Inject;

    const std::string dataA = TestData(seed * 7 + 1, run.BytesA);
    const std::string dataB = TestData(seed * 7 + 2, run.BytesB);
    const std::vector<std::string> piecesA = Pieces(dataA, seed + 100);
    const std::vector<std::string> piecesB = Pieces(dataB, seed + 200);
    const std::size_t half = piecesA.size() / 2;

    auto step = [&] {
      radio.Step();
      if (pump) pump();
      a.Collect();
      b.Collect();
    };
    auto runUntil = [&](const std::function<bool()>& done) {
      while (!done() && radio.Block < MaxBlocks)
        step();
      return done();
    };

    ASSERT_NO_FATAL_FAILURE(b.Register());
    ASSERT_NO_FATAL_FAILURE(a.Register());
    ASSERT_NO_FATAL_FAILURE(a.Connect());
    // Half of A's data is handed over while the link is still being set up.
    ASSERT_NO_FATAL_FAILURE(
        a.Send(std::vector<std::string>(piecesA.begin(), piecesA.begin() + half)));

    bool aSentRest = false, bSent = false;
    ASSERT_TRUE(runUntil([&] {
      if (!bSent && !b.Notices.empty()) {
        b.Send(piecesB);
        bSent = true;
      }
      if (!aSentRest && !a.Notices.empty()) {
        a.Send(std::vector<std::string>(piecesA.begin() + half, piecesA.end()));
        aSentRest = true;
      }
      return b.Received.size() >= dataA.size() && a.Received.size() >= dataB.size();
    })) << "data still missing after "
        << radio.Block << " blocks: A got " << a.Received.size() << " of " << dataB.size()
        << ", B got " << b.Received.size() << " of " << dataA.size();
    EXPECT_TRUE(b.Received == dataA) << "B did not receive exactly A's data";
    EXPECT_TRUE(a.Received == dataB) << "A did not receive exactly B's data";

    // Both ends settle in Link with nothing outstanding.
    auto link = [](uint8_t ch, const std::string& own, const std::string& remote) {
      const TSlotFound f = FindConnection(ch, own, remote);
      return f.Found ? &AX25Port[ch][f.Slot] : nullptr;
    };
    ASSERT_TRUE(runUntil([&] {
      const TAX25Port* pa = link(ChA, CallA, CallB);
      const TAX25Port* pb = link(ChB, CallB, CallA);
      return radio.Quiet() && pa && pb && pa->State == LinkUp && pb->State == LinkUp &&
             pa->Window.empty() && pb->Window.empty() && pa->DataQueue.empty() &&
             pb->DataQueue.empty();
    })) << "the links did not settle";
    EXPECT_EQ(link(ChB, CallB, CallA)->Direction, "Incoming");
    EXPECT_EQ(link(ChA, CallA, CallB)->Direction, "Outgoing");
    EXPECT_EQ(a.Notices.size(), 1u);
    EXPECT_EQ(b.Notices.size(), 1u);

    // The users stay a few seconds before one says goodbye: the path has no air time, and
    // a session of under a second would not be logged.
    const uint64_t idleEnd = radio.Block + 3000 / 42;
    ASSERT_TRUE(runUntil([&] { return radio.Block >= idleEnd; }));

    TUser& closer = run.ADisconnects ? a : b;
    ASSERT_NO_FATAL_FAILURE(closer.Disconnect());
    ASSERT_TRUE(runUntil([&] {
      return radio.Quiet() && !link(ChA, CallA, CallB) && !link(ChB, CallB, CallA) &&
             a.Notices.size() >= 2 && b.Notices.size() >= 2;
    })) << "the links did not end";

    // Nothing is left that could still send or notify.
    const uint64_t sent = radio.Sent;
    const std::size_t ra = a.Received.size(), rb = b.Received.size();
    const uint64_t quietEnd = radio.Block + 3 * IdleTime[ChA] * 10 * 100 / 42;
    runUntil([&] { return radio.Block >= quietEnd; });
    EXPECT_EQ(radio.Sent, sent) << "frames after both links ended";
    EXPECT_EQ(a.Received.size(), ra);
    EXPECT_EQ(b.Received.size(), rb);

    EXPECT_EQ(a.Notices, a.Expected(true, run.ADisconnects));
    EXPECT_EQ(b.Notices, b.Expected(false, !run.ADisconnects));
    for (uint8_t ch : {ChA, ChB})
      for (const TAX25Port& p : AX25Port[ch])
        EXPECT_EQ(p.State, LinkNoLink);

    // One session line per side, each counting the bytes that crossed in each direction.
    const std::vector<std::string> lines = TakeLogLines();
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, std::vector<std::string>> byCall;
    for (const std::string& l : lines) {
      std::istringstream in(l);
      std::vector<std::string> f;
      for (std::string w; in >> w;)
        f.push_back(w);
      ASSERT_GE(f.size(), 6u) << l;
      byCall[f[0]] = f;
    }
    ASSERT_EQ(byCall.count(CallA), 1u);
    ASSERT_EQ(byCall.count(CallB), 1u);
    EXPECT_EQ(byCall[CallA][1], CallB);
    EXPECT_EQ(byCall[CallA][3], std::to_string(dataA.size())); // TXByte
    EXPECT_EQ(byCall[CallA][5], std::to_string(dataB.size())); // RXByte
    EXPECT_EQ(byCall[CallB][1], CallA);
    EXPECT_EQ(byCall[CallB][3], std::to_string(dataB.size()));
    EXPECT_EQ(byCall[CallB][5], std::to_string(dataA.size()));

    if (s.Drop > 0) {
      EXPECT_GT(radio.Dropped, 0u);
    }
    if (s.Dup > 0) {
      EXPECT_GT(radio.Duplicated, 0u);
    }
    Radio = nullptr;
  }

  fs::path Dir, Old;
  TRadio* Radio = nullptr;
  std::function<void(uint8_t ch, const std::string& frame)> Inject;
};

// Every window size in both transmit modes over every schedule, on the link layer alone.
TEST_F(TwoStations, LinkLayerCarriesEveryByteOverEverySchedule) {
  for (const TSchedule& s : Schedules)
    for (uint8_t maxframe = 1; maxframe <= 7; ++maxframe)
      for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << s.Name << " Maxframe " << int(maxframe) << " TXFrmMode " << int(mode));
        InitLinkTable();
        InitLinkLayer();
        InitChannelService();
        CallRegistry.clear();
        TLinkUser a(1, ChA, CallA, CallB);
        TLinkUser b(2, ChB, CallB, CallA);
        InstallLinkHooks({&a, &b});
        const bool aCloses = (maxframe + mode) % 2 == 0;
        Converse({&s, maxframe, mode, aCloses, 8000, 6000}, a, b);
        if (HasFatalFailure()) return;
      }
}

// A peer's N(R) outside what was sent (a stale or forged acknowledgement) must not drop
// unacknowledged data: the next poll brings both ends together again.
TEST_F(TwoStations, AcknowledgementOutsideTheWindowLosesNothing) {
  for (const TSchedule& s : Schedules) {
    SCOPED_TRACE(s.Name);
    InitLinkTable();
    InitLinkLayer();
    InitChannelService();
    CallRegistry.clear();
    TLinkUser a(1, ChA, CallA, CallB);
    TLinkUser b(2, ChB, CallB, CallA);
    InstallLinkHooks({&a, &b});
    int forged = 0;
    // Before a frame from B reaches A, an RR or REJ response from B whose N(R) lies
    // behind A's oldest unacknowledged frame goes first.
    Inject = [&](uint8_t ch, const std::string&) {
      if (ch != ChA || forged >= 20) return;
      const TSlotFound f = FindConnection(ChA, CallA, CallB);
      if (!f.Found) return;
      const TAX25Port& p = AX25Port[ChA][f.Slot];
      if (p.State != LinkWaitAck || p.Window.size() < 2) return;
      const uint8_t nr = static_cast<uint8_t>((p.VA + (forged % 2 ? 5 : 7)) & 7);
      ASSERT_FALSE(NrWithinWindow(ChA, f.Slot, nr));
      const uint8_t type = forged % 2 ? FrameREJ : FrameRR;
      AX25ReceiveFrame(ChA, BuildFrame("", CallA + "," + CallB, 0xF0, nr, 0, ClassS, type, 1, 0),
                       "A");
      ++forged;
    };
    Converse({&s, 4, 0, true, 4000, 1000}, a, b);
    Inject = nullptr;
    EXPECT_GE(forged, 4);
    if (HasFatalFailure()) return;
  }
}

// Empty I frames move the sequence numbers but no byte count. When A's client leaves without
// a word on the air and a new client links to B again, B must start the link afresh: with
// the old V(R) (A sent the empty frames) or V(A) (B sent them) kept, the first new frame is
// answered with an N(R) that the sender takes as acknowledging it, or never accepts.
TEST_F(TwoStations, RestartAfterEmptyFramesLosesNothing) {
  for (bool fromA : {true, false})
    for (int empties : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << empties << " empty frames from " << (fromA ? "A" : "B"));
      InitLinkTable();
      InitLinkLayer();
      InitChannelService();
      SeedPersistence(55);
      TRadio radio(Schedules[0], 55);
      ModemOutCalls.StartTransmit = [&radio](uint8_t ch) { radio.Transmit(ch); };
      TLinkUser a(1, ChA, CallA, CallB);
      TLinkUser b(2, ChB, CallB, CallA);
      TLinkUser again(3, ChA, CallA, CallB);
      InstallLinkHooks({&a, &b, &again});
      LinkOutCalls.Now = [&radio] { return radio.Now(); };
      auto runUntil = [&](const std::function<bool()>& done) {
        for (int n = 0; n < 20000 && !done(); ++n)
          radio.Step();
        return done();
      };
      // Nothing on the air, and the links that still exist have nothing outstanding.
      auto settled = [&](std::initializer_list<const TUser*> users) {
        if (!radio.Quiet()) return false;
        for (const TUser* u : users) {
          const TSlotFound f = FindConnection(u->Ch, u->Own, u->Remote);
          if (!f.Found) continue;
          const TAX25Port& p = AX25Port[u->Ch][f.Slot];
          if (p.State != LinkUp || !p.Window.empty() || !p.DataQueue.empty()) return false;
        }
        return true;
      };

      ASSERT_NO_FATAL_FAILURE(b.Register());
      ASSERT_NO_FATAL_FAILURE(a.Register());
      ASSERT_NO_FATAL_FAILURE(a.Connect());
      ASSERT_TRUE(runUntil([&] {
        return !a.Notices.empty() && !b.Notices.empty() && settled({&a, &b});
      }));
      TUser& sender = fromA ? static_cast<TUser&>(a) : b;
      ASSERT_NO_FATAL_FAILURE(sender.Send(std::vector<std::string>(empties, "")));
      ASSERT_TRUE(runUntil([&] { return settled({&a, &b}); }));
      ASSERT_TRUE(a.Received.empty() && b.Received.empty());

      AgwClientGone(a.Handle);
      ASSERT_NO_FATAL_FAILURE(again.Register());
      ASSERT_NO_FATAL_FAILURE(again.Connect());
      ASSERT_TRUE(runUntil([&] { return !again.Notices.empty() && settled({&again, &b}); }));
      ASSERT_NO_FATAL_FAILURE(again.Send({"hello"}));
      ASSERT_NO_FATAL_FAILURE(b.Send({"world"}));
      ASSERT_TRUE(runUntil([&] { return settled({&again, &b}); }));

      EXPECT_EQ(b.Received, "hello");
      EXPECT_EQ(again.Received, "world");
      const TSlotFound linkA = FindConnection(ChA, CallA, CallB);
      const TSlotFound linkB = FindConnection(ChB, CallB, CallA);
      EXPECT_TRUE(linkA.Found && linkB.Found) << "the new link failed";
      if (linkA.Found && linkB.Found) {
        EXPECT_EQ(AX25Port[ChA][linkA.Slot].TXByte, 5);
        EXPECT_EQ(AX25Port[ChB][linkB.Slot].TXByte, 5);
      }
      EXPECT_EQ(a.Notices, (std::vector<TNotice>{{'C', "0 " + CallB}}));
      EXPECT_EQ(again.Notices, (std::vector<TNotice>{{'C', "0 " + CallB}}));
      // Eight empty frames bring the numbers round to 0: the old link is as good as new.
      std::vector<TNotice> atB = {{'C', "1 " + CallA}};
      if (empties % 8 != 0) {
        atB.push_back({'d', "1 " + CallA});
        atB.push_back({'C', "1 " + CallA});
      }
      EXPECT_EQ(b.Notices, atB);
      ModemOutCalls = {};
      LinkOutCalls = {};
      if (HasFatalFailure()) return;
    }
}

// The same conversation between two AGWPE clients over real TCP: X, C, D with every byte
// value, d; each client gets the other's data and the notices as the server words them.
TEST_F(TwoStations, AgwpeClientsConverseOverTheRadioPath) {
  agwtest::EnsureApp();
  AGWServerPort = 0;
  AgwMessageBox = [](std::string_view t) { ADD_FAILURE() << t; };
  struct Case {
    const TSchedule* schedule;
    uint8_t maxframe;
    uint8_t mode;
    bool aCloses;
  };
  const std::vector<Case> cases = {{&Schedules[0], 7, 0, true},
                                   {&Schedules[1], 4, 1, false},
                                   {&Schedules[2], 2, 0, true},
                                   {&Schedules[3], 6, 1, false},
                                   {&Schedules[3], 3, 0, true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.schedule->Name << " Maxframe " << int(t.maxframe)
                                    << " TXFrmMode " << int(t.mode));
    InitLinkTable();
    InitLinkLayer();
    InitChannelService();
    AgwInit();
    StartAgwServer();
    ASSERT_TRUE(ServerSocket1 && ServerSocket1->IsListening());
    {
      TAgwUser a(ServerSocket1->ListeningPort(), ChA, CallA, CallB, "N0A", "N0B");
      TAgwUser b(ServerSocket1->ListeningPort(), ChB, CallB, CallA, "N0B", "N0A");
      ASSERT_TRUE(a.Connected && b.Connected);
      // The server's own senders, counted on the way so that the test knows what is due.
      auto user = [&](int32_t h) -> TAgwUser& { return h == a.Handle ? a : b; };
      LinkOutCalls.AgwNotifyConnected = [&](int32_t h, uint8_t ch, uint8_t v, std::string_view ad) {
        ++user(h).SentNotices;
        AgwNotifyConnected(h, ch, v, ad);
      };
      LinkOutCalls.AgwNotifyDisconnected = [&](int32_t h, uint8_t ch, uint8_t v,
                                               std::string_view ad) {
        ++user(h).SentNotices;
        AgwNotifyDisconnected(h, ch, v, ad);
      };
      LinkOutCalls.AgwSendConnectedData = [&](int32_t h, uint8_t ch, uint8_t pid,
                                              std::string_view ad, std::string_view data) {
        user(h).SentBytes += data.size();
        AgwSendConnectedData(h, ch, pid, ad, data);
      };
      LinkOutCalls.AgwMonitorFrame = AgwMonitorFrame;
      LinkOutCalls.AgwSendRawFrame = AgwSendRawFrame;
      // After every block each client has everything the server sent it in that block.
      auto pump = [&] {
        for (TAgwUser* u : {&a, &b}) {
          if (u->Received.size() == u->SentBytes && u->Notices.size() == u->SentNotices) continue;
          EXPECT_TRUE(agwtest::PumpUntil([&] {
            u->Collect();
            return u->Received.size() == u->SentBytes && u->Notices.size() == u->SentNotices;
          }));
        }
      };
      Converse({t.schedule, t.maxframe, t.mode, t.aCloses, 5000, 4000}, a, b, pump);
    }
    LinkOutCalls = {};
    AgwDone();
    if (HasFatalFailure()) return;
  }
  AgwMessageBox = nullptr;
}

} // namespace
