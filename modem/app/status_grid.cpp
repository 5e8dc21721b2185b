/*
 * Fills a read-only Qt table from the status table, one cell item per column, with header titles
 * and cell texts read as Latin-1 bytes.
 */
#include "status_grid.h"

#include <QHeaderView>
#include <QTableWidget>

void SetUpStatusGrid(QTableWidget* grid, const TStatusTable& table) {
  grid->setColumnCount(StatusColumns);
  QStringList titles;
  for (const auto& t : table.Header)
    titles << QString::fromLatin1(t.c_str());
  grid->setHorizontalHeaderLabels(titles);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setDefaultSectionSize(18);
  // Without a horizontal scroll bar every column must fit the grid's width.
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // No edit triggers and no focus keep the grid display-only.
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setFocusPolicy(Qt::NoFocus);
  ShowStatusTable(grid, table);
}

void ShowStatusTable(QTableWidget* grid, const TStatusTable& table) {
  // The row count follows the table, so rows beyond its end are dropped; each cell gets its item
  // on first use.
  grid->setRowCount(static_cast<int>(table.Rows.size()));
  for (int r = 0; r < static_cast<int>(table.Rows.size()); ++r) {
    for (int c = 0; c < StatusColumns; ++c) {
      const QString text = QString::fromLatin1(table.Rows[r][c].c_str());
      QTableWidgetItem* item = grid->item(r, c);
      if (!item) {
        item = new QTableWidgetItem;
        grid->setItem(r, c, item);
      }
      // Text is set only when it differs, so unchanged cells are left as they are.
      if (item->text() != text) item->setText(text);
    }
  }
}
