// The KISS server over real TCP on loopback: clients connect to the listening port and
// receive frames, send frames, get their ACKMODE answers, and are dropped when they
// misbehave.
#include "ax25.h"
#include "ax25_demod.h"
#include "hex_text.h"
#include "kiss_mode.h"
#include "outcalls.h"
#include "raw_client.h"
#include "testsignal.h"
#include "zv1receiver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

std::string WithFcs(std::string f) {
  AppendFCS(f);
  return f;
}

// Runs the event loop until `done` holds or a generous bound passes; the bound only
// keeps a broken build from hanging, it is not a measure of speed.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// A KISS client that collects everything it receives.
struct TClient {
  QTcpSocket Socket;
  std::string Got;
  bool Closed = false;

  explicit TClient(uint16_t port) {
    QObject::connect(&Socket, &QTcpSocket::readyRead, [this] {
      const QByteArray a = Socket.readAll();
      Got.append(a.constData(), static_cast<std::size_t>(a.size()));
    });
    QObject::connect(&Socket, &QTcpSocket::disconnected, [this] { Closed = true; });
    Socket.connectToHost(QHostAddress::LocalHost, port);
  }
  void Send(const std::string& bytes) {
    Socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    Socket.flush();
  }
};

class KissServer : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "kiss_server_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }
  void SetUp() override {
    ResetSettingsVariables();
    KissInit();
    Warnings.clear();
    KissShowWarning = [this](std::string_view t) { Warnings.emplace_back(t); };
    KISSServerEnabled = true;
    KISSServerPort = 0; // any free port
    StartKissServer();
    ASSERT_TRUE(KissServerActive());
    Port = KissServerListenPort();
    ASSERT_NE(Port, 0);
  }
  void TearDown() override {
    Clients.clear();
    KissDone();
    KissShowWarning = nullptr;
    QCoreApplication::processEvents();
    ResetSettingsVariables();
  }
  // Connects a client and waits until the server has its row.
  TClient& Connect() {
    const std::size_t rows = KissClientSockets.size();
    Clients.push_back(std::make_unique<TClient>(Port));
    EXPECT_TRUE(WaitFor([&] { return KissClientSockets.size() == rows + 1; }));
    return *Clients.back();
  }

  uint16_t Port = 0;
  std::vector<std::unique_ptr<TClient>> Clients;
  std::vector<std::string> Warnings;
};

TEST_F(KissServer, EveryClientReceivesEachFrameAsExactKissBytes) {
  DualChan = true;
  TClient& a = Connect();
  TClient& b = Connect();
  TClient& c = Connect();
  SendKissFrameToClients(1, WithFcs(B({0x01, 0xC0, 0x02, 0xDB, 0x03})));
  SendKissFrameToClients(1, B({0x55, 0x66})); // a check sequence alone: nothing is sent
  SendKissFrameToClients(2, WithFcs("B"));
  const std::string want =
      B({0xC0, 0x00, 0x01, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0x03, 0xC0, 0xC0, 0x10, 'B', 0xC0});
  for (TClient* cl : {&a, &b, &c}) {
    EXPECT_TRUE(WaitFor([&] { return cl->Got.size() >= want.size(); }));
    EXPECT_EQ(Hex(cl->Got), Hex(want));
  }
}

// Escaping written out byte by byte, for the expected client bytes.
std::string KissDataFrame(uint8_t type, std::string_view data) {
  std::string out = B({0xC0, type});
  for (char c : data) {
    if (static_cast<uint8_t>(c) == 0xC0)
      out += B({0xDB, 0xDC});
    else if (static_cast<uint8_t>(c) == 0xDB)
      out += B({0xDB, 0xDD});
    else
      out += c;
  }
  return out + B({0xC0});
}

// A generated ZureVer-1 signal through the receive chain: the decoded beacons reach a
// TCP client as KISS data frames of channel A, without the check sequence.
TEST_F(KissServer, DecodedBeaconsReachTheClientAsExactKissBytes) {
  TClient& viewer = Connect();
  std::string escaped = ZureVerBeacon(2);
  escaped[7] = static_cast<char>(0xC0);
  escaped[8] = static_cast<char>(0xDB);
  const std::vector<std::string> beacons = {ZureVerBeacon(1), escaped};

  InitDemodulators();
  ModemOutCalls = {};
  ModemOutCalls.SendKissFrameToClients = SendKissFrameToClients;
  SetupZureVerReceiver(1, 12000);
  FeedStereo(MakeZureVerSignal(beacons, {}));
  ModemOutCalls = {};
  FreeDemodulators();

  std::string want;
  for (const std::string& b : beacons)
    want += KissDataFrame(0x00, ZureVerDeliveredFrame(b));
  EXPECT_TRUE(WaitFor([&] { return viewer.Got.size() >= want.size(); }));
  EXPECT_EQ(Hex(viewer.Got), Hex(want));
  // The viewer takes 27 bytes after unescaping as a beacon: the type byte and 26.
  const std::string first = viewer.Got.substr(0, viewer.Got.find(static_cast<char>(0xC0), 1));
  EXPECT_EQ(first.size() - 1, 27u);
}

