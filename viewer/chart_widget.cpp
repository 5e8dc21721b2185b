#include "chart_widget.h"

#include <QFontMetrics>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// The series colour when the routine gives none.
const QColor OwnColour{52, 101, 164};
// The least room around the plot area; the value and row labels widen it where they need.
constexpr double LeftMargin = 52, RightMargin = 10, TopMargin = 22, BottomMargin = 56;
// Between a value label and the axis, and between row labels side by side.
constexpr double LabelGap = 4;

double NiceStep(double span) {
  if (!(span > 0)) return 1;
  const double raw = span / 5;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double f : {1.0, 2.0, 5.0, 10.0})
    if (raw <= f * mag) return f * mag;
  return 10 * mag;
}

// The x of row i.
double RowX(std::size_t i, double left, double slot) {
  return left + (static_cast<double>(i) + 0.5) * slot;
}

// The points of the aliased line. Where several rows share a column (`device` maps x to
// device pixels; a column is as many whole device pixels as make a logical one at most), the
// rows between its first and last only widen the stroke between its lowest and highest point,
// so the column keeps those four, in row order.
QPolygonF LinePoints(std::span<const double> ys, double left, double slot,
                     const QTransform& device) {
  QPolygonF line;
  const std::size_t n = ys.size();
  const double width = std::max(1.0, std::floor(device.m11()));
  const double columnSlot = slot * device.m11() / width;
  if (columnSlot >= 1) {
    line.reserve(static_cast<qsizetype>(n));
    for (std::size_t i = 0; i < n; ++i)
      line << QPointF(RowX(i, left, slot), ys[i]);
    return line;
  }
  line.reserve(
      static_cast<qsizetype>(std::min(n, 4 * static_cast<std::size_t>(n * columnSlot + 2))));
  auto columnOf = [&](std::size_t i) {
    return std::floor((RowX(i, left, slot) * device.m11() + device.dx()) / width);
  };
  for (std::size_t first = 0; first < n;) {
    const double column = columnOf(first);
    std::size_t last = first, lo = first, hi = first;
    while (last + 1 < n && columnOf(last + 1) == column) {
      ++last;
      if (ys[last] < ys[lo]) lo = last;
      if (ys[last] > ys[hi]) hi = last;
    }
    std::size_t keep[4] = {first, std::min(lo, hi), std::max(lo, hi), last};
    for (int k = 0; k < 4; ++k)
      if (k == 0 || keep[k] != keep[k - 1]) line << QPointF(RowX(keep[k], left, slot), ys[keep[k]]);
    first = last + 1;
  }
  return line;
}

// Half the width of the line's pen.
constexpr double HalfLineWidth = 1;
// Points of one piece of the line.
constexpr qsizetype PiecePoints = 10;

// `from` moved away from `towards` by `by`.
QPointF Stretched(QPointF from, QPointF towards, double by) {
  QLineF l(towards, from);
  if (l.length() > 0) l.setLength(l.length() + by);
  return l.p2();
}

// The smoothed stroke of a whole line, in device pixels, painted at once. Each segment's
// rectangle and each bevel join's triangle adds its signed area to the pixels it covers, and a
// pixel is covered by the sum, at most wholly: so a pixel that two pieces share half and half
// is covered wholly, as when the raster engine fills the stroke of one polyline, and unlike
// pieces painted one over another. The raster engine itself takes a millisecond or more for a
// few hundred steep segments, and seconds for thousands.
//
// The areas are summed down each pixel column: a line of values that change every row is
// made of steep edges, and a steep edge then adds to a run of cells one after another.
class TStrokeCover {
public:
  // The canvas holds zeros for at least the box, and does again after Draw.
  TStrokeCover(const QRect& box, const QColor& colour, TLineCanvas& canvas)
      : Box(box), Stride(box.height() + 2), Canvas(canvas),
        Touched(static_cast<std::size_t>(box.width()), {box.height(), 0}) {
    const std::size_t need = static_cast<std::size_t>(box.width()) * Stride;
    if (Canvas.Cells.size() < need) Canvas.Cells.resize(need);
    const std::size_t pixels = static_cast<std::size_t>(box.width()) * box.height();
    if (Canvas.Pixels.size() < pixels) Canvas.Pixels.resize(pixels);
    for (int a = 0; a < 256; ++a)
      Shade[a] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
  }

