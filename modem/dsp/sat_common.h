// What the satellite decoders share besides the symbol-timing loop: the level slicer, the
// carrier vote's block start, the report's first line and the hand-over of a frame to the
// clients.
#pragma once

#include "ax25_demod.h"

#include <cstdint>
#include <string>
#include <string_view>

// The vote that the channel service reads covers this block's symbols only.
void SatBlockStart(bool deliver, uint8_t ch);

// The level slicer over a symbol's peak sample v; the result is the centred sample. The
// AX.25-style decoders keep the running average of the centred sample as well.
float SatLevelSlicer(TDetector& d, uint8_t ch, float v, bool keepAverage);

// "c: [TAG] [hh:mm:ssR]" and CR LF, the first line of every satellite report.
std::string SatReportHeader(uint8_t ch, std::string_view tag);

// Appends each byte as two hexadecimal digits and a space.
void AppendHexBytes(std::string& text, std::string_view bytes);

// Appends the frame check sequence and hands the frame to the enabled servers.
void SendSatFrame(uint8_t ch, std::string frame);
