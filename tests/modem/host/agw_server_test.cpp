// The AGWPE server over real loopback TCP: cutting the stream, dispatch and the port
// test, clients coming and going, and the limits that protect the server.
#include "agw_client.h"
#include "ax25.h"
#include "raw_client.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::Client;
using agwtest::PumpUntil;
using agwtest::Request;

class AgwServer : public agwtest::ServerFixture {};

// Every split of a stream of three requests gives the same answers, in order, once: the
// cut honours both DataLen bytes and keeps a partial frame across reads.
TEST_F(AgwServer, StreamSplitAtEveryPoint) {
  const std::string capsWithData = Request(0, 'g', "", "", std::string(300, 'z'));
  const std::string stream = Request(0, 'X', "N0CALL") + capsWithData + Request(0, 'R');
  const std::vector<std::size_t> ends = {36, 36 + capsWithData.size(), stream.size()};
  const std::vector<std::string> answers = {AgwRegisterReply("N0CALL-0", true), AgwPortCapsReply(0),
                                            agwtest::VersionAnswer()};
  auto c = NewClient();
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(testing::Message() << "split at " << split);
    CallRegistry.clear();
    c->Send(stream.substr(0, split));
    std::size_t done = 0;
    while (done < ends.size() && ends[done] <= split)
      ++done;
    const std::size_t consumed = done ? ends[done - 1] : 0;
    for (std::size_t i = 0; i < done; ++i)
      EXPECT_EQ(c->ReadFrame(), answers[i]);
    ASSERT_TRUE(PumpUntil([&] {
      const int row = AgwFindClient(c->Handle);
      return row >= 0 && AgwClients[row].Buffer.size() == split - consumed;
    }));
    c->Send(stream.substr(split));
    for (std::size_t i = done; i < ends.size(); ++i)
      EXPECT_EQ(c->ReadFrame(), answers[i]);
  }
  c->ExpectNothingBeforeSentinel();
}

TEST_F(AgwServer, SeveralRequestsInOneWriteAnsweredInOrder) {
  auto c = NewClient();
  c->Send(Request(0, 'G') + Request(0, 'y') + Request(0, 'R') + Request(0, 'g'));
  EXPECT_EQ(c->ReadFrame(), AgwPortInfoReply());
  EXPECT_EQ(c->ReadFrame(), AgwPortQueueReply(0, 0));
  EXPECT_EQ(c->ReadFrame(), agwtest::VersionAnswer());
  EXPECT_EQ(c->ReadFrame(), AgwPortCapsReply(0));
  c->ExpectNothingBeforeSentinel();
}

// The port queue counts the queued and unacknowledged items of every link of the channel.
TEST_F(AgwServer, PortQueueCountsDataAndWindowOfTheChannel) {
  DualChan = true;
  AX25Port[1][0].DataQueue = {"a", "b"};
  AX25Port[1][31].Window = {"c"};
  AX25Port[2][5].DataQueue = {"d", "e", "f"};
  AX25Port[2][5].Window = {"g", "h"};
  AX25Port[3][0].DataQueue = {"not served"};
  auto c = NewClient();
  c->Send(Request(0, 'y') + Request(1, 'y'));
  EXPECT_EQ(c->ReadFrame(), AgwPortQueueReply(0, 3));
  EXPECT_EQ(c->ReadFrame(), AgwPortQueueReply(1, 5));
  c->ExpectNothingBeforeSentinel();
}

// Port 0 always passes, port 1 only with both channels on, and every other port is dropped
// whatever the kind.
TEST_F(AgwServer, PortTestForEveryKind) {
  struct Case {
    uint8_t port;
    bool dualChan;
    char kind;
    bool answered;
  };
  std::vector<Case> cases;
  for (char kind : {'R', 'G', 'g', 'y', 'X'}) {
    cases.push_back({0, false, kind, true});
    cases.push_back({1, false, kind, false});
    cases.push_back({1, true, kind, true});
    cases.push_back({2, true, kind, false});
    cases.push_back({255, true, kind, false});
  }
  auto c = NewClient();
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::Message()
                 << "port " << int(t.port) << " kind " << t.kind << " dual " << t.dualChan);
    DualChan = t.dualChan;
    CallRegistry.clear();
    c->Send(Request(t.port, t.kind, "N0CALL"));
    if (t.answered) {
      const auto f = c->ReadFrame();
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ((*f)[4], t.kind);
      if (t.kind == 'g' || t.kind == 'y') {
        EXPECT_EQ(static_cast<uint8_t>((*f)[0]), t.port);
      }
    }
    c->ExpectNothingBeforeSentinel();
  }
}

