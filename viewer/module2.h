// The viewer's clock: UTC time and the timestamp texts of the frame log and the daily log.
#pragma once

#include <QDateTime>

#include <functional>
#include <string>

struct TClock {
  // Gives the current time in UTC; empty means the system clock. Tests set a fixed time.
  std::function<QDateTime()> Now;
};
extern TClock ViewerClock;

void ClockInit();

// The local time's offset from UTC in minutes at the given moment, daylight time included.
int16_t UtcOffsetMinutes(const QDateTime& at);
// One reading of the clock, in UTC. Callers take one reading per event and derive every
// text of that event from it, so the frame log, the file's date and the record agree.
QDateTime UtcNow();
// "yyyy-MM-dd HH:mm:ss.zzz", 23 characters.
std::string UtcTimestampText(const QDateTime& utc);
// 1970-01-01 00:00:00 UTC plus the whole seconds; invalid when out of range.
QDateTime UnixSecondsToDate(double seconds);
