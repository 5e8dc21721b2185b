// The live intake's core: unescaping, cutting the stream at FEND, the frame log and the daily
// KISS log written and read back, and the viewer's clock.
#include "kiss_intake.h"
#include "module1.h"
#include "module2.h"

#include "bounded_child.h"
#include "frames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace viewer_test;

namespace {

// Data after the type byte of a beacon: sync word, six characters, a spare zero, the values 1, -10
// (F6 FF), 410 (9A 01), 300, 25, 12 and 7 little-endian, then antenna 1; 26 bytes, so 27 with the
// type byte.
std::string Payload(std::string_view six = "TEST01") {
  std::string p = Bytes({0xFF, 0xFF, 0x00, 0x00});
  p.append(six);
  p += Bytes({0x00, 0x01, 0x00, 0xF6, 0xFF, 0x9A, 0x01, 0x2C, 0x01, 0x19, 0x00, 0x0C, 0x00, 0x07,
              0x00, 0x01});
  return p;
}

// DB DC becomes C0 and DB DD becomes DB. A DB before any other byte, or a lone DB, stays. The
// output is not unescaped again, so DB DD DC gives DB DC. FENDs are dropped before unescaping, so
// DB C0 DC still joins into C0.
TEST(KissUnescape, Cases) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {Bytes({0xC0, 0x00, 0x41, 0xC0}), Bytes({0x00, 0x41})},
      {Bytes({0xDB, 0xDC}), Bytes({0xC0})},
      {Bytes({0xDB, 0xDD}), Bytes({0xDB})},
      {Bytes({0xDB, 0xDD, 0xDC}), Bytes({0xDB, 0xDC})}, // not C0
      {Bytes({0xDB, 0xC0, 0xDC}), Bytes({0xC0})},       // FENDs go first
      {Bytes({0xDB}), Bytes({0xDB})},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KissUnescape(c.in), c.out);
}

// Round trip: KissFrame escapes every byte after the type byte, and KissUnescape must give back
// the type byte 0x00 followed by the data. The fixed seed makes each run draw the same 2000
// payloads.
TEST(KissUnescape, UndoesTheServersEscapingForAnyPayload) {
  std::mt19937 rng(7);
  // Bytes drawn mostly from the special ones so every neighbour pattern occurs.
  const uint8_t pool[] = {0xC0, 0xDB, 0xDC, 0xDD, 0x00, 0x41};
  for (int n = 0; n < 2000; ++n) {
    // Lengths run from 0 to 39, so empty data is also tried.
    std::string data(rng() % 40, '\0');
    for (char& c : data)
      c = static_cast<char>(pool[rng() % 6]);
    const std::string frame = KissFrame(0x00, data);
    EXPECT_EQ(KissUnescape(frame), '\0' + data);
  }
}

// Each test starts with an empty store and an intake writing into a fresh temporary folder. The
// clock reads the member Now, so a test can move the time between receives. TearDown puts the real
// clock back.
class IntakeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    StoreInit();
    KissIntakeInit(Dir.path());
    ViewerClock.Now = [this] { return Now; };
  }
  void TearDown() override { ClockInit(); }
  QString LogPath(const char* date) const {
    return QDir(Dir.path()).absoluteFilePath(QString(date) + "_dazarar.kss");
  }

  QTemporaryDir Dir;
  QDateTime Now = QDateTime(QDate(2022, 2, 13), QTime(16, 24, 51, 123), QTimeZone::utc());
};

