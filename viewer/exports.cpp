#include "exports.h"

#include "file_readers.h"
#include "module1.h"
#include "module5.h"
#include "whole_file.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Where the file name of a path begins.
qsizetype FileNameStart(const QString& path) {
  return path.lastIndexOf(QLatin1Char('/')) + 1;
}

QString LoadedFileName() {
  const QString& p = FileReadState.LoadedPath;
  return p.isEmpty() ? QString::fromLatin1(ExportDefaultBase) : p.mid(FileNameStart(p));
}

std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  const std::string point = QLocale().decimalPoint().toStdString();
  if (const auto at = s.find('.'); at != std::string::npos) s.replace(at, 1, point);
  return s;
}

QString SystemError(int e) {
  return QString::fromLocal8Bit(std::strerror(e));
}

// A descriptor closed when it goes out of scope.
struct TFd {
  int Fd = -1;
  TFd() = default;
  explicit TFd(int fd) : Fd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Close() {
    const int r = Fd >= 0 ? ::close(Fd) : 0;
    Fd = -1;
    return r;
  }
};

// 0, or the error that stopped the write part way; `done` counts the bytes written before it.
int WriteAll(int fd, std::string_view data, off_t at, std::size_t* done = nullptr) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
    if (done) *done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Removes `name` only while it still names the file `st` describes, one the viewer made.
