#include "ax25_statlog.h"

#include "ax25_links.h"
#include "kv_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const LogName = "log.txt";
const char* const HeaderLine1 =
    "Mycall    CorrCall  TXPkt  TXByte    RXPkt  RXByte    FCPkt  TXCPS "
    "RXCPS T.CPS Begin session     SesTime";
const char* const HeaderLine2 =
    "--------  --------- ------ --------- ------ --------- ------ ----- "
    "----- ----- ----------------- --------";

// Left-justified in exactly `width` characters.
std::string Field(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string Rounded(long double v) {
  return std::to_string(std::llrint(v));
}

std::string BeginText(TLinkTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The length as a time of day: whole days drop out.
std::string LengthText(long double seconds) {
  const long long s = static_cast<long long>(std::floor(seconds)) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

} // namespace

bool SaveSessionStat(uint8_t ch, int slot) {
  if (!StatLog) return true;
  if (ch < 1 || ch > MaxChannels || slot < 0 || slot >= LinkSlots) return true;
  const TAX25Port& p = AX25Port[ch][slot];
  const long double seconds =
      std::chrono::duration<long double>(p.SessionEnd - p.SessionBegin).count();
  if (seconds < 1.0L) return true;

  const long double txRate = p.TXByte / seconds;
  const long double rxRate = p.RXByte / seconds;
  const std::string line =
      Field(p.OwnCall, 9) + " " + Field(p.RemoteCall, 9) + " " + Field(std::to_string(p.TXPkt), 6) +
      " " + Field(std::to_string(p.TXByte), 9) + " " + Field(std::to_string(p.RXPkt), 6) + " " +
      Field(std::to_string(p.RXByte), 9) + " " + Field(std::to_string(p.FCPkt), 6) + " " +
      Field(Rounded(txRate), 5) + " " + Field(Rounded(rxRate), 5) + " " +
      Field(Rounded(txRate + rxRate), 5) + " " + Field(BeginText(p.SessionBegin), 17) + " " +
      Field(LengthText(seconds), 8);

  // A failure to write must never disturb the link operation that ends the session, nor
  // wait: a pipe nobody reads (or a full one) takes nothing now, and the line is lost.
  const int fd = ::open(LogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  // An empty file gets the header, also one that a failed first write left empty.
  if (regular && st.st_size == 0) text = std::string(HeaderLine1) + "\r\n" + HeaderLine2 + "\r\n";
  if (p.TXByte > 0 || p.RXByte > 0) text += line + "\r\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A write that stopped part way (a full disk, a file size limit) leaves no cut line.
  if (done < text.size() && done > 0 && regular) {
    [[maybe_unused]] const int r = ::ftruncate(fd, st.st_size);
  }
  ::close(fd);
  return done == text.size();
}