TEST_F(IntakeTest, OneBeaconIsLoggedAndDecoded) {
  const std::string frame = KissFrame(0x00, Payload());
  ASSERT_EQ(frame.size(), 29u);
  const TIntakeResult r = KissIntakeReceive(frame);
  EXPECT_EQ(r.Pieces, 1);
  const QString path = LogPath("2022-02-13");
  EXPECT_EQ(r.Status, "29 bytes has been added to " + path);

  // Each log entry is a 30-byte timestamp frame (FEND, 0x09, the 27-character UTC text, FEND)
  // followed by the 29 bytes exactly as received.
  const std::string expectedLog =
      Bytes({0xC0, 0x09}) + "2022-02-13 16:24:51.123 UTC" + Bytes({0xC0}) + frame;
  EXPECT_EQ(ReadFile(path), expectedLog);
  EXPECT_EQ(expectedLog.size(), 30u + 29u);

  std::string hex = "00FFFF0000544553543031000100F6FF9A012C0119000C00070001";
  // The frame log line holds the time without "UTC", the unescaped length (type byte plus 26) and
  // the hex of those 27 bytes.
  EXPECT_EQ(KissIntake.FrameLog, "2022-02-13 16:24:51.123 | 27 | " + hex + "\r\n");
  ASSERT_EQ(ViewerStore.RecordCount, 1);
  EXPECT_EQ(ViewerStore.Records[1].time, "2022-02-13 16:24:51.123 UTC");
  // The raw 410 is stored as 4100, ten times the raw value.
  EXPECT_EQ(ViewerStore.Records[1].values[2], 4100);
}

TEST_F(IntakeTest, StreamCutAnywhereGivesEachFrameOnce) {
  // Two beacons (one with escaped bytes), an ACKMODE answer and a 12-byte frame.
  const std::string a = KissFrame(0x00, Payload());
  // The six characters hold C0 and DB, so the frame on the wire carries escape pairs; the store
  // must get them back unescaped.
  const std::string b = KissFrame(0x10, Payload(Bytes({0xC0, 0xDB, 0xDC, 'X', 'Y', 'Z'})));
  // An answer of type 0x0C carrying two bytes: 3 bytes without FENDs, too short to be logged or
  // decoded.
  const std::string ack = Bytes({0xC0, 0x0C, 0x12, 0x34, 0xC0});
  const std::string other = KissFrame(0x00, "ABCDEFGHIJK");
  const std::string stream = a + b + ack + other;

  // Every split point is tried, from before the first byte to after the last. Everything is reset
  // each time, so only the intake's buffer carries the partial frame between the two calls.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    StoreInit();
    KissIntakeInit(Dir.path());
    QFile::remove(LogPath("2022-02-13"));
    KissIntakeReceive(std::string_view(stream).substr(0, cut));
    KissIntakeReceive(std::string_view(stream).substr(cut));
    ASSERT_EQ(ViewerStore.RecordCount, 2) << "cut at " << cut;
    EXPECT_EQ(ViewerStore.BeaconText, Bytes({0xC0, 0xDB, 0xDC, 'X', 'Y', 'Z'}));
    EXPECT_EQ(ViewerStore.Records[2].values[0], 1);
    // Three frames of 10 bytes or more: three lines, three entries; the answer leaves no trace.
    EXPECT_EQ(std::count(KissIntake.FrameLog.begin(), KissIntake.FrameLog.end(), '\n'), 3);
    const std::string ts = Bytes({0xC0, 0x09}) + "2022-02-13 16:24:51.123 UTC" + Bytes({0xC0});
    EXPECT_EQ(ReadFile(LogPath("2022-02-13")), ts + a + ts + b + ts + other) << "cut at " << cut;
  }
}

// One byte per call: every frame must be rebuilt from the buffer across 29 calls.
TEST_F(IntakeTest, ByteByByteAndCoalescedAnswersGiveNoFalseBeacon) {
  const std::string a = KissFrame(0x00, Payload());
  for (const char c : a + a)
    KissIntakeReceive(std::string_view(&c, 1));
  EXPECT_EQ(ViewerStore.RecordCount, 2);

  // Nine answers sharing their FENDs hold 27 bytes once the FENDs are gone.
  std::string answers = "\xC0";
  // Each answer is 0C 00 i followed by the FEND it shares with the next one. Nine of them make 27
  // bytes, a beacon's unescaped length, yet each must count as its own short piece.
  for (int i = 0; i < 9; ++i)
    answers += Bytes({0x0C, 0x00, i, 0xC0});
  const TIntakeResult r = KissIntakeReceive(answers);
  EXPECT_EQ(r.Pieces, 9);
  EXPECT_TRUE(r.Status.isEmpty());
  EXPECT_EQ(ViewerStore.RecordCount, 2);
}

