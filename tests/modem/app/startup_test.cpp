// Start-up and shut-down of the main window in-process, from a prepared program folder,
// with the message boxes recorded.
#include "ax25_agw.h"
#include "kiss_mode.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_monitor.h"
#include "kv_settings.h"
#include "kv_soundin.h"
#include "outcalls.h"
#include "started_window.h"

#include <QApplication>
#include <QScreen>
#include <QTcpServer>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The window's frame lies inside the screen's free area.
testing::AssertionResult WhollyOn(const QRect& screen, const QRect& g) {
  // Succeeds only when the screen's free area holds the whole frame; otherwise the message gives
  // the frame's corner and size and the screen's size, so a failing case shows how far off it is.
  if (screen.contains(g)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << " on "
         << screen.width() << "x" << screen.height();
}

class StartupTest : public TStartedWindowTest {
protected:
  // Every test writes its ini with WriteIni before calling this, because what it then checks comes
  // from that file.
  void Create() { StartWindow(); }
};

// Only the AGWPE port is set, so everything else checked here is a default: the AGWPE server alone
// listening, one channel, priority 2 applied once, sound input open, and a timer running with
// event 4.
TEST_F(StartupTest, DefaultsStartTheAgwServerOnlyAndOpenTheSound) {
  const uint16_t agw = FreePort();
  WriteIni("[AGWHost]\nPort=" + std::to_string(agw) + "\n");
  Create();
  EXPECT_TRUE(Messages.empty()) << Messages.front();
  ASSERT_NE(ServerSocket1, nullptr);
  EXPECT_TRUE(ServerSocket1->IsListening());
  EXPECT_EQ(ServerSocket1->ListeningPort(), agw);
  EXPECT_FALSE(KissServerActive());
  EXPECT_FALSE(DualChan);
  EXPECT_TRUE(Window->windowTitle().endsWith(" - [ZureVer-1 500bd]"))
      << Window->windowTitle().toStdString();
  EXPECT_EQ(Priorities, std::vector<int>{2});
  EXPECT_TRUE(InputOpen);
  EXPECT_TRUE(TimerRunning());
  EXPECT_EQ(TimerEvent, 4);
}

// The byte order mark and CRLF endings must not hide the first section's name; closing rewrites
// the file, which must still begin with them.
TEST_F(StartupTest, AFileSavedWithAByteOrderMarkGivesItsFirstSectionsPort) {
  const uint16_t agw = FreePort();
  WriteIni("\xEF\xBB\xBF[AGWHost]\r\nPort=" + std::to_string(agw) + "\r\n");
  Create();
  ASSERT_NE(ServerSocket1, nullptr);
  EXPECT_TRUE(ServerSocket1->IsListening());
  EXPECT_EQ(ServerSocket1->ListeningPort(), agw);
  Window->close();
  std::ifstream f(Folder / "tessavim.ini", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // rfind with position 0 can only match at the start, so this checks that the saved text begins
  // with the mark and section.
  EXPECT_EQ(saved.rfind("\xEF\xBB\xBF[AGWHost]\r\nPort=" + std::to_string(agw) + "\r\n", 0), 0u);
  // The first and last positions agree only when the section appears once, so saving added no
  // second [AGWHost].
  EXPECT_EQ(saved.find("[AGWHost]"), saved.rfind("[AGWHost]")) << saved;
}

TEST_F(StartupTest, BusyPortAndMissingDeviceAreReportedAndStartUpGoesOn) {
  QTcpServer holder;
  // Port 0 lets the system pick a free port; this server keeps holding it, so the KISS server
  // pointed at it cannot listen.
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  WriteIni("[Init]\nSndRXDevice=99\nDualChan=1\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" +
           std::to_string(holder.serverPort()) + "\n");
  Create();
  // Both failures are reported in start-up order, and neither stops it.
  EXPECT_EQ(Messages,
            (std::vector<std::string>{"KISS port is busy!",
                                      "Error opening wave input device (device ID out of range)"}));
  EXPECT_FALSE(KissServerActive());
  EXPECT_TRUE(KISSServerEnabled) << "the setting is kept";
  EXPECT_FALSE(InputOpen);
  EXPECT_TRUE(TimerRunning()) << "the steps after the failures ran";
  // With DualChan=1 the title names the modem twice, once per channel.
  EXPECT_TRUE(Window->windowTitle().endsWith("[ZureVer-1 500bd - ZureVer-1 500bd]"));
  Window->close();
  EXPECT_TRUE(Window->Closed());
  // The settings written at the close hold what was read.
  ResetSettingsVariables();
  ProgramFolder = Folder.string() + "/";
  LoadSettings();
  EXPECT_EQ(SndRXDevice, 99);
  EXPECT_EQ(KISSServerPort, holder.serverPort());
  EXPECT_TRUE(DualChan);
}

// The AGWPE server's address from the file: a host name or an IPv6 address is listened
// on; one that cannot be used is named in the box, and start-up goes on with the KISS
// server.
TEST_F(StartupTest, AgwAddressFromTheFile) {
  struct TAddressCase {
    std::string Address;
    bool Listens;
    std::string Message; // the box, or its beginning, when it does not listen
  };
  const std::vector<TAddressCase> cases = {
      {"localhost", true, ""},
      {"::1", true, ""},
      {"no-such-host.invalid", false, "AGW host address \"no-such-host.invalid\" cannot be used: "},
      {"192.0.2.1", false,
       "AGW host address \"192.0.2.1\" cannot be used: it is not an address of this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    // TearDown and SetUp give each case a fresh fixture inside one test; the trace names the
    // address on failure.
    TearDown();
    SetUp();
    const uint16_t agw = FreePort();
    const uint16_t kiss = FreePort();
    WriteIni("[AGWHost]\nAddress=" + c.Address + "\nPort=" + std::to_string(agw) +
             "\n[KISS]\nServer=1\nPort=" + std::to_string(kiss) + "\n");
    Create();
    ASSERT_NE(ServerSocket1, nullptr);
    EXPECT_EQ(ServerSocket1->IsListening(), c.Listens);
    if (c.Listens) {
      EXPECT_TRUE(Messages.empty()) << Messages.front();
      EXPECT_EQ(ServerSocket1->ListeningPort(), agw);
    } else {
      ASSERT_EQ(Messages.size(), 1u);
      EXPECT_TRUE(Messages[0].starts_with(c.Message)) << Messages[0];
      // The box must go on past the prefix, naming why the address failed.
      EXPECT_FALSE(Messages[0].ends_with(": ")) << "no reason given";
    }
    // The KISS server starts whatever became of the AGWPE address.
    EXPECT_TRUE(KissServerActive());
    EXPECT_TRUE(TimerRunning());
  }
}

TEST_F(StartupTest, TimerDisabledIsNeitherCreatedNorKilled) {
  WriteIni("[Init]\nDisableUnit=1\n[AGWHost]\nServer=0\n");
  Create();
  EXPECT_FALSE(TimerRunning());
  EXPECT_EQ(TimerEvent, 4);
  // Buffers keep coming, yet no tick is pending without the timer.
  for (int n = 0; n < 50; ++n)
    QCoreApplication::processEvents();
  // Without the timer, processed events leave the event number where start-up put it.
  EXPECT_EQ(TimerEvent, 4);
  Window->close();
  EXPECT_FALSE(TimerRunning());
}

TEST_F(StartupTest, ShutDownClosesSoundServersAndFlushesTheLog) {
  const fs::path log = Folder / "mon.txt";
  const uint16_t kiss = FreePort();
  WriteIni("[Init]\nMonitorLog=" + log.string() +
           "\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" + std::to_string(kiss) + "\n");
  Create();
  ASSERT_TRUE(KissServerActive());
  EXPECT_TRUE(MonitorLogActive);
  ModemOutCalls.AppendMonitorLog("a line");
  // The line is held back: the log is absent or empty until the close writes it.
  EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0);
  Window->close();
  EXPECT_FALSE(InputOpen);
  EXPECT_FALSE(KissServerActive());
  EXPECT_EQ(TickGuard, 2);
  std::ifstream f(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The close writes the line with a CRLF ending.
  EXPECT_EQ(text, "a line\r\n");
  // The port is free again.
  QTcpServer again;
  // Listening on the same port succeeds only if the close released the KISS server's socket.
  EXPECT_TRUE(again.listen(QHostAddress::Any, kiss));
}

TEST_F(StartupTest, TheWindowFromTheFileFitsTheScreenAndItsFontIsReadable) {
  struct TCase {
    const char* Text;
    bool Kept; // the frame as the file has it
    int FontSize;
  };
  const TCase cases[] = {
      {"Top=10\nLeft=20\nHeight=400\nWidth=640\n[Font]\nSize=11\n", true, 11},
      {"Height=99999\nWidth=99999\n[Font]\nSize=1000\n", false, 72},
      {"Top=-3000\nLeft=-3000\n[Font]\nSize=1\n", false, 6},
      {"Top=40000\nLeft=40000\nHeight=300\nWidth=400\n[Font]\nSize=20\n", false, 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TearDown();
    SetUp();
    WriteIni(std::string("[AGWHost]\nServer=0\n[Window]\n") + c.Text);
    Create();
    ASSERT_NE(Window->screen(), nullptr);
    const QRect screen = Window->screen()->availableGeometry();
    const QRect g = Window->geometry();
    EXPECT_TRUE(WhollyOn(screen, g));
    if (c.Kept) {
      // The file gives Top=10 and Left=20, so x is 20 and y is 10 here.
      EXPECT_EQ(g, QRect(20, 10, 640, 400));
    }
    // The font size is clamped: 1000 becomes 72 and 1 becomes 6, while 11 and 20 are kept.
    EXPECT_EQ(Window->RxRichEdit1->font().pointSize(), c.FontSize);
  }
}

TEST_F(StartupTest, ASmallSavedWindowAtTheScreensFarEdgeIsWhollyOnItOnceShown) {
  // The window grows to what its menu and the panels shown need, whatever the file says;
  // bounded with that size, it stays against the far edges of the screen.
  struct TCase {
    const char* Text;
    QSize Saved;
  };
  const TCase cases[] = {
      {"Height=150\nWidth=200\n", {200, 150}},
      {"Height=1\nWidth=1\n", {1, 1}},
      {"Height=150\nWidth=200\nWaterfall2=1\nStatTable=1\n", {200, 150}},
      {"Height=150\nWidth=200\nWaterfall1=0\nMonitor=0\n", {200, 150}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TearDown();
    SetUp();
    // Top and Left of 10000 place the frame beyond the screen, so it has to be moved back onto it.
    WriteIni(std::string("[AGWHost]\nServer=0\n[Window]\nTop=10000\nLeft=10000\n") + c.Text);
    Create();
    Window->show();
    // The frame is checked only once the shown window's events have been handled.
    QApplication::processEvents();
    ASSERT_NE(Window->screen(), nullptr);
    const QRect screen = Window->screen()->availableGeometry();
    const QRect g = Window->geometry();
    EXPECT_TRUE(WhollyOn(screen, g));
    EXPECT_EQ(g.right(), screen.right());
    EXPECT_EQ(g.bottom(), screen.bottom());
    // expandedTo takes the larger width and the larger height, so a saved 1x1 ends up at the
    // minimum size hint.
    EXPECT_EQ(g.size(), c.Saved.expandedTo(Window->minimumSizeHint()));
  }
}

struct TPriorityCase {
  std::string Value;
  std::vector<int> Applied;
};

TEST_F(StartupTest, PriorityFromTheFile) {
  // The values 0 and 3 are applied as given, while 7 and 258 fall back to 2, the default of the
  // first test.
  const std::vector<TPriorityCase> cases = {{"0", {0}}, {"3", {3}}, {"7", {2}}, {"258", {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TearDown();
    SetUp();
    // Cleared so that only this start's calls are compared.
    Priorities.clear();
    WriteIni("[Init]\nPriority=" + c.Value + "\n[AGWHost]\nServer=0\n");
    Create();
    EXPECT_EQ(Priorities, c.Applied);
  }
}

} // namespace
