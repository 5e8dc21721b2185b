// A fixture for tests that start the main window for real, in-process: one QApplication
// per test program, a HOME whose ALSA default is the null device (a capture that never
// runs dry), a fresh program folder for each test and the message boxes recorded.
#pragma once

#include "kv_config.h"
#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"

#include <QApplication>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

class TStartedWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    Home = std::filesystem::temp_directory_path() /
           (std::string(program_invocation_short_name) + "-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Home);
    std::ofstream(Home / ".asoundrc") << "pcm.!default { type null }\n";
    setenv("HOME", Home.c_str(), 1);
    App = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete App;
    App = nullptr;
    std::filesystem::remove_all(Home);
  }

  void SetUp() override {
    ResetSettingsVariables();
    ResetShellState();
    InitMainLoop();
    Messages.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    Folder = std::filesystem::temp_directory_path() /
             (std::string(program_invocation_short_name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
  }
  void TearDown() override {
    if (Window) Window->close();
    Window.reset();
    Form1 = nullptr;
    MessageSink = {};
    std::filesystem::remove_all(Folder);
  }

  // A port nothing listens on at the moment, on any interface.
  static uint16_t FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::Any, 0);
    return s.serverPort();
  }

  void WriteIni(const std::string& text) { std::ofstream(Folder / "tessavim.ini") << text; }

  // Runs the window's start-up on the program folder, recording the priorities it asks for.
  void StartWindow() {
    Window = std::make_unique<TForm1>();
    Form1 = Window.get();
    Window->SetThreadPriority = [this](int p) { Priorities.push_back(p); };
    Window->FormCreate(Folder.string() + "/");
  }

  static inline QApplication* App = nullptr;
  static inline std::filesystem::path Home;
  std::filesystem::path Folder;
  std::unique_ptr<TForm1> Window;
  std::vector<std::string> Messages;
  std::vector<int> Priorities;
};
