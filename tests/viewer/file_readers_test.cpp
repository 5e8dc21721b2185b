// The file readers on files the tests write: the viewer's own daily log read back, KISS
// pieces of every kind, SatNOGS exports with duplicates, bad lines and missing line ends, and
// the store's limit.
#include "file_readers.h"
#include "kiss_intake.h"
#include "module1.h"
#include "module2.h"
#include "module5.h"

#include "bounded_child.h"
#include "frames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace viewer_test;

namespace {

// Packet Type n, COM Temperature -n, the rest fixed; the six characters name the frame.
std::string NumberedBeacon(int n, uint8_t type = 0x00) {
  // The number is narrowed to int16_t for the Packet Type and COM Temperature fields, so values[0]
  // reads back as n only while n fits in 16 bits. The largest n used here is 9999.
  const auto v = static_cast<int16_t>(n);
  // The fourth character of the name cycles through the alphabet: n = 3 gives 'A' + 3 = 'D', hence
  // "SATD01", and n = 5 gives "SATF01".
  return Beacon(type, "SAT" + std::string(1, static_cast<char>('A' + n % 26)) + "01",
                {v, static_cast<int16_t>(-v), 410, 300, 25, 12, 7}, 1);
}

// Splits the intake's frame log at each CRLF. Text after the last CRLF is not returned, and an
// empty log gives an empty vector.
std::vector<std::string> FrameLogLines() {
  std::vector<std::string> lines;
  const std::string& log = KissIntake.FrameLog;
  // end is left unset in the declaration and assigned in the condition before each use. Each next
  // search starts just past the two-byte line end.
  for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.push_back(log.substr(start, end - start));
  return lines;
}

// Each test gets its own temporary folder. The store, clock, readers and hooks are reset before
// the intake is pointed at that folder, so the daily log the intake writes lands inside it.
class ReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    StoreInit();
    ClockInit();
    FileReadersInit();
    // Hooks are cleared before and after each test, so a throwing hook set by one test cannot
    // reach another test.
    FileReadHooks = {};
    KissIntakeInit(Dir.path());
  }
  void TearDown() override { FileReadHooks = {}; }
  // Writes bytes to a file in the test folder, truncating any earlier file of that name, since the
  // cases reuse "case.kss" and "case.csv". The QFile closes when the function returns, so the
  // bytes are on disk before the caller hands the path to a reader.
  QString Write(const char* name, const std::string& bytes) {
    const QString path = QDir(Dir.path()).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return path;
  }
  QTemporaryDir Dir;
};

// The live intake writes each frame into the daily log. That log, read back through ReadKissFile,
// must give back the same payloads and times.
TEST_F(ReaderTest, TheDailyLogReadsBackOneRecordPerEntry) {
  // Written by the live intake itself, frames with escaped payload bytes among them.
  QDateTime now(QDate(2022, 2, 13), QTime(16, 24, 51, 123), QTimeZone::utc());
  // The lambda captures now by reference, so each two-second step below sets the time of the next
  // frame the intake logs.
  ViewerClock.Now = [&] { return now; };
  std::string escaped = NumberedBeacon(1);
  // Puts the two byte values that KISS reserves for FEND and FESC into the payload. The logged
  // copy must escape them, and reading it back must restore them.
  escaped[6] = '\xC0';
  escaped[7] = '\xDB';
  const std::vector<std::string> frames = {escaped, NumberedBeacon(2, 0x10), NumberedBeacon(3)};
  for (const std::string& f : frames) {
    ProcessKissFrame(KissFrame(f));
    now = now.addSecs(2);
  }
  // A logged frame of another length sits between the beacons.
  ProcessKissFrame(KissFrame(0x00, std::string(19, 'x')));
  // The date string picks the file the intake wrote for that day inside the test folder.
  const QString path = DailyLogPath(Dir.path(), "2022-02-13");

  // Clears what the live intake stored and logged, so the counts below come only from reading the
  // file.
  StoreInit();
  KissIntake.FrameLog.clear();
  ReadKissFile(path);
  // Four frames were logged but only three are records: the 19-byte frame is logged and not
  // decoded.
  ASSERT_EQ(ViewerStore.RecordCount, 3);
  const char* times[3] = {"2022-02-13 16:24:51", "2022-02-13 16:24:53", "2022-02-13 16:24:55"};
  for (int i = 0; i < 3; ++i) {
    // Records starts at index 1. The stored time keeps only the first 19 characters, so the .123
    // milliseconds the clock had do not appear.
    EXPECT_EQ(ViewerStore.Records[i + 1].time, times[i]);
    EXPECT_EQ(ViewerStore.Records[i + 1].values[0], i + 1);
    EXPECT_EQ(ViewerStore.Records[i + 1].values[1], -(i + 1));
    // The third field, written as 410 in NumberedBeacon, reads back as 4100.
    EXPECT_EQ(ViewerStore.Records[i + 1].values[2], 4100);
  }
  // The last decoded frame was NumberedBeacon(3), whose name letter is 'A' + 3.
  EXPECT_EQ(ViewerStore.BeaconText, "SATD01");
  const auto lines = FrameLogLines();
  // One count line plus one line per logged entry, including the 19-byte frame.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "kiss frames: 16"); // four entries of four FENDs
  // The hex shows the raw C0 and DB bytes, so the escapes written to the log were undone on
  // reading.
  EXPECT_EQ(lines[1], "2022-02-13 16:24:51 | " + Hex(escaped.substr(1)));
  // The fourth entry is at 51 + 3 × 2 = 57 seconds, since the clock moved two seconds after each
  // of the three beacons.
  EXPECT_EQ(lines[4], "2022-02-13 16:24:57 | " + Hex(std::string(19, 'x')));
}

