/*
 * Keeps the global record store and decodes each frame text into the next numbered record.
 * DecodeBeacon copies the frame into FrameBytes, pulls the eight values out through the byte
 * readers, and calls the window's hooks for the slider range and the beacon text. StoreInit
 * empties the store, and WriteKissTimestamp marks the daily log and keeps the stamp in RecordTime.
 */
#include "module1.h"

#include "module5.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

TViewerStore ViewerStore;
TBeaconHooks BeaconHooks;

void StoreInit() {
  for (auto& r : ViewerStore.Records) {
    std::fill(std::begin(r.values), std::end(r.values), 0.0);
    r.time.clear();
  }
  ViewerStore.RecordCount = 0;
  ViewerStore.RecordTime.clear();
  std::memset(ViewerStore.FrameBytes, 0, sizeof ViewerStore.FrameBytes);
  ViewerStore.BeaconText.clear();
}

void StoreFree() {
  StoreInit();
}

void DecodeBeacon(std::string_view frameText, std::string_view time) {
  auto& s = ViewerStore;
  const bool full = s.RecordCount >= MaxRecords;
  // The count goes up before anything is stored, so the first frame lands at Records[1].
  if (!full) ++s.RecordCount;
  if (BeaconHooks.SetSliderMax) BeaconHooks.SetSliderMax(s.RecordCount);
  // The six characters are shown even when the store is full: they belong to the last
  // frame decoded, not to a record.
  s.BeaconText = std::string(frameText.substr(std::min<std::size_t>(5, frameText.size()), 6));
  if (BeaconHooks.ShowBeaconText) BeaconHooks.ShowBeaconText(s.BeaconText);
  if (full) return;

  // The frame buffer holds 255 positions; a longer text cannot overrun it.
  const std::size_t n = std::min<std::size_t>(frameText.size(), FrameBytesSize);
  std::memcpy(s.FrameBytes, frameText.data(), n);

  TelemetryRecord& r = s.Records[s.RecordCount];
  r.time.assign(time);
  // The readers work on FrameBytes, so the copy above must come first. Values 0 to 6 are signed
  // 16-bit fields at positions 13, 15 … 25, value 2 is then scaled by 10, and value 7 is the byte
  // at 27.
  for (int i = 0; i < 7; ++i)
    r.values[i] = ReadInt16LE(13 + 2 * i);
  r.values[2] *= 10;
  r.values[7] = ReadByte(27);
}

bool WriteKissTimestamp(QIODevice& log, std::string_view timestampText) {
  ViewerStore.RecordTime = std::string(timestampText) + " UTC";
  std::string entry;
  entry.reserve(ViewerStore.RecordTime.size() + 3);
  entry += '\xC0';
  entry += '\x09';
  // A 23-character timestamp plus " UTC" makes 27 characters, so the entry is 30 bytes. RecordTime
  // is set even when the log is closed and false is returned.
  entry += ViewerStore.RecordTime;
  entry += '\xC0';
  return log.isOpen() && log.write(entry.data(), static_cast<qint64>(entry.size())) ==
                             static_cast<qint64>(entry.size());
}
