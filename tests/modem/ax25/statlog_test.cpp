#include "ax25_links.h"
#include "ax25_statlog.h"
#include "kv_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string Header =
    "Mycall    CorrCall  TXPkt  TXByte    RXPkt  RXByte    FCPkt  TXCPS RXCPS T.CPS Begin "
    "session     SesTime\r\n"
    "--------  --------- ------ --------- ------ --------- ------ ----- ----- ----- "
    "----------------- --------\r\n";

class StatLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ResetSettingsVariables();
    InitLinkTable();
    StatLog = true;
    Dir = fs::temp_directory_path() / ("statlog_" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Old = fs::current_path();
    fs::current_path(Dir);
  }
  void TearDown() override {
    fs::current_path(Old);
    fs::remove_all(Dir);
    FreeLinkTable();
  }
  // 2026-03-04 05:06:07 UTC plus `length` seconds.
  TAX25Port& Session(double length, int txByte, int rxByte) {
    TAX25Port& p = AX25Port[1][3];
    p.OwnCall = "N0CALL-1";
    p.RemoteCall = "K3DEF-12";
    p.TXPkt = 10;
    p.TXByte = txByte;
    p.RXPkt = 20;
    p.RXByte = rxByte;
    p.FCPkt = 2;
    p.SessionBegin = std::chrono::system_clock::from_time_t(1772600767);
    p.SessionEnd = p.SessionBegin + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::duration<double>(length));
    return p;
  }
  static std::string Read() {
    std::ifstream f("log.txt", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path Dir, Old;
};

// Runs SaveSessionStat in a child (which may be given a file-size limit first) and gives it
// 5 seconds: the status it ended with (its result as 0 or 1), or -1 when it was still
// waiting and had to be killed.
int SaveInAChild(rlim_t sizeLimit = RLIM_INFINITY) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit lim{sizeLimit, sizeLimit};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(SaveSessionStat(1, 3) ? 1 : 0);
  }
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(StatLogTest, FirstSessionCreatesTheHeaderThenLinesAppend) {
  Session(100, 3000, 450);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  const std::string line = "N0CALL-1  K3DEF-12  10     3000      20     450       2      30    "
                           "4     34    04-03-26 05:06:07 00:01:40\r\n";
  EXPECT_EQ(Read(), Header + line);
  EXPECT_EQ(line.size(), 105u + 2);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  EXPECT_EQ(Read(), Header + line + line);
}

TEST_F(StatLogTest, FieldsAreCutToTheirWidthAndDaysDropOut) {
  TAX25Port& p = Session(25 * 3600, 1234567890, 0);
  p.OwnCall = "VERYLONGCALL-15";
  EXPECT_TRUE(SaveSessionStat(1, 3));
  const std::string text = Read().substr(Header.size());
  EXPECT_EQ(text.substr(0, 10), "VERYLONGC ");
  EXPECT_EQ(text.substr(27, 10), "123456789 ");
  EXPECT_EQ(text.substr(97, 8), "01:00:00");
}

TEST_F(StatLogTest, TotalRateRoundsTheExactSum) {
  // 6 bytes each way in 4 s: each rate 1.5 rounds to 2 (ties to even), their exact sum 3
  // stays 3, one below TXCPS + RXCPS.
  Session(4, 6, 6);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  EXPECT_EQ(Read().substr(Header.size() + 61, 17), "2     2     3    ");
}

TEST_F(StatLogTest, NothingWrittenWhenOffOrTooShort) {
  Session(0.5, 100, 100);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  EXPECT_FALSE(fs::exists("log.txt"));
  StatLog = false;
  Session(100, 100, 100);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  EXPECT_FALSE(fs::exists("log.txt"));
}

TEST_F(StatLogTest, SessionWithoutBytesOnlyCreatesTheHeader) {
  Session(10, 0, 0);
  EXPECT_TRUE(SaveSessionStat(1, 3));
  EXPECT_EQ(Read(), Header);
}

TEST_F(StatLogTest, UnwritableLogLosesTheLineQuietly) {
  fs::create_directory("log.txt"); // cannot be opened as a file, not even by root
  Session(100, 10, 10);
  EXPECT_FALSE(SaveSessionStat(1, 3));
  EXPECT_TRUE(fs::is_directory("log.txt"));
}

TEST_F(StatLogTest, ALogThatCannotTakeTheLineNowNeverHoldsTheLink) {
  // A named pipe with no reader, and one whose reader reads nothing and which is full.
  ASSERT_EQ(mkfifo("log.txt", 0644), 0);
  Session(100, 10, 10);
  EXPECT_EQ(SaveInAChild(), 0) << "no reader: the save must give up at once, not wait";
  const int reader = open("log.txt", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int writer = open("log.txt", O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string block(4096, 'x');
  while (write(writer, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(SaveInAChild(), 0) << "full pipe: the save must give up at once, not wait";
  close(writer);
  close(reader);
}

TEST_F(StatLogTest, AWriteThatStopsPartWayLeavesNoCutLine) {
  Session(100, 10, 10);
  ASSERT_TRUE(SaveSessionStat(1, 3));
  const std::string before = Read();
  // Room for part of the next line only; the signal the limit sends is ignored, as the
  // program does, so the write fails instead of ending the child.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  EXPECT_EQ(SaveInAChild(before.size() + 40), 0);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(Read(), before);
  ASSERT_TRUE(SaveSessionStat(1, 3));
  EXPECT_EQ(Read().substr(before.size()), before.substr(Header.size()));
}

} // namespace
