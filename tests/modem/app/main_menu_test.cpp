// The main window's menu commands, tray icon and shut-down on Qt's offscreen platform,
// after a real start-up from a prepared program folder (servers off, the null sound device).
#include "AX25_modem_set.h"
#include "ax25_about.h"
#include "ax25_links.h"
#include "kv_combobox.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundout.h"
#include "started_window.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace {

class MainMenuTest : public TStartedWindowTest {
protected:
  void SetUp() override {
    TStartedWindowTest::SetUp();
    WriteIni("[AGWHost]\nServer=0\n[Window]\nStatTable=1\n");
    StartWindow();
  }

  // Runs `inside` once the next modal dialog is up, then closes it; returns that dialog.
  QWidget* WithModal(const std::function<void()>& open,
                     const std::function<void(QWidget*)>& inside) {
    // The zero-delay timer can only fire once an event loop runs, so it fires inside the modal
    // loop that open() starts. If no modal widget is active at that moment, inside is skipped and
    // nullptr is returned.
    QWidget* seen = nullptr;
    QTimer::singleShot(0, [&] {
      seen = QApplication::activeModalWidget();
      if (!seen) return;
      inside(seen);
      seen->close();
    });
    open();
    return seen;
  }
};

// One row of the volume table: the programs the lookup finds, whether the input side is asked for,
// the sound device name, and the expected call or none.
struct TVolumeCase {
  const char* Name;
  std::vector<std::string> OnPath;
  bool Input;
  std::string Device;
  std::optional<TProgramCall> Expected;
};

// The lookup returns "/bin/" plus the name for each listed program and an empty string for any
// other, which counts as not found.
TEST(VolumeCommand, FirstMixerFoundOnThePathWithItsArguments) {
  // The rows cover these rules. pavucontrol wins, with --tab=3 for output and --tab=4 for input.
  // alsamixer needs a terminal, with x-terminal-emulator tried before xterm. The card is taken
  // after "CARD=" up to the first character that cannot be in a card id, so
  // "plughw:CARD=USB_1,DEV=0" gives "USB_1", stopping at the comma.
  const std::vector<TVolumeCase> cases = {
      {"pavucontrol first, output page",
       {"pavucontrol", "alsamixer", "xterm"},
       false,
       "default",
       TProgramCall{"/bin/pavucontrol", {"--tab=3"}}},
      {"pavucontrol, input page",
       {"pavucontrol"},
       true,
       "default",
       TProgramCall{"/bin/pavucontrol", {"--tab=4"}}},
      {"alsamixer in the desktop's terminal, on the device's card",
       {"alsamixer", "x-terminal-emulator", "xterm"},
       false,
       "hw:CARD=PCH,DEV=0",
       TProgramCall{"/bin/x-terminal-emulator",
                    {"-e", "/bin/alsamixer", "-V", "playback", "-c", "PCH"}}},
      {"alsamixer in xterm, capture view, no card in the name",
       {"alsamixer", "xterm"},
       true,
       "default",
       TProgramCall{"/bin/xterm", {"-e", "/bin/alsamixer", "-V", "capture"}}},
      {"card name ends at the first character that is not in a card id",
       {"alsamixer", "xterm"},
       true,
       "plughw:CARD=USB_1,DEV=0",
       TProgramCall{"/bin/xterm", {"-e", "/bin/alsamixer", "-V", "capture", "-c", "USB_1"}}},
      {"alsamixer without a terminal", {"alsamixer"}, false, "default", std::nullopt},
      {"a terminal without a mixer", {"xterm"}, false, "default", std::nullopt},
      {"nothing", {}, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto find = [&](std::string_view name) {
      for (const std::string& p : c.OnPath)
        if (p == name) return "/bin/" + p;
      return std::string();
    };
    const std::optional<TProgramCall> got = VolumeCommand(c.Input, c.Device, find);
    // Presence is asserted first, so both optionals are dereferenced only when both hold a value.
    ASSERT_EQ(got.has_value(), c.Expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.Expected);
    }
  }
}