TEST_F(AgwServer, KindsWithoutAnswerStaySilent) {
  auto c = NewClient();
  for (char kind : {'H', 'P', 'c', 'Z', 'r', 'x', 'm', 'k', '\0'}) {
    SCOPED_TRACE(kind);
    c->Send(Request(0, kind, "N0CALL", "", "data"));
    c->ExpectNothingBeforeSentinel();
  }
}

TEST_F(AgwServer, MonitorAndRawFlagsToggle) {
  auto c = NewClient();
  auto flags = [&] {
    const int row = AgwFindClient(c->Handle);
    return std::pair(AgwClients.at(row).Monitor, AgwClients.at(row).Raw);
  };
  EXPECT_EQ(flags(), std::pair(false, false));
  c->Send(Request(0, 'm'));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(flags(), std::pair(true, false));
  c->Send(Request(0, 'k') + Request(0, 'm'));
  c->ExpectNothingBeforeSentinel();
  EXPECT_EQ(flags(), std::pair(false, true));
}

// Calls a client sends must make one address the codec can encode; the rest is refused.
TEST_F(AgwServer, RegisterRefusesCallsThatCannotBeEncoded) {
  struct Case {
    std::string field;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"N0CALL", true},     {"N0CALL-15", true},   {"n0call-1", true},    {"N0CALL-16", false},
      {"N0CALL-99", false}, {"A,B-1", false},      {"N0CALL-1,X", false}, {"", false},
      {"-3", false},        {"\xC4\xD6-1", false},
  };
  auto c = NewClient();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.field);
    CallRegistry.clear();
    c->Send(Request(0, 'X', t.field));
    const auto f = c->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->substr(4, 1), "X");
    EXPECT_EQ(f->back(), t.registered ? '\x01' : '\x00');
    EXPECT_EQ(CallRegistry.size(), t.registered ? 1u : 0u);
  }
}

// One client's requests against another client's registrations and links change nothing.
TEST_F(AgwServer, ClientsActOnlyOnWhatIsTheirOwn) {
  auto a = NewClient();
  auto b = NewClient();
  a->Send(Request(0, 'X', "ACALL-1"));
  ASSERT_EQ(a->ReadFrame(), AgwRegisterReply("ACALL-1", true));
  TAX25Port& link = AX25Port[1][0];
  link.State = LinkUp;
  link.Owner = a->Handle;
  link.OwnCall = "ACALL-1";
  link.RemoteCall = "FAR-0";
  link.DataQueue.push_back("queued");

  struct Case {
    std::string request;
    std::string answer; // empty: none
  };
  const std::vector<Case> cases = {
      {Request(0, 'x', "ACALL-1"), ""},
      {Request(0, 'x', "acall-1"), ""},
      {Request(0, 'X', "ACALL-1"), AgwRegisterReply("ACALL-1", false)},
      {Request(0, 'X', "acall-1"), AgwRegisterReply("acall-1", false)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.request.substr(4, 1));
    b->Send(t.request);
    if (!t.answer.empty()) {
      EXPECT_EQ(b->ReadFrame(), t.answer);
    }
    b->ExpectNothingBeforeSentinel();
    EXPECT_EQ(FindRegisteredOwner("ACALL-1"), a->Handle);
  }

  // B leaving ends nothing of A's.
  b->Sock().disconnectFromHost();
  ASSERT_TRUE(PumpUntil([&] { return AgwFindClient(b->Handle) < 0; }));
  EXPECT_EQ(FindRegisteredOwner("ACALL-1"), a->Handle);
  EXPECT_EQ(link.State, LinkUp);
  EXPECT_EQ(link.DataQueue.size(), 1u);

  // The owner itself can unregister, and then anyone may register the call.
  a->Send(Request(0, 'x', "ACALL-1"));
  a->ExpectNothingBeforeSentinel();
  EXPECT_EQ(FindRegisteredOwner("ACALL-1"), -1);
}