TEST_F(KissServer, ClientFramesAreUnescapedAndQueued) {
  TClient& a = Connect();
  // Several frames in one write, with escapes and a doubled FEND.
  a.Send(B({0xC0, 0x00, 0x41, 0xDB, 0xDC, 0x42, 0xC0, 0xC0, 0x00, 0xDB, 0xDD, 0xDC, 0xC0, 0x00,
            0x43, 0xC0}));
  ASSERT_TRUE(WaitFor([] { return KissTxFrames[1].size() == 3; }));
  EXPECT_EQ(Hex(KissTxFrames[1][0]), Hex(WithFcs(B({0x41, 0xC0, 0x42}))));
  EXPECT_EQ(Hex(KissTxFrames[1][1]), Hex(WithFcs(B({0xDB, 0xDC}))));
  EXPECT_EQ(Hex(KissTxFrames[1][2]), Hex(WithFcs(B({0x43}))));
}

TEST_F(KissServer, FrameSplitOverTwoReadsIsDecodedOnce) {
  TClient& a = Connect();
  a.Send(B({0xC0, 0x00, 'h', 'e'}));
  // The first part has been read and stored before the rest is sent.
  ASSERT_TRUE(WaitFor([] {
    return !KissClientBuffers.empty() && KissClientBuffers[0] == B({0x00, 'h', 'e'});
  }));
  EXPECT_TRUE(KissTxFrames[1].empty());
  a.Send(B({'l', 'l', 'o', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return !KissTxFrames[1].empty(); }));
  EXPECT_EQ(Hex(KissTxFrames[1][0]), Hex(WithFcs("hello")));
  EXPECT_EQ(KissTxFrames[1].size(), 1u);
}

TEST_F(KissServer, ClientLeavingMidFrameLeavesNothingBehind) {
  TClient& a = Connect();
  TClient& b = Connect();
  a.Send(B({0xC0, 0x00, 'p', 'a', 'r', 't'}));
  ASSERT_TRUE(
      WaitFor([] { return KissClientBuffers.size() == 2 && !KissClientBuffers[0].empty(); }));
  a.Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([] { return KissClientSockets.size() == 1; }));
  EXPECT_TRUE(KissTxFrames[1].empty());
  // The remaining client's stream starts clean and it still receives frames.
  b.Send(B({'q', 0xC0}));
  b.Send(B({0xC0, 0x00, 'b', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return !KissTxFrames[1].empty(); }));
  // "q" alone is a type byte without data: dropped.
  EXPECT_EQ(Hex(KissTxFrames[1][0]), Hex(WithFcs("b")));
  SendKissFrameToClients(1, WithFcs("z"));
  EXPECT_TRUE(WaitFor([&] { return b.Got == B({0xC0, 0x00, 'z', 0xC0}); }));
}

TEST_F(KissServer, ClientSendingTooMuchWithoutFendIsDisconnected) {
  TClient& patient = Connect();
  TClient& flooding = Connect();
  patient.Send(B({0xC0}) + std::string(KissMaxPiece, 'x'));
  ASSERT_TRUE(WaitFor(
      [] { return !KissClientBuffers.empty() && KissClientBuffers[0].size() == KissMaxPiece; }));
  flooding.Send(B({0xC0}) + std::string(KissMaxPiece + 1, 'x'));
  EXPECT_TRUE(WaitFor([&] { return flooding.Closed; }));
  EXPECT_TRUE(WaitFor([] { return KissClientSockets.size() == 1; }));
  EXPECT_FALSE(patient.Closed);
  // The patient client's long frame still ends normally.
  patient.Send(B({0xC0}));
  EXPECT_TRUE(
      WaitFor([] { return KissClientBuffers.size() == 1 && KissClientBuffers[0].empty(); }));
}