void RemoveOwnFile(const QByteArray& name, const struct stat& st) {
  struct stat now {};
  if (::lstat(name.constData(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    ::unlink(name.constData());
}

// Nothing of the earlier file is overwritten before room for the whole new text is taken
// (posix_fallocate fails on a full file system or beyond the file size limit and leaves the file
// as it was), and should a write still fail, what it overwrote is put back. Only the part the
// new text covers is kept aside, so the copy is never larger than the export, whatever the
// earlier file's size; a longer earlier file is cut to the new length once the new text is on
// the disk. A file that may be written but not read cannot be put back; it is written only once
// the room is taken, and a failure after its first byte leaves it damaged, as the text says.
QString WriteInPlace(const QString& target, std::string_view data) {
  const QByteArray name = QFile::encodeName(target);
  int unreadable = 0;
  // Not held by a pipe without a reader nor by a device slow to open, should one be put under
  // the name after it was looked at; what was opened is checked before any write.
  constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  TFd fd(::open(name.constData(), O_RDWR | flags));
  if (fd.Fd < 0 && errno == EACCES) {
    unreadable = EACCES;
    fd.Fd = ::open(name.constData(), O_WRONLY | flags);
  }
  // What a pipe without a reader answers.
  if (fd.Fd < 0 && errno == ENXIO) return NotRegular(S_IFIFO);
  if (fd.Fd < 0) return SystemError(errno);
  // The file itself, right before anything is written into it.
  if (IsReadInFile(target, fd.Fd)) return QString::fromLatin1(ReadInRefusal);
  struct stat st {};
  if (fstat(fd.Fd, &st) != 0) return SystemError(errno);
  if (const QString why = NotRegular(st.st_mode); !why.isEmpty()) return why;
  const off_t oldSize = st.st_size;
  const auto newSize = static_cast<off_t>(data.size());
  std::string earlier;
  if (unreadable == 0) {
    try {
      earlier.resize(static_cast<std::size_t>(std::min(oldSize, newSize)));
    } catch (const std::bad_alloc&) {
      return SystemError(ENOMEM);
    }
    for (std::size_t at = 0; at < earlier.size();) {
      const ssize_t n =
          ::pread(fd.Fd, earlier.data() + at, earlier.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError(errno);
      if (n == 0) {
        earlier.resize(at);
        break;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  if (newSize > 0) {
    if (const int e = posix_fallocate(fd.Fd, 0, newSize); e != 0) {
      // Where the C library emulates the call, it may have lengthened the file with zeros.
      if (struct stat now{}; fstat(fd.Fd, &now) == 0 && now.st_size > oldSize)
        (void)ftruncate(fd.Fd, oldSize);
      return SystemError(e);
    }
  }
  std::size_t written = 0;
  int e = WriteAll(fd.Fd, data, 0, &written);
  if (e == 0 && fsync(fd.Fd) != 0) e = errno;
  if (e == 0 && newSize < oldSize && ftruncate(fd.Fd, newSize) != 0) e = errno;
  if (e == 0) return {};
  // Back to the earlier bytes and length (the room taken may have lengthened the file).
  int lost = 0;
  if (written > 0) lost = unreadable != 0 ? unreadable : WriteAll(fd.Fd, earlier, 0);
  if (lost == 0 && ftruncate(fd.Fd, oldSize) != 0) lost = errno;
  if (lost == 0 && written > 0 && fsync(fd.Fd) != 0) lost = errno;
  if (lost == 0) return SystemError(e);
  return SystemError(e) + QStringLiteral("; the earlier content could not be put back (") +
         SystemError(lost) + QStringLiteral("): the file is damaged");
}

// The longest file name the folder holding `path` takes.
long NameMaxBeside(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  const qsizetype slash = name.lastIndexOf('/');
  const QByteArray folder = slash < 0    ? QByteArray(".")
                            : slash == 0 ? QByteArray("/")
                                         : name.left(slash);
  const long n = ::pathconf(folder.constData(), _PC_NAME_MAX);
  return n > 0 ? n : NAME_MAX;
}

// `target` with `tag` before the extension of its file name; where the file name would then be
// longer than `nameMax` bytes, the characters before the tag are cut from the end.
QString TaggedName(const QString& target, const QString& tag, long nameMax) {
  const qsizetype start = FileNameStart(target);
  qsizetype dot = target.lastIndexOf(QLatin1Char('.'));
  if (dot < start) dot = target.size();
  QString stem = target.mid(start, dot - start);
  const QString rest = tag + target.mid(dot);
  const qsizetype room = nameMax - QFile::encodeName(rest).size();
  while (!stem.isEmpty() && QFile::encodeName(stem).size() > room)
    stem.chop(stem.size() > 1 && stem.back().isLowSurrogate() ? 2 : 1);
  return target.left(start) + stem + rest;
}

// 0 when there is nothing under `name`, EEXIST when something is, else the system's answer.
int Absent(const QString& name) {
  struct stat st {};
  if (::lstat(QFile::encodeName(name).constData(), &st) == 0) return EEXIST;
  return errno == ENOENT ? 0 : errno;
}

// The search of ExportNameBesideLoaded and ScreenshotBmpName. With `pairedExt` the name with
// that extension may not be a file read in either; with `mustBeNew` not even `target` may be
// there.
TChosenName FreeNameBeside(const QString& target, const QString& pairedExt, bool mustBeNew) {
  auto readIn = [&](const QString& name) {
    return IsReadInFile(name) ||
           (!pairedExt.isEmpty() && IsReadInFile(ReplaceExtension(name, pairedExt)));
  };
  if (!readIn(target)) {
    const int e = mustBeNew ? Absent(target) : 0;
    if (e == 0) return {target, {}};
    if (e != EEXIST) return {target, SystemError(e)};
  }
  const long nameMax = NameMaxBeside(target);
  QString name;
  for (int n = 1; n <= FreeNameTries; ++n) {
    const QString tag = n == 1 ? QStringLiteral("-export") : QStringLiteral("-export-%1").arg(n);
    name = TaggedName(target, tag, nameMax);
    int e = Absent(name);
    if (e == 0 && !pairedExt.isEmpty()) e = Absent(ReplaceExtension(name, pairedExt));
    if (e == 0 && readIn(name)) e = EEXIST;
    if (e == 0) return {name, {}};
    if (e != EEXIST) return {name, SystemError(e)};
  }
  return {name, QString::fromLatin1(AllNamesTaken)};
}

} // namespace

QString ReplaceExtension(const QString& path, const QString& ext) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot < FileNameStart(path)) return path + ext;
  return path.left(dot) + ext;
}

QString ExportTarget(const QString& ext) {
  QString& loaded = FileReadState.LoadedPath;
  if (loaded.isEmpty()) loaded = QString::fromLatin1(ExportDefaultBase) + ext;
  return ReplaceExtension(loaded, ext);
}

QString ScreenshotName(const QString& imagePath) {
  return imagePath + ReplaceExtension(LoadedFileName(), QStringLiteral(".bmp"));
}

TChosenName ExportNameBesideLoaded(const QString& target) {
  return FreeNameBeside(target, {}, false);
}

TChosenName ScreenshotBmpName(const QString& imagePath) {
  // The BMP is a file of the viewer's own, made new; its PNG replaces an earlier one.
  return FreeNameBeside(ScreenshotName(imagePath), QStringLiteral(".png"), true);
}

std::string CsvText() {
  std::string out = "obc_time;";
  for (const TValueInfo& v : ValueTable)
    out.append(v.Name).append(";");
  out += "\r\n";
  for (int n = 1; n <= ViewerStore.RecordCount; ++n) {
    const TelemetryRecord& r = ViewerStore.Records[n];
    out += r.time + ";";
    for (const double v : r.values)
      out += Fixed2(v) + ";";
    out += "\r\n";
  }
  return out;
}

std::string TlmText(const std::array<TTlmField, 8>& panel) {
  std::string out = std::string(ProductName) + "\r\n" + std::string(55, '=') + "\r\n\r\n";
  auto cell = [](const TTlmField& f) {
    return PadRight(f.Name, 20) + PadRight(f.Value, 8) + PadRight(f.Unit, 4);
  };
  for (std::size_t i = 0; i < panel.size(); i += 2)
    out += cell(panel[i]) + " |  " + cell(panel[i + 1]) + "\r\n";
  return out;
}

QString WriteExportFile(const QString& path, std::string_view data) {
  // A link is followed: the file it names is written and the link stays.
  const QString target = ResolvedPath(path);
  if (IsReadInFile(target)) return QString::fromLatin1(ReadInRefusal);
  const QByteArray name = QFile::encodeName(target);
  struct stat old {};
  const bool exists = ::stat(name.constData(), &old) == 0;
  // A pipe, a device or a folder under the name is neither written into nor replaced.
  if (const QString why = exists ? NotRegular(old.st_mode) : QString(); !why.isEmpty()) return why;
  // A file the user may not write stays as it is, though the folder would take its successor.
  if (faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return SystemError(errno);
  const qsizetype slash = name.lastIndexOf('/');
  const QByteArray folder = name.left(slash + 1);

  // A temporary beside the target, moved over it once whole; its short name fits in any
  // folder the target's own name fits in.
  TFd tmp;
  QByteArray tmpName;
  int openError = 0;
  for (int attempt = 0; attempt < 100 && tmp.Fd < 0; ++attempt) {
    tmpName = folder + '.' + QByteArray(ExportDefaultBase.data(), ExportDefaultBase.size()) + '.' +
              QByteArray::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 36);
    tmp.Fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    openError = tmp.Fd < 0 ? errno : 0;
    if (tmp.Fd < 0 && openError != EEXIST) break;
  }
  if (tmp.Fd < 0) {
    if ((openError == EACCES || openError == EPERM) && exists) return WriteInPlace(target, data);
    return SystemError(openError);
  }
  // The new file keeps the earlier one's permissions.
  if (exists) (void)fchmod(tmp.Fd, old.st_mode & 07777);
  int e = WriteAll(tmp.Fd, data, 0);
  if (e == 0 && fsync(tmp.Fd) != 0) e = errno;
  if (e == 0 && tmp.Close() != 0) e = errno;
  // Checked again right before the move: the name may reach a file read in by now.
  if (e == 0 && IsReadInFile(target)) e = -1;
  if (e == 0 && ::rename(tmpName.constData(), name.constData()) != 0) e = errno;
  if (e == 0) return {};
  tmp.Close();
  ::unlink(tmpName.constData());
  return e < 0 ? QString::fromLatin1(ReadInRefusal) : SystemError(e);
}

QString PngNameFor(const QString& bmpPath) {
  return ReplaceExtension(bmpPath, QStringLiteral(".png"));
}

QImage ReduceTo256Colours(const QImage& image) {
  const QImage img = image.convertToFormat(QImage::Format_RGB32);
  const int w = img.width(), h = img.height();
  auto row = [&](int y) { return reinterpret_cast<const QRgb*>(img.constScanLine(y)); };
  std::unordered_map<QRgb, qsizetype> use;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ++use[row(y)[x] | 0xFF000000u];
  std::vector<std::pair<QRgb, qsizetype>> byUse(use.begin(), use.end());
  std::sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });

  constexpr std::size_t paletteSize = 256;
  QList<QRgb> table;
  std::unordered_map<QRgb, uint8_t> index;
  for (std::size_t i = 0; i < byUse.size(); ++i) {
    const QRgb c = byUse[i].first;
    if (i < paletteSize) {
      index[c] = static_cast<uint8_t>(i);
      table << c;
      continue;
    }
    int best = 0;
    long bestDistance = -1;
    for (int j = 0; j < table.size(); ++j) {
      const long dr = qRed(c) - qRed(table[j]), dg = qGreen(c) - qGreen(table[j]),
                 db = qBlue(c) - qBlue(table[j]);
      const long d = dr * dr + dg * dg + db * db;
      if (bestDistance < 0 || d < bestDistance) best = j, bestDistance = d;
    }
    index[c] = static_cast<uint8_t>(best);
  }

  QImage out(img.size(), QImage::Format_Indexed8);
  out.setColorTable(table);
  for (int y = 0; y < h; ++y) {
    uchar* line = out.scanLine(y);
    for (int x = 0; x < w; ++x)
      line[x] = index[row(y)[x] | 0xFF000000u];
  }
  return out;
}

namespace {

// The picture encoded in `format`, empty when it cannot be.
QByteArray Encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format)) return {};
  return bytes;
}