TEST_F(IntakeTest, OtherLengthsAreLoggedButNotDecoded) {
  struct Case {
    std::size_t dataLength; // after the type byte
    bool logged;
  };
  // A frame is logged once its data is 9 bytes or more, i.e. 10 with the type byte. Even 27 bytes
  // of 'a', a beacon's length, gives no record.
  for (const Case& c : std::vector<Case>{{8, false}, {9, true}, {25, true}, {27, true}}) {
    StoreInit();
    KissIntakeInit(Dir.path());
    KissIntakeReceive(KissFrame(0x00, std::string(c.dataLength, 'a')));
    EXPECT_EQ(ViewerStore.RecordCount, 0) << c.dataLength;
    EXPECT_EQ(!KissIntake.FrameLog.empty(), c.logged) << c.dataLength;
  }
}

TEST_F(IntakeTest, UnendedStreamIsCapped) {
  // One byte past the limit with no FEND: the buffer is emptied rather than left to grow.
  KissIntakeReceive(std::string(KissBufferLimit + 1, 'x'));
  EXPECT_TRUE(KissIntake.Buffer.empty());
  KissIntakeReceive("abc");
  KissIntakeDropBuffer();
  EXPECT_TRUE(KissIntake.Buffer.empty());
  // After the drop a frame is taken whole.
  KissIntakeReceive(KissFrame(0x00, Payload()));
  EXPECT_EQ(ViewerStore.RecordCount, 1);
}

TEST_F(IntakeTest, TheFileFollowsTheUtcDateAndIsAppendedTo) {
  Now = QDateTime(QDate(2022, 2, 13), QTime(23, 59, 59, 999), QTimeZone::utc());
  KissIntakeReceive(KissFrame(0x00, Payload()));
  // 00:00:00.5 UTC on the 14th is still the 14th's evening in a zone west of UTC.
  Now = QDateTime(QDate(2022, 2, 13), QTime(19, 0, 0, 500), QTimeZone("America/New_York"));
  KissIntakeReceive(KissFrame(0x00, Payload()));
  KissIntakeReceive(KissFrame(0x00, Payload()));

  // 59 bytes is one 30-byte timestamp entry plus one 29-byte frame.
  EXPECT_EQ(ReadFile(LogPath("2022-02-13")).size(), 59u);
  const std::string second = ReadFile(LogPath("2022-02-14"));
  EXPECT_EQ(second.size(), 2 * 59u);
  // Skip the FEND and the 0x09 to reach the timestamp text.
  EXPECT_EQ(second.substr(2, 27), "2022-02-14 00:00:00.500 UTC");
  EXPECT_EQ(ViewerStore.Records[1].time, "2022-02-13 23:59:59.999 UTC");
  EXPECT_EQ(ViewerStore.Records[3].time, "2022-02-14 00:00:00.500 UTC");

  // A new run appends to what the earlier one wrote.
  KissIntakeInit(Dir.path());
  KissIntakeReceive(KissFrame(0x00, Payload()));
  EXPECT_EQ(ReadFile(LogPath("2022-02-14")).size(), 3 * 59u);
}

