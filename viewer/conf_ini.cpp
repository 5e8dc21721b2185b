#include "conf_ini.h"

#include "module5.h"
#include "whole_file.h"

#include <QList>

#include <new>

TViewerConf ParseConf(const QByteArray& text) {
  TViewerConf c;
  QString portText;
  // A byte-order mark is no part of the first key.
  const QByteArray bom(Utf8ByteOrderMark.data(), Utf8ByteOrderMark.size());
  const QByteArray body = text.startsWith(bom) ? text.mid(bom.size()) : text;
  for (QByteArray line : body.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith('#')) continue;
    const int eq = line.indexOf('=');
    if (eq < 0) continue;
    // Values are shown as Latin-1 unless the file is valid UTF-8 (paths usually are).
    auto decode = [](const QByteArray& b) {
      const QString u = QString::fromUtf8(b);
      return u.toUtf8() == b ? u : QString::fromLatin1(b);
    };
    const QString key = decode(line.left(eq)).trimmed().toUpper();
    const QString value = decode(line.mid(eq + 1)).trimmed();
    if (key == QLatin1String("IMAGE_PATH")) {
      c.ImagePath = value;
      c.HasImagePath = true;
    } else if (key == QLatin1String("TCP_SERVER")) {
      c.TcpServer = value;
      c.Label2 = QStringLiteral("[%1:%2]").arg(c.TcpServer, portText);
    } else if (key == QLatin1String("TCP_PORT")) {
      bool ok = false;
      const uint port = value.toUInt(&ok);
      if (ok && port >= 1 && port <= 65535) {
        c.TcpPort = static_cast<uint16_t>(port);
        portText = QString::number(port);
      }
      c.Label2 = QStringLiteral("[%1:%2]").arg(c.TcpServer, portText);
    } else if (key == QLatin1String("SCREENSHOT")) {
      c.ScreenshotVisible = value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0;
    }
  }
  return c;
}

TViewerConf ReadConfFile(const QString& folder) {
  // Whatever stands under the name, the start-up goes on; what is no readable file, or does
  // not fit in memory, gives the defaults as a missing file does.
  try {
    const TWholeFile f = ReadWholeRegularFile(folder + QStringLiteral("/conf.ini"));
    if (!f.Error.isEmpty()) return {};
    return ParseConf(QByteArray(f.Data.data(), static_cast<qsizetype>(f.Data.size())));
  } catch (const std::bad_alloc&) {
    return {};
  }
}