// Each case is a whole KISS file. The count line reports FENDs seen, which is why a single framed
// beacon gives 2 and a timestamp piece plus a beacon gives 4.
TEST_F(ReaderTest, KissPiecesOfEveryKind) {
  const std::string beacon = NumberedBeacon(5);
  struct Case {
    const char* what;
    std::string file;
    int records;
    std::string time;             // of the last record
    std::vector<std::string> log; // after "kiss frames: "
  };
  // A timestamp piece is a FEND, the byte 0x09, the text and a closing FEND. The text is 27
  // characters long, but only its first 19 become the record time.
  const std::string ts = Bytes({0xC0, 0x09}) + "2022-02-13 16:24:51.123 UTC" + "\xC0";
  // First case: the junk before the first FEND and the beacon after the last one are dropped.
  // KissFrame supplies two FENDs and the lone "\xC0" one more, so the count is 3.
  const std::vector<Case> cases = {
      {"bytes outside the first and last FEND are ignored",
       "junk" + KissFrame(beacon) + beacon + "\xC0" + beacon,
       2,
       "before",
       {"kiss frames: 3", "before | " + Hex(beacon.substr(1)),
        "before | " + Hex(beacon.substr(1))}},
      {"empty pieces between FENDs are skipped",
       "\xC0\xC0\xC0" + KissFrame(beacon) + "\xC0",
       1,
       "before",
       {"kiss frames: 6", "before | " + Hex(beacon.substr(1))}},
      {"DB DD DC unescapes to DB DC and DB DC to C0",
       Bytes({0xC0, 0x00, 0xDB, 0xDD, 0xDC, 0xDB, 0xDC, 0xC0}),
       0,
       "",
       {"kiss frames: 2", "before | DBDCC0"}},
      {"a text timestamp keeps its 19 characters",
       ts + KissFrame(beacon),
       1,
       "2022-02-13 16:24:51",
       {"kiss frames: 4", "2022-02-13 16:24:51 | " + Hex(beacon.substr(1))}},
      {"a binary timestamp in milliseconds",
       Bytes({0xC0, 0x09, 0x00, 0x00, 0x01, 0x7E, 0xF3, 0xE6, 0xB8, 0xB3, 0xC0}) +
           KissFrame(beacon),
       1,
       "2022-02-13 16:24:51.123 UTC",
       {"kiss frames: 4", "2022-02-13 16:24:51.123 UTC | " + Hex(beacon.substr(1))}},
      {"a binary timestamp ending in 050 ms",
       Bytes({0xC0, 0x09, 0x01, 0x7E, 0xF3, 0xE6, 0xB8, 0x6A, 0xC0}) + KissFrame(beacon),
       1,
       "2022-02-13 16:24:51.050 UTC",
       {"kiss frames: 4", "2022-02-13 16:24:51.050 UTC | " + Hex(beacon.substr(1))}},
      {"a bare timestamp byte is the epoch",
       Bytes({0xC0, 0x09, 0xC0}) + KissFrame(beacon),
       1,
       "1970-01-01 00:00:00.000 UTC",
       {"kiss frames: 4", "1970-01-01 00:00:00.000 UTC | " + Hex(beacon.substr(1))}},
      {"frames of 26 and 28 bytes are logged, not decoded",
       KissFrame(beacon.substr(0, 26)) + KissFrame(beacon + "Z"),
       0,
       "",
       {"kiss frames: 4", "before | " + Hex(beacon.substr(1, 25)),
        "before | " + Hex(beacon.substr(1)) + "5A"}},
      {"a single FEND holds no frame", KissFrame(beacon).substr(0, 28), 0, "", {"kiss frames: 1"}},
      {"an empty file", "", 0, "", {"kiss frames: 0"}},
  };
  // RecordTime is set to "before" for each case, so a frame with no timestamp piece in front of it
  // shows "before" as its time, both in the record and in the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreInit();
    KissIntake.FrameLog.clear();
    ViewerStore.RecordTime = "before";
    ReadKissFile(Write("case.kss", c.file));
    EXPECT_EQ(ViewerStore.RecordCount, c.records);
    // Records[c.records] is the last record stored, and every case decodes NumberedBeacon(5), so
    // its Packet Type is 5.
    if (c.records > 0) {
      EXPECT_EQ(ViewerStore.Records[c.records].time, c.time);
      EXPECT_EQ(ViewerStore.Records[c.records].values[0], 5);
    }
    EXPECT_EQ(FrameLogLines(), c.log);
  }
}

