/*
 * Wraps the clock the viewer reads, which tests may replace, and turns moments into the UTC texts
 * and offsets the logs use.
 */
#include "module2.h"

#include <QTimeZone>

#include <cmath>

TClock ViewerClock;

void ClockInit() {
  ViewerClock = {};
}

int16_t UtcOffsetMinutes(const QDateTime& at) {
  // Seconds divided by 60: an offset of +5:30 gives 19800 / 60 = 330.
  return static_cast<int16_t>(at.offsetFromUtc() / 60);
}

QDateTime UtcNow() {
  const QDateTime t = ViewerClock.Now ? ViewerClock.Now() : QDateTime::currentDateTimeUtc();
  // Converted again so that a test clock returning local time still yields UTC.
  return t.toUTC();
}

std::string UtcTimestampText(const QDateTime& utc) {
  return utc.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString();
}

QDateTime UnixSecondsToDate(double seconds) {
  // Beyond year 9999 the date has no text form of the expected width.
  constexpr double limit = 253402300799.0;
  if (!std::isfinite(seconds) || seconds < -limit || seconds > limit) return {};
  const auto whole = static_cast<qint64>(std::trunc(seconds));
  return QDateTime::fromSecsSinceEpoch(whole, QTimeZone::utc());
}
