// The chart's line: smoothed, its stroke covered pixel by pixel here; not smoothed, drawn in
// pieces through a few points a device pixel column. Either way it must give the picture of
// one polyline through every row, at every device pixel ratio, for data that changes every row
// as well.
#include "viewer_app.h"

#include "chart_widget.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <functional>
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

// The line's coverage alone (alpha, 0 to 255) at a device pixel ratio of `scale`, with the
// painter moved by `shift` logical pixels as a chart inside a window is.
QImage Coverage(double scale, double shift, int rows, const std::vector<double>& ys, bool whole) {
  QImage img(static_cast<int>(std::ceil(700 * scale)), static_cast<int>(std::ceil(320 * scale)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(scale);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.translate(shift, shift);
  p.setRenderHint(QPainter::Antialiasing, rows <= 2000);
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

// The alpha of every pixel, row by row.
struct TAlpha {
  int W = 0, H = 0;
  std::vector<uint8_t> A;
  explicit TAlpha(const QImage& img) : W(img.width()), H(img.height()) {
    A.reserve(static_cast<std::size_t>(W) * H);
    for (int y = 0; y < H; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < W; ++x)
        A.push_back(static_cast<uint8_t>(qAlpha(line[x])));
    }
  }
  int At(int x, int y) const { return A[static_cast<std::size_t>(y) * W + x]; }
  bool Half(int x, int y) const { return x >= 0 && x < W && y >= 0 && y < H && At(x, y) >= 128; }
};

// The farthest pixel that `from` covers half or more from the nearest such pixel of `to`, in
// device pixels (`limit` where none lies nearer).
double Farthest(const TAlpha& from, const TAlpha& to, int limit) {
  int worst = 0; // squared
  for (int y = 0; y < from.H; ++y)
    for (int x = 0; x < from.W; ++x) {
      if (!from.Half(x, y) || to.Half(x, y)) continue;
      int best = limit * limit;
      for (int dy = -limit; dy <= limit; ++dy)
        for (int dx = -limit; dx <= limit; ++dx)
          if (dx * dx + dy * dy < best && to.Half(x + dx, y + dy)) best = dx * dx + dy * dy;
      worst = std::max(worst, best);
    }
  return std::sqrt(static_cast<double>(worst));
}

// Where one polyline through every row is solid, the chart's line is solid too, at the device
// pixel ratios of common screens, and no pixel of it strays from that polyline.
TEST(ChartLine, IsAsSolidAsOnePolylineAtEveryScale) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> anywhere(Area.top(), Area.bottom());
  struct Kind {
    const char* what;
    std::function<double(int)> y;
  };
  const std::vector<Kind> kinds = {
      {"alternating", [](int i) { return i % 2 ? Area.top() : Area.bottom(); }},
      {"random", [&](int) { return anywhere(random); }},
      {"sawtooth", [](int i) { return Area.bottom() - std::fmod(i * 7.3, Area.height()); }},
      {"flat with spikes",
       [](int i) {
         return i % 97 == 5 ? Area.top() : i % 89 == 7 ? Area.bottom() : Area.center().y();
       }},
  };
  // Smoothed up to 2000 rows, a pixel column or more a row, or several rows a column; beyond,
  // several rows a device pixel. All but 577 rows are moved by a logical pixel, which is not a
  // whole number of device pixels at every scale. The single polyline takes seconds for
  // thousands of rows of alternating or random data, so those go with the cheaper kinds only
  // (`from`).
  struct Case {
    double scale;
    int rows;
    std::size_t from = 0;
  };
  const Case cases[] = {{1, 50},      {1, 1000}, {1, 2000},       {1.25, 577},
                        {1.25, 1000}, {1.5, 50}, {1.5, 1000},     {1.5, 2500},
                        {2, 577},     {2, 1000}, {1.5, 10000, 2}, {2, 10000, 2}};
  for (const Case& c : cases)
    for (std::size_t k = c.from; k < kinds.size(); ++k) {
      const Kind& kind = kinds[k];
      const double scale = c.scale;
      const int rows = c.rows;
      const double shift = rows == 577 ? 0 : 1;
      SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(rows) + " rows, scale " +
                   std::to_string(scale));
      std::vector<double> ys(rows);
      for (int i = 0; i < rows; ++i)
        ys[i] = kind.y(i);
      const TAlpha want(Coverage(scale, shift, rows, ys, true));
      const TAlpha got(Coverage(scale, shift, rows, ys, false));
      // Smoothed, a pixel the polyline covers wholly is covered (nearly) wholly, and every
      // pixel as much as by the polyline, give or take a tenth.
      int solid = 0, thin = 0, unlike = 0;
      for (std::size_t i = 0; i < want.A.size(); ++i) {
        if (want.A[i] == 255) {
          ++solid;
          thin += got.A[i] < 230;
        }
        unlike += std::abs(got.A[i] - want.A[i]) > 25;
      }
      ASSERT_GT(solid, 0);
      if (rows <= 2000) {
        EXPECT_EQ(thin, 0) << "of " << solid << " solid pixels";
        EXPECT_EQ(unlike, 0);
      }
      const int limit = static_cast<int>(std::ceil(3 * scale));
      EXPECT_LE(Farthest(got, want, limit) / scale, 1.0);
      EXPECT_LE(Farthest(want, got, limit) / scale, 1.0);
    }
}

// The chart draws the same line wherever it sits in its window (painted then into the window's
// pixels, at an offset), smoothed or not, at any device pixel ratio.
TEST(ChartLine, IsTheSameInsideAWindowAsAlone) {
  for (const double scale : {1.0, 1.5, 2.0})
    for (const int rows : {1000, 10000}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, scale " + std::to_string(scale));
      TChartModel m;
      m.Rows = rows;
      m.Bars = false;
      TChartSeries s;
      s.Name = "Radiation";
      for (int i = 0; i < rows; ++i)
        s.Values.push_back(i % 2 ? 1 : 4);
      m.Series.push_back(s);
      m.LabelStep = LabelStepFor(m.Rows);
      const QSize size(665, 305);
      auto painted = [&](QWidget& w) {
        QImage img(w.size() * scale, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(scale);
        img.fill(Qt::white);
        w.render(&img);
        return img;
      };
      TValueChart alone;
      alone.resize(size);
      alone.SetModel(m);
      QWidget window;
      window.resize(700, 500);
      // Whole device pixels at every scale here, so that both lie alike on the pixels.
      const QPoint at(16, 140);
      auto* inside = new TValueChart(&window);
      inside->setGeometry(QRect(at, size));
      inside->SetModel(m);
      const QImage want = painted(alone);
      const QImage got = painted(window).copy(QRect(at * scale, size * scale));
      int differ = 0;
      for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x)
          differ += want.pixel(x, y) != got.pixel(x, y);
      EXPECT_EQ(differ, 0) << "of " << want.width() * want.height();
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
