// Monitor texts of frames, and the buffered monitor log written to real files.
#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_ip.h"
#include "kv_monitor.h"
#include "kv_settings.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class MonitorTextTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitMonitor();
    MonitorClock.LocalTimeOfDay = [] { return std::string("12:34:56"); };
    MonitorClock.UtcTimeOfDay = [] { return std::string("01:02:03"); };
  }
};

std::string Frame(std::string_view info, std::string_view address, uint8_t pid, uint8_t nr,
                  uint8_t ns, uint8_t cls, uint8_t type, uint8_t pf, uint8_t cmd) {
  TFrameFault fault = TFrameFault::None;
  std::string f = BuildFrame(info, address, pid, nr, ns, cls, type, pf, cmd, &fault);
  EXPECT_EQ(fault, TFrameFault::None);
  return f;
}

struct TFormatCase {
  const char* Name;
  std::string Frame;
  std::string Kind;
  uint8_t Direction;
  bool Utc;
  std::string Expected;
};

TEST_F(MonitorTextTest, FrameTexts) {
  // A U frame whose control byte is none of the known types.
  std::string unknown = BuildAddressField("DEST,SRC", 1) + '\x2B';
  AppendFCS(unknown);
  const std::vector<TFormatCase> cases = {
      {"UI command through a digipeater, CR LF in the info",
       Frame("hello\r\nworld", "DEST,SRC,DIGI", 0xF0, 0, 0, ClassU, FrameUI, 0, 1), "", 0, false,
       "Fm SRC To DEST Via DIGI <UI C Pid=F0 Len=12> [12:34:56R]\r\nhello\r\nworld"},
      {"RR response with F", Frame("", "DEST,SRC", 0, 5, 0, ClassS, FrameRR, 1, 0), "", 0, false,
       "Fm SRC To DEST <RR R F R5> [12:34:56R]"},
      {"I command with P", Frame("abc", "DEST-3,SRC-12", 0xF0, 3, 2, ClassI, FrameI, 1, 1), "", 0,
       false, "Fm SRC-12 To DEST-3 <I C P R3 S2 Pid=F0 Len=3> [12:34:56R]\r\nabc"},
      {"sent SABM", Frame("", "DEST,SRC", 0, 0, 0, ClassU, FrameSABM, 1, 1), "", 1, false,
       "Fm SRC To DEST <SABM C P> [12:34:56T]"},
      {"UTC time and a receiver indicator",
       Frame("x", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 0), "2", 0, true,
       "Fm SRC To DEST <UI R Pid=F0 Len=1> [UTC:01:02:03R] [2]\r\nx"},
      {"unknown control gives the short form", unknown, "", 0, false,
       "Fm SRC To DEST <UNKN C>"
       " [12:34:56R]"},
      {"control bytes dropped, TAB and high bytes kept",
       Frame("a\tb\x01\nc\xE9", "DEST,SRC", 0xF0, 0, 0, ClassU, FrameUI, 0, 1), "", 0, false,
       "Fm SRC To DEST <UI C Pid=F0 Len=7> [12:34:56R]\r\na\tbc\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UTCTime = c.Utc;
    EXPECT_EQ(FormatMonitorFrame(c.Frame, c.Kind, c.Direction), c.Expected);
  }
}

TEST_F(MonitorTextTest, DecodedPayloadReplacesTheInfoButNotItsLength) {
  // An ARP request over Ethernet/IPv4: 28 bytes.
  const std::string arp("\x00\x01\x08\x00\x06\x04\x00\x01"
                        "\x02\x03\x04\x05\x06\x07\x0A\x00\x00\x01"
                        "\x00\x00\x00\x00\x00\x00\x0A\x00\x00\x02",
                        28);
  ASSERT_NE(DecodeARP(arp), arp);
  const std::string text =
      FormatMonitorFrame(Frame(arp, "DEST,SRC", 0xCD, 0, 0, ClassU, FrameUI, 0, 1), "", 0);
  EXPECT_EQ(text.rfind("Fm SRC To DEST <UI C Pid=CD Len=28> [12:34:56R]\r\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find("\r\n") + 2), CleanMonitorText(DecodeARP(arp)));
}

TEST_F(MonitorTextTest, NonAX25LineIgnoresUtcAndShortFrames) {
  for (bool utc : {false, true}) {
    UTCTime = utc;
    EXPECT_EQ(NonAX25Line(2, 18), "2: <NON-AX25 frame Len=16> [12:34:56R]");
  }
  EXPECT_EQ(NonAX25Line(1, 1), "1: <NON-AX25 frame Len=0> [12:34:56R]");
  EXPECT_EQ(NonAX25Line(1, 0), "1: <NON-AX25 frame Len=0> [12:34:56R]");
}

TEST_F(MonitorTextTest, ProposedLogName) {
  MonitorClock.LocalNow = [] {
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_year = 126;
    t.tm_hour = 7;
    t.tm_min = 9;
    return t;
  };
  EXPECT_EQ(ProposedMonitorLogName(), "mon050326-0709.txt");
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::size_t FileSizeOf(const fs::path& p) {
  std::error_code e;
  const auto n = fs::file_size(p, e);
  return e ? 0 : static_cast<std::size_t>(n);
}

// The limits a fault changes, put back by every test.
struct TLogFaultState {
  fs::path Log;
  rlimit SavedFiles{};
  rlimit SavedSize{};
};

class MonitorLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &State.SavedFiles), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &State.SavedSize), 0);
    // Past the file size limit a write fails rather than ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ResetSettingsVariables();
    InitMonitor();
    Dir = fs::temp_directory_path() /
          ("monlog-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Log = Dir / "mon.txt";
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &State.SavedFiles);
    ::setrlimit(RLIMIT_FSIZE, &State.SavedSize);
    fs::remove_all(Dir);
  }
  void Activate(const fs::path& p) {
    MonitorLog = p.string();
    ASSERT_TRUE(UpdateLogMenuState());
  }
  fs::path Dir;
  fs::path Log;
  TLogFaultState State;
};

