// AX.25 frames: the frame check sequence and byte text shared by every frame path.
#pragma once

// Frame building and parsing and the address forms belong to this unit too.
#include "ax25_frame.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Frames and texts are byte strings: one byte per char, read through uint8_t.

// CRC-16/X.25 (the HDLC frame check sequence) of the first `count` bytes of `frame`.
// A count of 0, or one beyond the frame's length, gives 0xFFFF and reads nothing.
uint16_t CalcFCS(std::string_view frame, std::size_t count);

// One byte as two upper-case hexadecimal digits.
std::string ByteToHex(uint8_t b);

// Appends CalcFCS of the whole frame, low byte first.
void AppendFCS(std::string& frame);

// True when the last two bytes of `frame` are the check sequence of the bytes before them.
bool CheckFCS(std::string_view frame);
