// Byte readers over the frame being decoded, the number builder and small text helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// Shown when a caller asks BytesToNumber for an inverted or negative range.
inline constexpr std::string_view BytesRangeMessage =
    "Start record can not be greater then End record...!";

struct TModule5Hooks {
  // The information box of the window; empty means the message is dropped.
  std::function<void(std::string_view text)> ShowInformation;
};
extern TModule5Hooks Module5Hooks;

// bytes holds positions 1..size (bytes[0] is position 1). last <= 0 means the last position.
// Only the most significant byte is read as signed, so first == last is always unsigned.
// An inverted or negative range reports BytesRangeMessage and gives -1; a position outside
// the array gives 0.
double BytesToNumber(std::span<const uint8_t> bytes, int32_t first, int32_t last, bool isUnsigned);

// Readers of FrameBytes at 1-based position p; a byte outside positions 1..255 reads as 0.
double ReadByte(int p);
double ReadSignedByte(int p);
double ReadBit(int p, int n);
double ReadUInt16LE(int p);
double ReadInt16LE(int p);
double ReadUInt16BE(int p);
double ReadInt16BE(int p);
double ReadUInt32LE(int p);
double ReadInt32LE(int p);
double ReadUInt32BE(int p);
double ReadInt32BE(int p);
double ReadUInt64LE(int p);
double ReadUInt64BE(int p);
double ReadFloatLE(int p);
double ReadFloatBE(int p);
double ReadDoubleLE(int p);
double ReadDoubleBE(int p);

// Editors that save UTF-8 may begin a text file with it.
inline constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

std::string HexByte(uint8_t b);
// "0X"/"0x" and "&H"/"&h" prefixes are accepted; reading stops at the first non-hex digit.
int32_t HexTextToLong(std::string_view text);
// Counts bytes: texts are Latin-1, one byte per character.
std::string PadRight(std::string_view text, std::size_t n);
std::string FractionToMilliseconds(double seconds);
std::string ByteToBinaryText(uint8_t b);
