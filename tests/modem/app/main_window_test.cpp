// The main window on Qt's offscreen platform: the monitor's colours and line cap, the
// log commands, the View commands.
#include "ax25_demod.h"
#include "ax25_frame.h"
#include "channel_service.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_message.h"
#include "kv_monitor.h"
#include "kv_settings.h"
#include "started_window.h"

#include <QAction>
#include <QApplication>
#include <QSlider>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "main_window_test";
    static char* argv[] = {name, nullptr};
    App = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() { delete App; }

  void SetUp() override {
    // Settings are reset before the window is built, so every test starts from the same values
    // whatever an earlier test changed.
    ResetSettingsVariables();
    InitMonitor();
    // A fixed clock makes the timestamp of every monitor line predictable, which the expected
    // "[12:34:56R]" and "[12:34:56T]" strings below rely on.
    MonitorClock.LocalTimeOfDay = [] { return std::string("12:34:56"); };
    Messages.clear();
    // Any report that is not an error fails the test. The texts are collected so a test can check
    // what was said, and an empty Messages means nothing was reported.
    MessageSink = [this](TMessageKind k, std::string_view t) {
      EXPECT_EQ(k, TMessageKind::Error);
      Messages.emplace_back(t);
    };
    Window = std::make_unique<TForm1>();
    Form1 = Window.get();
    // The process id in the directory name keeps parallel runs apart, and removing it first clears
    // whatever an earlier aborted run left behind.
    Dir = fs::temp_directory_path() / ("mainwin-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override {
    // The window goes first, so anything it reports while being destroyed still reaches the sink.
    // The sink is then cleared because its lambda captures this fixture.
    Window.reset();
    MessageSink = {};
    fs::remove_all(Dir);
  }

  QTextDocument* Doc() { return Window->RxRichEdit1->document(); }
  // Selects only the block's first character and returns that character's foreground, so a line is
  // judged by its first character. Block 0 is the oldest line still kept.
  QColor ColourOfBlock(int n) {
    QTextBlock b = Doc()->findBlockByNumber(n);
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    return c.charFormat().foreground().color();
  }

  static inline QApplication* App = nullptr;
  std::unique_ptr<TForm1> Window;
  std::vector<std::string> Messages;
  fs::path Dir;
};

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the "\r\n" line ends exactly as written, which the log tests compare byte
  // for byte.
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(MainWindowTest, MonitorKeepsAtMostTheConfiguredLines) {
  // With a cap of 10 lines, 50 inserts must leave no more than 10 blocks in the document.
  NRMonitorLines = 10;
  for (int i = 0; i < 50; ++i)
    Window->MonitorInsertText("line " + std::to_string(i), Qt::black);
  EXPECT_LE(Doc()->blockCount(), 10);
  // The newest line stays; the oldest went.
  EXPECT_NE(Doc()->toPlainText().indexOf("line 49"), -1);
  EXPECT_EQ(Doc()->toPlainText().indexOf("line 0\n"), -1);
}

TEST_F(MainWindowTest, LineEndsInsideATextShowAsOneBreakEach) {
  // Each "\r\n" inside the text becomes one break, not two. The text already ends in "\r\n" and
  // the monitor adds its own break, so the plain text ends in two newlines. The 0xE9 byte comes
  // back as the same Latin-1 character.
  Window->MonitorInsertText("1: [ZUREVER-1] [12:00:00R]\r\nFF FF \xE9\r\n", Qt::black);
  EXPECT_EQ(Doc()->toPlainText(),
            QString::fromLatin1("1: [ZUREVER-1] [12:00:00R]\nFF FF \xE9\n\n"));
}

// Direction 0 is received and 1 is sent. The last two rows show that highlight wins over
// direction: both are green.
struct TColourCase {
  const char* Name;
  uint8_t Direction;
  bool Highlight;
  QColor Colour;
};