TEST_F(MainMenuTest, VolumeCommandsStartTheMixerOnceAndNothingWhenNoneIsFound) {
  std::vector<std::string> looked;
  std::vector<TProgramCall> started;
  std::map<std::string, std::string> path = {{"pavucontrol", "/usr/bin/pavucontrol"}};
  // Records every name looked up, in order, and answers from the map, with an empty string when
  // the name is missing.
  Window->FindProgram = [&](std::string_view name) {
    looked.emplace_back(name);
    auto it = path.find(std::string(name));
    return it == path.end() ? std::string() : it->second;
  };
  // Replaced so that triggering the menu items records the call instead of launching anything.
  Window->StartProgram = [&](const TProgramCall& c) { started.push_back(c); };

  Window->OutputVolume1->trigger();
  Window->InputVolume1->trigger();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (TProgramCall{"/usr/bin/pavucontrol", {"--tab=3"}}));
  EXPECT_EQ(started[1], (TProgramCall{"/usr/bin/pavucontrol", {"--tab=4"}}));

  // Nothing on the path: nothing started, no message, the window goes on.
  path.clear();
  looked.clear();
  started.clear();
  Window->OutputVolume1->trigger();
  Window->InputVolume1->trigger();
  EXPECT_TRUE(started.empty());
  // When nothing is found, the search begins with pavucontrol and goes on to alsamixer.
  EXPECT_EQ(looked.front(), "pavucontrol");
  EXPECT_NE(std::find(looked.begin(), looked.end(), "alsamixer"), looked.end());
  // Finding no mixer at all is silent, unlike a mixer found without a terminal in the next test.
  EXPECT_TRUE(Messages.empty());
}