TEST_F(KissServer, AckModeAnswersGoToTheSendingClientOnly) {
  KISSOptimization[1] = true;
  TClient& a = Connect();
  TClient& b = Connect();
  TClient& quiet = Connect();
  a.Send(B({0xC0, 0x0C, 0x12, 0x34, 'f', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return KissAckPending[1].size() == 1; }));
  // The same id from another client, then an id holding FEND and FESC; b's second frame
  // repeats a's and is refused by the optimiser, but is answered all the same.
  b.Send(B({0xC0, 0x0C, 0x12, 0x34, 'g', 0xC0, 0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 'f', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return KissAckPending[1].size() == 3; }));
  EXPECT_EQ(KissTxFrames[1].size(), 2u);

  // Nothing is answered before the channel service has taken the frames.
  KissSendAckMode(1);
  KissTakeTxFrames(1);
  KissAckPendingToReady(1);
  KissSendAckMode(1);
  const std::string wantA = B({0xC0, 0x0C, 0x12, 0x34, 0xC0});
  const std::string wantB = B({0xC0, 0x0C, 0x12, 0x34, 0xC0, 0x0C, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0});
  EXPECT_TRUE(
      WaitFor([&] { return a.Got.size() >= wantA.size() && b.Got.size() >= wantB.size(); }));
  EXPECT_EQ(Hex(a.Got), Hex(wantA));
  EXPECT_EQ(Hex(b.Got), Hex(wantB));
  // A marker frame to everyone shows that quiet got nothing before it.
  SendKissFrameToClients(1, WithFcs("m"));
  EXPECT_TRUE(WaitFor([&] { return !quiet.Got.empty(); }));
  EXPECT_EQ(Hex(quiet.Got), Hex(B({0xC0, 0x00, 'm', 0xC0})));
  EXPECT_TRUE(KissAckReady[1].empty());
}

TEST_F(KissServer, AckModeOnChannelB) {
  DualChan = true;
  TClient& a = Connect();
  a.Send(B({0xC0, 0x1C, 0x00, 0x07, 'x', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return KissAckPending[2].size() == 1; }));
  EXPECT_EQ(Hex(KissTxFrames[2].Frames().at(0)), Hex(WithFcs("x")));
  KissAckPendingToReady(2);
  KissSendAckMode(2);
  EXPECT_TRUE(WaitFor([&] { return a.Got.size() >= 5; }));
  EXPECT_EQ(Hex(a.Got), Hex(B({0xC0, 0x1C, 0x00, 0x07, 0xC0})));
}

// A client that stops reading is dropped once its output backs up; a client that reads
// gets every frame all the same.
TEST_F(KissServer, ClientThatStopsReadingIsDroppedOthersGetEverything) {
  TClient& reader = Connect();
  const std::size_t rows = KissClientSockets.size();
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  const int small = 4096;
  ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(WaitFor([&] { return KissClientSockets.size() == rows + 1; }));

  const std::string frame = WithFcs(std::string(8000, 'd'));
  const std::string encoded = KissEncodeFrame(1, frame);
  std::size_t sent = 0;
  // Far more than the socket buffers and the output cap together can hold.
  for (int i = 0; i < 8000 && KissClientSockets.size() == rows + 1; ++i) {
    SendKissFrameToClients(1, frame);
    ++sent;
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(KissClientSockets.size(), rows) << "the client that does not read is still served";
  EXPECT_TRUE(WaitFor([&] { return reader.Got.size() >= sent * encoded.size(); }));
  EXPECT_EQ(reader.Got.size(), sent * encoded.size());
  EXPECT_FALSE(reader.Closed);
  ::close(raw);
}

// A connection over the limit is closed as it comes; the clients already there are
// served as before.
TEST_F(KissServer, ClientsOverTheLimitAreClosedAtOnce) {
  std::vector<TClient*> kept;
  for (std::size_t i = 0; i < KissMaxClients; ++i)
    kept.push_back(&Connect());
  std::vector<std::unique_ptr<TClient>> extra;
  for (int i = 0; i < 3; ++i)
    extra.push_back(std::make_unique<TClient>(Port));
  EXPECT_TRUE(WaitFor([&] {
    return std::all_of(extra.begin(), extra.end(), [](const auto& c) { return c->Closed; });
  }));
  EXPECT_EQ(KissClientSockets.size(), KissMaxClients);
  kept.front()->Send(B({0xC0, 0x00, 'u', 'p', 0xC0}));
  ASSERT_TRUE(WaitFor([] { return KissTxFrames[1].size() == 1; }));
  EXPECT_EQ(Hex(KissTxFrames[1][0]), Hex(WithFcs("up")));
  SendKissFrameToClients(1, WithFcs("m"));
  for (TClient* c : kept) {
    EXPECT_TRUE(WaitFor([&] { return !c->Got.empty(); }));
    EXPECT_EQ(Hex(c->Got), Hex(B({0xC0, 0x00, 'm', 0xC0})));
    EXPECT_FALSE(c->Closed);
  }
  for (const auto& c : extra)
    EXPECT_TRUE(c->Got.empty());
}

// Clients that never read, more of them than the limit: what waits for them never passes
// the limit times the bound of one client, and each is dropped once it reaches its bound.
TEST_F(KissServer, OutputWaitingForClientsThatNeverReadStaysBounded) {
  const std::size_t count = KissMaxClients + 8;
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<TRawClient>(Port, 4096));
    ASSERT_TRUE(idle.back()->Connected);
  }
  // Every connection is either a row or closed by the server.
  std::size_t refused = 0;
  ASSERT_TRUE(WaitFor([&] {
    refused = static_cast<std::size_t>(
        std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->SeesClose(); }));
    return KissClientSockets.size() + refused == count;
  }));
  EXPECT_EQ(KissClientSockets.size(), KissMaxClients);

  const std::string frame = WithFcs(std::string(60000, 'd'));
  std::size_t most = 0;
  for (int i = 0; i < 4000 && !KissClientSockets.empty(); ++i) {
    SendKissFrameToClients(1, frame);
    most = std::max(most, KissWaitingOutput());
    QCoreApplication::processEvents();
  }
  EXPECT_LE(most, KissMaxWaitingOutput);
  EXPECT_GT(most, KissMaxPendingOutput) << "the clients' output did back up";
  EXPECT_TRUE(KissClientSockets.empty()) << "a client that never reads is still served";
  EXPECT_EQ(KissWaitingOutput(), 0u);
}

