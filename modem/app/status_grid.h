// Shows the status table in the main window's grid (StringGrid1).
#pragma once

#include "ax25_status.h"

class QTableWidget;

// Sets up the grid: 11 columns under the header, 18-pixel rows, vertical scroll bar only.
void SetUpStatusGrid(QTableWidget* grid, const TStatusTable& table = StatusTable);
// Writes the rows of the table into the grid.
void ShowStatusTable(QTableWidget* grid, const TStatusTable& table = StatusTable);