// A missing file leaves the store empty but still appends each reader's count lines. ReadError
// carries the system's error text.
TEST_F(ReaderTest, AMissingFileReadsAsEmpty) {
  ReadKissFile(QDir(Dir.path()).filePath("none.kss"));
  EXPECT_EQ(FileReadState.ReadError.toStdString(), "could not be read: No such file or directory");
  ReadSatnogsCsv(QDir(Dir.path()).filePath("none.csv"));
  EXPECT_EQ(ViewerStore.RecordCount, 0);
  EXPECT_EQ(FrameLogLines(), std::vector<std::string>({"kiss frames: 0", "records from SatNOGS: 0",
                                                       "after removing duplicates: 0"}));
  // A later good read clears ReadError, so an earlier failure does not stick to the next file.
  ReadKissFile(Write("good.kss", KissFrame(NumberedBeacon(1))));
  EXPECT_TRUE(FileReadState.ReadError.isEmpty());
}

// Files a user may choose that no reader can hold or finish: each must read as empty, say why,
// and leave the program running. Each read runs in a child held to a little more address space
// than it uses, so "larger than memory" needs no memory of the machine's.
TEST_F(ReaderTest, WhatCannotBeHeldOrNeverEndsReadsAsEmpty) {
  // Each path is opened by both readers inside InBoundedChild. Whatever the file does, the child
  // must finish and report an empty read with the expected reason.
  const QString folder = QDir(Dir.path()).filePath("folder.kss");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString fifo = QDir(Dir.path()).filePath("pipe.kss");
  // A named pipe with no writer. The expected error shows it is turned away as not a regular file
  // rather than read from.
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // 384 << 20 bytes is 384 MiB of address space above what the child already uses.
  constexpr std::size_t headroom = std::size_t{384} << 20;
  // Creates an empty file and extends it with truncate, so the file reports its full size without
  // that much data being written.
  auto sparse = [&](const char* name, off_t size) {
    const QString path = Write(name, "");
    EXPECT_EQ(truncate(QFile::encodeName(path).constData(), size), 0);
    return path;
  };
  struct Case {
    const char* what;
    QString path;
    const char* error;
    bool needsThrow;
  };
  const std::vector<Case> cases = {
      {"a folder", folder, "could not be read: Is a directory", false},
      {"a named pipe without a writer", fifo, "could not be read: not a regular file", false},
      {"a device that never ends", "/dev/zero", "could not be read: not a regular file", false},
      // A regular file whose first read fails: nothing is mapped at address 0.
      {"a file whose read fails", "/proc/self/mem", "could not be read: Input/output error", false},
      {"a sparse file of 1 TiB", sparse("huge.kss", off_t{1} << 40),
       "could not be read: Cannot allocate memory", true},
      // Read in, but no room for what the reader builds from it.
      {"a file that fits once but not twice", sparse("twice.kss", off_t{256} << 20),
       "could not be read: Cannot allocate memory", true},
  };
  for (const Case& c : cases) {
    // Cases that rely on a failed allocation throwing are skipped where AllocationFailuresThrow
    // says it does not.
    if (c.needsThrow && !AllocationFailuresThrow) continue;
    for (const bool kiss : {true, false}) {
      const TChildOutcome r = InBoundedChild(
          [&] {
            // A beacon is decoded and the count is then set back to 0. Returning count, log and
            // error as one text lets the parent check all three after the child has ended.
            DecodeBeacon(NumberedBeacon(1), "before");
            KissIntake.FrameLog.clear();
            ViewerStore.RecordCount = 0;
            kiss ? ReadKissFile(c.path) : ReadSatnogsCsv(c.path);
            return std::to_string(ViewerStore.RecordCount) + "|" + KissIntake.FrameLog + "|" +
                   FileReadState.ReadError.toStdString();
          },
          20, headroom);
      // Each reader's empty-file log: one count line for KISS, two for SatNOGS.
      const std::string log = kiss ? "kiss frames: 0\r\n"
                                   : "records from SatNOGS: 0\r\nafter removing duplicates: 0\r\n";
      // Ended must be true, meaning the child returned on its own. How() is printed to explain it
      // when it did not.
      EXPECT_TRUE(r.Ended()) << c.what << (kiss ? " (KISS): " : " (CSV): ") << r.How();
      EXPECT_EQ(r.Text, "0|" + log + "|" + c.error) << c.what << (kiss ? " (KISS)" : " (CSV)");
    }
  }
  // The same files did not hold the reader up, nor were they changed.
  EXPECT_TRUE(QFileInfo(fifo).exists());
  EXPECT_EQ(QFileInfo(QDir(Dir.path()).filePath("huge.kss")).size(), qint64{1} << 40);
}

