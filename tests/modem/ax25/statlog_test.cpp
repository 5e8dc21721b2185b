#include "ax25_links.h"
#include "ax25_statlog.h"
#include "kv_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

} // namespace
