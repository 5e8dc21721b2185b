#include "exports.h"

#include "file_readers.h"
#include "module1.h"
#include "module5.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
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

bool IsLoadedFile(const QString& target) {
  const QFileInfo t(target);
  for (const QString& p : FileReadState.ReadIn) {
    const QFileInfo f(p);
    if (f.absoluteFilePath() == t.absoluteFilePath()) return true;
    if (f.exists() && t.exists() && f.canonicalFilePath() == t.canonicalFilePath()) return true;
  }
  return false;
}

QString ExportNameBesideLoaded(const QString& target, const QString& pairedExt) {
  auto paired = [&](const QString& name) { return ReplaceExtension(name, pairedExt); };
  if (!IsLoadedFile(target) && (pairedExt.isEmpty() || !IsLoadedFile(paired(target))))
    return target;
  auto unused = [](const QString& name) { return !QFileInfo::exists(name) && !IsLoadedFile(name); };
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

QString WriteExportFile(const QString& path, const std::string& text) {
  QSaveFile f(path);
  f.setDirectWriteFallback(true);
  if (!f.open(QIODevice::WriteOnly)) return f.errorString();
  const auto n = static_cast<qint64>(text.size());
  if (f.write(text.data(), n) != n) {
    const QString why = f.errorString();
    f.cancelWriting();
    return why;
  }
  if (!f.commit()) return f.errorString();
  return {};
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

bool ConvertToPng(const QString& bmpPath) {
  QImage img;
  if (!img.load(bmpPath, "BMP")) return false;
  // A fixed palette with dithering would turn the window's plain colours into patterns.
  const QImage reduced = ReduceTo256Colours(img);
  if (reduced.isNull() || !reduced.save(PngNameFor(bmpPath), "PNG")) return false;
  QFile::remove(bmpPath);
  return true;
}
