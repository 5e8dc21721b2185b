// The status table: one row per link that is not in No link, with its calls, state,
// counters, rates and direction, rebuilt on every 11th timer tick.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int StatusColumns = 11;
using TStatusRow = std::array<std::string, StatusColumns>;

struct TStatusTable {
  TStatusRow Header;
  // The link rows under the header; one empty row when there is no link.
  std::vector<TStatusRow> Rows{TStatusRow{}};
  uint16_t StatusRefreshCount = 0;
  uint16_t StatusRateCount = 0;
};

extern TStatusTable StatusTable;

// Text of a link state: 1 "Link", 2 "Chk link", 3 "Wait ack", 4 "Try link".
std::string LinkStateText(uint8_t state);

// Writes the column titles; both counters back to 0 and one empty row.
void InitStatusHeader(TStatusTable& table = StatusTable);

// One timer tick's call: returns true when the rows were rebuilt from the link table.
bool UpdateStatusTable(TStatusTable& table = StatusTable);
