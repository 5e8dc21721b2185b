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

#include <QApplication>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "startup_test";
    static char* argv[] = {name, nullptr};
    Home = fs::temp_directory_path() / ("startup-home-" + std::to_string(::getpid()));
    fs::create_directories(Home);
    // A capture device that never runs dry: the null device.
    std::ofstream(Home / ".asoundrc") << "pcm.!default { type null }\n";
    setenv("HOME", Home.c_str(), 1);
    App = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete App;
    fs::remove_all(Home);
  }

  void SetUp() override {
    ResetSettingsVariables();
    ResetShellState();
    InitMainLoop();
    Messages.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    Folder = fs::temp_directory_path() / ("startup-" + std::to_string(::getpid()));
    fs::remove_all(Folder);
    fs::create_directories(Folder);
  }
  void TearDown() override {
    if (Window) Window->close();
    Window.reset();
    Form1 = nullptr;
    MessageSink = {};
    fs::remove_all(Folder);
  }

  static uint16_t FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::Any, 0);
    return s.serverPort();
  }

  void WriteIni(const std::string& text) { std::ofstream(Folder / "tessavim.ini") << text; }

  void Create() {
    Window = std::make_unique<TForm1>();
    Form1 = Window.get();
    Window->SetThreadPriority = [this](int p) { Priorities.push_back(p); };
    Window->FormCreate(Folder.string() + "/");
  }

  static inline QApplication* App = nullptr;
  static inline fs::path Home;
  fs::path Folder;
  std::unique_ptr<TForm1> Window;
  std::vector<std::string> Messages;
  std::vector<int> Priorities;
};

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

TEST_F(StartupTest, BusyPortAndMissingDeviceAreReportedAndStartUpGoesOn) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
  WriteIni("[Init]\nSndRXDevice=99\nDualChan=1\n[AGWHost]\nServer=0\n[KISS]\nServer=1\nPort=" +
           std::to_string(holder.serverPort()) + "\n");
  Create();
  EXPECT_EQ(Messages,
            (std::vector<std::string>{"KISS port is busy!",
                                      "Error opening wave input device (device ID out of range)"}));
  EXPECT_FALSE(KissServerActive());
  EXPECT_TRUE(KISSServerEnabled) << "the setting is kept";
  EXPECT_FALSE(InputOpen);
  EXPECT_TRUE(TimerRunning()) << "the steps after the failures ran";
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

TEST_F(StartupTest, TimerDisabledIsNeitherCreatedNorKilled) {
  WriteIni("[Init]\nDisableUnit=1\n[AGWHost]\nServer=0\n");
  Create();
  EXPECT_FALSE(TimerRunning());
  EXPECT_EQ(TimerEvent, 4);
  // Buffers keep coming, yet no tick is pending without the timer.
  for (int n = 0; n < 50; ++n)
    QCoreApplication::processEvents();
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
  EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0);
  Window->close();
  EXPECT_FALSE(InputOpen);
  EXPECT_FALSE(KissServerActive());
  EXPECT_EQ(TickGuard, 2);
  std::ifstream f(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a line\r\n");
  // The port is free again.
  QTcpServer again;
  EXPECT_TRUE(again.listen(QHostAddress::Any, kiss));
}

struct TPriorityCase {
  std::string Value;
  std::vector<int> Applied;
};

TEST_F(StartupTest, PriorityFromTheFile) {
  const std::vector<TPriorityCase> cases = {{"0", {0}}, {"3", {3}}, {"7", {2}}, {"258", {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TearDown();
    SetUp();
    Priorities.clear();
    WriteIni("[Init]\nPriority=" + c.Value + "\n[AGWHost]\nServer=0\n");
    Create();
    EXPECT_EQ(Priorities, c.Applied);
  }
}

} // namespace
