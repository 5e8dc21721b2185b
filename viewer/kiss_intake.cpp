/*
 * Turns the bytes of a TCP stream into logged and decoded KISS frames. KissIntakeReceive hands
 * each receive event to KissCutStream, which keeps unfinished bytes in KissIntake.Buffer between
 * events and returns the pieces between FENDs. Each piece, with its FENDs put back, goes to
 * ProcessKissFrame, which unescapes it, appends a hex line to the frame log, writes the raw frame
 * to the day's log file and passes beacon frames to the decoder. KissIntakeInit must run before
 * the first frame, as it sets the folder the daily logs go to.
 */
#include "kiss_intake.h"

#include "module1.h"
#include "module2.h"
#include "module5.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TKissIntake KissIntake;

void KissIntakeInit(const QString& logFolder) {
  KissIntake = {};
  KissIntake.LogFolder = logFolder;
}

void KissIntakeDropBuffer() {
  KissIntake.Buffer.clear();
}

namespace {

std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, pattern.size()) == pattern) {
      out += replacement;
      i += pattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Appending never truncates what earlier runs wrote. A pipe, a device or a folder under the
// log's name takes no frame, and nothing waits on it: a pipe nobody empties would hold the
// window and the intake once full.
bool OpenDailyLog(QFile& file, const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  return true;
}

} // namespace

std::string KissUnescape(std::string_view received) {
  std::string s;
  s.reserve(received.size());
  for (const char c : received)
    if (static_cast<uint8_t>(c) != 0xC0) s += c;
  // The order matters: DB DD DC becomes DB DC in the second pass, after the first pass has already
  // gone by, so it stays DB DC and does not turn into C0.
  s = ReplaceAll(s, "\xDB\xDC", "\xC0");
  return ReplaceAll(s, "\xDB\xDD", "\xDB");
}

std::vector<std::string> KissCutStream(std::string_view data) {
  std::vector<std::string> pieces;
  std::string& buf = KissIntake.Buffer;
  buf.append(data);
  std::size_t start = 0;
  // Example: buffer "AB" plus data "C", FEND, FEND, "D" gives one piece "ABC", skips the empty
  // stretch between the two FENDs and leaves "D" waiting.
  for (std::size_t fend; (fend = buf.find('\xC0', start)) != std::string::npos; start = fend + 1) {
    if (fend > start) pieces.emplace_back(buf, start, fend - start);
  }
  buf.erase(0, start);
  // A peer that never sends a FEND must not grow the buffer without end.
  if (buf.size() > KissBufferLimit) buf.clear();
  return pieces;
}

QString DailyLogPath(const QString& folder, std::string_view timestampText) {
  const QString date = QString::fromLatin1(timestampText.substr(0, 10));
  return QDir(folder).absoluteFilePath(date + QStringLiteral("_dazarar.kss"));
}

QString ProcessKissFrame(std::string_view receivedData) {
  const std::string s = KissUnescape(receivedData);
  if (s.size() < KissLogMinimum) return {};

  const std::string ts = UtcTimestampText(UtcNow());
  std::string line = ts + " | " + std::to_string(s.size()) + " | ";
  for (const char c : s)
    line += HexByte(static_cast<uint8_t>(c));
  line += "\r\n";
  KissIntake.FrameLog += line;

  const QString path = DailyLogPath(KissIntake.LogFolder, ts);
  QFile file;
  // WriteKissTimestamp is called and the beacon decoded even when the open failed, as ok stands
  // last in the &&; the raw frame is written only while every step so far succeeded.
  bool ok = OpenDailyLog(file, path);
  ok = WriteKissTimestamp(file, ts) && ok;
  if (IsBeaconFrame(s)) DecodeBeacon(s, ViewerStore.RecordTime);
  ok = ok && file.write(receivedData.data(), static_cast<qint64>(receivedData.size())) ==
                 static_cast<qint64>(receivedData.size());
  ok = ok && file.flush();
  file.close();

  const QString len = QString::number(receivedData.size());
  return ok ? QStringLiteral("%1 bytes has been added to %2").arg(len, path)
            : QStringLiteral("%1 bytes could not be added to %2").arg(len, path);
}

TIntakeResult KissIntakeReceive(std::string_view data) {
  TIntakeResult r;
  for (const std::string& piece : KissCutStream(data)) {
    ++r.Pieces;
    // Pieces come without their FENDs; wrapping each in C0 again gives ProcessKissFrame the form
    // the daily log stores. Only the last non-empty status is kept.
    const QString status = ProcessKissFrame("\xC0" + piece + "\xC0");
    if (!status.isEmpty()) r.Status = status;
  }
  return r;
}