TEST_F(MainMenuTest, VolumeCommandsSayWhyWhenTheMixerHasNoTerminalToRunIn) {
  // Programs looked up on a PATH of this test's own, holding a fake alsamixer.
  const fs::path bin = Folder / "bin";
  fs::create_directories(bin);
  // Each fake program is a shell script that exits at once, made owner-executable so a real search
  // of PATH finds it.
  auto install = [&](const char* name) {
    std::ofstream(bin / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  install("alsamixer");
  // The old PATH is kept so it can be restored; an unset PATH is kept as empty.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // FindProgram is not replaced here, so the window's own search sees only the folder holding the
  // fake programs.
  setenv("PATH", bin.c_str(), 1);
  std::vector<TProgramCall> started;
  Window->StartProgram = [&](const TProgramCall& c) { started.push_back(c); };

  Window->OutputVolume1->trigger();
  Window->InputVolume1->trigger();
  EXPECT_TRUE(started.empty());
  // Each of the two triggers adds one VolumeNeedsTerminal message.
  EXPECT_EQ(Messages, (std::vector<std::string>(2, VolumeNeedsTerminal)));

  // With a terminal beside it the mixer starts there, and nothing is said.
  install("xterm");
  Messages.clear();
  Window->OutputVolume1->trigger();
  // PATH is restored before the assertions, so a failing ASSERT cannot return early and leave the
  // process searching the test folder.
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, (bin / "xterm").string());
  EXPECT_TRUE(Messages.empty());
}

TEST_F(MainMenuTest, AboutShowsFormTwoOverTheWindow) {
  Window->show();
  // A monitor line gives the screenshot something to show behind the box.
  Window->MonitorInsertText("1: [ZUREVER-1] [12:00:00R]", Qt::black);
  // Lets the shown window lay out and paint before it is grabbed.
  QApplication::processEvents();
  QString title, version;
  QImage shot;
  QWidget* shown = WithModal(
      [&] { Window->About1->trigger(); },
      [&](QWidget* box) {
        for (QLabel* l : box->findChildren<QLabel*>())
          if (l->font().bold()) title = l->text();
        // Read while the dialog is open, with a null Form2 giving an empty string.
        version = Form2 ? Form2->VersionText() : QString();
        // The window with the box where it stands over it.
        shot = Window->grab().toImage();
        QPainter p(&shot);
        // The box is painted at its offset from the window's top-left, so the picture shows it
        // where it stands.
        p.drawPixmap(box->geometry().topLeft() - Window->geometry().topLeft(), box->grab());
      });
  ASSERT_NE(Form2, nullptr);
  EXPECT_EQ(shown, Form2);
  EXPECT_EQ(title, "High-Speed AX.25 Modem");
  EXPECT_EQ(version, "Version 0.03b");
  EXPECT_EQ(Form2->size(), QSize(380, 170));
  // Centred on the main window.
  EXPECT_LE((Form2->frameGeometry().center() - Window->frameGeometry().center()).manhattanLength(),
            4);
  EXPECT_FALSE(Form2->isVisible());

  // The same window is shown again, not a new one.
  TForm2* first = Form2;
  // Opening a second time returns the same pointer, so Form2 outlives its first closing.
  EXPECT_EQ(WithModal([&] { Window->About1->trigger(); }, [](QWidget*) {}), first);

  // Evidence beside the test programs: build/screenshots.
  const fs::path dir =
      fs::path(QCoreApplication::applicationDirPath().toStdString()).parent_path() / "screenshots";
  fs::create_directories(dir);
  EXPECT_TRUE(shot.save(QString::fromStdString((dir / "main_window_about.png").string())));
}

TEST_F(MainMenuTest, ModemsOpensTheModemSettingsDialogWhoseOkSetsTheMainModeLists) {
  // The blocker lasts to the end of the test, so ComboBox1 emits no change signal either here or
  // when the dialog sets it.
  const QSignalBlocker quiet(Window->ComboBox1);
  // An index of -1 clears both lists, so index 0 afterwards shows that the dialog set them.
  Window->ComboBox1->setCurrentIndex(-1);
  Window->ComboBox2->setCurrentIndex(-1);
  QString caption;
  QWidget* shown = WithModal([&] { Window->Filters1->trigger(); },
                             [&](QWidget* box) {
                               caption = box->windowTitle();
                               // Button7Click is called directly inside the modal loop; the test's
                               // name takes it as the dialog's OK.
                               static_cast<TForm5*>(box)->Button7Click();
                             });
  ASSERT_NE(Form5, nullptr);
  EXPECT_EQ(shown, Form5);
  EXPECT_EQ(caption, "Modem settings");
  EXPECT_TRUE(Messages.empty()) << Messages.front();
  EXPECT_EQ(Window->ComboBox1->currentIndex(), 0);
  EXPECT_EQ(Window->ComboBox2->currentIndex(), 0);
  EXPECT_EQ(Window->ComboBox1->currentText(), "ZureVer-1 500bd");
}

struct TTrayStep {
  uint8_t State; // IconState set before the tick; 255 leaves it as it is
  // Number of TimerTick calls in this step.
  int Ticks;
  int Icon; // the icon shown afterwards
};

TEST_F(MainMenuTest, TrayIconFollowsTheStateTheTickSets) {
  ASSERT_EQ(Window->CoolTrayIcon1->toolTip(), "AX.25 kelvora");
  // The three frames are distinct pictures.
  const QColor centre[3] = {Window->TrayIconFrame(0).pixmap(16).toImage().pixelColor(8, 8),
                            Window->TrayIconFrame(1).pixmap(16).toImage().pixelColor(8, 8),
                            Window->TrayIconFrame(2).pixmap(16).toImage().pixelColor(8, 8)};
  EXPECT_NE(centre[0], centre[1]);
  EXPECT_NE(centre[1], centre[2]);
  EXPECT_NE(centre[0], centre[2]);

  // A received frame shows icon 1 for ten ticks counted from its setting: 1 + 9 ticks still show 1
  // and the eleventh shows 0. A second frame after 5 ticks restarts the count, so 1 + 9 more ticks
  // follow. Receiving overrides transmitting even after 21 ticks showing 2.
  const std::vector<TTrayStep> steps = {
      {255, 1, 0},             // idle at start
      {1, 1, 1},               // a frame received
      {255, 9, 1},             // held for ten ticks...
      {255, 1, 0},             // ...then idle again
      {2, 1, 2},               // transmitting
      {255, 20, 2}, {1, 1, 1}, // received while the icon showed transmitting
      {255, 5, 1},  {1, 1, 1}, // a second frame starts the ten ticks again
      {255, 9, 1},  {255, 1, 0}, {0, 1, 0},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    // IconState is changed only when the step gives one; 255 leaves the previous state for the
    // ticks.
    if (s.State != 255) IconState = s.State;
    for (int t = 0; t < s.Ticks; ++t)
      TimerTick();
    EXPECT_EQ(Window->TrayIconIndex(), s.Icon);
    EXPECT_EQ(Window->CoolTrayIcon1->icon().pixmap(16).toImage().pixelColor(8, 8), centre[s.Icon]);
  }

  // A direct cycle call lands on frame 2 and leaves cycling off.
  Window->CoolTrayIcon1Cycle();
  EXPECT_EQ(Window->TrayIconIndex(), 2);
  EXPECT_FALSE(Window->TrayIconCycling());
}

TEST_F(MainMenuTest, TrayClickBringsTheWindowBackAndMinimisingNeverLosesIt) {
  Window->show();
  Window->setWindowState(Qt::WindowMinimized);
  QApplication::processEvents();
  // The offscreen platform may offer no tray, in which case minimising must leave the window
  // visible.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_TRUE(Window->isVisible()) << "without a tray the window only minimises";
  }
  // As a minimised window hidden to the tray.
  Window->hide();
  // The signal is emitted by hand, since the offscreen platform has no tray to click.
  emit Window->CoolTrayIcon1->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(Window->isVisible()) << "the context click is no restore";
  emit Window->CoolTrayIcon1->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(Window->isVisible());
  EXPECT_FALSE(Window->windowState() & Qt::WindowMinimized);
}

