// The combo box of the two mode lists: a sorted drop-down list that allows no typing,
// that no key and no wheel turn over the closed list can change, and that gives the
// keyboard focus up once a mode is picked.
#pragma once

#include <QComboBox>

#include <string>
#include <string_view>
#include <vector>

class TComboBox : public QComboBox {
  Q_OBJECT
public:
  explicit TComboBox(QWidget* parent = nullptr);

  // Replaces the items by the names, sorted, and selects the one of that text.
  void FillModes(const std::vector<std::string>& names, std::string_view selected);

signals:
  // A mode picked by the user, also when it is the one already selected.
  void ModePicked(const QString& text);

protected:
  // Discards the key and gives up the focus.
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  // WheelGuard: swallowed while the list is closed; an open list scrolls by itself.
  void wheelEvent(QWheelEvent* e) override;
};
