// Live intake end to end: a KISS server on loopback inside the test feeds the window's TCP
// client; the store, the panel, the status line, the connection state and the daily log
// follow what the server sent.
#include "viewer_app.h"

#include "chart_widget.h"
#include "kiss_intake.h"
#include "main_window.h"
#include "module1.h"
#include "module2.h"
#include "winsock.h"

#include <QCheckBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace viewer_test;

namespace {

constexpr int WaitMs = 5000;

class LiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    StoreInit();
    ClockInit();
    ViewerClock.Now = [this] { return Now; };
    ASSERT_TRUE(Server.listen(QHostAddress::LocalHost, 0));
    WriteConf(Dir, "TCP_SERVER=127.0.0.1\r\nTCP_PORT=" + QByteArray::number(Server.serverPort()) +
                       "\r\n");
    W = std::make_unique<TMainWindow>(Dir.path());
    W->show();
  }
  void TearDown() override {
    W.reset();
    ClockInit();
  }

  // Sets the check box as a user does and waits for the server's side of the connection.
  QTcpSocket* Connect() {
    W->Check5->click();
    EXPECT_TRUE(W->Check5->isChecked());
    if (!QTest::qWaitFor([&] { return Server.hasPendingConnections(); }, WaitMs)) return nullptr;
    QTcpSocket* peer = Server.nextPendingConnection();
    EXPECT_TRUE(QTest::qWaitFor([&] { return W->Winsock_State() == "Connected"; }, WaitMs));
    return peer;
  }
  void Send(QTcpSocket* peer, const std::string& bytes) {
    peer->write(bytes.data(), static_cast<qint64>(bytes.size()));
    peer->flush();
  }
  bool WaitForRecords(int n) {
    return QTest::qWaitFor([&] { return ViewerStore.RecordCount >= n; }, WaitMs) &&
           ViewerStore.RecordCount == n;
  }
  QString LogPath() const {
    return QDir(Dir.path()).absoluteFilePath(Now.toString("yyyy-MM-dd") + "_dazarar.kss");
  }
  std::string Timestamp() const { return "\xC0\x09" + UtcTimestampText(Now) + " UTC\xC0"; }

  QTemporaryDir Dir;
  QTcpServer Server;
  std::unique_ptr<TMainWindow> W;
  QDateTime Now = QDateTime(QDate(2022, 2, 13), QTime(16, 24, 51, 123), QTimeZone::utc());
};

TEST(WinsockStates, TextsAndLamps) {
  struct Case {
    int state;
    const char* text;
    std::optional<QColor> lamp;
  };
  const QColor yellow(255, 255, 0);
  const std::vector<Case> cases = {
      {0, "Closed", QColor(192, 192, 192)},
      {1, "Open", yellow},
      {2, "Listening", yellow},
      {3, "Connection pending", yellow},
      {4, "Resolving host", yellow},
      {5, "Host resolved", yellow},
      {6, "Connecting", yellow},
      {7, "Connected", QColor(0, 255, 0)},
      {8, "Peer is closing the connection", yellow},
      {9, "Error", QColor(255, 0, 0)},
      {10, "", std::nullopt},
      {-1, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinsockStateText(c.state), c.text) << c.state;
    EXPECT_EQ(WinsockStateColour(c.state), c.lamp) << c.state;
  }
}