// A client whose connection fails is removed exactly like one that closes: its rows,
// registrations and links go, the others' stay.
TEST_F(AgwServer, ClientLeavingByCloseOrErrorIsRemovedTheSameWay) {
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "reset" : "close");
    InitLinkTable();
    auto stay = NewClient();
    auto leave = NewClient();
    leave->Send(Request(0, 'X', "GONE-1"));
    ASSERT_EQ(leave->ReadFrame(), AgwRegisterReply("GONE-1", true));
    stay->Send(Request(0, 'X', "STAY-1"));
    ASSERT_EQ(stay->ReadFrame(), AgwRegisterReply("STAY-1", true));
    AX25Port[1][3].State = LinkWaitAck;
    AX25Port[1][3].Owner = leave->Handle;
    AX25Port[2][4].State = LinkWaitAck;
    AX25Port[2][4].Owner = stay->Handle;

    if (abortive)
      leave->Sock().abort();
    else
      leave->Sock().disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return AgwFindClient(leave->Handle) < 0; }));
    EXPECT_EQ(AgwClients.size(), 1u);
    EXPECT_EQ(ServerSocket1->ActiveConnections(), 1u);
    EXPECT_EQ(FindRegisteredOwner("GONE-1"), -1);
    EXPECT_EQ(FindRegisteredOwner("STAY-1"), stay->Handle);
    EXPECT_EQ(AX25Port[1][3].State, LinkNoLink);
    EXPECT_EQ(AX25Port[2][4].State, LinkWaitAck);
    stay->ExpectNothingBeforeSentinel();
    stay->Sock().disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return AgwClients.empty(); }));
  }
}

TEST_F(AgwServer, ClientIdsAreNeverReused) {
  std::vector<int32_t> seen;
  for (int i = 0; i < 5; ++i) {
    auto c = NewClient();
    for (int32_t h : seen)
      EXPECT_NE(c->Handle, h);
    seen.push_back(c->Handle);
    c->Sock().abort();
    ASSERT_TRUE(PumpUntil([&] { return AgwClients.empty(); }));
  }
}

// A length no real client sends closes that client before any of its data is read as
// requests; the other clients are served on.
TEST_F(AgwServer, OverLongLengthClosesOnlyThatClient) {
  struct Case {
    uint32_t dataLen;
  };
  const std::vector<Case> cases = {{0x10000}, {0x01000000}, {0xFFFFFFFF}, {AgwMaxDataLen + 1}};
  auto other = NewClient();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.dataLen);
    auto bad = NewClient();
    // What follows the header would be a registration if it were read as a request.
    bad->Send(Request(0, 'R', "", "", "", 0, t.dataLen) + Request(0, 'X', "EVIL-1"));
    EXPECT_TRUE(bad->WaitClosed());
    EXPECT_EQ(bad->Sock().bytesAvailable(), 0);
    EXPECT_LT(AgwFindClient(bad->Handle), 0);
    EXPECT_TRUE(CallRegistry.empty());
    other->ExpectNothingBeforeSentinel();
  }
}

TEST_F(AgwServer, LargestLengthIsWaitedForAndHandled) {
  auto c = NewClient();
  c->Send(Request(0, 'g', "", "", std::string(AgwMaxDataLen, 'q')));
  EXPECT_EQ(c->ReadFrame(), AgwPortCapsReply(0));
  c->ExpectNothingBeforeSentinel();
}

TEST_F(AgwServer, TooManyClientsAreRefused) {
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < AgwMaxClients; ++i)
    clients.push_back(NewClient());
  QTcpSocket extra;
  extra.connectToHost("127.0.0.1", Port);
  EXPECT_TRUE(PumpUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(AgwClients.size(), AgwMaxClients);
  clients.back()->ExpectNothingBeforeSentinel();
}

