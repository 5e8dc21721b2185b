// ACKMODE end to end: KISS clients on loopback send frames with and without ACKMODE ids;
// the channel service hands them on when it grants the channel (to the AGWPE raw-frame
// clients, to the transmitter), and the next link timer tick answers each id to the
// client that sent it. Also the echo of the frames the links queue to every KISS client.
//
// The blocks and ticks are driven by the test; the TCP side by pumping the event loop.
// What a client got is checked up to a marker frame sent to every client, so "nothing
// else arrived" is a fact and not a timeout.
#include "agw_client.h"
#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "channel_service.h"
#include "hex_text.h"
#include "kiss_mode.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::PumpUntil;
using agwtest::Request;

std::string WithFcs(std::string f) {
  AppendFCS(f);
  return f;
}

using TChannelFrames = std::vector<std::pair<uint8_t, std::string>>;

TChannelFrames ByChannel(TChannelFrames v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  return v;
}

const std::string Marker = Bytes({0xC0, 0x00, 'M', 0xC0});

// A KISS client that keeps everything it receives.
struct TKissClient {
  QTcpSocket Socket;
  std::string Got;
  std::string Key; // the server's row key for this client

  void Send(const std::string& bytes) {
    Socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    Socket.flush();
  }
};

class KissAckMode : public ::testing::Test {
protected:
  void SetUp() override {
    agwtest::EnsureApp();
    ResetSettingsVariables();
    InitLinkTable();
    InitLinkLayer();
    InitChannelService();
    InitDemodulators();
    SeedPersistence(5);
    KissInit();
    KissShowWarning = nullptr;
    KISSServerEnabled = true;
    KISSServerPort = 0;
    StartKissServer();
    ASSERT_TRUE(KissServerActive());
    AGWServerEnabled = true;
    AGWServerPort = 0;
    AgwMessageBox = [](std::string_view t) { ADD_FAILURE() << t; };
    AgwInit();
    StartAgwServer();
    ASSERT_TRUE(ServerSocket1 && ServerSocket1->IsListening());

    // Wired as the program wires them.
    ModemOutCalls = {};
    ModemOutCalls.SendKissFrameToClients = SendKissFrameToClients;
    ModemOutCalls.AgwSendRawFrame = AgwSendRawFrame;
    ModemOutCalls.KissTakeTxFrames = KissTakeTxFrames;
    ModemOutCalls.KissAckPendingToReady = KissAckPendingToReady;
    // The transmitter takes what the channel service queued.
    ModemOutCalls.StartTransmit = [this](uint8_t ch) {
      while (!TXQueue[ch].empty())
        Air.emplace_back(ch, TXQueue[ch].take_front());
    };
    LinkOutCalls = {};
    LinkOutCalls.KissSendAckMode = KissSendAckMode;
  }
  void TearDown() override {
    Kiss.clear();
    Raw.reset();
    KissDone();
    AgwDone();
    QCoreApplication::processEvents();
    ModemOutCalls = {};
    LinkOutCalls = {};
    AgwMessageBox = nullptr;
    FreeLinkTable();
    ResetSettingsVariables();
  }

  TKissClient& ConnectKiss() {
    const std::size_t rows = KissClientSockets.size();
    auto c = std::make_unique<TKissClient>();
    TKissClient* p = c.get();
    QObject::connect(&c->Socket, &QTcpSocket::readyRead, [p] {
      const QByteArray a = p->Socket.readAll();
      p->Got.append(a.constData(), static_cast<std::size_t>(a.size()));
    });
    c->Socket.connectToHost(QHostAddress::LocalHost, KissServerListenPort());
    EXPECT_TRUE(PumpUntil([&] { return KissClientSockets.size() == rows + 1; }));
    if (KissClientSockets.size() == rows + 1) c->Key = KissClientSockets.back();
    Kiss.push_back(std::move(c));
    return *p;
  }

  // An AGWPE client that asked for raw frames.
  void ConnectRaw() {
    Raw = std::make_unique<agwtest::Client>(ServerSocket1->ListeningPort());
    ASSERT_TRUE(Raw->Connected);
    Raw->Send(Request(0, 'k'));
    Raw->ExpectNothingBeforeSentinel();
  }

