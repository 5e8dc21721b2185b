#include "file_readers.h"

#include "kiss_intake.h"
#include "module1.h"
#include "module2.h"
#include "module5.h"
#include "whole_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

TFileReadState FileReadState;
TFileReadHooks FileReadHooks;

void FileReadersInit() {
  FileReadState = {};
}

namespace {

// Reads the whole file and notes it as read in: the file the descriptor holds, or, where it
// cannot be opened, the file the name reaches now. A file that cannot be read counts as empty.
std::string ReadInWholeFile(const QString& path) {
  TWholeFile file = ReadWholeRegularFile(path);
  if (!file.Error.isEmpty())
    FileReadState.ReadError = QStringLiteral("could not be read: ") + file.Error;
  TReadInFile noted;
  noted.ResolvedPath = ResolvedPath(path);
  noted.HasInode = file.HasInode;
  noted.Device = file.Device;
  noted.Inode = file.Inode;
  auto& readIn = FileReadState.ReadIn;
  const bool known = std::any_of(readIn.begin(), readIn.end(), [&](const TReadInFile& f) {
    return f.HasInode == noted.HasInode && f.Device == noted.Device && f.Inode == noted.Inode &&
           f.ResolvedPath == noted.ResolvedPath;
  });
  if (!known) readIn.push_back(noted);
  return std::move(file.Data);
}

// Runs a reader so that no allocation failure leaves it: what the file gives is taken apart in
// several copies of it, and the frame log grows with it. Failing before its first beacon the
// file counts as empty; later, the beacons stored stay, as do live frames stored meanwhile.
void ReadWithin(const QString& path, std::string_view emptyLog, void (*read)(const QString& path)) {
  FileReadState.ReadError.clear();
  const int count = ViewerStore.RecordCount, dropped = FileReadState.Dropped;
  const std::size_t logged = KissIntake.FrameLog.size();
  try {
    read(path);
  } catch (const std::bad_alloc&) {
    const QString cause = QString::fromLocal8Bit(std::strerror(ENOMEM));
    if (ViewerStore.RecordCount == count && FileReadState.Dropped == dropped) {
      KissIntake.FrameLog.resize(std::min(logged, KissIntake.FrameLog.size()));
      KissIntake.FrameLog += emptyLog;
      FileReadState.ReadError = QStringLiteral("could not be read: ") + cause;
    } else {
      FileReadState.ReadError = QStringLiteral("was read only in part: ") + cause;
    }
  }
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos;
       start = at + separator.size())
    parts.emplace_back(text.substr(start, at - start));
  parts.emplace_back(text.substr(start));
  return parts;
}

// Decodes a beacon into the store, counting what a full store turns away.
void StoreBeacon(const std::string& frameText) {
  if (!IsBeaconFrame(frameText)) return;
  if (ViewerStore.RecordCount >= MaxRecords) ++FileReadState.Dropped;
  DecodeBeacon(frameText, ViewerStore.RecordTime);
}

// The reception time of a binary timestamp: milliseconds since 1970, most significant first.
std::string BinaryTimestampText(std::string_view data) {
  double m = 0;
  for (const char c : data)
    m = m * 256 + static_cast<uint8_t>(c);
  const QDateTime t = UnixSecondsToDate(m / 1000);
  // An out-of-range count has no date; its time of day is still shown as the file gave it.
  const std::string date =
      t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() : "";
  return date + "." + FractionToMilliseconds(m / 1000) + " UTC";
}

} // namespace

QString ResolvedPath(const QString& path) {
  auto real = [](const QByteArray& p) -> std::optional<QString> {
    char* r = ::realpath(p.constData(), nullptr);
    if (!r) return std::nullopt;
    const QString s = QFile::decodeName(r);
    std::free(r);
    return s;
  };
  const QByteArray name = QFile::encodeName(path);
  if (const auto r = real(name)) return *r;
  // Not there (yet): the folder as the system reaches it, and the name in it.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = slash < 0    ? QStringLiteral(".")
                         : slash == 0 ? QStringLiteral("/")
                                      : path.left(slash);
  if (const auto r = real(QFile::encodeName(folder)))
    return (r->endsWith(QLatin1Char('/')) ? *r : *r + QLatin1Char('/')) + path.mid(slash + 1);
  return QFileInfo(path).absoluteFilePath();
}

bool IsReadInFile(const QString& path, int fd) {
  struct stat st {};
  const bool exists =
      fd >= 0 ? fstat(fd, &st) == 0 : ::stat(QFile::encodeName(path).constData(), &st) == 0;
  const QString resolved = ResolvedPath(path);
  return std::any_of(FileReadState.ReadIn.begin(), FileReadState.ReadIn.end(),
                     [&](const TReadInFile& f) {
                       if (exists && f.HasInode && f.Device == st.st_dev && f.Inode == st.st_ino)
                         return true;
                       return f.ResolvedPath == resolved;
                     });
}