// A client that never reads is dropped once its unsent output passes the limit; a client
// that reads keeps getting every frame.
TEST_F(AgwServer, ClientThatStopsReadingIsDropped) {
  auto slow = NewClient();
  auto fast = NewClient();
  slow->Send(Request(0, 'k'));
  fast->Send(Request(0, 'k'));
  slow->ExpectNothingBeforeSentinel();
  fast->ExpectNothingBeforeSentinel();
  slow->Sock().setReadBufferSize(1);
  const std::string frame(60000, '\x5A');
  const std::string expected =
      AgwRawFrame(0, "", "", std::string(1, '\0') + frame.substr(0, frame.size() - 2));
  for (int sent = 0; AgwFindClient(slow->Handle) >= 0 && sent < 4000; ++sent) {
    AgwSendRawFrame(1, frame);
    ASSERT_EQ(fast->ReadFrame(), expected);
  }
  EXPECT_LT(AgwFindClient(slow->Handle), 0);
  EXPECT_EQ(ServerSocket1->ActiveConnections(), 1u);
  fast->ExpectNothingBeforeSentinel();
}

// Raw-frame clients that never read, more of them than the limit: what waits for them
// never passes the limit times the bound of one client, and each is dropped at its bound.
TEST_F(AgwServer, OutputWaitingForClientsThatNeverReadStaysBounded) {
  const std::size_t count = AgwMaxClients + 8;
  std::vector<std::unique_ptr<TRawClient>> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<TRawClient>(Port, 4096));
    ASSERT_TRUE(idle.back()->Connected);
  }
  std::size_t refused = 0;
  ASSERT_TRUE(PumpUntil([&] {
    refused = static_cast<std::size_t>(
        std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->SeesClose(); }));
    return AgwClients.size() + refused == count;
  }));
  EXPECT_EQ(AgwClients.size(), AgwMaxClients);
  for (const auto& c : idle)
    c->Send(Request(0, 'k'));
  ASSERT_TRUE(PumpUntil([] {
    return std::all_of(AgwClients.begin(), AgwClients.end(),
                       [](const TAgwClient& c) { return c.Raw; });
  }));
  const auto waiting = [] {
    std::size_t total = 0;
    for (const TAgwClient& c : AgwClients)
      total += static_cast<std::size_t>(ServerSocket1->SocketOf(c.Handle)->bytesToWrite());
    return total;
  };
  const std::string frame(60000, '\x5A');
  std::size_t most = 0;
  for (int i = 0; i < 4000 && !AgwClients.empty(); ++i) {
    AgwSendRawFrame(1, frame);
    most = std::max(most, waiting());
    QCoreApplication::processEvents();
  }
  EXPECT_LE(most, AgwMaxClients * AgwMaxPendingOutput);
  EXPECT_GT(most, AgwMaxPendingOutput) << "the clients' output did back up";
  EXPECT_TRUE(AgwClients.empty()) << "a client that never reads is still served";
}

// A client that sends its requests and goes at once, while the server is writing to it,
// has every request handled: the server reads what came before it removes the client,
// whether the client closes or resets the connection.
TEST_F(AgwServer, ClientThatSendsAndGoesHasEveryRequestHandled) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    TXQueue[1].clear();
    int32_t highest = -1;
    for (const TAgwClient& row : AgwClients)
      highest = std::max(highest, row.Handle);
    TRawClient c(Port);
    ASSERT_TRUE(c.Connected);
    ASSERT_TRUE(c.Send(Request(0, 'k')));
    int32_t handle = -1;
    ASSERT_TRUE(PumpUntil([&] {
      for (const TAgwClient& row : AgwClients)
        if (row.Handle > highest && row.Raw) handle = row.Handle;
      return handle > 0;
    }));
    // Output the client never reads.
    AgwSendRawFrame(1, "before--");
    ASSERT_TRUE(PumpUntil([&] { return ServerSocket1->SocketOf(handle)->bytesToWrite() == 0; }));
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 300; ++i) {
      frames.push_back("frame " + std::to_string(i));
      stream += Request(0, 'K', "", "", std::string(1, '\0') + frames.back());
    }
    ASSERT_TRUE(c.Send(stream));
    ASSERT_TRUE(c.WaitSent());
    c.Close(reset);
    // The server's output goes out before it has read anything of the client: the event
    // loop may take the two in either order.
    AgwSendRawFrame(1, "after---");
    ServerSocket1->SocketOf(handle)->flush();
    ASSERT_TRUE(PumpUntil([&] { return AgwFindClient(handle) < 0; }));
    ASSERT_EQ(TXQueue[1].size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::string want = frames[i];
      AppendFCS(want);
      EXPECT_EQ(TXQueue[1][i], want);
    }
  }
}