  // A convex polygon of device points, either way round.
  void AddPolygon(std::span<const QPointF> corners) {
    double area = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const QPointF& a = corners[i];
      const QPointF& b = corners[(i + 1) % corners.size()];
      area += a.x() * b.y() - b.x() * a.y();
    }
    // All the same way round, so that overlaps add up rather than cancel.
    const float dir = area < 0 ? -1 : 1;
    for (std::size_t i = 0; i < corners.size(); ++i)
      AddEdge(corners[i] - Box.topLeft(), corners[(i + 1) % corners.size()] - Box.topLeft(), dir);
  }

  void Draw(QPainter& p) {
    const int w = Box.width(), h = Box.height();
    // Beyond the cells a column's edges touched, its sum is nought, and the pixels stay clear.
    // Column by column, neighbours write the same image memory soon after each other.
    for (int x = 0; x < w; ++x) {
      const auto [from, to] = Rows(x);
      const float* cells = Canvas.Cells.data() + static_cast<std::size_t>(x) * Stride;
      QRgb* out = Canvas.Pixels.data() + x;
      float sum = 0;
      for (int y = from; y < to; ++y) {
        sum += cells[y];
        const int shade = static_cast<int>(std::abs(sum) * 255 + 0.5f);
        out[static_cast<std::size_t>(y) * w] = Shade[shade < 255 ? shade : 255];
      }
    }
    const QImage image(reinterpret_cast<const uchar*>(Canvas.Pixels.data()), w, h,
                       w * static_cast<qsizetype>(sizeof(QRgb)),
                       QImage::Format_ARGB32_Premultiplied);
    // One image pixel on each device pixel.
    p.save();
    p.setWorldTransform(p.deviceTransform().inverted() * p.worldTransform());
    p.drawImage(Box.topLeft(), image);
    p.restore();
    for (int x = 0; x < w; ++x) {
      const auto [from, to] = Rows(x);
      for (int y = from; y < to; ++y)
        Canvas.Pixels[static_cast<std::size_t>(y) * w + x] = 0;
      std::fill(Canvas.Cells.data() + static_cast<std::size_t>(x) * Stride + from,
                Canvas.Cells.data() + static_cast<std::size_t>(x) * Stride +
                    std::max(from, Touched[static_cast<std::size_t>(x)].second),
                0.0f);
    }
  }