  // Sends a stream and waits until the server has decoded all of it: a last byte without
  // FEND stays in the client's buffer, which happens only after everything before it.
  void SendAll(TKissClient& c, const std::string& stream) {
    c.Send(stream + "Q");
    ASSERT_TRUE(PumpUntil([&] {
      for (std::size_t i = 0; i < KissClientSockets.size(); ++i)
        if (KissClientSockets[i] == c.Key) return KissClientBuffers[i] == "Q";
      return false;
    }));
  }

  // Every client gets the marker; what each got is then exactly what the server sent it.
  void Mark() {
    auto marks = [](const std::string& got) {
      std::size_t n = 0;
      for (std::size_t p = got.find(Marker); p != std::string::npos; p = got.find(Marker, p + 1))
        ++n;
      return n;
    };
    std::vector<std::size_t> before;
    for (auto& c : Kiss)
      before.push_back(marks(c->Got));
    SendKissFrameToClients(1, WithFcs("M"));
    for (std::size_t i = 0; i < Kiss.size(); ++i) {
      TKissClient& c = *Kiss[i];
      if (c.Socket.state() != QAbstractSocket::ConnectedState) continue;
      EXPECT_TRUE(PumpUntil([&] {
        return marks(c.Got) > before[i] && c.Got.size() >= Marker.size() &&
               c.Got.compare(c.Got.size() - Marker.size(), Marker.size(), Marker) == 0;
      }));
    }
  }

  // Blocks on both channels with a free channel: the defaults grant every second block.
  void FreeBlocks(int n, uint8_t onlyCh = 0) {
    for (int i = 0; i < n; ++i)
      for (uint8_t ch : {1, 2}) {
        DcdCount[ch] = onlyCh == 0 || onlyCh == ch ? 1 : 0;
        DcdHold[ch] = 0;
        ServiceChannel(ch, 512);
      }
  }

  void Tick() {
    TimerEvent = 3;
    AX25TimerTick();
  }

  std::vector<std::unique_ptr<TKissClient>> Kiss;
  std::unique_ptr<agwtest::Client> Raw;
  std::vector<std::pair<uint8_t, std::string>> Air;
};

