#include "exports.h"

#include "file_readers.h"
#include "module1.h"
#include "module5.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// 0, or the error that stopped the write part way.
int WriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

// Nothing of the earlier file is overwritten before room for the whole new text is taken
// (posix_fallocate fails on a full file system or beyond the file size limit and leaves the file
// as it was), and the earlier text, kept in memory, is written back should a write still fail.
// A file that may be written but not read cannot be written back; it is written only once the
// room is taken.
QString WriteInPlace(const QString& target, std::string_view data) {
  const QByteArray name = QFile::encodeName(target);
  bool readable = true;
  TFd fd(::open(name.constData(), O_RDWR | O_CLOEXEC));
  if (fd.Fd < 0 && errno == EACCES) {
    readable = false;
    fd.Fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
  }
  if (fd.Fd < 0) return SystemError(errno);
  // The file itself, right before anything is written into it.
  if (IsReadInFile(target, fd.Fd)) return QString::fromLatin1(ReadInRefusal);
  struct stat st {};
  if (fstat(fd.Fd, &st) != 0) return SystemError(errno);
  if (!S_ISREG(st.st_mode)) return SystemError(EINVAL);
  std::string earlier;
  if (readable) {
    earlier.resize(static_cast<std::size_t>(st.st_size));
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
  const off_t oldSize = st.st_size;
  const auto newSize = static_cast<off_t>(data.size());
  if (newSize > 0) {
    if (const int e = posix_fallocate(fd.Fd, 0, newSize); e != 0) {
      // Where the C library emulates the call, it may have lengthened the file with zeros.
      if (struct stat now{}; fstat(fd.Fd, &now) == 0 && now.st_size > oldSize)
        (void)ftruncate(fd.Fd, oldSize);
      return SystemError(e);
    }
  }
  int e = WriteAll(fd.Fd, data, 0);
  if (e == 0 && newSize < oldSize && ftruncate(fd.Fd, newSize) != 0) e = errno;
  if (e == 0 && fsync(fd.Fd) != 0) e = errno;
  if (e != 0) {
    if (readable && WriteAll(fd.Fd, earlier, 0) == 0) {
      (void)ftruncate(fd.Fd, static_cast<off_t>(earlier.size()));
      (void)fsync(fd.Fd);
    }
    return SystemError(e);
  }
  if (fd.Close() != 0) return SystemError(errno);
  return {};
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

QString ExportNameBesideLoaded(const QString& target, const QString& pairedExt) {
  auto paired = [&](const QString& name) { return ReplaceExtension(name, pairedExt); };
  if (!IsReadInFile(target) && (pairedExt.isEmpty() || !IsReadInFile(paired(target))))
    return target;
  auto unused = [](const QString& name) {
    struct stat st {};
    return ::lstat(QFile::encodeName(name).constData(), &st) != 0 && errno == ENOENT &&
           !IsReadInFile(name);
  };
  const QString ext = target.mid(target.lastIndexOf(QLatin1Char('.')));
  for (int n = 1;; ++n) {
    const QString tag = n == 1 ? QStringLiteral("-export") : QStringLiteral("-export-%1").arg(n);
    const QString name = ReplaceExtension(target, tag + ext);
    if (unused(name) && (pairedExt.isEmpty() || unused(paired(name)))) return name;
  }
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
  // A file the user may not write stays as it is, though the folder would take its successor.
  if (faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return SystemError(errno);
  const qsizetype slash = name.lastIndexOf('/');
  const QByteArray folder = name.left(slash + 1), file = name.mid(slash + 1);

  // A temporary beside the target, moved over it once whole.
  TFd tmp;
  QByteArray tmpName;
  int openError = 0;
  for (int attempt = 0; attempt < 100 && tmp.Fd < 0; ++attempt) {
    tmpName = folder + '.' + file + '.' +
              QByteArray::number(QRandomGenerator::global()->generate() & 0xFFFFFF, 36);
    tmp.Fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    openError = tmp.Fd < 0 ? errno : 0;
    if (tmp.Fd < 0 && openError != EEXIST) break;
  }
  struct stat old {};
  const bool exists = ::stat(name.constData(), &old) == 0;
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

QString WriteImageFile(const QString& path, const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format))
    return QStringLiteral("the picture could not be encoded");
  return WriteExportFile(path, std::string_view(bytes.constData(), bytes.size()));
}

} // namespace

QString WriteBmpFile(const QString& path, const QImage& image) {
  return WriteImageFile(path, image, "BMP");
}

QString ConvertToPng(const QString& bmpPath) {
  QImage img;
  if (!img.load(bmpPath, "BMP")) return QStringLiteral("the picture could not be read back");
  // A fixed palette with dithering would turn the window's plain colours into patterns.
  const QImage reduced = ReduceTo256Colours(img);
  if (reduced.isNull()) return QStringLiteral("the picture could not be reduced");
  if (const QString why = WriteImageFile(PngNameFor(bmpPath), reduced, "PNG"); !why.isEmpty())
    return why;
  QFile::remove(bmpPath);
  return {};
}
