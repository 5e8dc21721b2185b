// What the satellite decoders share besides the symbol-timing loop: the level slicer, the
// carrier vote's block start, the bit and sync steps of the 32-bit sync-word framers, the
// report's first line and the hand-over of a frame to the clients.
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

// The framers of the CSP downlinks (TGOMX3, TAAUSAT4) share their hunting and byte
// collecting; what follows a byte (the stages) is each framer's own.

// Shifts the framer's Bit into Acc, complemented after an inverted sync word. True when
// that made a byte, which is then appended to Buf.
template <typename TFramer> bool SatShiftInBit(TFramer& f) {
  const uint8_t b = f.Inverted == 1 ? static_cast<uint8_t>(1 - f.Bit) : f.Bit;
  f.Acc = static_cast<uint8_t>((f.Acc << 1) | b);
  if (++f.BitCount != 8) return false;
  f.BitCount = 0;
  f.Buf += static_cast<char>(f.Acc);
  return true;
}

// While hunting, either polarity of the sync word in SyncReg starts a frame.
template <typename TFramer> void SatSyncStart(TFramer& f, uint32_t sync, uint32_t syncInverted) {
  if ((f.SyncReg != sync && f.SyncReg != syncInverted) || f.InFrame != 0 || f.Stage != 0) return;
  f.Inverted = f.SyncReg == syncInverted ? 1 : 0;
  f.InFrame = 1;
  f.BitCount = 0;
  f.Buf.clear();
  f.Stage = 0;
  f.ByteCount = 0;
}

// "c: [TAG] [hh:mm:ssR]" and CR LF, the first line of every satellite report.
std::string SatReportHeader(uint8_t ch, std::string_view tag);

// Appends each byte as two hexadecimal digits and a space.
void AppendHexBytes(std::string& text, std::string_view bytes);

// Appends the frame check sequence and hands the frame to the enabled servers.
void SendSatFrame(uint8_t ch, std::string frame);