// Each client stream, on a transmitting kind and on the satellite kind of this build:
// the frames wait for the grant, then go to the raw-frame client and the transmitter; the
// ids wait for the tick after it, then reach the sender alone.
TEST_F(KissAckMode, IdsAreAnsweredToTheirSenderAfterGrantAndTick) {
  struct Case {
    const char* name;
    bool dualChan;
    std::string stream;
    std::vector<std::pair<uint8_t, std::string>> frames; // handed on, without check sequence
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"one id",
       false,
       Bytes({0xC0, 0x0C, 0x12, 0x34, 'h', 'i', 0xC0}),
       {{1, "hi"}},
       Bytes({0xC0, 0x0C, 0x12, 0x34, 0xC0})},
      {"ids in order share their FENDs",
       false,
       Bytes({0xC0, 0x0C, 0x00, 0x01, 'a', 0xC0, 0xC0, 0x0C, 0x00, 0x02, 'b', 0xC0}),
       {{1, "a"}, {1, "b"}},
       Bytes({0xC0, 0x0C, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x02, 0xC0})},
      {"id holding FEND and FESC",
       false,
       Bytes({0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 'x', 0xC0}),
       {{1, "x"}},
       Bytes({0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0})},
      {"id without frame",
       false,
       Bytes({0xC0, 0x0C, 0x56, 0x78, 0xC0}),
       {{1, ""}},
       Bytes({0xC0, 0x0C, 0x56, 0x78, 0xC0})},
      {"plain data frame", false, Bytes({0xC0, 0x00, 'p', 'q', 0xC0}), {{1, "pq"}}, ""},
      {"data and an id",
       false,
       Bytes({0xC0, 0x00, 'p', 0xC0, 0xC0, 0x0C, 0x00, 0x09, 'z', 0xC0}),
       {{1, "p"}, {1, "z"}},
       Bytes({0xC0, 0x0C, 0x00, 0x09, 0xC0})},
      {"id cut short", false, Bytes({0xC0, 0x0C, 0x12, 0xC0}), {}, ""},
      {"other command", false, Bytes({0xC0, 0x01, 0x05, 0xC0}), {}, ""},
      {"channel B while off", false, Bytes({0xC0, 0x1C, 0x12, 0x34, 'x', 0xC0}), {}, ""},
      {"channel B",
       true,
       Bytes({0xC0, 0x1C, 0x12, 0x34, 'x', 0xC0}),
       {{2, "x"}},
       Bytes({0xC0, 0x1C, 0x12, 0x34, 0xC0})},
      {"both channels",
       true,
       Bytes({0xC0, 0x0C, 0x00, 0x01, 'a', 0xC0, 0xC0, 0x1C, 0x00, 0x02, 'b', 0xC0}),
       {{1, "a"}, {2, "b"}},
       Bytes({0xC0, 0x0C, 0x00, 0x01, 0xC0, 0xC0, 0x1C, 0x00, 0x02, 0xC0})},
  };
  for (const uint8_t kind : {0, 251})
    for (const Case& t : cases) {
      SCOPED_TRACE(testing::Message() << t.name << ", kind " << int(kind));
      DualChan = t.dualChan;
      ModemKind[1] = ModemKind[2] = kind;
      Air.clear();
      TKissClient& sender = ConnectKiss();
      TKissClient& other = ConnectKiss();
      ASSERT_NO_FATAL_FAILURE(ConnectRaw());
      ASSERT_NO_FATAL_FAILURE(SendAll(sender, t.stream));

      // Nothing is answered before the channel has been granted.
      Tick();
      Mark();
      EXPECT_EQ(Hex(sender.Got), Hex(Marker));

      // The grant hands the frames on; the answers wait for the tick.
      FreeBlocks(6);
      Mark();
      EXPECT_EQ(Hex(sender.Got), Hex(Marker + Marker));
      for (uint8_t ch : {1, 2}) {
        EXPECT_TRUE(KissTxFrames[ch].empty());
        EXPECT_TRUE(KissAckPending[ch].empty());
      }
      // Each channel keeps its order; the two channels are granted independently.
      std::vector<std::pair<uint8_t, std::string>> expectAir, expectRaw, gotRaw;
      for (const auto& [ch, f] : t.frames) {
        expectRaw.emplace_back(
            ch, AgwRawFrame(ch - 1, "", "", std::string(1, static_cast<char>((ch - 1) << 4)) + f));
        expectAir.emplace_back(ch, WithFcs(f));
        const auto got = Raw->ReadFrame();
        ASSERT_TRUE(got.has_value());
        gotRaw.emplace_back(static_cast<uint8_t>((*got)[0] + 1), *got);
      }
      Raw->ExpectNothingBeforeSentinel();
      EXPECT_EQ(ByChannel(gotRaw), expectRaw);
      // The satellite kind only receives: the frames end at the channel service.
      if (kind >= 128) expectAir.clear();
      EXPECT_EQ(ByChannel(Air), expectAir);

      Tick();
      Mark();
      EXPECT_EQ(Hex(sender.Got), Hex(Marker + Marker + t.answer + Marker));
      Tick();
      Mark();
      EXPECT_EQ(Hex(sender.Got), Hex(Marker + Marker + t.answer + Marker + Marker));
      EXPECT_EQ(Hex(other.Got), Hex(Marker + Marker + Marker + Marker));
      for (uint8_t ch : {1, 2})
        EXPECT_TRUE(KissAckReady[ch].empty());

      Kiss.clear();
      Raw.reset();
      ASSERT_TRUE(PumpUntil([] { return KissClientSockets.empty() && AgwClients.empty(); }));
    }
}