// One export line: time, comma, the beacon's hex without its first byte, and CRLF. A 27-byte
// beacon gives 52 digits here.
std::string CsvLine(const char* time, const std::string& beacon) {
  return std::string(time) + "," + Hex(beacon.substr(1)) + "\r\n";
}

// The header is counted in the first count line (3 beacons, count 4). Both the store and the log
// begin with the file's last line.
TEST_F(ReaderTest, SatnogsLinesAreStoredFromTheLastToTheSecond) {
  const std::string text = "timestamp,frame\r\n" +
                           CsvLine("2022-02-13 16:00:01", NumberedBeacon(1)) +
                           CsvLine("2022-02-13 16:00:02", NumberedBeacon(2)) +
                           CsvLine("2022-02-13 16:00:03", NumberedBeacon(3));
  ReadSatnogsCsv(Write("sat.csv", text));
  ASSERT_EQ(ViewerStore.RecordCount, 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ViewerStore.Records[i].values[0], 4 - i);
    EXPECT_EQ(ViewerStore.Records[i].time, "2022-02-13 16:00:0" + std::to_string(4 - i));
  }
  // After a CSV read the first byte of FrameBytes is a space.
  EXPECT_EQ(ViewerStore.FrameBytes[0], ' ');
  const auto lines = FrameLogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "records from SatNOGS: 4");
  EXPECT_EQ(lines[1], "after removing duplicates: 4");
  // The number logged is one more than the bytes the digits make: 52 digits make 26 bytes and log
  // 27, and "FF1" below makes two bytes and logs 3.
  EXPECT_EQ(lines[2], "2022-02-13 16:00:03 | 27 | " + Hex(NumberedBeacon(3).substr(1)));
}