// Starts the server on an address and records what it says.
class AgwAddress : public ::testing::Test {
protected:
  void SetUp() override {
    agwtest::EnsureApp();
    ResetSettingsVariables();
    AgwMessageBox = [this](std::string_view t) { Messages.emplace_back(t); };
    AgwInit();
  }
  void TearDown() override {
    AgwDone();
    AgwMessageBox = nullptr;
    AgwResolveHost = nullptr;
    ResetSettingsVariables();
  }
  void Start(const std::string& address, uint16_t port = 0) {
    Messages.clear();
    AGWServerAddress = address;
    AGWServerPort = port;
    StartAgwServer();
  }
  // A version request over a fresh connection to `host` is answered.
  bool Answers(const QHostAddress& host) {
    QTcpSocket s;
    s.connectToHost(host, ServerSocket1->ListeningPort());
    if (!PumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; })) return false;
    const std::string r = Request(0, 'R');
    s.write(r.data(), static_cast<qint64>(r.size()));
    const std::string& want = agwtest::VersionAnswer();
    if (!PumpUntil([&] { return s.bytesAvailable() >= static_cast<qint64>(want.size()); }))
      return false;
    return s.readAll().toStdString() == want;
  }
  static bool CanListenOn(const QHostAddress& host) {
    QTcpServer probe;
    return probe.listen(host, 0);
  }

  std::vector<std::string> Messages;
};

// Numeric addresses of either family and host names are listened on, and a client
// reaches the server there.
TEST_F(AgwAddress, NamesAndAddressesOfThisMachineAreListenedOn) {
  struct Case {
    std::string address;
    QHostAddress reachedAt;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", QHostAddress::LocalHost},
      {"localhost", QHostAddress::LocalHost},
      {"::1", QHostAddress::LocalHostIPv6},
      {"0.0.0.0", QHostAddress::LocalHost},
      // Every address of both kinds, as the KISS server listens.
      {"::", QHostAddress::LocalHost},
      {"::", QHostAddress::LocalHostIPv6},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.address);
    if (!CanListenOn(t.reachedAt)) {
      std::cerr << "skipped: this machine cannot listen on " << t.reachedAt.toString().toStdString()
                << "\n";
      continue;
    }
    Start(t.address);
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    ASSERT_TRUE(ServerSocket1->IsListening());
    EXPECT_TRUE(Answers(t.reachedAt));
  }
}

// A name is listened on at every address it has, all on the one port; a name with only
// an IPv6 address is listened on there.
TEST_F(AgwAddress, NameIsListenedOnAtEachOfItsAddresses) {
  struct Case {
    std::vector<QHostAddress> addresses;
  };
  const std::vector<Case> cases = {
      {{QHostAddress::LocalHostIPv6}},
      {{QHostAddress::LocalHostIPv6, QHostAddress::LocalHost}},
      {{QHostAddress::LocalHost, QHostAddress::LocalHost}},
  };
  std::vector<std::string> looked;
  for (const auto& t : cases) {
    AgwResolveHost = [&](const std::string& name) {
      looked.push_back(name);
      return TAgwAddresses{t.addresses, ""};
    };
    looked.clear();
    Start("station.test");
    EXPECT_EQ(looked, std::vector<std::string>{"station.test"});
    EXPECT_TRUE(Messages.empty()) << Messages.front();
    ASSERT_TRUE(ServerSocket1->IsListening());
    for (const QHostAddress& a : t.addresses) {
      SCOPED_TRACE(a.toString().toStdString());
      EXPECT_TRUE(Answers(a));
    }
  }
  // A numeric address is used as it is, without a lookup.
  looked.clear();
  Start("::1");
  EXPECT_TRUE(looked.empty());
  EXPECT_TRUE(ServerSocket1->IsListening());
}

