#include "chart_widget.h"

#include <QFontMetrics>
#include <QImage>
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

// The points of the line. Where several rows share a pixel column, the rows between its first
// and last only widen the stroke between its lowest and highest point, so the column keeps
// those four, in row order.
QPolygonF LinePoints(std::span<const double> ys, double left, double slot) {
  QPolygonF line;
  const std::size_t n = ys.size();
  auto xOf = [&](std::size_t i) { return left + (static_cast<double>(i) + 0.5) * slot; };
  if (slot >= 1) {
    line.reserve(static_cast<qsizetype>(n));
    for (std::size_t i = 0; i < n; ++i)
      line << QPointF(xOf(i), ys[i]);
    return line;
  }
  line.reserve(static_cast<qsizetype>(std::min(n, 4 * static_cast<std::size_t>(n * slot + 2))));
  for (std::size_t first = 0; first < n;) {
    const double column = std::floor(xOf(first));
    std::size_t last = first, lo = first, hi = first;
    while (last + 1 < n && std::floor(xOf(last + 1)) == column) {
      ++last;
      if (ys[last] < ys[lo]) lo = last;
      if (ys[last] > ys[hi]) hi = last;
    }
    std::size_t keep[4] = {first, std::min(lo, hi), std::max(lo, hi), last};
    for (int k = 0; k < 4; ++k)
      if (k == 0 || keep[k] != keep[k - 1]) line << QPointF(xOf(keep[k]), ys[keep[k]]);
    first = last + 1;
  }
  return line;
}

// Half the width of the line's pen.
constexpr double HalfLineWidth = 1;
// Points of one piece of the line.
constexpr qsizetype PiecePoints = 10;
// Pixels a segment rises or falls beyond which it counts as steep.
constexpr double SteepRise = 6;

// `from` moved away from `towards` by the pen's half width.
QPointF Stretched(QPointF from, QPointF towards) {
  QLineF l(towards, from);
  if (l.length() > 0) l.setLength(l.length() + HalfLineWidth);
  return l.p2();
}

// Smoothed pixels of steep segments, painted at once: each segment covers a pixel over what
// the others cover of it, as when the segments are drawn one after another.
class TSteepCover {
public:
  TSteepCover(const QRect& box, const QColor& colour)
      : Box(box), Cover(static_cast<std::size_t>(box.width()) * box.height()) {
    for (int a = 0; a < 256; ++a)
      Shade[a] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
  }

  // The stroke of `l`, flat at both ends, sampled at the centre of each row it crosses (each
  // column, where it runs more across than up) and covering the pixels of that row by how much
  // of them it spans.
  void Add(const QLineF& l) {
    const bool across = std::abs(l.dx()) > std::abs(l.dy());
    const QPointF a = l.p1() - Box.topLeft(), b = l.p2() - Box.topLeft();
    const double as = across ? a.x() : a.y(), ar = across ? a.y() : a.x();
    const double len = l.length();
    if (!(len > 0)) return;
    const double us = ((across ? b.x() : b.y()) - as) / len;
    const double ur = ((across ? b.y() : b.x()) - ar) / len;
    const int scans = across ? Box.width() : Box.height();
    const int runs = across ? Box.height() : Box.width();
    const int s0 = std::max(0, static_cast<int>(std::floor(std::min(as, as + us * len) - 1)));
    const int s1 = std::min(scans, static_cast<int>(std::ceil(std::max(as, as + us * len) + 1)));
    uint8_t* px = Cover.data();
    const std::size_t stride = static_cast<std::size_t>(Box.width());
    // Along the row through s + 0.5, the stroke lies within half the pen's width of the line
    // (between side0 and side1) and between its ends (end0 and end1), each linear in s.
    auto linear = [&](double r0, double k) { return std::pair{r0 - (as - 0.5) * k, k}; };
    auto side0 = linear(ar - HalfLineWidth / us, ur / us);
    auto side1 = linear(ar + HalfLineWidth / us, ur / us);
    if (us < 0) std::swap(side0, side1);
    const bool ends = std::abs(ur) > 1e-9;
    auto end0 = ends ? linear(ar, -us / ur) : std::pair{0.0, 0.0};
    auto end1 = ends ? linear(ar + len / ur, -us / ur) : std::pair{0.0, 0.0};
    if (ur < 0) std::swap(end0, end1);
    for (int s = s0; s < s1; ++s) {
      double lo = side0.first + s * side0.second, hi = side1.first + s * side1.second;
      if (ends) {
        lo = std::max(lo, end0.first + s * end0.second);
        hi = std::min(hi, end1.first + s * end1.second);
      } else if (const double along = (s + 0.5 - as) * us; along < 0 || along > len) {
        continue;
      }
      // In 1/256 of a pixel from here on.
      const int l256 = static_cast<int>(std::max(lo, 0.0) * 256);
      const int h256 = static_cast<int>(std::min(hi, static_cast<double>(runs)) * 256);
      if (h256 <= l256) continue;
      const int r0 = l256 >> 8, r1 = (h256 + 255) >> 8;
      uint8_t* row = px + (across ? r0 * stride + s : s * stride + r0);
      const std::size_t step = across ? stride : 1;
      auto cover = [](uint8_t& q, int part) {
        const int a = std::min(part, 255);
        q = static_cast<uint8_t>(q + a - (q * a + 127) / 255);
      };
      if (r1 - r0 == 1) {
        cover(*row, h256 - l256);
        continue;
      }
      // Whole pixels between the partly covered first and last.
      cover(*row, 256 - (l256 & 255));
      for (int r = 1; r < r1 - r0 - 1; ++r)
        row[r * step] = 255;
      cover(row[(r1 - r0 - 1) * step], h256 - ((r1 - 1) << 8));
    }
  }