struct TFlushCase {
  const char* Name;
  std::vector<std::size_t> Lines; // lengths; each line adds CR LF in the buffer
  bool Flushed;
};

TEST_F(MonitorLogTest, FlushesOnlyPastFourThousandCharacters) {
  const std::vector<TFlushCase> cases = {
      {"exactly 4000", {3998}, false},
      {"exactly 4000 in two lines", {1000, 2996}, false},
      {"4001", {3999}, true},
      {"4002 after 4000", {3998, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(Log);
    InitMonitor();
    Activate(Log);
    std::string expected;
    for (std::size_t n : c.Lines) {
      AppendMonitorLog(std::string(n, 'x'));
      expected += std::string(n, 'x') + "\r\n";
    }
    EXPECT_EQ(fs::exists(Log), c.Flushed);
    if (c.Flushed) {
      EXPECT_EQ(ReadFile(Log), expected);
      EXPECT_TRUE(MonitorLogBuffer.empty());
    } else {
      EXPECT_EQ(MonitorLogBuffer, expected);
    }
  }
}

TEST_F(MonitorLogTest, AppendsRawBytesToAnExistingFile) {
  { std::ofstream(Log, std::ios::binary) << "before\r\n"; }
  Activate(Log);
  AppendMonitorLog("1: [ZUREVER-1] [12:00:00R]\r\nFF \xE9\r\n");
  AppendMonitorLog("second");
  EXPECT_EQ(ReadFile(Log), "before\r\n") << "nothing is written before the flush";
  FlushMonitorLog();
  EXPECT_EQ(ReadFile(Log), "before\r\n1: [ZUREVER-1] [12:00:00R]\r\nFF \xE9\r\n\r\nsecond\r\n");
}

TEST_F(MonitorLogTest, InactiveOrEmptyWritesNothing) {
  AppendMonitorLog("dropped");
  EXPECT_TRUE(MonitorLogBuffer.empty());
  Activate(Log);
  FlushMonitorLog();
  EXPECT_FALSE(fs::exists(Log)) << "an empty buffer does not create the file";
  { std::ofstream(Log, std::ios::binary) << "kept"; }
  const auto stamp = fs::last_write_time(Log);
  FlushMonitorLog();
  EXPECT_EQ(ReadFile(Log), "kept");
  EXPECT_EQ(fs::last_write_time(Log), stamp);
}

// A way the file can refuse what a flush brings, and the end of it.
struct TLogFault {
  const char* Name;
  std::function<void(TLogFaultState&)> Start;
  std::function<void(TLogFaultState&)> End;
};

std::vector<TLogFault> LogFaults() {
  return {
      // The log's folder is away for a while (a disk unmounted, a folder renamed).
      {"folder away",
       [](TLogFaultState& f) {
         fs::rename(f.Log.parent_path(), f.Log.parent_path().string() + ".away");
       },
       [](TLogFaultState& f) {
         fs::rename(f.Log.parent_path().string() + ".away", f.Log.parent_path());
       }},
      {"no descriptor left",
       [](TLogFaultState& f) {
         const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
         ::close(lowestFree);
         rlimit none = f.SavedFiles;
         none.rlim_cur = static_cast<rlim_t>(lowestFree);
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
       },
       [](TLogFaultState& f) { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &f.SavedFiles), 0); }},
      // The file takes 10 bytes of the flush, then no more: a short write, then a failed one.
      {"file size limit part way",
       [](TLogFaultState& f) {
         rlimit small = f.SavedSize;
         small.rlim_cur = static_cast<rlim_t>(FileSizeOf(f.Log) + 10);
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [](TLogFaultState& f) { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &f.SavedSize), 0); }},
  };
}