TEST_F(ReaderTest, SatnogsLinesOfEveryShape) {
  const std::string b1 = NumberedBeacon(1), b2 = NumberedBeacon(2);
  // The same beacon's digits in lower case, for the lower-case case.
  const std::string lower = QByteArray::fromStdString(Hex(b2.substr(1))).toLower().toStdString();
  struct Case {
    const char* what;
    std::string body; // after the header line
    std::vector<int> packetTypes;
    std::vector<std::string> log; // after the two count lines
  };
  // Only neighbouring equal lines collapse, as the second case shows. The "ZZ" case replaces the
  // pair for beacon byte 12, and the stored Packet Type reads 0 instead of 1.
  const std::vector<Case> cases = {
      {"two equal consecutive lines give one record",
       CsvLine("2022-02-13 16:00:01", b1) + CsvLine("2022-02-13 16:00:01", b1),
       {1},
       {}},
      {"equal lines with another between give two",
       CsvLine("2022-02-13 16:00:01", b1) + CsvLine("2022-02-13 16:00:02", b2) +
           CsvLine("2022-02-13 16:00:01", b1),
       {1, 2, 1},
       {}},
      {"lower-case digits", "2022-02-13 16:00:02," + lower + "\r\n", {2}, {}},
      {"a line too short for a frame", "2022-02-13\r\n", {}, {"2022-02-13 | 1 | "}},
      {"odd digits: the last one is a byte of its own",
       "2022-02-13 16:00:01,FF1\r\n",
       {},
       {"2022-02-13 16:00:01 | 3 | FF1"}},
      {"a pair without hex digits is the byte 0",
       "2022-02-13 16:00:01," + Hex(b1.substr(1, 11)) + "ZZ" + Hex(b1.substr(13)) + "\r\n",
       {0},
       {}},
      {"53 digits give 28 bytes and no record",
       "2022-02-13 16:00:01," + Hex(b1.substr(1)) + "0\r\n",
       {},
       {"2022-02-13 16:00:01 | 28 | " + Hex(b1.substr(1)) + "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreInit();
    KissIntake.FrameLog.clear();
    ReadSatnogsCsv(Write("case.csv", "header\r\n" + c.body));
    // ASSERT stops the whole test at the first case whose count is wrong, before Records is
    // indexed past what was stored.
    ASSERT_EQ(ViewerStore.RecordCount, static_cast<int>(c.packetTypes.size()));
    // Stored from the last line to the first.
    for (std::size_t i = 0; i < c.packetTypes.size(); ++i)
      EXPECT_EQ(ViewerStore.Records[i + 1].values[0], c.packetTypes[c.packetTypes.size() - 1 - i]);
    if (!c.log.empty()) {
      const auto lines = FrameLogLines();
      // Skips the two count lines at the head of the log.
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.log);
    }
  }
}

// The form the SatNOGS database exports today: no header line, "|" between time and frame,
// LF line ends, newest first.
std::string RealFormLine(int n) {
  // The seconds are 10 + n, so n from 1 to 5 gives 11 to 15. The separator is "|" and the line
  // ends in a bare LF.
  return "2021-03-31 23:18:" + std::to_string(10 + n) + "|" + Hex(NumberedBeacon(n).substr(1)) +
         "\n";
}

// The file lists n = 5 down to 1. Because the reader stores from the last line upward, Records[n]
// holds beacon n.
TEST_F(ReaderTest, ARealSatnogsExportKeepsItsNewestBeacon) {
  std::string text;
  for (int n = 5; n >= 1; --n)
    text += RealFormLine(n);
  const QString path = Write("real.csv", text);
  ReadSatnogsCsv(path);
  // Every beacon, oldest first.
  ASSERT_EQ(ViewerStore.RecordCount, 5);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(ViewerStore.Records[n].values[0], n);
    EXPECT_EQ(ViewerStore.Records[n].time, "2021-03-31 23:18:" + std::to_string(10 + n));
  }
  // Reading did not rewrite the file.
  EXPECT_EQ(ReadFile(path), text);
  // The counts are those of the same lines behind a header line.
  const auto lines = FrameLogLines();
  ASSERT_EQ(lines.size(), 7u);
  // Five lines are counted as six, the same count the file would get with a header line in front,
  // as the second read below confirms.
  EXPECT_EQ(lines[0], "records from SatNOGS: 6");
  EXPECT_EQ(lines[1], "after removing duplicates: 6");
  EXPECT_EQ(lines[2], "2021-03-31 23:18:11 | 27 | " + Hex(NumberedBeacon(1).substr(1)));
  EXPECT_EQ(lines[6], "2021-03-31 23:18:15 | 27 | " + Hex(NumberedBeacon(5).substr(1)));
  const std::string withoutHeader = KissIntake.FrameLog;

  StoreInit();
  KissIntake.FrameLog.clear();
  // The same beacons behind a real header must give an identical log.
  ReadSatnogsCsv(Write("header.csv", "timestamp|frame\n" + text));
  EXPECT_EQ(ViewerStore.RecordCount, 5);
  EXPECT_EQ(KissIntake.FrameLog, withoutHeader);
}