TEST_F(MainWindowTest, FrameLinesColouredByDirectionAndHighlight) {
  const std::vector<TColourCase> cases = {
      {"received", 0, false, QColor(0, 0, 0)},
      {"sent", 1, false, QColor(128, 0, 0)},
      {"highlighted", 0, true, QColor(0, 128, 0)},
      {"sent and highlighted", 1, true, QColor(0, 128, 0)},
  };
  // A UI frame carrying "hi", which the monitor line reports as Len=2, with source SRC,
  // destination DEST and Pid F0.
  const std::string frame = BuildFrame("hi", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clearing before each case makes the new line block 0, so ColourOfBlock(0) and the text check
    // both look at it.
    Window->Clearmonitor1Click();
    Window->AddMonitorFrame(1, frame, "", c.Direction, c.Highlight);
    EXPECT_EQ(ColourOfBlock(0), c.Colour);
    EXPECT_EQ(Doc()->findBlockByNumber(0).text().toStdString(),
              std::string("1:Fm SRC To DEST <UI C Pid=F0 Len=2> [12:34:56") +
                  (c.Direction ? "T]" : "R]"));
  }
  Window->Clearmonitor1Click();
  // The 18 bytes passed are shown as Len=16. In the log test, 5 bytes show as Len=3: the length
  // shown is always 2 less than the bytes passed.
  Window->AddMonitorFrame(2, std::string(18, 'x'), "NON-AX25", 0, false);
  EXPECT_EQ(Doc()->toPlainText().toStdString(), "2: <NON-AX25 frame Len=16> [12:34:56R]\n");
}

TEST_F(MainWindowTest, LogOpenedAppendedClosedAndReopened) {
  const fs::path log = Dir / "chosen.txt";
  std::string proposed;
  // Stands in for the file dialog. It records the name proposed to the user and always answers
  // with chosen.txt in the test directory.
  Window->ChooseLogFile = [&](const std::string& p) -> std::optional<std::string> {
    proposed = p;
    return log.string();
  };
  // With no log open, only Open is enabled. The two actions swap state each time the log opens or
  // closes.
  Window->UpdateLogMenu();
  EXPECT_TRUE(Window->Openmonitorlog1->isEnabled());
  EXPECT_FALSE(Window->CloseMonitorlog1->isEnabled());

  Window->Openmonitorlog1Click();
  // rfind with start position 0 equals 0 only when the proposed name begins with "mon".
  EXPECT_EQ(proposed.rfind("mon", 0), 0u);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(MonitorLog, log.string());
  EXPECT_TRUE(MonitorLogActive);
  EXPECT_FALSE(Window->Openmonitorlog1->isEnabled());
  EXPECT_TRUE(Window->CloseMonitorlog1->isEnabled());

  Window->AddMonitorFrame(2, std::string(18, 'x'), "NON-AX25", 0, false);
  Window->CloseMonitorlog1Click();
  // The file holds the line written while it was open. It ends in "\r\n", not the monitor's "\n".
  EXPECT_EQ(ReadFile(log), "2: <NON-AX25 frame Len=16> [12:34:56R]\r\n");
  EXPECT_TRUE(MonitorLog.empty());
  EXPECT_FALSE(MonitorLogActive);
  EXPECT_TRUE(Window->Openmonitorlog1->isEnabled());
  EXPECT_FALSE(Window->CloseMonitorlog1->isEnabled());

  // Reopening the same file appends to it.
  Window->Openmonitorlog1Click();
  Window->AddMonitorFrame(1, std::string(5, 'x'), "NON-AX25", 0, false);
  Window->CloseMonitorlog1Click();
  EXPECT_EQ(ReadFile(log), "2: <NON-AX25 frame Len=16> [12:34:56R]\r\n"
                           "1: <NON-AX25 frame Len=3> [12:34:56R]\r\n");
  // No error was reported anywhere in the open, write, close and reopen sequence.
  EXPECT_TRUE(Messages.empty());
}

TEST_F(MainWindowTest, LogThatCannotBeCreatedIsReportedAndNotActive) {
  Window->ChooseLogFile = [&](const std::string&) -> std::optional<std::string> {
    // The "missing" subdirectory is never created, so the file cannot be opened. The expected
    // outcome is one error and no log.
    return (Dir / "missing" / "mon.txt").string();
  };
  Window->Openmonitorlog1Click();
  EXPECT_EQ(Messages, std::vector<std::string>{"Log file can not be created"});
  EXPECT_TRUE(MonitorLog.empty());
  EXPECT_FALSE(MonitorLogActive);
  EXPECT_TRUE(Window->Openmonitorlog1->isEnabled());
}

TEST_F(MainWindowTest, CancelledLogDialogChangesNothing) {
  // A stored log name with no open log. An empty optional from the chooser acts as Cancel: the
  // name must survive and no file may appear.
  MonitorLog = (Dir / "old.txt").string();
  Window->UpdateLogMenu();
  Window->ChooseLogFile = [](const std::string&) -> std::optional<std::string> { return {}; };
  Window->Openmonitorlog1Click();
  EXPECT_EQ(MonitorLog, (Dir / "old.txt").string());
  EXPECT_FALSE(fs::exists(Dir / "old.txt"));
}