private:
  // The image rows that column x touched.
  std::pair<int, int> Rows(int x) const {
    const auto [from, to] = Touched[static_cast<std::size_t>(x)];
    return {from, std::min(to, Box.height())};
  }

  // Adds to each pixel of the columns the edge from `a` to `b` crosses the part of the edge's
  // width in that column (`dir` for rightwards) that lies above the pixel's lower side, less
  // what the pixel above took. Summed down a column, that is the covered part of each pixel.
  void AddEdge(QPointF a, QPointF b, float dir) {
    if (a.x() == b.x()) return;
    if (a.x() > b.x()) std::swap(a, b), dir = -dir;
    const double dydx = (b.y() - a.y()) / (b.x() - a.x());
    const int x0 = std::max(0, static_cast<int>(std::floor(a.x())));
    const int x1 = std::min(Box.width(), static_cast<int>(std::ceil(b.x())));
    // Outside the box, an edge above covers the whole column, one below nothing.
    const double h = Box.height();
    const bool inside = std::min(a.y(), b.y()) >= 0 && std::max(a.y(), b.y()) < h;
    for (int x = x0; x < x1; ++x) {
      const double left = std::max(a.x(), static_cast<double>(x));
      const double right = std::min(b.x(), x + 1.0);
      double ya = a.y() + (left - a.x()) * dydx, yb = a.y() + (right - a.x()) * dydx;
      if (ya > yb) std::swap(ya, yb);
      if (!inside) ya = std::clamp(ya, 0.0, h), yb = std::clamp(yb, 0.0, h);
      Run(x, ya, yb, static_cast<float>(right - left) * dir);
    }
  }

  // Column x's part of an edge that runs down from y0 to y1 over a width `d`.
  void Run(int x, double y0, double y1, float d) {
    float* cells = Canvas.Cells.data() + static_cast<std::size_t>(x) * Stride;
    auto& [from, to] = Touched[static_cast<std::size_t>(x)];
    const int i0 = static_cast<int>(y0);
    from = std::min(from, i0);
    to = std::max(to, static_cast<int>(y1) + 2);
    if (y1 <= i0 + 1) {
      // Within one pixel: its part below the edge's middle.
      const float mid = static_cast<float>(0.5 * (y0 + y1) - i0);
      cells[i0] += d * (1 - mid);
      cells[i0 + 1] += d * mid;
      return;
    }
    // Across several pixels: the area below the edge grows quadratically in the first and
    // last, linearly between.
    const int i1 = static_cast<int>(std::ceil(y1));
    const double s = 1 / (y1 - y0);
    const double f0 = y0 - i0, f1 = y1 - (i1 - 1);
    const double a0 = 0.5 * s * (1 - f0) * (1 - f0), am = 0.5 * s * f1 * f1;
    cells[i0] += static_cast<float>(d * a0);
    if (i1 == i0 + 2) {
      cells[i0 + 1] += static_cast<float>(d * (1 - a0 - am));
    } else {
      const double a1 = s * (1.5 - f0);
      cells[i0 + 1] += static_cast<float>(d * (a1 - a0));
      const float ds = static_cast<float>(d * s);
      for (int i = i0 + 2; i < i1 - 1; ++i)
        cells[i] += ds;
      const double a2 = a1 + (i1 - i0 - 3) * s;
      cells[i1 - 1] += static_cast<float>(d * (1 - a2 - am));
    }
    cells[i1] += static_cast<float>(d * am);
  }

  QRect Box;
  int Stride;
  TLineCanvas& Canvas;
  // Per column, the cells its edges touched: from, and to before.
  std::vector<std::pair<int, int>> Touched;
  QRgb Shade[256];
};

