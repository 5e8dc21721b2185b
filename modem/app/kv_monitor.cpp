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
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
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

// Writes as much of the data as the file takes now; returns how much that was.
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

// What waits in MonitorLogBuffer, entry by entry (one AppendMonitorLog each: a frame's
// header with its lines), so that the file only ever gets whole entries.
struct THeldEntries {
  std::deque<std::size_t> Lengths; // of each entry waiting, CR LF included: their sum is
                                   // the size of MonitorLogBuffer
  // The first entry is partly in the file already (a pipe, or a file that cannot be cut
  // back), so it is finished before anything else and never dropped.
  bool FirstStarted = false;
};
THeldEntries Held;

void ClearHeld() {
  MonitorLogBuffer.clear();
  Held = {};
}

// Takes `bytes` from the front of what waits: the whole entries they cover, and of the
// next one the part they reach into.
void TakeWritten(std::size_t bytes) {
  MonitorLogBuffer.erase(0, bytes);
  while (bytes > 0 && !Held.Lengths.empty()) {
    if (bytes < Held.Lengths.front()) {
      Held.Lengths.front() -= bytes;
      Held.FirstStarted = true;
      return;
    }
    bytes -= Held.Lengths.front();
    Held.Lengths.pop_front();
    Held.FirstStarted = false;
  }
}

// Of what waits, the newest MonitorLogHeldBytes stay; the oldest entries go, whole, but
// never one the file already holds the start of.
void DropOldestHeld() {
  const std::size_t at = Held.FirstStarted ? 1 : 0;
  const std::size_t offset = at ? Held.Lengths.front() : 0;
  std::size_t cut = 0, count = 0;
  while (at + count < Held.Lengths.size() && MonitorLogBuffer.size() - cut > MonitorLogHeldBytes)
    cut += Held.Lengths[at + count++];
  if (count == 0) return;
  MonitorLogBuffer.erase(offset, cut);
  const auto first = Held.Lengths.begin() + static_cast<std::ptrdiff_t>(at);
  Held.Lengths.erase(first, first + static_cast<std::ptrdiff_t>(count));
}

// The last byte of the log, the file `st` describes; a line end when it cannot be read.
char LastByte(const struct stat& st) {
  // The log is opened for writing only: a pipe opened for reading as well would take the
  // text itself.
  const int rfd = ::open(MonitorLog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (rfd < 0) return '\n';
  char last = '\n';
  struct stat rst {};
  if (::fstat(rfd, &rst) != 0 || rst.st_ino != st.st_ino || rst.st_dev != st.st_dev ||
      ::pread(rfd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  ::close(rfd);
  return last;
}

// Appends what waits to the open log, whole entries only: a write that stops inside an
// entry is cut back to the entry's start, where the file lets it, so a full disk or a
// file size limit leaves no cut line and the entry waits whole.
void WriteHeld(int fd) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t start = regular ? st.st_size : 0;
  // A file left ending inside a line (a run that was killed, another writer) gets its line
  // ended first, so the next entry starts a line of its own.
  if (regular && start > 0 && !Held.FirstStarted) {
    if (LastByte(st) != '\n') {
      const std::size_t n = WriteAll(fd, "\r\n");
      if (n < 2) {
        // Nothing of it stays where the file can be cut back; else the next flush ends
        // the line again.
        if (n > 0) {
          [[maybe_unused]] const int r = ::ftruncate(fd, start);
        }
        return;
      }
      start += 2;
    }
  }
  const std::size_t written = WriteAll(fd, MonitorLogBuffer);
  std::size_t whole = 0;
  for (std::size_t i = 0; i < Held.Lengths.size() && whole + Held.Lengths[i] <= written; ++i)
    whole += Held.Lengths[i];
  const bool continuing = Held.FirstStarted && whole == 0;
  if (written > whole && !continuing && regular &&
      ::ftruncate(fd, start + static_cast<off_t>(whole)) == 0) {
    TakeWritten(whole);
    return;
  }
  TakeWritten(written);
}
} // namespace

void InitMonitor() {
  MonitorClock = {};
  MonitorLogActive = false;
  ClearHeld();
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
  Held.Lengths.push_back(line.size() + 2);
  if (MonitorLogBuffer.size() > 4000)
    FlushMonitorLog();
  else
    StartMonitorLogTimer();
}

void FlushMonitorLog() {
  if (MonitorLogTimer) MonitorLogTimer->stop();
  if (!MonitorLogActive) {
    ClearHeld();
    return;
  }
  if (MonitorLogBuffer.empty()) return;
  // Opened, appended and closed once per flush. What the file does not take (it cannot be
  // opened, for want of a descriptor or its folder, or it takes only part) waits for the
  // next flush, which the timer brings even if no line comes; the entries a write took are
  // not written again. Never waited for: a pipe nobody reads, or one that is full, takes
  // nothing now.
  const int fd =
      ::open(MonitorLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0) {
    WriteHeld(fd);
    ::close(fd);
  }
  if (MonitorLogBuffer.empty()) return;
  DropOldestHeld();
  StartMonitorLogTimer();
}

bool UpdateLogMenuState() {
  MonitorLogActive = !MonitorLog.empty();
  // What a closed log could not take does not go into the next one.
  if (!MonitorLogActive) ClearHeld();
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