  void Draw(QPainter& p) const {
    QImage image(Box.size(), QImage::Format_ARGB32_Premultiplied);
    const uint8_t* c = Cover.data();
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x)
        line[x] = Shade[*c++];
    }
    p.drawImage(Box.topLeft(), image);
  }

private:
  QRect Box;
  std::vector<uint8_t> Cover;
  QRgb Shade[256];
};

} // namespace

void DrawSeriesLine(QPainter& p, std::span<const double> ys, double left, double slot,
                    const QColor& colour) {
  QPolygonF line = LinePoints(ys, left, slot);
  QPen pen(colour, 2 * HalfLineWidth);
  if (line.size() < 2) {
    p.setPen(pen);
    p.drawPolyline(line);
    return;
  }
  // The raster engine takes seconds to fill one stroke over thousands of steep segments, and
  // milliseconds for short pieces. The pieces overlap by a segment, so every vertex keeps its
  // join within one piece; flat caps on ends stretched by half the pen's width are the
  // square caps of the whole line.
  line.front() = Stretched(line[0], line[1]);
  line.back() = Stretched(line.back(), line[line.size() - 2]);
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  // Smoothed, even a short piece of steep segments costs a millisecond; those are drawn as
  // separate lines, each reaching a little into its neighbours where their joins would be.
  const bool smooth = p.testRenderHint(QPainter::Antialiasing);
  auto steep = [&](qsizetype k) {
    return smooth && std::abs(line[k + 1].y() - line[k].y()) > SteepRise;
  };
  std::vector<QLineF> steepLines;
  for (qsizetype k = 0; k + 1 < line.size();) {
    if (steep(k)) {
      const QLineF l(line[k], line[k + 1]);
      const QPointF reach = (l.p2() - l.p1()) / l.length() * (HalfLineWidth / 2);
      steepLines.emplace_back(k == 0 ? l.p1() : l.p1() - reach,
                              k + 2 == line.size() ? l.p2() : l.p2() + reach);
      ++k;
      continue;
    }
    qsizetype end = k + 1;
    while (end + 1 < line.size() && !steep(end))
      ++end;
    for (qsizetype a = k;; a += PiecePoints - 2) {
      const qsizetype b = std::min(end + 1, a + PiecePoints);
      p.drawPolyline(line.constData() + a, static_cast<int>(b - a));
      if (b == end + 1) break;
    }
    k = end;
  }
  if (steepLines.empty()) return;
  // The raster engine smooths a steep line row by row at some microseconds a line; covering
  // the pixels here and painting them at once costs a fraction. That needs whole device
  // pixels under the painter's pixels.
  const QTransform& t = p.deviceTransform();
  if (t.type() > QTransform::TxTranslate || t.dx() != std::round(t.dx()) ||
      t.dy() != std::round(t.dy()) || p.device()->devicePixelRatio() != 1) {
    p.drawLines(steepLines.data(), static_cast<int>(steepLines.size()));
    return;
  }
  QRectF bounds;
  for (const QLineF& l : steepLines)
    bounds |= QRectF(l.p1(), l.p2()).normalized();
  const QRect box = bounds.adjusted(-2, -2, 2, 2).toAlignedRect();
  TSteepCover cover(box, colour);
  for (const QLineF& l : steepLines)
    cover.Add(l);
  cover.Draw(p);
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
      DrawSeriesLine(p, ys, area.left(), slot, c);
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