TEST_F(LiveTest, BeaconsArriveWholeSplitAndTogether) {
  EXPECT_EQ(W->Label2->text(), QString("[127.0.0.1:%1]").arg(Server.serverPort()));
  QTcpSocket* peer = Connect();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(W->Shape10->Colour(), QColor(0, 255, 0));

  // Whole.
  const std::string first = KissFrame(Beacon(0x00, "TEST01", {1, -10, 410, 300, 25, 12, 7}, 1));
  Send(peer, first);
  ASSERT_TRUE(WaitForRecords(1));
  EXPECT_EQ(W->Label5->text(), "TEST01");
  EXPECT_EQ(W->Text1[2]->text(), "4100");
  EXPECT_EQ(W->Text1[1]->text(), "-10");
  EXPECT_EQ(W->Text1[7]->text(), "YES");
  EXPECT_EQ(W->Label4->text(), "RX Timestamp: 2022-02-13 16:24:51.123 UTC");
  EXPECT_EQ(W->Text4->text(), "29 bytes has been added to " + LogPath());
  EXPECT_EQ(W->Text2->text(), "#1 / 1");
  EXPECT_EQ(W->MSChart1->Model().Rows, 1);

  // Byte by byte, with escaped bytes in the six characters.
  const std::string six("\xC0\xDB\xDC\xDD"
                        "AB",
                        6);
  const std::string second = KissFrame(Beacon(0x10, six, {2, 0, 0, 0, 0, 0, 0}, 0));
  // Each byte is taken in before the next is sent, so that no two arrive in one read.
  for (std::size_t i = 0; i < second.size(); ++i) {
    Send(peer, second.substr(i, 1));
    const std::string sent = second.substr(0, i + 1);
    const std::string waiting = sent.substr(sent.rfind('\xC0') + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return KissIntake.Buffer == waiting; }, WaitMs)) << i;
  }
  ASSERT_TRUE(WaitForRecords(2));
  EXPECT_EQ(W->Label5->text(), QString::fromLatin1(six.data(), 6));
  EXPECT_EQ(ViewerStore.Records[2].values[0], 2);

  // Three in one write, with an ACKMODE answer among them.
  std::string three;
  for (int16_t k = 3; k <= 5; ++k)
    three += KissFrame(Beacon(0x00, "TEST01", {k}, 0));
  three.insert(29, "\xC0\x0C\x12\x34\xC0");
  Send(peer, three);
  ASSERT_TRUE(WaitForRecords(5));
  for (int k = 3; k <= 5; ++k)
    EXPECT_EQ(ViewerStore.Records[k].values[0], k);
  EXPECT_EQ(W->Text2->text(), "#1 / 5");
  EXPECT_EQ(W->SliderMax(), 5);
  EXPECT_EQ(W->MSChart1->Model().Rows, 5);

  // The daily log holds one timestamp record before each frame, exactly as received.
  std::string expected = Timestamp() + first + Timestamp() + second;
  for (int16_t k = 3; k <= 5; ++k)
    expected += Timestamp() + KissFrame(Beacon(0x00, "TEST01", {k}, 0));
  EXPECT_EQ(ReadFile(LogPath()), expected);
  EXPECT_EQ(std::count(KissIntake.FrameLog.begin(), KissIntake.FrameLog.end(), '\n'), 5);

  // The viewer never sends.
  QTest::qWait(20);
  EXPECT_EQ(peer->bytesAvailable(), 0);
}

TEST_F(LiveTest, ShortFramesStillRefreshThePanel) {
  QTcpSocket* peer = Connect();
  ASSERT_NE(peer, nullptr);
  Send(peer, KissFrame(Beacon(0x00, "TEST01", {9}, 0)));
  ASSERT_TRUE(WaitForRecords(1));
  W->Text2->setText("stale");
  W->Text1[0]->setText("stale");
  const QString status = W->Text4->text();
  Send(peer, "\xC0\x0C\x12\x34\xC0");
  ASSERT_TRUE(QTest::qWaitFor([&] { return W->Text2->text() != "stale"; }, WaitMs));
  EXPECT_EQ(W->Text2->text(), "#1 / 1");
  EXPECT_EQ(W->Text1[0]->text(), "9");
  EXPECT_EQ(W->Text4->text(), status);
  EXPECT_EQ(ViewerStore.RecordCount, 1);
  EXPECT_EQ(ReadFile(LogPath()).size(), 59u);
}

