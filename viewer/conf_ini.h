// The viewer's settings file conf.ini: read once at start-up, never written.
#pragma once

#include <QString>

#include <cstdint>

struct TViewerConf {
  QString ImagePath; // empty: not set, the program folder is used
  bool HasImagePath = false;
  QString TcpServer;
  uint16_t TcpPort = 0; // 0: no port
  bool ScreenshotVisible = true;
  // Label2's text after the last TCP_SERVER or TCP_PORT line; empty when neither was read.
  QString Label2;
};

// Keys are compared without regard to case; values are kept as written, so Linux paths
// survive. Lines may end in CR LF or LF alone; a leading UTF-8 byte-order mark is skipped.
TViewerConf ParseConf(const QByteArray& text);
// Reads `folder`/conf.ini; a missing file, or one that is no regular file or does not fit in
// memory, gives the defaults.
TViewerConf ReadConfFile(const QString& folder);
