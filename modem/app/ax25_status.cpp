/*
 * Builds the text rows of the link status table from the AX25Port array. UpdateStatusTable
 * rebuilds them on one call in eleven, with one row per channel slot whose state is not
 * LinkNoLink. It refreshes the byte rates when its rate counter comes round. InitStatusHeader sets
 * the column titles and zeroes both counters.
 */
#include "ax25_status.h"

#include "ax25_links.h"

#include <cmath>
#include <cstdlib>

TStatusTable StatusTable;

std::string LinkStateText(uint8_t state) {
  switch (state) {
  case LinkUp:
    return "Link";
  case LinkChkLink:
    return "Chk link";
  case LinkWaitAck:
    return "Wait ack";
  case LinkTryLink:
    return "Try link";
  default:
    return "";
  }
}

void InitStatusHeader(TStatusTable& table) {
  table.Header = {"MyCall",     "DestCall", "Status", "Sent pkts", "Sent bytes", "Rcvd pkts",
                  "Rcvd bytes", "Rcvd FC",  "CPS TX", "CPS RX",    "Direction"};
  table.Rows.assign(1, TStatusRow{});
  table.StatusRefreshCount = 0;
  table.StatusRateCount = 0;
}

namespace {

// Bytes per second over the fixed 30-refresh interval, ties to the even neighbour.
int32_t Rate(int32_t bytes, int32_t snapshot) {
  const double diff = std::fabs(double(bytes) - double(snapshot));
  // 3000 bytes against a snapshot of 1500 gives 1500 / 30 = 50; fabs keeps the result positive
  // either way round.
  return static_cast<int32_t>(std::nearbyint(diff / 30.0));
}

} // namespace

bool UpdateStatusTable(TStatusTable& table) {
  // The counter runs 0 to 10: after InitStatusHeader the first ten calls only count, and the
  // eleventh rebuilds.
  if (table.StatusRefreshCount < 10) {
    ++table.StatusRefreshCount;
    return false;
  }
  table.StatusRefreshCount = 0;

  std::vector<TStatusRow> rows;
  for (int ch = 1; ch <= MaxChannels; ++ch) {
    for (int slot = 0; slot < LinkSlots; ++slot) {
      TAX25Port& p = AX25Port[ch][slot];
      if (p.State == LinkNoLink) continue;
      // The rate counter advances once for each listed link, so the link visited when it reaches
      // 30 gets new rates and snapshots.
      if (table.StatusRateCount == 30) {
        table.StatusRateCount = 0;
        p.CpsTX = Rate(p.TXByte, p.TXSnapshot);
        p.CpsRX = Rate(p.RXByte, p.RXSnapshot);
        p.RXSnapshot = p.RXByte;
        p.TXSnapshot = p.TXByte;
      } else {
        ++table.StatusRateCount;
      }
      rows.push_back({p.OwnCall, p.RemoteCall, LinkStateText(p.State), std::to_string(p.TXPkt),
                      std::to_string(p.TXByte), std::to_string(p.RXPkt), std::to_string(p.RXByte),
                      std::to_string(p.FCPkt), std::to_string(p.CpsTX), std::to_string(p.CpsRX),
                      p.Direction});
    }
  }
  // With no links the table keeps one empty row, as InitStatusHeader leaves it.
  if (rows.empty()) rows.emplace_back();
  table.Rows = std::move(rows);
  return true;
}
