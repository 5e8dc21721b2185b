// The Info window: the product's picture, name and purpose.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

class TInfoWindow : public QWidget {
  Q_OBJECT
public:
  explicit TInfoWindow(QWidget* parent = nullptr);

  // Fills the window; run once when it is first created.
  void InfoLoad();

  QLabel* Picture;
  QLabel* Title;
  QLabel* Text;
  QPushButton* OK;
};

// The Info window's picture: a small satellite over the earth's limb, drawn here.
QPixmap InfoPicture(int size);