// A client that sends its frames and goes at once, while the server is writing to it, has
// every frame queued: the server reads what came before it removes the client, whether
// the client closes or resets the connection.
TEST_F(KissServer, ClientThatSendsAndGoesHasEveryFrameQueued) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    KissTxFrames[1].clear();
    const std::size_t rows = KissClientSockets.size();
    TRawClient c(Port);
    ASSERT_TRUE(c.Connected);
    ASSERT_TRUE(WaitFor([&] { return KissClientSockets.size() == rows + 1; }));
    // Output the client never reads.
    SendKissFrameToClients(1, WithFcs("before"));
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 300; ++i) {
      frames.push_back("frame " + std::to_string(i));
      stream += B({0xC0, 0x00}) + frames.back() + B({0xC0});
    }
    ASSERT_TRUE(c.Send(stream));
    ASSERT_TRUE(c.WaitSent());
    c.Close(reset);
    // The server writes to the client before it has read anything of it.
    for (int i = 0; i < 3; ++i)
      SendKissFrameToClients(1, WithFcs("after"));
    ASSERT_TRUE(WaitFor([&] { return KissClientSockets.size() == rows; }));
    ASSERT_EQ(KissTxFrames[1].size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(KissTxFrames[1][i], WithFcs(frames[i]));
  }
}

TEST_F(KissServer, StopClosesEveryClient) {
  TClient& a = Connect();
  TClient& b = Connect();
  StopKissServer();
  EXPECT_FALSE(KissServerActive());
  EXPECT_TRUE(KissClientSockets.empty());
  EXPECT_TRUE(WaitFor([&] { return a.Closed && b.Closed; }));
}

TEST_F(KissServer, ClientIdsAreNotReused) {
  Connect();
  const std::string first = KissClientSockets.at(0);
  Clients.back()->Socket.disconnectFromHost();
  ASSERT_TRUE(WaitFor([] { return KissClientSockets.empty(); }));
  Connect();
  EXPECT_NE(KissClientSockets.at(0), first);
}

TEST_F(KissServer, PortBusyIsReportedAndTheServerStaysInactive) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  KissDone();
  KISSServerPort = holder.serverPort();
  StartKissServer();
  EXPECT_FALSE(KissServerActive());
  EXPECT_TRUE(KISSServerEnabled);
  EXPECT_EQ(Warnings, std::vector<std::string>{"KISS port is busy!"});
}

TEST_F(KissServer, ServerOffOpensNoListeningSocket) {
  KissDone();
  uint16_t freePort = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::Any, 0));
    freePort = probe.serverPort();
  }
  KISSServerEnabled = false;
  KISSServerPort = freePort;
  StartKissServer();
  EXPECT_FALSE(KissServerActive());
  EXPECT_EQ(KissServerListenPort(), 0);
  QTcpSocket s;
  bool failed = false;
  QObject::connect(&s, &QTcpSocket::errorOccurred, [&] { failed = true; });
  s.connectToHost(QHostAddress::LocalHost, freePort);
  EXPECT_TRUE(WaitFor([&] { return failed; }));
  EXPECT_EQ(s.error(), QAbstractSocket::ConnectionRefusedError);
  EXPECT_TRUE(Warnings.empty());
}

} // namespace