// The smoothed line through every row, with the pen's square caps and bevel joins, where the
// painter maps to device pixels without turning or skewing. False where it does not, or where
// the line has no length.
bool DrawSmoothedLine(QPainter& p, std::span<const double> ys, double left, double slot,
                      const QColor& colour, TLineCanvas& canvas) {
  const QTransform& t = p.deviceTransform();
  const double scale = std::abs(t.m11());
  if (t.type() >= QTransform::TxProject || std::abs(t.m22() - t.m11()) > 1e-9 * scale ||
      std::abs(t.m12() + t.m21()) > 1e-9 * scale)
    return false;
  const double half = HalfLineWidth * std::sqrt(std::abs(t.determinant()));
  // A point in line with the two before it (as along a run of equal values) only lengthens
  // the last segment.
  std::vector<QPointF> points;
  points.reserve(ys.size());
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const QPointF d = t.map(QPointF(RowX(i, left, slot), ys[i]));
    if (!points.empty() && d == points.back()) continue;
    if (points.size() >= 2) {
      const QPointF u = points.back() - points[points.size() - 2], v = d - points.back();
      const double dot = QPointF::dotProduct(u, v);
      if (dot > 0 && std::abs(u.x() * v.y() - u.y() * v.x()) <= 1e-9 * dot) {
        points.back() = d;
        continue;
      }
    }
    points.push_back(d);
  }
  if (points.size() < 2) return false;
  points.front() = Stretched(points[0], points[1], half);
  points.back() = Stretched(points.back(), points[points.size() - 2], half);

  double x0 = points[0].x(), x1 = x0, y0 = points[0].y(), y1 = y0;
  for (const QPointF& q : points) {
    x0 = std::min(x0, q.x()), x1 = std::max(x1, q.x());
    y0 = std::min(y0, q.y()), y1 = std::max(y1, q.y());
  }
  QRectF bounds(QPointF(x0 - half - 1, y0 - half - 1), QPointF(x1 + half + 1, y1 + half + 1));
  // At most what is painted on: for a widget, its window's backing store, whose pixels the
  // device transform reaches (some devices give their size in device pixels, others not).
  if (const QPaintDevice* target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr) {
    const double ratio = target->devicePixelRatio();
    bounds &= QRectF(0, 0, target->width() * ratio + 1, target->height() * ratio + 1);
  }
  const QRect box = bounds.toAlignedRect();
  if (box.isEmpty()) return true;
  TStrokeCover cover(box, colour, canvas);
  // Left of the segment from point k, half the pen wide.
  auto normal = [&](std::size_t k) {
    const QPointF d = points[k + 1] - points[k];
    return QPointF(-d.y(), d.x()) * (half / std::hypot(d.x(), d.y()));
  };
  QPointF before;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const QPointF a = points[k], b = points[k + 1], n = normal(k);
    const QPointF quad[4] = {a + n, b + n, b - n, a - n};
    cover.AddPolygon(quad);
    if (k > 0) {
      // The bevel on the outer side of the turn at `a`.
      const double turn = before.x() * n.y() - before.y() * n.x();
      const double side = turn > 0 ? -1 : 1;
      const QPointF bevel[3] = {a, a + before * side, a + n * side};
      if (turn != 0) cover.AddPolygon(bevel);
    }
    before = n;
  }
  cover.Draw(p);
  return true;
}

} // namespace

void DrawSeriesLine(QPainter& p, std::span<const double> ys, double left, double slot,
                    const QColor& colour, TLineCanvas* canvas) {
  const QTransform& t = p.deviceTransform();
  QPen pen(colour, 2 * HalfLineWidth);
  if (p.testRenderHint(QPainter::Antialiasing)) {
    TLineCanvas own;
    if (DrawSmoothedLine(p, ys, left, slot, colour, canvas ? *canvas : own)) return;
    // A turned or skewed line, or a single point: the raster engine's own.
    QPolygonF line;
    for (std::size_t i = 0; i < ys.size(); ++i)
      line << QPointF(RowX(i, left, slot), ys[i]);
    p.setPen(pen);
    p.drawPolyline(line);
    return;
  }
  QPolygonF line = LinePoints(ys, left, slot, t.type() <= QTransform::TxScale ? t : QTransform());
  if (line.size() < 2) {
    p.setPen(pen);
    p.drawPolyline(line);
    return;
  }
  // The raster engine takes seconds to fill one stroke over thousands of steep segments, and
  // milliseconds for short pieces. The pieces overlap by a segment, so every vertex keeps its
  // join within one piece; flat caps on ends stretched by half the pen's width are the
  // square caps of the whole line.
  line.front() = Stretched(line[0], line[1], HalfLineWidth);
  line.back() = Stretched(line.back(), line[line.size() - 2], HalfLineWidth);
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  for (qsizetype a = 0;; a += PiecePoints - 2) {
    const qsizetype b = std::min(line.size(), a + PiecePoints);
    p.drawPolyline(line.constData() + a, static_cast<int>(b - a));
    if (b == line.size()) break;
  }
}

