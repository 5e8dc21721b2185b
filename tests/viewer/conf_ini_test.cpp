// The settings file conf.ini: keys, defaults, the connection label and file reading.
#include "conf_ini.h"

#include "bounded_child.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

namespace {

// Each case goes through ParseConf and checks all six fields, with the case's `what` tagging every
// failure; for example "TCP_SERVER=a=b" must give the host "a=b", so only the first '=' splits key
// from value.
TEST(ConfIni, Cases) {
  // A port of 0, an empty label and a shown screenshot are the values expected when no line sets
  // them.
  struct Case {
    const char* what;
    QByteArray text;
    QString host;
    uint16_t port;
    QString label2;
    bool screenshot;
    QString imagePath; // empty: not set
  };
  // The expectations cover several rules: keys match in any case, spaces around '=' and after the
  // value are dropped, and a leading byte-order mark is skipped. A port of 70000 or 0 leaves 0,
  // and the label is built from the host and port read so far even when the port is invalid.
  const std::vector<Case> cases = {
      {"example", "tcp_server = localhost\r\ntcp_port=8100\r\n", "localhost", 8100,
       "[localhost:8100]", true, ""},
      {"LF only, no final line end", "TCP_SERVER=10.0.0.2\nTCP_PORT=8101", "10.0.0.2", 8101,
       "[10.0.0.2:8101]", true, ""},
      {"screenshot off", "SCREENSHOT=no\r\n", "", 0, "", false, ""},
      {"screenshot yes in any case", "Screenshot = yes\r\n", "", 0, "", true, ""},
      {"screenshot other", "SCREENSHOT=1\r\n", "", 0, "", false, ""},
      {"comment skipped", "# TCP_PORT=1\r\nTCP_PORT=8100\r\n", "", 8100, "[:8100]", true, ""},
      {"two equals", "TCP_SERVER=a=b\r\n", "a=b", 0, "[a=b:]", true, ""},
      {"no equals, other keys", "TCP_SERVER\r\nCOLOUR=red\r\n\r\n", "", 0, "", true, ""},
      {"port not a number", "TCP_SERVER=h\r\nTCP_PORT=abc\r\n", "h", 0, "[h:]", true, ""},
      {"port out of range", "TCP_PORT=70000\r\nTCP_PORT=0\r\n", "", 0, "[:]", true, ""},
      {"label from values read so far", "TCP_PORT=8100\r\nTCP_SERVER=h\r\n", "h", 8100, "[h:8100]",
       true, ""},
      {"path kept as written", "image_path = /home/Ham/Shots/ \r\n", "", 0, "", true,
       "/home/Ham/Shots/"},
      {"empty", "", "", 0, "", true, ""},
      {"a byte-order mark before the first key", "\xEF\xBB\xBFTCP_SERVER=h\r\nTCP_PORT=8100\r\n",
       "h", 8100, "[h:8100]", true, ""},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF# TCP_PORT=1\r\n", "", 0, "", true, ""},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "", 0, "", true, ""},
  };
  for (const Case& c : cases) {
    // ParseConf works on the bytes alone, so no file is needed here.
    const TViewerConf conf = ParseConf(c.text);
    EXPECT_EQ(conf.TcpServer, c.host) << c.what;
    EXPECT_EQ(conf.TcpPort, c.port) << c.what;
    EXPECT_EQ(conf.Label2, c.label2) << c.what;
    EXPECT_EQ(conf.ScreenshotVisible, c.screenshot) << c.what;
    // An empty `imagePath` in a case means IMAGE_PATH was not set, so HasImagePath must be false
    // then.
    EXPECT_EQ(conf.HasImagePath, !c.imagePath.isEmpty()) << c.what;
    EXPECT_EQ(conf.ImagePath, c.imagePath) << c.what;
  }
}

// The test first reads a folder with no conf.ini, which must give the defaults, then reads one
// written into the same folder.
TEST(ConfIni, ReadFromTheFolderAndMissingFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // ReadConfFile is given the folder, not the file; the test puts conf.ini inside it.
  const TViewerConf none = ReadConfFile(dir.path());
  EXPECT_TRUE(none.TcpServer.isEmpty());
  EXPECT_EQ(none.TcpPort, 0);
  EXPECT_TRUE(none.ScreenshotVisible);

  QFile f(QDir(dir.path()).filePath("conf.ini"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("TCP_SERVER=127.0.0.1\r\nTCP_PORT=8100\r\nSCREENSHOT=NO\r\n");
  f.close();
  const TViewerConf conf = ReadConfFile(dir.path());
  EXPECT_EQ(conf.TcpServer, "127.0.0.1");
  EXPECT_EQ(conf.TcpPort, 8100);
  EXPECT_FALSE(conf.ScreenshotVisible);
}

// A conf.ini that cannot be read as a file gives the defaults, as a missing one does, and the
// start-up goes on: a pipe without a writer, a folder, a device that never ends, a file larger
// than memory. Each read runs in a child held to a little more address space than it uses.
TEST(ConfIni, WhatIsNoFileGivesTheDefaultsAtOnce) {
  using namespace viewer_test;
  struct Case {
    const char* what;
    // `make` builds something non-regular under the conf.ini name and reports whether that worked.
    std::function<bool(const QString& conf)> make;
    // The case that needs this flag runs only where AllocationFailuresThrow holds.
    bool needsThrow;
  };
  const std::vector<Case> cases = {
      {"a named pipe without a writer",
       [](const QString& c) { return mkfifo(QFile::encodeName(c).constData(), 0600) == 0; }, false},
      {"a folder", [](const QString& c) { return QDir().mkpath(c); }, false},
      {"a link to a device that never ends",
       [](const QString& c) { return QFile::link("/dev/zero", c); }, false},
      {"a sparse file of 1 TiB",
       [](const QString& c) {
         QFile f(c);
         // The file gets 16 bytes of text, then grows sparsely to 2^40 bytes (1 TiB) without using
         // that much disk.
         return f.open(QIODevice::WriteOnly) && f.write("TCP_SERVER=far\r\n") > 0 &&
                f.resize(qint64{1} << 40);
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.needsThrow && !AllocationFailuresThrow) continue;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(c.make(QDir(dir.path()).filePath("conf.ini"))) << c.what;
    // The child's address space is capped at 384 << 20 = 402653184 bytes, so reading the whole 1
    // TiB file cannot succeed.
    const TChildOutcome r = InBoundedChild(
        [&] {
          const TViewerConf conf = ReadConfFile(dir.path());
          // The three fields are joined into one string so a single comparison checks them; the
          // defaults give "|0|shown".
          return conf.TcpServer.toStdString() + "|" + std::to_string(conf.TcpPort) + "|" +
                 (conf.ScreenshotVisible ? "shown" : "hidden");
        },
        20, std::size_t{384} << 20);
    // How() is printed to give the reason when the child did not end normally.
    EXPECT_TRUE(r.Ended()) << c.what << ": " << r.How();
    EXPECT_EQ(r.Text, "|0|shown") << c.what;
  }
}

} // namespace
