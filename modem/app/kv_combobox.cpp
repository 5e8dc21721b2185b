/*
 * Makes the mode lists change only by a pick from the open list, which is sent out as ModePicked
 * and then drops the keyboard focus; keys and wheel turns over the closed list are swallowed.
 */
#include "kv_combobox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>

namespace {
// Both the widget that holds the focus now, which need not be this box, and the box itself lose
// it.
void DropFocus(QWidget* self) {
  if (QWidget* w = QApplication::focusWidget()) w->clearFocus();
  self->clearFocus();
}
} // namespace

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  // activated, not currentIndexChanged: filling the list must not set the channel up
  // again, and picking the selected entry must.
  connect(this, &QComboBox::activated, this, [this](int index) {
    emit ModePicked(itemText(index));
    DropFocus(this);
  });
}

void TComboBox::FillModes(const std::vector<std::string>& names, std::string_view selected) {
  // Keeps clear, addItem and setCurrentIndex from sending change signals while the list is
  // rebuilt.
  QSignalBlocker block(this);
  clear();
  for (const std::string& n : names)
    addItem(QString::fromUtf8(n.data(), static_cast<qsizetype>(n.size())));
  model()->sort(0);
  // When no item has exactly that text, findText gives -1 and the box shows no selection.
  setCurrentIndex(
      findText(QString::fromUtf8(selected.data(), static_cast<qsizetype>(selected.size())),
               Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void TComboBox::keyPressEvent(QKeyEvent* e) {
  e->accept();
  DropFocus(this);
}

void TComboBox::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
}

void TComboBox::wheelEvent(QWheelEvent* e) {
  if (!view()->isVisible()) {
    e->accept();
    return;
  }
  QComboBox::wheelEvent(e);
}
