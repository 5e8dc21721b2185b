// Builders of the byte strings the viewer's tests feed in: beacon frame texts and the KISS
// frames that carry them.
#pragma once

#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace viewer_test {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (const int v : b)
    s += static_cast<char>(v);
  return s;
}

// A frame text: type byte, sync word, six characters, a spare byte, seven little-endian
// 16-bit values and the antenna byte.
inline std::string Beacon(uint8_t type, std::string_view six, std::array<int16_t, 7> values,
                          uint8_t antenna,
                          std::string_view sync = std::string_view("\xFF\xFF\x00\x00", 4)) {
  std::string f(1, static_cast<char>(type));
  f.append(sync);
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

// What the modem's KISS server sends for one frame text (type byte first, not escaped).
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
inline std::string KissFrame(uint8_t type, std::string_view data) {
  return KissFrame(std::string(1, static_cast<char>(type)) + std::string(data));
}

// Every byte as two upper-case hexadecimal digits, as the frame log and SatNOGS lines hold them.
inline std::string Hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string h;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    h += digits[b >> 4];
    h += digits[b & 15];
  }
  return h;
}

inline std::string ReadFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

} // namespace viewer_test