TValueChart::TValueChart(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TValueChart::SetCovered(const QRectF& corner) {
  Covered = corner;
  update();
}

void TValueChart::SetModel(TChartModel model) {
  if (model.Bars) IsBars = *model.Bars;
  Current = std::move(model);
  update();
}

int TValueChart::EffectiveLabelStep() const {
  return Layout().Step;
}

std::vector<TChartText> TValueChart::Texts() const {
  return Layout().Texts;
}

TValueChart::TLayout TValueChart::Layout(double extraRight) const {
  TLayout l;
  const int rows = Current.Rows;
  if (rows <= 0 || Current.Series.empty()) return l;
  const QFontMetrics fm(font());

  double lo = 0, hi = 0;
  bool first = true;
  for (const auto& s : Current.Series)
    for (const double v : s.Values) {
      if (first) lo = hi = v, first = false;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (IsBars) lo = std::min(lo, 0.0), hi = std::max(hi, 0.0);
  if (hi == lo) hi = lo + 1;
  l.Tick = NiceStep(hi - lo);
  l.Lo = std::floor(lo / l.Tick) * l.Tick;
  l.Hi = std::ceil(hi / l.Tick) * l.Tick;

  // The plot area leaves room for the widest value label at its left and for half a row
  // label at its right, where the last one is centred near the edge.
  std::vector<QString> values;
  double left = LeftMargin;
  for (double v = l.Lo; v <= l.Hi + l.Tick / 2; v += l.Tick) {
    values.push_back(QString::number(v, 'g', 10));
    left = std::max(left, fm.horizontalAdvance(values.back()) + 2 * LabelGap);
  }
  const int labelWidth = fm.horizontalAdvance(QStringLiteral("00:00:00"));
  const double right = std::max(RightMargin, labelWidth / 2.0 + LabelGap) + extraRight;
  l.Area = QRectF(left, TopMargin, std::max(1.0, width() - left - right),
                  std::max(1.0, height() - TopMargin - BottomMargin));
  const QRectF& area = l.Area;
  const double slot = area.width() / rows;
  auto yOf = [&](double v) { return area.bottom() - (v - l.Lo) / (l.Hi - l.Lo) * area.height(); };

  for (std::size_t i = 0; i < values.size(); ++i) {
    const double y = yOf(l.Lo + static_cast<double>(i) * l.Tick);
    l.Texts.push_back(
        {QRectF(0, y - 8, left - LabelGap, 16), values[i], Qt::AlignRight | Qt::AlignVCenter});
  }

  l.Step = Current.LabelStep > 0
               ? Current.LabelStep
               : std::max(1, static_cast<int>(std::ceil((labelWidth + 2 * LabelGap) / slot)));
  // Row labels; turned upright when they do not fit side by side. A label wider than the
  // time of day is kept inside the chart.
  const bool upright = l.Step * slot < labelWidth + LabelGap;
  for (int i = 0; i < rows; i += l.Step) {
    const double x = area.left() + (i + 0.5) * slot;
    const QString t = i < static_cast<int>(Current.Labels.size()) ? Current.Labels[i] : QString();
    if (upright) {
      l.Texts.push_back(
          {QRectF(x - fm.ascent() / 2.0, area.bottom() + 6, fm.height(), BottomMargin - 8), t,
           Qt::AlignRight | Qt::AlignVCenter, true, true});
    } else {
      const double w = fm.horizontalAdvance(t);
      const double x0 = std::clamp(x - w / 2, 0.0, std::max(0.0, width() - w));
      l.Texts.push_back({QRectF(x0, area.bottom() + 6, w, fm.height()), t,
                         Qt::AlignHCenter | Qt::AlignTop, false, true});
    }
  }

  // A label under the covered corner is moved out by narrowing the plot area.
  for (const TChartText& t : l.Texts) {
    if (!t.RowLabel || Covered.isEmpty()) continue;
    const QRectF ink =
        t.Upright ? QRectF(t.Box.topLeft(), QSizeF(t.Box.width(), fm.horizontalAdvance(t.Text)))
                  : t.Box;
    if (ink.intersects(Covered) && extraRight < width() / 4.0)
      return Layout(extraRight + ink.right() - Covered.left() + LabelGap);
  }

  // Legend, top right.
  double lx = width() - RightMargin;
  for (int si = static_cast<int>(Current.Series.size()) - 1; si >= 0; --si) {
    const QString& name = Current.Series[si].Name;
    const double w = fm.horizontalAdvance(name);
    lx -= w;
    l.Texts.push_back({QRectF(lx, 3, w, fm.height()), name, Qt::AlignLeft | Qt::AlignVCenter});
    lx -= 26;
  }
  return l;
}

void TValueChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  const int rows = Current.Rows;
  if (rows <= 0 || Current.Series.empty()) return;

  const TLayout l = Layout();
  const QRectF& area = l.Area;
  const double slot = area.width() / rows;
  auto yOf = [&](double v) { return area.bottom() - (v - l.Lo) / (l.Hi - l.Lo) * area.height(); };
  const QFontMetrics fm(font());

  // Value grid and axes.
  p.setPen(QColor(220, 220, 220));
  for (double v = l.Lo; v <= l.Hi + l.Tick / 2; v += l.Tick)
    p.drawLine(area.left(), yOf(v), area.right(), yOf(v));
  p.setPen(Qt::black);
  p.drawLine(area.bottomLeft(), area.topLeft());
  p.drawLine(area.bottomLeft(), area.bottomRight());

  // Series.
  const int nSeries = static_cast<int>(Current.Series.size());
  p.setRenderHint(QPainter::Antialiasing, !IsBars && rows <= 2000);
  for (int si = 0; si < nSeries; ++si) {
    const auto& s = Current.Series[si];
    const QColor c = s.Colour.value_or(OwnColour);
    if (IsBars) {
      const double groupWidth = slot * 0.8;
      const double barWidth = groupWidth / nSeries;
      const double zero = yOf(std::clamp(0.0, l.Lo, l.Hi));
      for (int i = 0; i < rows && i < static_cast<int>(s.Values.size()); ++i) {
        const double x = area.left() + i * slot + slot * 0.1 + si * barWidth;
        const double y = yOf(s.Values[i]);
        p.fillRect(QRectF(x, std::min(y, zero), std::max(barWidth, 1.0), std::abs(zero - y)), c);
      }
    } else {
      const std::size_t n = std::min(static_cast<std::size_t>(rows), s.Values.size());
      std::vector<double> ys(n);
      for (std::size_t i = 0; i < n; ++i)
        ys[i] = yOf(s.Values[i]);
      DrawSeriesLine(p, ys, area.left(), slot, c, &Canvas);
    }
  }
  p.setRenderHint(QPainter::Antialiasing, false);

  // Ticks under the row labels.
  p.setPen(Qt::black);
  for (int i = 0; i < rows; i += l.Step) {
    const double x = area.left() + (i + 0.5) * slot;
    p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 4));
  }

  for (const TChartText& t : l.Texts) {
    if (!t.Upright) {
      p.drawText(t.Box, t.Flags, t.Text);
      continue;
    }
    p.save();
    p.translate(t.Box.left() + fm.ascent(), t.Box.top());
    p.rotate(-90);
    p.drawText(QRectF(-t.Box.height(), -fm.ascent(), t.Box.height(), t.Box.width()), t.Flags,
               t.Text);
    p.restore();
  }

  // Legend colour boxes, left of their names.
  double lx = width() - RightMargin;
  for (int si = nSeries - 1; si >= 0; --si) {
    const auto& s = Current.Series[si];
    lx -= fm.horizontalAdvance(s.Name) + 14;
    p.fillRect(QRectF(lx, 3 + (fm.height() - 10) / 2.0, 10, 10), s.Colour.value_or(OwnColour));
    lx -= 12;
  }
}
