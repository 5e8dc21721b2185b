// One QApplication for a viewer test program, and its settings file.
#pragma once

#include "frames.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace viewer_test {

// Registered with gtest as a global environment, so SetUp runs before the first test and TearDown
// after the last.
class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Static because the QApplication keeps using argc and argv after SetUp returns; locals would
    // leave it pointing at freed stack.
    static int argc = 1;
    static char name[] = "viewer_test";
    static char* argv[] = {name, nullptr};
    // An application created earlier is left alone, and App stays null, so TearDown then deletes
    // nothing.
    if (!QApplication::instance()) App = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete App;
    App = nullptr;
  }

private:
  QApplication* App = nullptr;
};

inline ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Writes conf.ini into the directory, replacing any earlier one; a file that cannot be opened is
// skipped without a report.
inline void WriteConf(const QTemporaryDir& dir, const QByteArray& text) {
  QFile f(QDir(dir.path()).filePath("conf.ini"));
  if (f.open(QIODevice::WriteOnly)) f.write(text);
}

} // namespace viewer_test
