// Bytes as the monitor and the tests write them: two hexadecimal digits and a space each.
#pragma once

#include "ax25.h"

#include <string>
#include <string_view>

inline std::string Hex(std::string_view s) {
  std::string out;
  for (const char c : s)
    out += ByteToHex(static_cast<uint8_t>(c)) + " ";
  return out;
}
