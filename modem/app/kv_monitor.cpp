#include "kv_monitor.h"

#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_ip.h"
#include "ax25_netrom.h"
#include "kv_settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

TMonitorClock MonitorClock;
bool MonitorLogActive;
std::string MonitorLogBuffer;

namespace {
// A line waits at most this long for the file, so a crash, a kill or a power cut loses at
// most a second of the log, and whoever follows the file sees each frame soon after it came.
constexpr int MonitorLogFlushDelayMs = 1000;

// Single-shot, started by the first line that waits and stopped by every flush. It is a
// child of the application, so it goes with it.
QPointer<QTimer> MonitorLogTimer;

void StartMonitorLogTimer() {
  if (!MonitorLogTimer) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an event loop the lines wait for 4000 characters, the close or the shut-down.
    if (!app) return;
    MonitorLogTimer = new QTimer(app);
    MonitorLogTimer->setSingleShot(true);
    MonitorLogTimer->setTimerType(Qt::PreciseTimer);
    MonitorLogTimer->setInterval(MonitorLogFlushDelayMs);
    QObject::connect(MonitorLogTimer, &QTimer::timeout, MonitorLogTimer, &FlushMonitorLog);
  }
  // Later lines do not push the flush back: the first line's second counts.
  if (!MonitorLogTimer->isActive()) MonitorLogTimer->start();
}

std::string TimeText(const std::tm& t) {
  char s[16];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return s;
}

std::tm SystemLocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// Writes as much of the data as the file takes; returns how much that was.
std::size_t WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Of what waits, the newest MonitorLogHeldBytes stay; the oldest lines go, whole.
void DropOldestHeld() {
  if (MonitorLogBuffer.size() <= MonitorLogHeldBytes) return;
  std::size_t cut = MonitorLogBuffer.size() - MonitorLogHeldBytes;
  const std::size_t lineEnd = MonitorLogBuffer.find("\r\n", cut > 0 ? cut - 1 : 0);
  if (lineEnd != std::string::npos) cut = lineEnd + 2;
  MonitorLogBuffer.erase(0, cut);
}
} // namespace

void InitMonitor() {
  MonitorClock = {};
  MonitorLogActive = false;
  MonitorLogBuffer.clear();
  delete MonitorLogTimer;
}

std::string MonitorLocalTime() {
  if (MonitorClock.LocalTimeOfDay) return MonitorClock.LocalTimeOfDay();
  return TimeText(SystemLocalNow());
}

std::string MonitorUtcTime() {
  if (MonitorClock.UtcTimeOfDay) return MonitorClock.UtcTimeOfDay();
  return UtcTimeStr();
}

std::string CleanMonitorText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b == '\r')
      out += "\r\n";
    else if (b >= 32 || b == '\t')
      out += c;
  }
  return out;
}

std::string FormatMonitorFrame(const std::string& frame, std::string_view kind, uint8_t direction) {
  const TParsedFrame f = ParseFrame(frame);
  std::string info = f.Info;
  if (f.PID == 0xCF)
    info = DecodeNetRom(f.Info, f.Type);
  else if (f.PID == 0xCC)
    info = DecodeIP(f.Info);
  else if (f.PID == 0xCD)
    info = DecodeARP(f.Info);
  const TDecodedAddress a = DecodeAddressText(f.AddrText);
  const std::string cr = f.Cmd ? "C" : "R";
  const std::string pf = f.PF ? (f.Cmd ? " P" : " F") : "";
  const std::string dir = direction == 1 ? "T" : "R";
  const std::string kindText = kind.empty() ? "" : " [" + std::string(kind) + "]";
  const std::string timeText =
      UTCTime ? " [UTC:" + MonitorUtcTime() + dir + "]" : " [" + MonitorLocalTime() + dir + "]";
  std::string head = "Fm " + a.Src + " To " + a.Dest;
  if (!a.Digis.empty()) head += " Via " + a.Digis;
  head += " <" + std::string(FrameTypeName(f.Type, "UNKN")) + " " + cr + pf;
  // The length is that of the info field as received, before any decoding.
  const std::string len = std::to_string(f.Info.size());
  std::string text;
  if (f.Class == ClassI)
    text = head + " R" + std::to_string(f.NR) + " S" + std::to_string(f.NS) +
           " Pid=" + ByteToHex(f.PID) + " Len=" + len + ">" + timeText + kindText + "\r" + info;
  else if (f.Class == ClassS)
    text = head + " R" + std::to_string(f.NR) + ">" + timeText + kindText;
  else if (f.Type == FrameUI || f.Type == FrameFRMR)
    text =
        head + " Pid=" + ByteToHex(f.PID) + " Len=" + len + ">" + timeText + kindText + "\r" + info;
  else
    text = head + ">" + timeText + kindText;
  return CleanMonitorText(text);
}

std::string NonAX25Line(uint8_t ch, std::size_t frameLength) {
  // A frame too short to hold its check sequence would give a negative length.
  const std::size_t len = frameLength >= 2 ? frameLength - 2 : 0;
  return std::to_string(ch) + ": <NON-AX25 frame Len=" + std::to_string(len) + "> [" +
         MonitorLocalTime() + "R]";
}

void AppendMonitorLog(std::string_view line) {
  if (!MonitorLogActive) return;
  MonitorLogBuffer.append(line);
  MonitorLogBuffer += "\r\n";
  if (MonitorLogBuffer.size() > 4000)
    FlushMonitorLog();
  else
    StartMonitorLogTimer();
}

void FlushMonitorLog() {
  if (MonitorLogTimer) MonitorLogTimer->stop();
  if (!MonitorLogActive) {
    MonitorLogBuffer.clear();
    return;
  }
  if (MonitorLogBuffer.empty()) return;
  // Opened, appended and closed once per flush. What the file does not take (it cannot be
  // opened, for want of a descriptor or its folder, or it takes only part) waits for the
  // next flush, which the timer brings even if no line comes; the bytes a write took are
  // not written again.
  const int fd = ::open(MonitorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    MonitorLogBuffer.erase(0, WriteAll(fd, MonitorLogBuffer));
    ::close(fd);
  }
  if (MonitorLogBuffer.empty()) return;
  DropOldestHeld();
  StartMonitorLogTimer();
}

bool UpdateLogMenuState() {
  MonitorLogActive = !MonitorLog.empty();
  // What a closed log could not take does not go into the next one.
  if (!MonitorLogActive) MonitorLogBuffer.clear();
  return MonitorLogActive;
}

bool CreateMonitorLogFile(const std::string& path) {
  if (path.empty()) return false;
  if (::access(path.c_str(), F_OK) == 0) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string ProposedMonitorLogName() {
  const std::tm t = MonitorClock.LocalNow ? MonitorClock.LocalNow() : SystemLocalNow();
  char s[32];
  std::snprintf(s, sizeof s, "mon%02d%02d%02d-%02d%02d.txt", t.tm_mday, t.tm_mon + 1,
                t.tm_year % 100, t.tm_hour, t.tm_min);
  return s;
}