// Nothing is lost while the file refuses: what it did not take is written, once and in
// order, by the first flush that succeeds; the format is the same.
TEST_F(MonitorLogTest, WhatCannotBeWrittenWaitsForTheNextFlush) {
  for (const TLogFault& fault : LogFaults()) {
    SCOPED_TRACE(fault.Name);
    InitMonitor();
    const fs::path folder = Dir / "logs";
    fs::create_directories(folder);
    State.Log = folder / "mon.txt";
    { std::ofstream(State.Log, std::ios::binary) << "before\r\n"; }
    Activate(State.Log);
    const std::string big(4100, 'x');
    ASSERT_NO_FATAL_FAILURE(fault.Start(State));
    AppendMonitorLog("first");
    FlushMonitorLog();
    AppendMonitorLog(big); // past 4000 characters: flushed at once
    AppendMonitorLog("last");
    FlushMonitorLog();
    const std::size_t held = MonitorLogBuffer.size();
    ASSERT_NO_FATAL_FAILURE(fault.End(State));
    const std::string all = "before\r\nfirst\r\n" + big + "\r\nlast\r\n";
    EXPECT_LT(FileSizeOf(State.Log), all.size()) << "the fault let the flush through";
    EXPECT_GT(held, 0u);
    FlushMonitorLog();
    const std::string text = ReadFile(State.Log);
    EXPECT_EQ(text.size(), all.size());
    EXPECT_TRUE(text == all) << "not every line once, in order";
    EXPECT_TRUE(MonitorLogBuffer.empty());
  }
}

// While the file refuses for long, the newest lines wait, no more than the bound, whole.
TEST_F(MonitorLogTest, WhatWaitsIsBoundedAndTheOldestLinesGoFirst) {
  Activate(Dir / "later" / "mon.txt");
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (int i = 0; total < MonitorLogHeldBytes + MonitorLogHeldBytes / 2; ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(990, 'y'));
    total += lines.back().size() + 2;
    AppendMonitorLog(lines.back());
  }
  EXPECT_LE(MonitorLogBuffer.size(), MonitorLogHeldBytes);
  fs::create_directories(Dir / "later");
  FlushMonitorLog();
  const std::string text = ReadFile(Dir / "later" / "mon.txt");
  EXPECT_LE(text.size(), MonitorLogHeldBytes);
  EXPECT_GT(text.size(), MonitorLogHeldBytes - 1000) << "more was dropped than the bound asks";
  // The file holds the newest lines, each whole, in order.
  std::string newest;
  for (std::size_t i = lines.size(); i-- > 0 && newest.size() + lines[i].size() + 2 <= text.size();)
    newest = lines[i] + "\r\n" + newest;
  EXPECT_EQ(text.size(), newest.size());
  EXPECT_TRUE(text == newest) << "not the newest lines, whole and in order";
}

// One monitor entry as a satellite decoder gives it: its header and its frame line; the
// log adds CR LF behind it.
std::string BeaconEntry(int i) {
  char head[64];
  std::snprintf(head, sizeof head, "1: [ZUREVER-1] [12:%02d:%02dR]\r\n", i / 60 % 60, i % 60);
  std::string line = head;
  for (int b = 0; b < 27; ++b) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", (i * 7 + b) & 0xFF);
    line += hex;
  }
  return line + "#" + std::to_string(i) + "\r\n";
}

