// The monitor's texts and the monitor log, without the window.
//
// Frame lines and satellite texts are byte strings; the window shows them and the log
// stores them byte for byte. The log collects lines in MonitorLogBuffer and appends them
// to the file named by MonitorLog in chunks of a little over 4000 characters, and, while
// the application's event loop runs, at most a second after a line came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Time texts "hh:mm:ss"; empty hooks read the system clock.
struct TMonitorClock {
  std::function<std::string()> LocalTimeOfDay;
  std::function<std::string()> UtcTimeOfDay;
  // Local date and time, for the proposed log file name.
  std::function<std::tm()> LocalNow;
};

// What a flush could not write waits for the next one, at most this much of it (the
// newest entries, each whole).
constexpr std::size_t MonitorLogHeldBytes = 1 << 20;

extern TMonitorClock MonitorClock;
extern bool MonitorLogActive;
extern std::string MonitorLogBuffer;

// Empties the buffer, clears the active flag and the clock hooks, drops the flush timer.
void InitMonitor();

std::string MonitorLocalTime();
std::string MonitorUtcTime();

// Bytes from 32 up (128-255 too) and TAB pass; CR becomes CR LF; LF and the other
// control bytes are dropped.
std::string CleanMonitorText(std::string_view text);

// The monitor text of one AX.25 frame with its check sequence (direction 0 received,
// 1 sent); the caller puts the channel and ":" in front.
std::string FormatMonitorFrame(const std::string& frame, std::string_view kind, uint8_t direction);

// The line of a frame whose address is not AX.25: always local time.
std::string NonAX25Line(uint8_t ch, std::size_t frameLength);

void AppendMonitorLog(std::string_view line);
void FlushMonitorLog();

// MonitorLogActive from MonitorLog; returns it (the menu's Close item is enabled then).
bool UpdateLogMenuState();

// Creates the chosen log file empty when it does not exist; false when that fails.
bool CreateMonitorLogFile(const std::string& path);

// "mon" + ddmmyy-hhmm + ".txt" for the local date and time now.
std::string ProposedMonitorLogName();
