/*
 * Reads numbers from the frame held in FrameBytes and supplies small text helpers. Each integer
 * reader gathers its field, through FieldLE, into an array ordered least significant byte first
 * and hands it to BytesToNumber. The float readers instead build the same bytes into a bit pattern
 * and reinterpret it.
 */
#include "module5.h"

#include "module1.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

TModule5Hooks Module5Hooks;

double BytesToNumber(std::span<const uint8_t> bytes, int32_t first, int32_t last, bool isUnsigned) {
  if (last <= 0) last = static_cast<int32_t>(bytes.size());
  // The range check comes before the bounds check. First 3 with last 2 reports and gives -1, while
  // first 0 with last 2 passes it and gives 0.
  if (last < first || first < 0) {
    if (Module5Hooks.ShowInformation) Module5Hooks.ShowInformation(BytesRangeMessage);
    return -1;
  }
  auto inside = [&](int32_t p) { return p >= 1 && static_cast<std::size_t>(p) <= bytes.size(); };
  if (!inside(first) || !inside(last)) return 0;
  double result = bytes[first - 1];
  double weight = 1;
  for (int32_t i = first + 1; i <= last; ++i) {
    weight *= 256;
    const uint8_t b = bytes[i - 1];
    // Only the top byte carries the sign. Bytes 34 FF read signed give 52 + (255 − 256) × 256 =
    // −204, and read unsigned give 52 + 65280 = 65332.
    if (i == last && b >= 128 && !isUnsigned)
      result += (static_cast<double>(b) - 256) * weight;
    else
      result += b * weight;
  }
  return result;
}

namespace {

uint8_t FrameByteAt(int p) {
  if (p < 1 || p > FrameBytesSize) return 0;
  return ViewerStore.FrameBytes[p - 1];
}

// The bytes of a field, least significant first.
template <std::size_t N> std::array<uint8_t, N> FieldLE(int p, bool bigEndian) {
  std::array<uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) {
    const int pos = p + static_cast<int>(i);
    // For big-endian the first frame byte goes to the top slot: p 13 with N 2 puts byte 13 in a[1]
    // and byte 14 in a[0].
    a[bigEndian ? N - 1 - i : i] = FrameByteAt(pos);
  }
  return a;
}

template <std::size_t N> double ReadInteger(int p, bool bigEndian, bool isUnsigned) {
  const auto a = FieldLE<N>(p, bigEndian);
  return BytesToNumber(a, 1, 0, isUnsigned);
}

template <std::size_t N> uint64_t FieldBits(int p, bool bigEndian) {
  const auto a = FieldLE<N>(p, bigEndian);
  uint64_t v = 0;
  // Starts from the top slot, so a[0] ends in the lowest 8 bits.
  for (std::size_t i = N; i-- > 0;)
    v = (v << 8) | a[i];
  return v;
}

} // namespace

double ReadByte(int p) {
  return FrameByteAt(p);
}
double ReadSignedByte(int p) {
  const int b = FrameByteAt(p);
  // 200 reads as -56.
  return b >= 128 ? b - 256 : b;
}
double ReadBit(int p, int n) {
  if (n < 0 || n > 7) return 0;
  // Bit 0 is the least significant: byte 05 gives 1 for bits 0 and 2.
  return (FrameByteAt(p) >> n) & 1;
}
double ReadUInt16LE(int p) {
  return ReadInteger<2>(p, false, true);
}
double ReadInt16LE(int p) {
  return ReadInteger<2>(p, false, false);
}
double ReadUInt16BE(int p) {
  return ReadInteger<2>(p, true, true);
}
double ReadInt16BE(int p) {
  return ReadInteger<2>(p, true, false);
}
double ReadUInt32LE(int p) {
  return ReadInteger<4>(p, false, true);
}
double ReadInt32LE(int p) {
  return ReadInteger<4>(p, false, false);
}
double ReadUInt32BE(int p) {
  return ReadInteger<4>(p, true, true);
}
double ReadInt32BE(int p) {
  return ReadInteger<4>(p, true, false);
}
double ReadUInt64LE(int p) {
  return ReadInteger<8>(p, false, true);
}
double ReadUInt64BE(int p) {
  return ReadInteger<8>(p, true, true);
}
double ReadFloatLE(int p) {
  return std::bit_cast<float>(static_cast<uint32_t>(FieldBits<4>(p, false)));
}
double ReadFloatBE(int p) {
  return std::bit_cast<float>(static_cast<uint32_t>(FieldBits<4>(p, true)));
}
double ReadDoubleLE(int p) {
  return std::bit_cast<double>(FieldBits<8>(p, false));
}
double ReadDoubleBE(int p) {
  return std::bit_cast<double>(FieldBits<8>(p, true));
}

std::string HexByte(uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

int32_t HexTextToLong(std::string_view text) {
  auto startsWith = [&](char a, char b) {
    // b + 32 is the lower-case letter, so "0x" and "&h" match too.
    return text.size() >= 2 && text[0] == a && (text[1] == b || text[1] == b + ('a' - 'A'));
  };
  if (startsWith('0', 'X') || startsWith('&', 'H')) text.remove_prefix(2);
  uint32_t value = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      break;
    // The unsigned shift drops digits beyond eight, and the final cast makes "FFFFFFFF" read as
    // -1. "1G" stops at G and gives 1.
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(value);
}

std::string PadRight(std::string_view text, std::size_t n) {
  std::string s(text);
  // A longer text is returned whole, never cut.
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

std::string FractionToMilliseconds(double seconds) {
  if (!std::isfinite(seconds)) return "000";
  const double ms = std::nearbyint(std::fmod(seconds, 1.0) * 1000.0);
  // fmod keeps the sign, so negatives are folded: -0.25 gives -250, then 750. A fraction that
  // rounds to 1000, such as 0.9996, wraps to "000".
  long m = static_cast<long>(ms) % 1000;
  if (m < 0) m += 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03ld", m);
  return buf;
}

std::string ByteToBinaryText(uint8_t b) {
  std::string s(8, '0');
  // Most significant bit first: 05 gives "00000101".
  for (int i = 0; i < 8; ++i)
    if (b & (0x80 >> i)) s[i] = '1';
  return s;
}
