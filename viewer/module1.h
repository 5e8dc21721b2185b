// The record store and the beacon decoder that every frame source ends in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QIODevice;

inline constexpr int ValueCount = 8;
inline constexpr int MaxRecords = 10000;
inline constexpr int FrameBytesSize = 255;
inline constexpr std::size_t BeaconFrameLength = 27;

// Names and units of the eight values, in value order. Latin-1, one byte per character.
struct TValueInfo {
  std::string_view Name;
  std::string_view Unit;
};
inline constexpr std::array<TValueInfo, ValueCount> ValueTable = {{
    {"Packet Type", ""},
    {"COM Temperature", "C"},
    {"Battery Voltage", "mV"},
    {"Charging Current", "mA"},
    {"Battery Temperature", "C"},
    {"Radiation", "\xB5Sv/hr"},
    {"Number of Resets", ""},
    {"Antenna Deployed", ""},
}};

struct TelemetryRecord {
  double values[ValueCount];
  std::string time;
};

struct TViewerStore {
  // Index 0 is unused so that record n lives at Records[n].
  TelemetryRecord Records[MaxRecords + 1];
  int RecordCount;
  // The reception time of the last live frame (set by WriteKissTimestamp).
  std::string RecordTime;
  uint8_t FrameBytes[FrameBytesSize];
  // The six characters of the last decoded frame.
  std::string BeaconText;
};
extern TViewerStore ViewerStore;

struct TBeaconHooks {
  // The record slider's upper end follows RecordCount.
  std::function<void(int max)> SetSliderMax;
  // The six characters of a decoded frame, raw bytes.
  std::function<void(std::string_view text)> ShowBeaconText;
};
// Filled by the main window; not touched by StoreInit, which tests call between cases.
extern TBeaconHooks BeaconHooks;

// Empties the store: count 0, every value 0, every time empty.
void StoreInit();
void StoreFree();

inline bool IsBeaconFrame(std::string_view frameText) {
  return frameText.size() == BeaconFrameLength;
}

// Decodes a 27-byte frame text into the next record, which takes `time` as its reception
// time. Each source passes its own time so a live frame arriving during a file load never
// stamps the file's records. With the store full nothing is stored.
void DecodeBeacon(std::string_view frameText, std::string_view time);

// Sets RecordTime to `timestampText` + " UTC" and writes C0 09 RecordTime C0 to the daily
// log. True when all 30 bytes were written.
bool WriteKissTimestamp(QIODevice& log, std::string_view timestampText);
