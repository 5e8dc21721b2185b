/*
 * Provides the shared satellite helpers. The report header is stamped with the hook's time of day,
 * or the system clock's when the hook is empty. The level slicer keeps its state in the receiver's
 * per-channel slice fields. The hand-over appends the check sequence before calling whichever
 * server hooks are enabled.
 */
#include "sat_common.h"

#include "ax25.h"
#include "outcalls.h"

#include <cstdio>
#include <ctime>

namespace {

std::string LocalTime() {
  if (ModemOutCalls.LocalTimeOfDay) return ModemOutCalls.LocalTimeOfDay();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

} // namespace

void SatBlockStart(bool deliver, uint8_t ch) {
  if (!deliver) return;
  // Only a delivering call resets the hold and the count.
  DcdHold[ch] = 0;
  DcdCount[ch] = 0;
}

// Example: with high 1, low −1 and level 0, v = 0.6 moves high to 0.8. mid becomes −0.1 and level
// −0.01, and the result is 0.7.
float SatLevelSlicer(TDetector& d, uint8_t ch, float v, bool keepAverage) {
  if (v > d.SliceLevel[ch])
    d.SliceHigh[ch] = 0.5f * d.SliceHigh[ch] + 0.5f * v;
  else
    d.SliceLow[ch] = 0.5f * d.SliceLow[ch] + 0.5f * v;
  const float mid = (d.SliceHigh[ch] + d.SliceLow[ch]) * 0.5f;
  d.SliceLevel[ch] = 0.9f * d.SliceLevel[ch] + 0.1f * mid;
  const float s = v - mid;
  if (keepAverage) d.SliceAverage[ch] = 0.5f * d.SliceAverage[ch] + 0.5f * s;
  return s;
}

std::string SatReportHeader(uint8_t ch, std::string_view tag) {
  std::string h = std::to_string(ch);
  h += ": [";
  h += tag;
  h += "] [";
  h += LocalTime();
  h += "R]\r\n";
  return h;
}

void AppendHexBytes(std::string& text, std::string_view bytes) {
  text.reserve(text.size() + bytes.size() * 3);
  for (const char c : bytes) {
    text += ByteToHex(static_cast<uint8_t>(c));
    text += ' ';
  }
}

void SendSatFrame(uint8_t ch, std::string frame) {
  // The check sequence is appended before either server sees the frame.
  AppendFCS(frame);
  IconState = 1;
  if (AGWServerEnabled && ModemOutCalls.AgwSendRawFrame) ModemOutCalls.AgwSendRawFrame(ch, frame);
  if (KISSServerEnabled && ModemOutCalls.SendKissFrameToClients)
    ModemOutCalls.SendKissFrameToClients(ch, frame);
}