TEST_F(MainMenuTest, ShowResizeAndRestoreBringTheMonitorsEndIntoViewScrollingDoesNot) {
  Window->show();
  // 300 lines make the document taller than the view, which the bar's positive maximum confirms.
  for (int i = 0; i < 300; ++i)
    Window->MonitorInsertText("line " + std::to_string(i), Qt::black);
  QApplication::processEvents();
  QTextEdit* monitor = Window->RxRichEdit1;
  QScrollBar* bar = monitor->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // The text cursor's rectangle lies inside the viewport only when the end where the cursor sits
  // is in view.
  auto endInView = [&] { return monitor->viewport()->rect().contains(monitor->cursorRect()); };

  // The user scrolls back; repaints leave the view where it is.
  QTextCursor c(Window->RxRichEdit1->document());
  c.setPosition(5);
  c.setPosition(20, QTextCursor::KeepAnchor);
  Window->RxRichEdit1->setTextCursor(c);
  bar->setValue(0);
  Window->update();
  Window->RxRichEdit1->viewport()->update();
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), 0);

  // Resizing must scroll to the end and drop the selection, leaving the cursor at the end.
  Window->resize(Window->width() + 40, Window->height() + 30);
  QApplication::processEvents();
  EXPECT_TRUE(endInView());
  EXPECT_GT(bar->value(), 0);
  EXPECT_FALSE(Window->RxRichEdit1->textCursor().hasSelection());
  EXPECT_TRUE(Window->RxRichEdit1->textCursor().atEnd());

  // Minimising and restoring must bring the end back into view just as resizing does.
  bar->setValue(0);
  Window->setWindowState(Qt::WindowMinimized);
  QApplication::processEvents();
  Window->setWindowState(Qt::WindowNoState);
  QApplication::processEvents();
  EXPECT_TRUE(endInView());
  EXPECT_GT(bar->value(), 0);
}

TEST_F(MainMenuTest, ShutDownClosesASoundOutputInUse) {
  // A 200-byte frame gives StartTransmit something to send, and a TXState of 2 is required before
  // closing.
  TXQueue[1].push_back(std::string(200, 'x'));
  StartTransmit(1);
  ASSERT_EQ(TXState[1], 2) << (Messages.empty() ? "" : Messages.front());
  // After close, both channels' TXState must be back at 0 with no message.
  Window->close();
  EXPECT_TRUE(Window->Closed());
  EXPECT_EQ(TXState[1], 0);
  EXPECT_EQ(TXState[2], 0);
  EXPECT_TRUE(Messages.empty()) << Messages.front();
}

} // namespace