// How many of the entries the text holds, when it is nothing but whole entries in their
// order (each as the log writes it); -1 when it holds anything else: a cut line, text of
// two entries glued, an entry twice or out of order.
int WholeEntries(std::string_view text, const std::vector<std::string>& entries) {
  std::size_t at = 0;
  int count = 0;
  for (const std::string& e : entries) {
    const std::string written = e + "\r\n";
    if (text.compare(at, written.size(), written) == 0) {
      at += written.size();
      ++count;
    }
  }
  return at == text.size() ? count : -1;
}

// The file takes only part of a flush (a file size limit, a full disk): it is left with
// the entries it took whole and no part of the next; that one waits whole.
TEST_F(MonitorLogTest, AWriteThatStopsInsideAnEntryLeavesNoPartOfIt) {
  std::vector<std::string> entries;
  for (int i = 0; i < 3; ++i)
    entries.push_back(BeaconEntry(i));
  const std::size_t one = entries[0].size() + 2;
  struct TCut {
    const char* Name;
    std::size_t Takes; // bytes the file takes of the flush
    int Whole;         // entries in the file then
  };
  const std::vector<TCut> cuts = {
      {"inside the first header", 10, 0},          {"inside the first frame line", 40, 0},
      {"at the first entry's end", one, 1},        {"just after it", one + 1, 1},
      {"inside the third entry", 2 * one + 50, 2},
  };
  for (const TCut& c : cuts) {
    SCOPED_TRACE(c.Name);
    InitMonitor();
    { std::ofstream(Log, std::ios::binary) << "before\r\n"; }
    Activate(Log);
    for (const std::string& e : entries)
      AppendMonitorLog(e);
    rlimit small = State.SavedSize;
    small.rlim_cur = static_cast<rlim_t>(FileSizeOf(Log) + c.Takes);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FlushMonitorLog();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &State.SavedSize), 0);
    const std::string text = ReadFile(Log);
    std::string tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 12));
    for (std::size_t at; (at = tail.find_first_of("\r\n")) != std::string::npos;)
      tail.replace(at, 1, tail[at] == '\r' ? "\\r" : "\\n");
    std::printf("[ figures  ] %s: the file ends \"%s\"\n", c.Name, tail.c_str());
    ASSERT_EQ(text.rfind("before\r\n", 0), 0u);
    EXPECT_EQ(WholeEntries(std::string_view(text).substr(8), entries), c.Whole)
        << "a cut entry in the file";
    FlushMonitorLog();
    EXPECT_EQ(WholeEntries(std::string_view(ReadFile(Log)).substr(8), entries), 3);
    EXPECT_TRUE(MonitorLogBuffer.empty());
  }
}

// The file refuses long enough for more than the bound to gather, after it took part of an
// entry: what reaches it later is whole entries, the newest, and nothing of the cut one.
TEST_F(MonitorLogTest, WhatWaitsPastTheBoundGoesByWholeEntries) {
  { std::ofstream(Log, std::ios::binary) << "before\r\n"; }
  Activate(Log);
  rlimit small = State.SavedSize;
  small.rlim_cur = static_cast<rlim_t>(FileSizeOf(Log) + 4000 + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::string> entries;
  std::size_t total = 0;
  for (int i = 0; total < MonitorLogHeldBytes + MonitorLogHeldBytes / 2; ++i) {
    entries.push_back(BeaconEntry(i));
    total += entries.back().size() + 2;
    AppendMonitorLog(entries.back());
  }
  int fits = 0;
  for (std::size_t sum = 0; sum + entries[fits].size() + 2 <= 4040; ++fits)
    sum += entries[fits].size() + 2;
  const std::string during = ReadFile(Log);
  EXPECT_EQ(WholeEntries(std::string_view(during).substr(8), entries), fits) << "a cut entry";
  EXPECT_LE(MonitorLogBuffer.size(), MonitorLogHeldBytes);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &State.SavedSize), 0);
  FlushMonitorLog();
  const std::string text = ReadFile(Log);
  const int whole = WholeEntries(std::string_view(text).substr(8), entries);
  std::printf("[ figures  ] %zu entries sent, %d whole in the file (-1: a cut or glued one)\n",
              entries.size(), whole);
  ASSERT_GT(whole, 0) << "a cut entry or one glued to another";
  EXPECT_NE(text.find(entries.back()), std::string::npos) << "the newest entry is missing";
  EXPECT_GT(text.size() - during.size(), MonitorLogHeldBytes - 1000)
      << "more was dropped than the bound asks";
}