// What the links queue goes to every KISS client at the grant, before the KISS clients'
// own frames join the queue: those are not sent back.
TEST_F(KissAckMode, LinkFramesAreEchoedToEveryClientButClientFramesAreNot) {
  for (const uint8_t kind : {0, 251}) {
    SCOPED_TRACE(testing::Message() << "kind " << int(kind));
    ModemKind[1] = kind;
    Air.clear();
    InitLinkTable();
    TKissClient& a = ConnectKiss();
    TKissClient& b = ConnectKiss();
    // A connect request leaves a SABM on its slot's ready list.
    TAX25Port& p = AX25Port[1][3];
    p.OwnCall = "N0A-0";
    p.RemoteCall = "N0B-0";
    AX25Connect(1, 3, "N0B-0,N0A-0");
    ASSERT_EQ(p.ReadyList.size(), 1u);
    const std::string sabm = p.ReadyList.front();
    ASSERT_EQ(sabm.find_first_of("\xC0\xDB"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(
        SendAll(a, Bytes({0xC0, 0x00, 'k', '1', 0xC0, 0xC0, 0x0C, 0x01, 0x02, 'k', '2', 0xC0})));

    FreeBlocks(6);
    Tick();
    Mark();
    const std::string echo = std::string("\xC0\x00", 2) + sabm.substr(0, sabm.size() - 2) + "\xC0";
    EXPECT_EQ(Hex(a.Got), Hex(echo + Bytes({0xC0, 0x0C, 0x01, 0x02, 0xC0}) + Marker));
    EXPECT_EQ(Hex(b.Got), Hex(echo + Marker));
    std::vector<std::pair<uint8_t, std::string>> expectAir = {
        {1, sabm}, {1, WithFcs("k1")}, {1, WithFcs("k2")}};
    if (kind >= 128) expectAir.clear();
    EXPECT_EQ(Air, expectAir);
    Kiss.clear();
    ASSERT_TRUE(PumpUntil([] { return KissClientSockets.empty(); }));
  }
}

// Answers wait while the channel transmits, and go only to clients still there: the same
// id from two clients is answered once to each, and a client that has gone gets nothing.
TEST_F(KissAckMode, AnswersWaitWhileTransmittingAndFollowTheirClient) {
  TKissClient& a = ConnectKiss();
  TKissClient& b = ConnectKiss();
  TKissClient& gone = ConnectKiss();
  TKissClient& quiet = ConnectKiss();
  ASSERT_NO_FATAL_FAILURE(ConnectRaw());
  const std::string ack = Bytes({0xC0, 0x0C, 0x12, 0x34, 0xC0});
  ASSERT_NO_FATAL_FAILURE(SendAll(a, Bytes({0xC0, 0x0C, 0x12, 0x34, 'a', 0xC0})));
  ASSERT_NO_FATAL_FAILURE(SendAll(b, Bytes({0xC0, 0x0C, 0x12, 0x34, 'b', 0xC0})));
  ASSERT_NO_FATAL_FAILURE(SendAll(gone, Bytes({0xC0, 0x0C, 0x12, 0x34, 'g', 0xC0})));
  const std::string goneKey = gone.Key;
  gone.Socket.disconnectFromHost();
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& k : KissClientSockets)
      if (k == goneKey) return false;
    return true;
  }));

  // A busy channel is not granted: ticks answer nothing.
  for (int i = 0; i < 4; ++i) {
    FreeBlocks(3, 2);
    Tick();
  }
  EXPECT_EQ(KissAckPending[1].size(), 3u);
  // Granted, but the channel transmits when the tick comes.
  FreeBlocks(6);
  ASSERT_EQ(KissAckReady[1].size(), 3u);
  TXState[1] = 2;
  Tick();
  Mark();
  EXPECT_EQ(Hex(a.Got), Hex(Marker));
  TXState[1] = 0;
  Tick();
  Mark();
  EXPECT_EQ(Hex(a.Got), Hex(Marker + ack + Marker));
  EXPECT_EQ(Hex(b.Got), Hex(Marker + ack + Marker));
  EXPECT_EQ(Hex(quiet.Got), Hex(Marker + Marker));
  EXPECT_TRUE(KissAckReady[1].empty());
  // The frame of the client that left is handed on all the same.
  for (const char* f : {"a", "b", "g"})
    EXPECT_EQ(Raw->ReadFrame(), AgwRawFrame(0, "", "", std::string(1, '\0') + f));
  Raw->ExpectNothingBeforeSentinel();
}

} // namespace
