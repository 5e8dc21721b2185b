/*
 * Tests the link status table that UpdateStatusTable builds from the AX25Port array: it returns
 * true and rebuilds its rows only on every eleventh call, with one row per link that is not
 * LinkNoLink, in channel then slot order. Each row is a TStatusRow of eleven texts, column 9 being
 * a byte rate computed every thirtieth refresh. The fixture clears the links and rebuilds the
 * header before each test, Link fills one slot, and Refresh calls until a rebuild. The last test
 * copies header and rows into a QTableWidget through SetUpStatusGrid and ShowStatusTable.
 */
#include "ax25_links.h"
#include "ax25_status.h"
#include "status_grid.h"

#include <QApplication>
#include <QHeaderView>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

class StatusTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    InitLinkTable();
    InitStatusHeader(Table);
  }
  TAX25Port& Link(uint8_t ch, int slot, uint8_t state, const char* own, const char* remote) {
    TAX25Port& p = AX25Port[ch][slot];
    p.State = state;
    p.OwnCall = own;
    p.RemoteCall = remote;
    p.Direction = "Outgoing";
    return p;
  }
  // Calls the table as the timer tick would until it refreshes.
  void Refresh() {
    // Eleven calls make one whole cycle, so a missing refresh means the count is broken.
    for (int i = 0; i < 11; ++i)
      if (UpdateStatusTable(Table)) return;
    FAIL() << "no refresh in 11 calls";
  }
  TStatusTable Table;
};

TEST_F(StatusTableTest, RefreshesOnEveryEleventhCall) {
  Link(1, 0, LinkUp, "N0CALL", "K3DEF");
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(UpdateStatusTable(Table)) << i;
  // The ten calls before the refresh leave the row empty.
  EXPECT_EQ(Table.Rows[0][0], ""); // not refreshed yet
  EXPECT_TRUE(UpdateStatusTable(Table));
  EXPECT_EQ(Table.Rows[0][0], "N0CALL");
  EXPECT_FALSE(UpdateStatusTable(Table));
}

TEST_F(StatusTableTest, RowsInChannelThenSlotOrderWithStateTexts) {
  Link(2, 1, LinkWaitAck, "B1", "R3");
  Link(1, 7, LinkTryLink, "A2", "R2");
  TAX25Port& a = Link(1, 3, LinkChkLink, "A1", "R1");
  a.TXPkt = 5;
  a.TXByte = 500;
  a.RXPkt = 6;
  a.RXByte = 600;
  a.FCPkt = 1;
  a.Direction = "Incoming";
  Refresh();
  ASSERT_EQ(Table.Rows.size(), 3u);
  // The slot set up last comes first: channel 1 sorts before channel 2, and slot 3 before slot 7.
  EXPECT_EQ(Table.Rows[0], (TStatusRow{"A1", "R1", "Chk link", "5", "500", "6", "600", "1", "0",
                                       "0", "Incoming"}));
  EXPECT_EQ(Table.Rows[1][2], "Try link");
  EXPECT_EQ(Table.Rows[1][3], "0");
  EXPECT_EQ(Table.Rows[2][0], "B1");
  EXPECT_EQ(Table.Rows[2][2], "Wait ack");
}

TEST_F(StatusTableTest, NoLinkLeavesOneEmptyRow) {
  Link(1, 0, LinkUp, "N0CALL", "K3DEF");
  Refresh();
  EXPECT_EQ(Table.Rows.size(), 1u);
  AX25Port[1][0].State = LinkNoLink;
  Refresh();
  ASSERT_EQ(Table.Rows.size(), 1u);
  // When no link is left, one row of empty texts remains, not none.
  EXPECT_EQ(Table.Rows[0], TStatusRow{});
}

TEST_F(StatusTableTest, RatesOnTheThirtyFirstRowWrittenRoundedToEven) {
  struct Case {
    int32_t growth;
    const char* cps;
  };
  // Rate = growth / 30, halves rounded to even: 3000 gives 100, 45 (1.5) gives 2, 75 (2.5) gives
  // 2.
  const Case cases[] = {{3000, "100"}, {45, "2"}, {75, "2"}, {100000 * 30, "100000"}};
  for (const auto& c : cases) {
    // SetUp again clears the links and the table for each case.
    SetUp();
    TAX25Port& p = Link(1, 0, LinkUp, "N0CALL", "K3DEF");
    for (int i = 0; i < 30; ++i)
      Refresh(); // the rate counter reaches 30
    EXPECT_EQ(Table.Rows[0][9], "0");
    p.RXByte += c.growth;
    Refresh();
    EXPECT_EQ(Table.Rows[0][9], c.cps) << c.growth;
    // After the rate is written, the snapshot takes the current byte count and the counter starts
    // again.
    EXPECT_EQ(p.RXSnapshot, p.RXByte);
    EXPECT_EQ(Table.StatusRateCount, 0);
  }
}

TEST_F(StatusTableTest, ARowShowsItsOwnLinksRatesWhenRowsMove) {
  TAX25Port& second = Link(1, 1, LinkUp, "B", "Y");
  for (int i = 0; i < 30; ++i)
    Refresh();
  second.RXByte = 6000;
  Refresh();
  // 6000 bytes over 30 refreshes gives 200.
  EXPECT_EQ(Table.Rows[0][9], "200");
  // A link above it pushes it down a row and back up: its figures go with it.
  TAX25Port& first = Link(1, 0, LinkUp, "A", "X");
  Refresh();
  ASSERT_EQ(Table.Rows.size(), 2u);
  EXPECT_EQ(Table.Rows[0][9], "0");
  EXPECT_EQ(Table.Rows[1][9], "200");
  first.State = LinkNoLink;
  Refresh();
  ASSERT_EQ(Table.Rows.size(), 1u);
  EXPECT_EQ(Table.Rows[0][0], "B");
  EXPECT_EQ(Table.Rows[0][9], "200");
  // Clearing the link's statistics brings its rate back to 0.
  ResetLinkStats(1, 1);
  Refresh();
  EXPECT_EQ(Table.Rows[0][9], "0");
}

TEST(StatusGrid, HeaderAndRowsInTheWidget) {
  static int argc = 1;
  static char name[] = "status_table_test";
  static char* argv[] = {name, nullptr};
  // A QTableWidget needs an application object; the static arguments live as long as the one made
  // here.
  if (!QApplication::instance()) new QApplication(argc, argv);
  TStatusTable table;
  InitStatusHeader(table);
  QTableWidget grid;
  SetUpStatusGrid(&grid, table);
  ASSERT_EQ(grid.columnCount(), 11);
  EXPECT_EQ(grid.horizontalHeaderItem(0)->text(), "MyCall");
  EXPECT_EQ(grid.horizontalHeaderItem(10)->text(), "Direction");
  // The grid starts with one row, like the table's empty row.
  EXPECT_EQ(grid.rowCount(), 1);
  table.Rows = {TStatusRow{"N0CALL"}, TStatusRow{"K3DEF"}};
  ShowStatusTable(&grid, table);
  EXPECT_EQ(grid.rowCount(), 2);
  EXPECT_EQ(grid.item(1, 0)->text(), "K3DEF");
}

} // namespace