// A log file that ends inside a line (a run killed while writing, another program): the
// next entry starts a line of its own.
TEST_F(MonitorLogTest, AFileEndingInsideALineGetsItsLineEndedFirst) {
  const std::string entry = BeaconEntry(9);
  struct TStart {
    const char* Name;
    std::string Before;
    std::string After;
  };
  const std::vector<TStart> starts = {
      {"cut frame line", "x\r\nFF FF 00 00 5A 56 ", "x\r\nFF FF 00 00 5A 56 \r\n"},
      {"cut header", "1: [ZUREVER-1] [12:01", "1: [ZUREVER-1] [12:01\r\n"},
      {"whole", "x\r\n", "x\r\n"},
      {"empty", "", ""},
  };
  for (const TStart& s : starts) {
    SCOPED_TRACE(s.Name);
    InitMonitor();
    { std::ofstream(Log, std::ios::binary) << s.Before; }
    Activate(Log);
    AppendMonitorLog(entry);
    FlushMonitorLog();
    EXPECT_EQ(ReadFile(Log), s.After + entry + "\r\n");
  }
}

// A log that is a named pipe: without a reader, or with one that does not read, the flush
// returns at once and the entries wait; a reader gets every entry whole, in order.
TEST_F(MonitorLogTest, APipeAsTheLogNeverHoldsTheFlush) {
  std::signal(SIGPIPE, SIG_IGN); // as the program: a reader that went fails the write
  const fs::path fifo = Dir / "mon.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Activate(fifo);
  std::vector<std::string> entries;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      entries.push_back(BeaconEntry(static_cast<int>(entries.size())));
      AppendMonitorLog(entries.back());
    }
  };
  // Run on a thread of its own: a flush that blocks is let go by a reader and counted.
  auto flushReturns = [&] {
    auto done = std::async(std::launch::async, [] { FlushMonitorLog(); });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    const int rescue = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    ::close(rescue);
    return false;
  };
  add(3);
  ASSERT_TRUE(flushReturns()) << "the flush waits for a reader";
  EXPECT_FALSE(MonitorLogBuffer.empty());
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // More than the pipe takes at once: the rest waits for the reader to read.
  add(1000);
  ASSERT_TRUE(flushReturns()) << "the flush waits for room in the pipe";
  std::string got;
  for (int i = 0; i < 100 && !MonitorLogBuffer.empty(); ++i) {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ASSERT_TRUE(flushReturns());
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(WholeEntries(got, entries), static_cast<int>(entries.size()));
  // The reader has gone: the write fails, and nothing ends the process.
  add(1);
  ASSERT_TRUE(flushReturns());
  EXPECT_FALSE(MonitorLogBuffer.empty());
}

TEST_F(MonitorLogTest, CreatingTheChosenFile) {
  EXPECT_TRUE(CreateMonitorLogFile(Log.string()));
  EXPECT_TRUE(fs::exists(Log));
  EXPECT_EQ(fs::file_size(Log), 0u);
  { std::ofstream(Log, std::ios::binary) << "old"; }
  EXPECT_TRUE(CreateMonitorLogFile(Log.string()));
  EXPECT_EQ(ReadFile(Log), "old");
  EXPECT_FALSE(CreateMonitorLogFile((Dir / "missing" / "x.txt").string()));
  EXPECT_FALSE(CreateMonitorLogFile(""));
}

// The log under a running event loop, as in the program: what waits reaches the file a
// second after it came, without 4000 characters gathering first.
class MonitorLogTimerTest : public MonitorLogTest {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "monitor_test";
    static char* argv[] = {name, nullptr};
    App = new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete App;
    App = nullptr;
  }
  // Runs the event loop until the file holds the text; bounded well past the second.
  bool FileBecomes(const std::string& text) {
    return QTest::qWaitFor([&] { return ReadFile(Log) == text; }, 10000);
  }
  static inline QCoreApplication* App = nullptr;
};