TEST_F(IntakeTest, AFileThatCannotBeWrittenIsNotReportedAsWritten) {
  // A folder that does not exist cannot take the log; the frame is still decoded.
  const QString missing = QDir(Dir.path()).absoluteFilePath("no/such/folder");
  KissIntakeInit(missing);
  const TIntakeResult r = KissIntakeReceive(KissFrame(0x00, Payload()));
  EXPECT_EQ(r.Status, "29 bytes could not be added to " +
                          QDir(missing).absoluteFilePath("2022-02-13_dazarar.kss"));
  EXPECT_EQ(ViewerStore.RecordCount, 1);
  EXPECT_EQ(ViewerStore.Records[1].time, "2022-02-13 16:24:51.123 UTC");
  // The intake creates no folders of its own.
  EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(IntakeTest, ALogNameThatIsNoFileTakesNoFrameAndNeverHoldsTheIntake) {
  const QString log = LogPath("2022-02-13");
  const QByteArray name = QFile::encodeName(log);
  // More than a pipe holds, so that a log written into a pipe nobody empties is held for good.
  constexpr int frames = 2000;
  const std::string frame = KissFrame(0x00, Payload());
  struct Case {
    const char* what;
    std::function<bool()> make;
    bool reader = false;
  };
  for (const Case& c : std::vector<Case>{
           {"a pipe nobody reads", [&] { return mkfifo(name.constData(), 0666) == 0; }},
           {"a pipe whose reader never reads", [&] { return mkfifo(name.constData(), 0666) == 0; },
            true},
           {"a link to a device", [&] { return symlink("/dev/null", name.constData()) == 0; }},
           {"a folder", [&] { return QDir().mkdir(log); }},
       }) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    // Non-blocking, so opening the reader does not wait for a writer. While this reader is open, a
    // writer could open the pipe and fill it.
    const int reader = c.reader ? ::open(name.constData(), O_RDONLY | O_NONBLOCK) : -1;
    if (c.reader) {
      ASSERT_GE(reader, 0);
    }
    // The loop runs in a child limited to 20 seconds, so a write that blocks ends the child
    // instead of hanging the test. The child reports the last status and the record count.
    const TChildOutcome r = InBoundedChild(
        [&] {
          QString status;
          for (int n = 0; n < frames; ++n)
            status = KissIntakeReceive(frame).Status;
          return status.toStdString() + "|" + std::to_string(ViewerStore.RecordCount);
        },
        20);
    EXPECT_TRUE(r.Ended()) << r.How();
    // Every frame is still decoded; none was taken by the log.
    EXPECT_EQ(r.Text, ("29 bytes could not be added to " + log).toStdString() + "|" +
                          std::to_string(frames));
    if (c.reader) {
      char byte;
      // A read giving 0 or -1 means no byte reached the pipe.
      EXPECT_LT(::read(reader, &byte, 1), 1) << "a frame went into the pipe";
      ::close(reader);
    }
    // lstat checks the name itself, so a link or pipe replaced by a regular file would be caught.
    struct stat st {};
    EXPECT_EQ(lstat(name.constData(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    // rmdir handles the folder case and remove the others, freeing the name for the next case.
    QDir().rmdir(log);
    QFile::remove(log);
  }
}

TEST(Clock, TimestampsAndConversions) {
  const QDateTime t(QDate(2022, 2, 13), QTime(16, 24, 51, 7), QTimeZone::utc());
  // Milliseconds are always three digits, so 7 ms shows as 007 and the text is 23 characters.
  EXPECT_EQ(UtcTimestampText(t), "2022-02-13 16:24:51.007");
  EXPECT_EQ(UtcTimestampText(t).size(), 23u);

  // One hour east of UTC with daylight time in summer: 14:00 local is 12:00 or 13:00 UTC.
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  const QDateTime summer(QDate(2022, 7, 1), QTime(14, 0), berlin);
  const QDateTime winter(QDate(2022, 1, 10), QTime(14, 0), berlin);
  // The offset is in minutes east of UTC and follows daylight time.
  EXPECT_EQ(UtcOffsetMinutes(summer), 120);
  EXPECT_EQ(UtcOffsetMinutes(winter), 60);
  ViewerClock.Now = [&] { return summer; };
  // UtcNow converts the clock's local time to UTC: 14:00 in Berlin in July is 12:00 UTC.
  EXPECT_EQ(UtcTimestampText(UtcNow()), "2022-07-01 12:00:00.000");
  ViewerClock.Now = [&] { return winter; };
  EXPECT_EQ(UtcTimestampText(UtcNow()), "2022-01-10 13:00:00.000");
  ClockInit();

  // The fraction .123 is dropped; the result falls on the whole second.
  EXPECT_EQ(UnixSecondsToDate(1644769491.123),
            QDateTime(QDate(2022, 2, 13), QTime(16, 24, 51), QTimeZone::utc()));
  EXPECT_EQ(UnixSecondsToDate(0), QDateTime(QDate(1970, 1, 1), QTime(0, 0), QTimeZone::utc()));
  // Values outside the date range, and NaN, give an invalid date rather than a wrapped one.
  EXPECT_FALSE(UnixSecondsToDate(1e300).isValid());
  EXPECT_FALSE(UnixSecondsToDate(std::nan("")).isValid());
}

} // namespace
