// One QApplication for a viewer test program, and small builders of beacon frames.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace viewer_test {

class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "viewer_test";
    static char* argv[] = {name, nullptr};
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

// A frame text: type byte, sync word, six characters, a spare byte, seven little-endian
// 16-bit values and the antenna byte.
inline std::string Beacon(uint8_t type, std::string_view six, std::array<int16_t, 7> values,
                          uint8_t antenna) {
  std::string f(1, static_cast<char>(type));
  f += std::string("\xFF\xFF\x00\x00", 4);
  f.append(six);
  f += '\0';
  for (const int16_t v : values) {
    const auto w = static_cast<uint16_t>(v);
    f += static_cast<char>(w & 0xFF);
    f += static_cast<char>(w >> 8);
  }
  f += static_cast<char>(antenna);
  return f;
}

// What the modem's KISS server sends for one frame text (type byte first).
inline std::string KissFrame(std::string_view frameText) {
  std::string out = "\xC0";
  for (std::size_t i = 0; i < frameText.size(); ++i) {
    const auto b = static_cast<uint8_t>(frameText[i]);
    if (i > 0 && b == 0xDB)
      out += "\xDB\xDD";
    else if (i > 0 && b == 0xC0)
      out += "\xDB\xDC";
    else
      out += frameText[i];
  }
  return out + "\xC0";
}

inline void WriteConf(const QTemporaryDir& dir, const QByteArray& text) {
  QFile f(QDir(dir.path()).filePath("conf.ini"));
  if (f.open(QIODevice::WriteOnly)) f.write(text);
}

inline std::string ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

} // namespace viewer_test