std::vector<std::string> RemoveDuplicateLines(const std::vector<std::string>& lines,
                                              std::size_t first) {
  std::vector<std::string> kept;
  for (std::size_t i = first; i < lines.size(); ++i)
    if (kept.empty() || lines[i] != kept.back()) kept.push_back(lines[i]);
  return kept;
}

bool IsSatnogsFrameLine(std::string_view line) {
  constexpr std::string_view form = "0000-00-00 00:00:00";
  if (line.size() < form.size() + 3 || (line.size() - form.size() - 1) % 2 != 0) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == '0' ? !digit : line[i] != form[i]) return false;
  }
  return std::all_of(line.begin() + form.size() + 1, line.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

QStringList SortedPaths(QStringList paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  return paths;
}

qsizetype DialogAnswerLength(const QStringList& paths) {
  if (paths.isEmpty()) return 0;
  // A single file comes back as its path; several as the folder and the names, each ended
  // by a NUL, and a closing NUL.
  if (paths.size() == 1) return paths.front().size() + 1;
  qsizetype n = QFileInfo(paths.front()).absolutePath().size() + 1;
  for (const QString& p : paths)
    n += QFileInfo(p).fileName().size() + 1;
  return n + 1;
}

static void ReadKissFileWhole(const QString& path) {
  const std::string data = ReadInWholeFile(path);
  std::vector<std::string> pieces = Split(data, "\xC0");
  const std::size_t u = pieces.size() - 1;
  KissIntake.FrameLog += "kiss frames: " + std::to_string(u) + "\r\n";

  // Only the pieces between the first and the last FEND are frames.
  for (std::size_t i = 1; i < u; ++i) {
    if (pieces[i].empty()) continue;
    std::string& f = FileReadState.FrameText;
    f = KissUnescape(pieces[i]);
    if (static_cast<uint8_t>(f[0]) == 0x09) {
      if (f.find("UTC") != std::string::npos)
        ViewerStore.RecordTime = f.substr(1, 19);
      else
        ViewerStore.RecordTime = BinaryTimestampText(std::string_view(f).substr(1));
      continue;
    }
    std::string line = ViewerStore.RecordTime + " | ";
    for (std::size_t k = 1; k < f.size(); ++k)
      line += HexByte(static_cast<uint8_t>(f[k]));
    KissIntake.FrameLog += line + "\r\n";
    StoreBeacon(f);
  }
}

static void ReadSatnogsCsvWhole(const QString& path) {
  std::string text = ReadInWholeFile(path);
  if (text.find("\r\n") == std::string::npos) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
  }
  std::vector<std::string> lines = Split(text, "\r\n");
  // Files saved by editors begin with a byte-order mark, and files joined keep theirs at the
  // start of a line: a mark would make a frame look like a header or shift its hex digits.
  for (std::string& line : lines) {
    std::size_t marks = 0;
    while (std::string_view(line).substr(marks).starts_with(Utf8ByteOrderMark))
      marks += Utf8ByteOrderMark.size();
    line.erase(0, marks);
  }
  // Exports from the database begin with their newest frame, not with a header line; the
  // counts are then those of the same lines behind a header.
  const std::size_t first = IsSatnogsFrameLine(lines.front()) ? 0 : 1;
  KissIntake.FrameLog += "records from SatNOGS: " + std::to_string(lines.size() - first) + "\r\n";

  const std::vector<std::string> kept = RemoveDuplicateLines(lines, first);
  if (FileReadHooks.ShowProgress && lines.size() > 1)
    FileReadHooks.ShowProgress(static_cast<int>(lines.size() - 1));
  const std::size_t m = kept.size();
  KissIntake.FrameLog += "after removing duplicates: " + std::to_string(m) + "\r\n";

  // The last line is normally the empty text behind the final line end; a file that ends
  // without one has its last beacon there, which is read too.
  std::size_t k = m;
  if (k > 0 && kept[k - 1].empty()) --k;
  for (; k >= 1; --k) {
    const std::string& line = kept[k - 1];
    if (k % 100 == 0) {
      if (FileReadHooks.ShowProgress) FileReadHooks.ShowProgress(static_cast<int>(k));
      if (FileReadHooks.LetEventsRun) FileReadHooks.LetEventsRun();
    }
    ViewerStore.RecordTime = line.substr(0, 19);
    const std::string h = line.size() > 20 ? line.substr(20) : std::string();
    std::string& f = FileReadState.FrameText;
    f = " ";
    for (std::size_t i = 0; i < h.size(); i += 2)
      f += static_cast<char>(HexTextToLong(std::string_view(h).substr(i, 2)) & 0xFF);
    KissIntake.FrameLog +=
        ViewerStore.RecordTime + " | " + std::to_string(f.size()) + " | " + h + "\r\n";
    StoreBeacon(f);
  }
}

void ReadKissFile(const QString& path) {
  ReadWithin(path, "kiss frames: 0\r\n", ReadKissFileWhole);
}

void ReadSatnogsCsv(const QString& path) {
  ReadWithin(path, "records from SatNOGS: 0\r\nafter removing duplicates: 0\r\n",
             ReadSatnogsCsvWhole);
}
