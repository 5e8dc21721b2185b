/*
 * Turns the settings file's text into a list of lines, each marked with its section or key name,
 * and turns that list back into text. Reads find the first matching section, then the first
 * matching key before the next section line. Writes replace that key's line or insert a new one,
 * so every other line comes back from Text() as it was read. ParseIniInteger gives the integer
 * reading, and ReadWholeFile and ReplaceFileAtomically move the bytes between disk and this text.
 */
#include "kv_inifile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letter case is folded for A to Z only; any other byte must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

} // namespace

// Example: " -0x10 " is trimmed and its sign taken, base 16 is chosen and v = 16, and the pattern
// 0 - 16 = 0xFFFFFFF0 gives -16. "2147483648" fails, while "-2147483648" gives INT32_MIN.
std::optional<int32_t> ParseIniInteger(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  // "0x" with nothing after it stays decimal and then fails on the x, so a hexadecimal text needs
  // at least one digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The digits must fill the rest: trailing text, inner spaces or a second sign give nullopt, as
  // does a value past 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (base == 16) {
    // A hexadecimal text gives the 32-bit pattern, as 0xCCCC0EF0 does.
    if (v > UINT32_MAX) return std::nullopt;
    const uint32_t u = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    return static_cast<int32_t>(u);
  }
  if (negative) {
    // One more than INT32_MAX is allowed, for INT32_MIN; the negation is done in 64 bits so it
    // cannot overflow.
    if (v > static_cast<uint64_t>(INT32_MAX) + 1) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(v));
  }
  if (v > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Example: "a\n\nb" gives three lines "a", "" and "b". A final LF adds no empty line, so "a\n"
// gives one line and is written back as "a\n".
void TIniFile::Parse(std::string_view text) {
  Lines.clear();
  LineEnd = "\n";
  // Editors that save in UTF-8 may put a byte-order mark first; it would hide the first
  // section's name. It is kept for the write.
  ByteOrderMark = text.starts_with(Utf8Bom);
  if (ByteOrderMark) text.remove_prefix(Utf8Bom.size());
  // Only the first line decides the line end; a file with mixed ends is written back with that one
  // throughout.
  const size_t firstLf = text.find('\n');
  if (firstLf != std::string_view::npos && firstLf > 0 && text[firstLf - 1] == '\r')
    LineEnd = "\r\n";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view raw = text.substr(pos, lf - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = lf + 1;

    TLine line;
    line.Text = std::string(raw);
    const std::string_view t = Trim(raw);
    // The name is what lies between '[' and the first ']', trimmed; text after ']' is ignored, and
    // a '[' with no ']' makes a line that is neither section nor key.
    if (!t.empty() && t.front() == '[') {
      const size_t close = t.find(']');
      if (close != std::string_view::npos) {
        line.IsSection = true;
        line.Section = std::string(Trim(t.substr(1, close - 1)));
      }
    } else if (!t.empty() && t.front() != ';') {
      const size_t eq = t.find('=');
      if (eq != std::string_view::npos) line.Key = std::string(Trim(t.substr(0, eq)));
    }
    Lines.push_back(std::move(line));
  }
}

std::string TIniFile::Text() const {
  std::string out(ByteOrderMark ? Utf8Bom : std::string_view());
  for (const TLine& l : Lines) {
    out += l.Text;
    out += LineEnd;
  }
  return out;
}

// The first match wins: a repeated section further down is never read or written.
int TIniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < Lines.size(); ++i)
    if (Lines[i].IsSection && SameName(Lines[i].Section, section)) return static_cast<int>(i);
  return -1;
}

int TIniFile::FindKey(int sectionLine, std::string_view key) const {
  for (size_t i = static_cast<size_t>(sectionLine) + 1; i < Lines.size(); ++i) {
    if (Lines[i].IsSection) break;
    if (!Lines[i].Key.empty() && SameName(Lines[i].Key, key)) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  const int s = FindSection(section);
  if (s < 0) return std::nullopt;
  const int k = FindKey(s, key);
  if (k < 0) return std::nullopt;
  const std::string_view t = Lines[k].Text;
  // The value starts after the first '=', so "a=b=c" gives "b=c".
  return std::string(Trim(t.substr(t.find('=') + 1)));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  auto v = Find(section, key);
  return v ? *v : std::string(def);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  auto v = Find(section, key);
  if (!v) return def;
  return ParseIniInteger(*v).value_or(def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

// The rebuilt line is key=value with no spaces or indentation, so "  Rate = 1" written with 2
// becomes "Rate=2"; an existing key keeps the spelling it had in the file.
void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  TLine line;
  line.Key = std::string(key);
  line.Text = std::string(key) + "=" + std::string(value);
  const int s = FindSection(section);
  if (s < 0) {
    TLine head;
    head.IsSection = true;
    head.Section = std::string(section);
    head.Text = "[" + std::string(section) + "]";
    Lines.push_back(std::move(head));
    Lines.push_back(std::move(line));
    return;
  }
  const int k = FindKey(s, key);
  if (k >= 0) {
    line.Key = Lines[k].Key;
    line.Text = Lines[k].Key + "=" + std::string(value);
    Lines[k] = std::move(line);
    return;
  }
  // After the section's last non-blank line, so blank lines between sections stay.
  size_t at = static_cast<size_t>(s) + 1;
  for (size_t i = at; i < Lines.size() && !Lines[i].IsSection; ++i)
    if (!Trim(Lines[i].Text).empty()) at = i + 1;
  Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::WriteFloat(std::string_view section, std::string_view key, float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  WriteString(section, key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text) {
  // Write beside the file a link points to, so the link itself stays a link.
  std::string target = path;
  // realpath fails for a file that does not exist yet; the path is then used as given.
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  // A new file gets exactly 0644, since the fchmod below is not reduced by the umask.
  mode_t mode = 0644;
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return false;
    // The rename needs only the folder's permission: the file's own is asked here. A
    // file without any write bit is read-only for root too, as the user meant it.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
    mode = st.st_mode & 07777;
  }
  // Example: "/home/u/tessavim.ini" gives "/home/u/.tessavim.ini.XXXXXX", and a bare "x.ini" gives
  // "./.x.ini.XXXXXX". The same folder keeps the rename on one file system, which rename requires.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string tmp = (slash == std::string::npos ? std::string("./") : folder) + ".";
  tmp += (slash == std::string::npos ? target : target.substr(slash + 1)) + ".XXXXXX";
  // mkostemp fills in the Xs and creates the file exclusively, so an existing file is never taken
  // over.
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The owner first, since a change of owner may clear the set-id bits of the mode. Only
  // root may give a file away; a group the process is in is taken where it can be.
  if (exists && fchown(fd, st.st_uid, st.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // The new file then stays the process's own, as a file it created would be.
  }
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  // A short write continues from where it stopped; a write of zero bytes counts as a failure, so
  // the loop cannot spin.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data reach the disk before the rename, so the target never names a half-written file.
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, and its own failure counts too.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}