TEST_F(MainWindowTest, FontTakesOnlyFaceAndSize) {
  Window->MonitorInsertText("text", Qt::black);
  // The chooser returns bold italic. Only family and point size may reach the edit's font, and the
  // same goes for text that is already shown.
  Window->ChooseFont = [](const QFont&) -> std::optional<QFont> {
    QFont f("DejaVu Serif", 15);
    f.setBold(true);
    f.setItalic(true);
    return f;
  };
  Window->Font1Click();
  const QFont f = Window->RxRichEdit1->font();
  EXPECT_EQ(f.family(), "DejaVu Serif");
  EXPECT_EQ(f.pointSize(), 15);
  EXPECT_FALSE(f.bold());
  EXPECT_FALSE(f.italic());
  // Text inserted before the font change takes the new size too and stays non-bold.
  QTextCursor c(Doc()->findBlockByNumber(0));
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  EXPECT_EQ(c.charFormat().fontPointSize(), 15);
  EXPECT_FALSE(c.charFormat().font().bold());
}

TEST_F(MainWindowTest, ViewCommandsShowAndHidePanels) {
  // Child widgets report isVisible() true only once their top-level window is shown.
  Window->show();
  // Each of the four actions is triggered once, leaving only Panel2 visible and only the last of
  // the five ViewFlags set. Triggering Monitor1 again brings Panel4 back and checks the action.
  for (QAction* a :
       {Window->Firstwaterfall1, Window->Secondwaterfall1, Window->Statustable1, Window->Monitor1})
    a->trigger();
  EXPECT_TRUE(Window->Panel2->isVisible());
  for (QWidget* p : {Window->Panel1, Window->Panel3, Window->Panel4, Window->Panel5})
    EXPECT_FALSE(p->isVisible());
  EXPECT_EQ(ViewFlags, (std::array<bool, 5>{false, false, false, false, true}));
  Window->Monitor1->trigger();
  EXPECT_TRUE(Window->Panel4->isVisible());
  EXPECT_TRUE(Window->Monitor1->isChecked());
}

TEST_F(MainWindowTest, ThresholdSlider) {
  // The slider starts at 50. Moving it writes the value straight into DCDThreshold, with no Ok
  // step.
  EXPECT_EQ(Window->TrackBar1->value(), 50);
  Window->TrackBar1->setValue(73);
  EXPECT_EQ(DCDThreshold, 73);
}

// The DCD lamps of a started window, with both channels on and the null device's silence
// coming in through the real main loop.
class DcdLampTest : public TStartedWindowTest {
protected:
  // Returns the lamp colour as "r,g,b", so a failing comparison prints readable numbers.
  static std::string Rgb(const TShape* lamp) {
    const QColor c = lamp->BrushColor();
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue());
  }
};

TEST_F(DcdLampTest, MaroonUntilSetThenDarkRedWhenFreeAndRedWhenBusy) {
  // Both channels on and the AGW host server off, so starting the window opens no network
  // listener.
  WriteIni("[Init]\nDualChan=1\n[AGWHost]\nServer=0\n");
  StartWindow();
  // The streamed Messages.front() is evaluated only when the assertion fails, which means Messages
  // is then non-empty.
  ASSERT_TRUE(Messages.empty()) << Messages.front();
  // 128,0,0 is the colour before any DCD result. 112,0,0 means free and 255,0,0 means busy.
  EXPECT_EQ(Rgb(Window->Shape1), "128,0,0");
  EXPECT_EQ(Rgb(Window->Shape2), "128,0,0");
  // Silence moves no energy peak, so every symbol votes the channel free.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Rgb(Window->Shape1) != "128,0,0" && Rgb(Window->Shape2) != "128,0,0"; }, 20000))
      << "the lamps left their first colour";
  EXPECT_EQ(Rgb(Window->Shape1), "112,0,0");
  EXPECT_EQ(Rgb(Window->Shape2), "112,0,0");
  // A block without a free vote, and one held busy by a demodulator.
  DcdCount[1] = 0;
  // Channel 1: no free votes and no hold give busy. ServiceChannel runs one 512-sample block
  // directly, and the lamp has changed by the time it returns.
  DcdHold[1] = 0;
  ServiceChannel(1, 512);
  EXPECT_EQ(Rgb(Window->Shape1), "255,0,0");
  // Channel 2 has free votes, but a hold of 1 keeps it busy. Clearing the hold with the same votes
  // makes it free again.
  DcdCount[2] = 5;
  DcdHold[2] = 1;
  ServiceChannel(2, 512);
  EXPECT_EQ(Rgb(Window->Shape2), "255,0,0");
  DcdHold[2] = 0;
  ServiceChannel(2, 512);
  EXPECT_EQ(Rgb(Window->Shape2), "112,0,0");
}

} // namespace