TEST_F(LiveTest, ConnectionLostAndRestored) {
  QTcpSocket* peer = Connect();
  ASSERT_NE(peer, nullptr);
  // The once-a-second tick shows the state beside the lamp.
  ASSERT_TRUE(QTest::qWaitFor([&] { return W->Label2->text() == "Connected"; }, WaitMs));

  peer->close();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return W->Winsock_State() == "Peer is closing the connection"; }, WaitMs));
  EXPECT_EQ(W->Shape10->Colour(), QColor(255, 255, 0));
  // No reconnection of its own: the state stays until the user acts, past the next tick.
  ASSERT_TRUE(QTest::qWaitFor([&] { return W->Label2->text() == "Peer is closing the connection"; },
                              WaitMs));
  EXPECT_EQ(W->Winsock_State(), "Peer is closing the connection");
  EXPECT_FALSE(Server.hasPendingConnections());

  W->Check5->click();
  EXPECT_EQ(W->Label2->text(), "Closed");
  EXPECT_EQ(W->Shape10->Colour(), QColor(192, 192, 192));
  EXPECT_FALSE(W->Timer1.isActive());

  // A half frame left from the old connection does not spoil the first frame of the next.
  KissIntakeReceive("\xC0\x00\xFF\xFF");
  peer = Connect();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(W->Timer1.isActive());
  Send(peer, KissFrame(Beacon(0x00, "AGAIN1", {4}, 0)));
  ASSERT_TRUE(WaitForRecords(1));
  EXPECT_EQ(W->Label5->text(), "AGAIN1");
}

TEST_F(LiveTest, ADailyLogNameHeldByAPipeStopsNeitherTheWindowNorTheIntake) {
  // A reader that never reads: a log written into the pipe fills it and then waits for good.
  const QByteArray name = QFile::encodeName(LogPath());
  ASSERT_EQ(mkfifo(name.constData(), 0666), 0);
  const int reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Twice what the pipe holds, as timestamps and frames.
  constexpr int beacons = 2000;
  QTcpSocket* peer = Connect();
  ASSERT_NE(peer, nullptr);
  // Run here, in the window's own process (a child of one whose threads run cannot rely on
  // Qt); a window held for good ends the test program with the cause instead of hanging it.
  std::signal(SIGALRM, [](int) {
    constexpr char why[] = "the window was held by the daily log for 60 s\n";
    (void)!::write(2, why, sizeof why - 1);
    _exit(1);
  });
  alarm(60);
  int k = 1;
  for (; k <= beacons; ++k) {
    Send(peer, KissFrame(Beacon(0x00, "TEST01", {static_cast<int16_t>(k)}, 0)));
    // Each read by the window before the next is sent, so that every frame meets the log.
    if (!QTest::qWaitFor([&] { return ViewerStore.RecordCount == k; }, WaitMs)) break;
  }
  alarm(0);
  std::signal(SIGALRM, SIG_DFL);
  EXPECT_EQ(ViewerStore.RecordCount, beacons);
  EXPECT_EQ(W->Text4->text(), "29 bytes could not be added to " + LogPath());
  EXPECT_EQ(W->Text2->text(), "#1 / " + QString::number(beacons));
  char byte;
  EXPECT_LT(::read(reader, &byte, 1), 1) << "a frame went into the pipe";
  ::close(reader);
}

TEST_F(LiveTest, RefusedConnectionAndNoServerShowError) {
  Server.close(); // nothing listens on that port now
  W->Check5->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return W->Winsock_State() == "Error"; }, WaitMs));
  EXPECT_EQ(W->Shape10->Colour(), QColor(255, 0, 0));
  W->Check5->click();
  EXPECT_EQ(W->Label2->text(), "Closed");

  // Without host and port in conf.ini the client cannot connect, and the program goes on.
  WriteConf(Dir, "# no server\r\n");
  W = std::make_unique<TMainWindow>(Dir.path());
  W->Check5->click();
  EXPECT_EQ(W->Winsock_State(), "Error");
  EXPECT_EQ(W->Shape10->Colour(), QColor(255, 0, 0));
}

} // namespace