TEST_F(MonitorLogTimerTest, ALineReachesTheFileSoonWithoutFourThousandCharacters) {
  Activate(Log);
  const std::string beacon = "1: [ZUREVER-1] [12:00:00R]\r\nFF FF 00 00 \r\n";
  AppendMonitorLog(beacon);
  EXPECT_FALSE(fs::exists(Log)) << "written while the event loop has not run";
  EXPECT_TRUE(FileBecomes(beacon + "\r\n"));
  EXPECT_TRUE(MonitorLogBuffer.empty());
  // The next line waits its own second, appended behind the first.
  AppendMonitorLog("second");
  EXPECT_TRUE(FileBecomes(beacon + "\r\nsecond\r\n"));
}

TEST_F(MonitorLogTimerTest, LinesComingOftenDoNotHoldTheFirstBack) {
  // A line every fifth of a second, for at most ten seconds: the first line's second runs
  // from when it came, not from the newest line.
  Activate(Log);
  std::string sent;
  bool firstInFile = false;
  for (int i = 0; i < 50 && !firstInFile; ++i) {
    const std::string line = "line " + std::to_string(i);
    AppendMonitorLog(line);
    sent += line + "\r\n";
    QTest::qWait(200);
    firstInFile = ReadFile(Log).rfind("line 0\r\n", 0) == 0;
  }
  EXPECT_TRUE(firstInFile);
  FlushMonitorLog();
  EXPECT_EQ(ReadFile(Log), sent) << "every line once, in order";
}

TEST_F(MonitorLogTimerTest, FourThousandCharactersStillGoAtOnceAndTheRestFollows) {
  Activate(Log);
  const std::string big(3999, 'x');
  AppendMonitorLog(big);
  EXPECT_EQ(ReadFile(Log), big + "\r\n") << "past 4000 characters the flush does not wait";
  AppendMonitorLog("tail");
  EXPECT_EQ(ReadFile(Log), big + "\r\n");
  EXPECT_TRUE(FileBecomes(big + "\r\ntail\r\n"));
}

// The program's own second tries again: once the file takes text again, what waited
// arrives without a further line coming.
TEST_F(MonitorLogTimerTest, WhatWaitedArrivesOnceTheFileTakesItWithoutAnotherLine) {
  for (const TLogFault& fault : LogFaults()) {
    SCOPED_TRACE(fault.Name);
    InitMonitor();
    const fs::path folder = Dir / "logs";
    fs::create_directories(folder);
    Log = State.Log = folder / "mon.txt";
    fs::remove(Log);
    Activate(Log);
    ASSERT_NO_FATAL_FAILURE(fault.Start(State));
    AppendMonitorLog("1: [ZUREVER-1] [12:00:00R]");
    // The timer's flush comes and fails; the event loop needs no descriptor meanwhile.
    QTest::qWait(1500);
    const bool held = !MonitorLogBuffer.empty();
    ASSERT_NO_FATAL_FAILURE(fault.End(State));
    EXPECT_TRUE(held) << "the timer's flush did not fail";
    EXPECT_TRUE(FileBecomes("1: [ZUREVER-1] [12:00:00R]\r\n"));
  }
}

TEST_F(MonitorLogTimerTest, ClosingFlushesAtOnceAndNothingFollowsLater) {
  // The close command: flush, no path, inactive. A line for the closed log is dropped and
  // the pending second writes nothing afterwards.
  Activate(Log);
  AppendMonitorLog("last");
  // Due after the line's second: once it has run, that second's flush had its turn.
  bool pastTheSecond = false;
  QTimer::singleShot(1100, [&] { pastTheSecond = true; });
  FlushMonitorLog();
  MonitorLog.clear();
  EXPECT_FALSE(UpdateLogMenuState());
  EXPECT_EQ(ReadFile(Log), "last\r\n");
  AppendMonitorLog("after the close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pastTheSecond; }, 10000));
  EXPECT_EQ(ReadFile(Log), "last\r\n");
  EXPECT_TRUE(MonitorLogBuffer.empty());
}

TEST_F(MonitorLogTest, ActiveFlagFollowsThePath) {
  MonitorLog.clear();
  EXPECT_FALSE(UpdateLogMenuState());
  EXPECT_FALSE(MonitorLogActive);
  MonitorLog = "/tmp/x.txt";
  EXPECT_TRUE(UpdateLogMenuState());
  EXPECT_TRUE(MonitorLogActive);
}

} // namespace
