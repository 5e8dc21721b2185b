/*
 * Computes the AX.25 frame check sequence from a table built at compile time, then appends it to a
 * frame's end or checks it there.
 */
#include "ax25.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeFcsTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k)
      r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
    t[i] = r;
  }
  return t;
}

// Each entry is the bitwise right-shifting CRC step applied to one byte; the static_assert pins
// three of its entries.
constexpr std::array<uint16_t, 256> FcsTable = MakeFcsTable();
static_assert(FcsTable[1] == 0x1189 && FcsTable[2] == 0x2312 && FcsTable[255] == 0x0F78);

constexpr char HexDigits[] = "0123456789ABCDEF";

} // namespace

uint16_t CalcFCS(std::string_view frame, std::size_t count) {
  if (count == 0 || frame.size() < count) return 0xFFFF;
  uint16_t reg = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    // Each byte passes through the table in one step against the register's low byte; the result
    // is complemented at the end.
    const uint8_t idx = static_cast<uint8_t>(static_cast<uint8_t>(frame[i]) ^ reg);
    reg = static_cast<uint16_t>(FcsTable[idx] ^ (reg >> 8));
  }
  return static_cast<uint16_t>(reg ^ 0xFFFF);
}

std::string ByteToHex(uint8_t b) {
  return std::string{HexDigits[b >> 4], HexDigits[b & 0x0F]};
}

void AppendFCS(std::string& frame) {
  const uint16_t fcs = CalcFCS(frame, frame.size());
  frame.push_back(static_cast<char>(fcs & 0xFF));
  frame.push_back(static_cast<char>(fcs >> 8));
}

bool CheckFCS(std::string_view frame) {
  if (frame.size() < 3) return false;
  const std::size_t n = frame.size();
  // The frame's last byte is the high byte, matching AppendFCS's low-byte-first order; fewer than
  // three bytes leave nothing to check.
  const uint16_t got = static_cast<uint16_t>(static_cast<uint8_t>(frame[n - 1]) * 256 +
                                             static_cast<uint8_t>(frame[n - 2]));
  return CalcFCS(frame, n - 2) == got;
}