// A UTF-8 byte order mark at the start of any line is removed before the line is read. When a file
// has no header, its first beacon line is counted as if a header came first.
TEST_F(ReaderTest, ByteOrderMarksAtTheStartOfAnyLineAreSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  // Beacons n from `newest` down to `oldest`, newest first as the database exports them.
  auto beacons = [](int newest, int oldest) {
    std::string s;
    for (int n = newest; n >= oldest; --n)
      s += RealFormLine(n);
    return s;
  };
  const std::string header = "timestamp|frame\n";
  struct Case {
    const char* what;
    std::string text;
    int records;    // Packet Types 1 to `records`, oldest first
    int frameLines; // lines after the first, as the frame log counts them
  };
  const std::vector<Case> cases = {
      {"a mark, no header line", mark + beacons(3, 1), 3, 4},
      {"a mark and a header line", mark + header + beacons(3, 1), 3, 4},
      {"two marks before the first line", mark + mark + beacons(3, 1), 3, 4},
      {"two marked files without header lines joined", mark + beacons(12, 7) + mark + beacons(6, 1),
       12, 13},
      {"two marked files with header lines joined",
       mark + header + beacons(12, 7) + mark + header + beacons(6, 1), 12, 14},
      {"a line behind two marks in the middle", beacons(6, 4) + mark + mark + beacons(3, 1), 6, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreInit();
    KissIntake.FrameLog.clear();
    const QString path = Write("marked.csv", c.text);
    ReadSatnogsCsv(path);
    EXPECT_EQ(ViewerStore.RecordCount, c.records);
    // Skips the per-record checks when the count is wrong, since Records would then be read past
    // what was stored.
    if (ViewerStore.RecordCount != c.records) continue;
    for (int n = 1; n <= c.records; ++n) {
      EXPECT_EQ(ViewerStore.Records[n].values[0], n);
      EXPECT_EQ(ViewerStore.Records[n].time, "2021-03-31 23:18:" + std::to_string(10 + n));
    }
    const auto lines = FrameLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "records from SatNOGS: " + std::to_string(c.frameLines));
    // No logged line keeps a mark.
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(mark), std::string::npos) << line;
    // The marks were skipped in reading, not removed from the file.
    EXPECT_EQ(ReadFile(path), c.text);
  }
}

// A first line counts as a frame only if it has a 19-character date and time, one separator, and a
// nonzero even number of hexadecimal digits. A frame line is logged, and the count gains one as if
// a header stood before it.
TEST_F(ReaderTest, AFirstLineIsAFrameOnlyInTheFrameForm) {
  const std::string hex = Hex(NumberedBeacon(2).substr(1));
  struct Case {
    const char* what;
    std::string first;
    bool frame;
  };
  // The "digit that is no hexadecimal digit" case has 52 characters like a real frame. Even so,
  // the G makes the line a header, while in later lines a non-hex pair only becomes the byte 0.
  const std::vector<Case> cases = {
      {"a beacon line", "2021-03-31 23:18:23|" + hex, true},
      {"another separator, lower-case digits",
       "2021-03-31 23:18:23," + QByteArray::fromStdString(hex).toLower().toStdString(), true},
      {"a short frame is still a frame", "2021-03-31 23:18:23|6FB22FC733DDF365", true},
      {"a header", "timestamp|frame", false},
      {"a header as long as a frame line", "observation_time_utc|" + hex, false},
      {"an odd number of digits", "2021-03-31 23:18:23|" + hex + "0", false},
      {"no digits", "2021-03-31 23:18:23|", false},
      {"a digit that is no hexadecimal digit", "2021-03-31 23:18:23|" + hex.substr(2) + "0G",
       false},
      {"a date without its time", "2021-03-31|" + hex, false},
      {"an empty line", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreInit();
    KissIntake.FrameLog.clear();
    ReadSatnogsCsv(Write("first.csv", c.first + "\n" + RealFormLine(1)));
    const auto lines = FrameLogLines();
    ASSERT_GE(lines.size(), 3u);
    // The first line is logged (and a beacon stored) exactly when it is read as a frame.
    EXPECT_EQ(lines[0], c.frame ? "records from SatNOGS: 3" : "records from SatNOGS: 2");
    EXPECT_EQ(lines.size(), c.frame ? 4u : 3u);
    if (c.frame) {
      EXPECT_EQ(lines.back().substr(0, 22), c.first.substr(0, 19) + " | ");
    }
    // Only a full beacon line, 20 + 52 = 72 characters, stores a record. The 16-digit short frame
    // is logged but not stored, so it leaves the count at 1.
    const int beacons = 1 + (c.frame && c.first.size() == 20 + 52);
    EXPECT_EQ(ViewerStore.RecordCount, beacons);
  }
}

// RemoveDuplicateLines drops the first element whatever it is, then keeps one line from each run
// of equal neighbours. A line equal to one further back is kept.
TEST_F(ReaderTest, RemoveDuplicateLinesShrinksOnlyRuns) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"h"}, {}},
      {{"h", "a", "a", "b", "a", ""}, {"a", "b", "a", ""}},
      {{"a", "a"}, {"a"}}, // the header is dropped, never compared
      {{"h", "", ""}, {""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RemoveDuplicateLines(c.in), c.out);
}