constexpr char NotEncoded[] = "the picture could not be encoded";

} // namespace

QString WriteBmpFile(const QString& path, const QImage& image) {
  const QByteArray bytes = Encoded(image, "BMP");
  if (bytes.isEmpty()) return QString::fromLatin1(NotEncoded);
  const QByteArray name = QFile::encodeName(path);
  // O_EXCL refuses every name already there, a link among them, wherever it points.
  TFd fd(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.Fd < 0) return SystemError(errno);
  struct stat st {};
  int e = fstat(fd.Fd, &st) == 0 ? 0 : errno;
  if (e == 0) e = WriteAll(fd.Fd, std::string_view(bytes.constData(), bytes.size()), 0);
  if (e == 0 && fd.Close() != 0) e = errno;
  if (e == 0) return {};
  fd.Close();
  if (st.st_ino != 0) RemoveOwnFile(name, st);
  return SystemError(e);
}

QString ConvertToPng(const QString& bmpPath) {
  const QString unread = QStringLiteral("the picture could not be read back");
  const QByteArray name = QFile::encodeName(bmpPath);
  // Not blocked by a pipe put under the name.
  TFd fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Fd < 0) return unread + QStringLiteral(": ") + SystemError(errno);
  struct stat st {};
  if (fstat(fd.Fd, &st) != 0) return unread + QStringLiteral(": ") + SystemError(errno);
  if (!S_ISREG(st.st_mode)) return unread + QStringLiteral(": ") + SystemError(EINVAL);
  QFile file;
  QImage img;
  if (!file.open(fd.Fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) ||
      !img.loadFromData(file.readAll(), "BMP"))
    return unread;
  file.close();
  // A fixed palette with dithering would turn the window's plain colours into patterns.
  const QImage reduced = ReduceTo256Colours(img);
  if (reduced.isNull()) return QStringLiteral("the picture could not be reduced");
  const QByteArray png = Encoded(reduced, "PNG");
  if (png.isEmpty()) return QString::fromLatin1(NotEncoded);
  if (const QString why =
          WriteExportFile(PngNameFor(bmpPath), std::string_view(png.constData(), png.size()));
      !why.isEmpty())
    return why;
  RemoveOwnFile(name, st);
  return {};
}
