// The chart's line: drawn in pieces, steep smoothed segments alone and a few points a pixel
// column, it must give the picture of one polyline through every row, for data that changes
// every row as well.
#include "viewer_app.h"

#include "chart_widget.h"

#include <QImage>
#include <QPainter>

#include <cmath>
#include <random>
#include <vector>

using namespace viewer_test;

namespace {

const QColor LineColour{52, 101, 164};
const QRectF Area(52, 22, 578, 249);

// The pixels covered more than half by the line: the red channel is 52 on the line, 255 off it.
QImage Drawn(int rows, const std::vector<double>& ys, bool antialiased, bool whole) {
  QImage img(700, 320, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, antialiased);
  const double slot = Area.width() / rows;
  if (whole) {
    QPolygonF line;
    for (int i = 0; i < rows; ++i)
      line << QPointF(Area.left() + (i + 0.5) * slot, ys[i]);
    p.setPen(QPen(LineColour, 2));
    p.drawPolyline(line);
  } else {
    DrawSeriesLine(p, ys, Area.left(), slot, LineColour);
  }
  return img;
}
bool OnLine(const QImage& img, int x, int y) {
  return qRed(img.pixel(x, y)) < 154;
}

// A line pixel at (x, y) or beside it.
bool Near(const QImage& img, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (QRect(0, 0, img.width(), img.height()).contains(x + dx, y + dy) &&
          OnLine(img, x + dx, y + dy))
        return true;
  return false;
}

TEST(ChartLine, KeepsThePictureOfOnePolylineThroughEveryRow) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> anywhere(Area.top(), Area.bottom());
  struct Kind {
    const char* what;
    std::function<double(int)> y;
  };
  const std::vector<Kind> kinds = {
      {"sawtooth", [](int i) { return Area.bottom() - std::fmod(i * 7.3, Area.height()); }},
      {"alternating", [](int i) { return i % 2 ? Area.top() : Area.bottom(); }},
      {"random", [&](int) { return anywhere(random); }},
      {"slow wave", [](int i) { return Area.center().y() + std::sin(i * 0.01) * 100; }},
  };
  for (const Kind& kind : kinds)
    for (const int rows : {2, 3, 50, 577, 600, 2000, 2500, 10000}) {
      SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(rows) + " rows");
      std::vector<double> ys(rows);
      for (int i = 0; i < rows; ++i)
        ys[i] = kind.y(i);
      // The chart smooths the line up to 2000 rows.
      const bool aa = rows <= 2000;
      const QImage want = Drawn(rows, ys, aa, true), got = Drawn(rows, ys, aa, false);
      // Every pixel of either picture lies within a pixel of the other's; where they differ,
      // a step of the line has moved by a pixel.
      int linePixels = 0, differ = 0, away = 0;
      for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
          const bool w = OnLine(want, x, y), g = OnLine(got, x, y);
          linePixels += w;
          differ += w != g;
          if (w != g && !Near(w ? got : want, x, y)) ++away;
        }
      ASSERT_GT(linePixels, 0);
      EXPECT_EQ(away, 0);
      EXPECT_LE(differ, linePixels / 25 + 2) << "of " << linePixels;
    }
}

TEST(ChartLine, AOneRowSpikeAmongTenThousandRowsIsDrawn) {
  TValueChart chart;
  chart.resize(665, 305);
  TChartModel m;
  m.Rows = 10000;
  m.Bars = false;
  TChartSeries s;
  s.Name = "Radiation";
  s.Values.assign(m.Rows, 0);
  s.Values[4321] = 100;
  s.Values[8765] = -100;
  m.Series.push_back(s);
  m.LabelStep = LabelStepFor(m.Rows);
  chart.SetModel(m);
  const QImage img = chart.grab().toImage();

  // The line's pixels below the legend: most of them on the zero line, and one reach up and
  // one down from it.
  std::vector<int> perRow(img.height());
  int top = img.height(), bottom = -1, topX = 0, bottomX = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (y > 20 && (img.pixel(x, y) | 0xFF000000u) == LineColour.rgb()) {
        ++perRow[y];
        if (y < top) top = y, topX = x;
        if (y > bottom) bottom = y, bottomX = x;
      }
  const int zero =
      static_cast<int>(std::max_element(perRow.begin(), perRow.end()) - perRow.begin());
  EXPECT_LT(top, zero - 100);
  EXPECT_GT(bottom, zero + 100);
  // Where the two rows lie along the axis.
  EXPECT_NEAR(static_cast<double>(topX) / img.width(), 0.43, 0.05);
  EXPECT_NEAR(static_cast<double>(bottomX) / img.width(), 0.87, 0.05);
}

} // namespace
