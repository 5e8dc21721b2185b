// The paint boxes that show the waterfalls of the main window.
#pragma once

#include <QImage>
#include <QWidget>

// Shows the last picture drawn onto it: a 1024 x 88 box (the ruler over a channel's
// waterfall), shown at its full size whatever room its panel gives it.
class TPaintBox : public QWidget {
public:
  explicit TPaintBox(QWidget* parent = nullptr);

  // Copies `picture` into the box's own picture, from the top left corner, and asks for
  // a repaint; the box keeps what it was given until the next picture.
  void Draw(const QImage& picture);
  const QImage& Picture() const { return Shown; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QImage Shown;
};