TEST_F(ReaderTest, LineFeedsAloneReadLikeCrLfAndTheFileStays) {
  const std::string crlf = "header\r\n" + CsvLine("2022-02-13 16:00:01", NumberedBeacon(1)) +
                           CsvLine("2022-02-13 16:00:02", NumberedBeacon(2));
  std::string lf = crlf;
  // Removes the CR of every CRLF, leaving LF-only line ends.
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;)
    lf.erase(at, 1);
  ReadSatnogsCsv(Write("crlf.csv", crlf));
  const std::string logCrlf = KissIntake.FrameLog;
  StoreInit();
  KissIntake.FrameLog.clear();
  const QString lfPath = Write("lf.csv", lf);
  ReadSatnogsCsv(lfPath);
  // The log must be byte-for-byte what the CRLF file gave.
  EXPECT_EQ(KissIntake.FrameLog, logCrlf);
  EXPECT_EQ(ViewerStore.RecordCount, 2);
  EXPECT_EQ(ReadFile(lfPath), lf);
}

// The last line has no line end. It is still stored, though the count line shows 2, one per line
// end.
TEST_F(ReaderTest, ALastLineWithoutItsLineEndIsNotLost) {
  const std::string text = "header\r\n" + CsvLine("2022-02-13 16:00:01", NumberedBeacon(1)) +
                           "2022-02-13 16:00:02," + Hex(NumberedBeacon(2).substr(1));
  ReadSatnogsCsv(Write("cut.csv", text));
  ASSERT_EQ(ViewerStore.RecordCount, 2);
  EXPECT_EQ(ViewerStore.Records[1].values[0], 2);
  EXPECT_EQ(ViewerStore.Records[2].values[0], 1);
  EXPECT_EQ(FrameLogLines()[0], "records from SatNOGS: 2");
}

TEST_F(ReaderTest, BeyondTheStoreBeaconsAreCountedNotStored) {
  std::string kiss, csv = "header\r\n";
  // MaxRecords + 5 distinct beacons, in KISS form and as CSV lines.
  for (int i = 1; i <= MaxRecords + 5; ++i) {
    kiss += KissFrame(NumberedBeacon(i));
    csv += CsvLine(i % 2 ? "2022-02-13 16:00:01" : "2022-02-13 16:00:02", NumberedBeacon(i));
  }
  ReadKissFile(Write("many.kss", kiss));
  // KISS stores in file order, so beacons 1 to MaxRecords are kept and the last five are counted
  // in Dropped.
  EXPECT_EQ(ViewerStore.RecordCount, MaxRecords);
  EXPECT_EQ(ViewerStore.Records[MaxRecords].values[0], MaxRecords);
  EXPECT_EQ(FileReadState.Dropped, 5);

  // Resets Dropped between the two reads. The store is only emptied by setting RecordCount to 0.
  FileReadersInit();
  ViewerStore.RecordCount = 0;
  ReadSatnogsCsv(Write("many.csv", csv));
  EXPECT_EQ(ViewerStore.RecordCount, MaxRecords);
  // The last line comes first, so the first five lines are the ones turned away.
  EXPECT_EQ(ViewerStore.Records[1].values[0], MaxRecords + 5);
  EXPECT_EQ(ViewerStore.Records[MaxRecords].values[0], 6);
  EXPECT_EQ(FileReadState.Dropped, 5);
}

