/*
 * Builds the Info window: a fixed-size window with a sunken picture label on the left, the product
 * name in bold and a wrapped line of purpose on the right, and an OK button that closes it. The
 * constructor lays out the labels and button, then calls InfoLoad to fill them. InfoPicture paints
 * its scene in a 160-unit square and scales it to the size asked for.
 */
#include "info_window.h"

#include "exports.h"

#include <QPainter>
#include <QPainterPath>

QPixmap InfoPicture(int size) {
  QPixmap pm(size, size);
  pm.fill(QColor(12, 20, 48));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Every coordinate below is in a 160-by-160 design square; InfoLoad asks for 156, which gives a
  // scale of 0.975.
  const double s = size / 160.0;
  p.scale(s, s);
  // The earth's limb along the bottom.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 110, 190));
  p.drawEllipse(QRectF(-60, 120, 280, 200));
  p.setBrush(QColor(60, 150, 90));
  p.drawEllipse(QRectF(10, 128, 60, 24));
  // A cube satellite with two solar wings and its antenna.
  p.setBrush(QColor(70, 90, 160));
  p.setPen(QPen(QColor(200, 200, 210), 1));
  // The left wing starts at x 22 and the right at x 102; each is split into three cells by two
  // lines.
  for (int w = 0; w < 2; ++w) {
    const double x = w == 0 ? 22 : 102;
    p.drawRect(QRectF(x, 52, 36, 28));
    p.drawLine(QPointF(x + 12, 52), QPointF(x + 12, 80));
    p.drawLine(QPointF(x + 24, 52), QPointF(x + 24, 80));
  }
  p.setBrush(QColor(190, 190, 200));
  p.drawRect(QRectF(62, 46, 36, 40));
  p.setPen(QPen(QColor(230, 230, 230), 2));
  p.drawLine(QPointF(80, 46), QPointF(80, 24));
  p.drawLine(QPointF(80, 86), QPointF(80, 104));
  // The beacon going down.
  p.setPen(QPen(QColor(255, 210, 80), 2));
  p.setBrush(Qt::NoBrush);
  for (int r = 1; r <= 3; ++r)
    p.drawArc(QRectF(80 - 8.0 * r, 104 - 4.0 * r, 16.0 * r, 8.0 * r), 200 * 16, 140 * 16);
  return pm;
}

TInfoWindow::TInfoWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Info"));
  setFixedSize(380, 170);
  Picture = new QLabel(this);
  Picture->setGeometry(5, 5, 160, 160);
  Picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Title = new QLabel(this);
  Title->setGeometry(170, 20, 205, 30);
  Title->setAlignment(Qt::AlignCenter);
  QFont bold = Title->font();
  bold.setPixelSize(16);
  bold.setBold(true);
  Title->setFont(bold);
  Text = new QLabel(this);
  Text->setGeometry(170, 55, 205, 60);
  Text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Text->setWordWrap(true);
  OK = new QPushButton(QStringLiteral("OK"), this);
  OK->setGeometry(235, 130, 75, 25);
  connect(OK, &QPushButton::clicked, this, &QWidget::close);
  InfoLoad();
}

void TInfoWindow::InfoLoad() {
  Picture->setPixmap(InfoPicture(156));
  Title->setText(QString::fromLatin1(ProductName));
  Text->setText(QStringLiteral("Telemetry viewer for the ZureVer-1 beacons"));
}