// An address that cannot be listened on is named in the message with the reason; only a
// port that is taken says the port is busy.
TEST_F(AgwAddress, UnusableAddressIsNamedWithTheReason) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const uint16_t taken = holder.serverPort();
  struct Case {
    std::string address;
    uint16_t port;
    std::string message; // the whole text, or its beginning when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"no-such-host.invalid", 0, "AGW host address \"no-such-host.invalid\" cannot be used: "},
      {"192.0.2.1", 0,
       "AGW host address \"192.0.2.1\" cannot be used: it is not an address of this machine"},
      {"", 0, "AGW host address \"\" cannot be used: no address is given"},
      {"fe80::1", 0,
       "AGW host address \"fe80::1\" cannot be used: an IPv6 link-local address needs its "
       "interface after a %, as in fe80::1%eth0"},
      {"127.0.0.1", taken, "AGW host port is busy!"},
      {"localhost", taken, "AGW host port is busy!"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.address);
    Start(t.address, t.port);
    EXPECT_FALSE(ServerSocket1->IsListening());
    EXPECT_TRUE(AGWServerEnabled);
    ASSERT_EQ(Messages.size(), 1u);
    if (t.message.ends_with(": ")) {
      EXPECT_TRUE(Messages[0].starts_with(t.message)) << Messages[0];
      EXPECT_GT(Messages[0].size(), t.message.size()) << "no reason given";
    } else {
      EXPECT_EQ(Messages[0], t.message);
    }
  }
}

// A name served by several addresses where one has its port taken is not half listened on.
TEST_F(AgwAddress, PortTakenAtOneOfTheAddressesIsBusy) {
  if (!CanListenOn(QHostAddress::LocalHostIPv6)) GTEST_SKIP() << "no IPv6 loopback";
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  AgwResolveHost = [](const std::string&) {
    return TAgwAddresses{{QHostAddress::LocalHostIPv6, QHostAddress::LocalHost}, ""};
  };
  Start("station.test", holder.serverPort());
  EXPECT_FALSE(ServerSocket1->IsListening());
  EXPECT_EQ(Messages, std::vector<std::string>{"AGW host port is busy!"});
}

// A lookup that does not come back gives up after the wait, with the reason; the
// lookup left behind ends on its own.
TEST_F(AgwAddress, LookupThatDoesNotFinishIsGivenUp) {
  struct TGate {
    std::mutex M;
    std::condition_variable Open;
    bool Released = false;
    bool Returned = false;
  };
  auto gate = std::make_shared<TGate>();
  AgwResolveHost = [gate](const std::string&) {
    std::unique_lock lock(gate->M);
    gate->Open.wait(lock, [&] { return gate->Released; });
    gate->Returned = true;
    gate->Open.notify_all();
    return TAgwAddresses{{QHostAddress::LocalHost}, ""};
  };
  const TAgwAddresses r = AgwListenAddresses("slow.test", 50);
  EXPECT_TRUE(r.Addresses.empty());
  EXPECT_EQ(r.Error, "the name lookup did not finish in time");
  std::unique_lock lock(gate->M);
  gate->Released = true;
  gate->Open.notify_all();
  EXPECT_TRUE(gate->Open.wait_for(lock, std::chrono::seconds(10), [&] { return gate->Returned; }));
}

TEST(AgwStart, BusyPortSaysSoAndDisabledServerDoesNotListen) {
  agwtest::EnsureApp();
  ResetSettingsVariables();
  std::vector<std::string> messages;
  AgwMessageBox = [&](std::string_view t) { messages.emplace_back(t); };
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress("127.0.0.1"), 0));
  AGWServerPort = holder.serverPort();
  AgwInit();
  StartAgwServer();
  EXPECT_FALSE(ServerSocket1->IsListening());
  EXPECT_EQ(messages, std::vector<std::string>{"AGW host port is busy!"});
  EXPECT_TRUE(AGWServerEnabled);
  AgwDone();

  messages.clear();
  AGWServerPort = 0;
  AGWServerEnabled = false;
  AgwInit();
  StartAgwServer();
  EXPECT_FALSE(ServerSocket1->IsListening());
  EXPECT_TRUE(messages.empty());
  AgwDone();
  AgwMessageBox = nullptr;
  ResetSettingsVariables();
}

} // namespace