// An allocation failure while the lines are worked through, as a window event or the progress
// display may meet it: before the first beacon the file counts as empty, after it the beacons
// stored stay and the file is said to be read only in part.
TEST_F(ReaderTest, AnAllocationFailurePartWayIsToldAndLeavesNoHalfLog) {
  // 250 beacon lines behind a header. Earlier log text must survive a failed read untouched, with
  // only the two zero count lines added after it.
  std::string csv = "header\r\n";
  for (int i = 1; i <= 250; ++i)
    csv += CsvLine("2022-02-13 16:00:01", NumberedBeacon(i));
  const QString path = Write("many.csv", csv);
  KissIntake.FrameLog = "earlier\r\n";
  // Failing in the first progress call means no beacon was stored yet, so the whole read counts as
  // empty.
  FileReadHooks.ShowProgress = [](int) { throw std::bad_alloc(); };
  ReadSatnogsCsv(path);
  EXPECT_EQ(ViewerStore.RecordCount, 0);
  EXPECT_EQ(FrameLogLines(), std::vector<std::string>({"earlier", "records from SatNOGS: 0",
                                                       "after removing duplicates: 0"}));
  EXPECT_EQ(FileReadState.ReadError.toStdString(), "could not be read: Cannot allocate memory");

  FileReadHooks.ShowProgress = {};
  // Failing at the first pause keeps the 50 beacons already stored and reports a partial read.
  FileReadHooks.LetEventsRun = [] { throw std::bad_alloc(); };
  ReadSatnogsCsv(path);
  // Lines 250 to 201 were stored before the first pause.
  EXPECT_EQ(ViewerStore.RecordCount, 50);
  EXPECT_EQ(FileReadState.ReadError.toStdString(), "was read only in part: Cannot allocate memory");

  FileReadHooks.LetEventsRun = {};
  ReadSatnogsCsv(path);
  // The store is not cleared between reads, so the 50 from the partial read plus this read's 250
  // make 300.
  EXPECT_EQ(ViewerStore.RecordCount, 300);
  EXPECT_TRUE(FileReadState.ReadError.isEmpty());
}

// A hook standing in for a live frame stores a beacon at each pause. Those beacons must fall
// between file lines without taking over their times.
TEST_F(ReaderTest, ALiveFrameDuringALoadIsStoredBetweenTheLines) {
  std::string csv = "header\r\n";
  for (int i = 1; i <= 250; ++i)
    csv += CsvLine("2022-02-13 16:00:01", NumberedBeacon(i));
  std::vector<int> progress;
  int pauses = 0;
  FileReadHooks.ShowProgress = [&](int k) { progress.push_back(k); };
  FileReadHooks.LetEventsRun = [&] {
    ++pauses;
    DecodeBeacon(NumberedBeacon(9999), "2022-02-13 17:00:00.000 UTC");
  };
  ReadSatnogsCsv(Write("live.csv", csv));
  EXPECT_EQ(pauses, 2);
  // 251 is the line count including the header. The later reports come at 200 and 100 lines left,
  // and the two pauses add two live beacons to the 250 from the file, making 252.
  EXPECT_EQ(progress, std::vector<int>({251, 200, 100}));
  ASSERT_EQ(ViewerStore.RecordCount, 252);
  // Lines 250..201 first, then the live frame, and each line keeps its own time.
  EXPECT_EQ(ViewerStore.Records[51].values[0], 9999);
  EXPECT_EQ(ViewerStore.Records[51].time, "2022-02-13 17:00:00.000 UTC");
  EXPECT_EQ(ViewerStore.Records[52].values[0], 200);
  // The line after the live frame keeps its own time, not the live frame's.
  EXPECT_EQ(ViewerStore.Records[52].time, "2022-02-13 16:00:01");
}

} // namespace
