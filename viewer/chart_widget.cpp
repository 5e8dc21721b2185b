#include "chart_widget.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// The series colour when the routine gives none.
const QColor OwnColour{52, 101, 164};
constexpr double LeftMargin = 52, RightMargin = 10, TopMargin = 22, BottomMargin = 56;

double NiceStep(double span) {
  if (!(span > 0)) return 1;
  const double raw = span / 5;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double f : {1.0, 2.0, 5.0, 10.0})
    if (raw <= f * mag) return f * mag;
  return 10 * mag;
}

} // namespace

TValueChart::TValueChart(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TValueChart::SetModel(TChartModel model) {
  if (model.Bars) IsBars = *model.Bars;
  Current = std::move(model);
  update();
}

QRectF TValueChart::PlotArea() const {
  return QRectF(LeftMargin, TopMargin, std::max(1.0, width() - LeftMargin - RightMargin),
                std::max(1.0, height() - TopMargin - BottomMargin));
}

int TValueChart::EffectiveLabelStep() const {
  if (Current.LabelStep > 0) return Current.LabelStep;
  if (Current.Rows <= 0) return 1;
  const double slot = PlotArea().width() / Current.Rows;
  const double labelWidth = QFontMetrics(font()).horizontalAdvance(QStringLiteral("00:00:00")) + 8;
  return std::max(1, static_cast<int>(std::ceil(labelWidth / slot)));
}

void TValueChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  const int rows = Current.Rows;
  if (rows <= 0 || Current.Series.empty()) return;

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
  const double tick = NiceStep(hi - lo);
  lo = std::floor(lo / tick) * tick;
  hi = std::ceil(hi / tick) * tick;

  const QRectF area = PlotArea();
  const double slot = area.width() / rows;
  auto yOf = [&](double v) { return area.bottom() - (v - lo) / (hi - lo) * area.height(); };
  const QFontMetrics fm(font());

  // Value axis with its grid.
  p.setPen(QColor(220, 220, 220));
  for (double v = lo; v <= hi + tick / 2; v += tick)
    p.drawLine(area.left(), yOf(v), area.right(), yOf(v));
  p.setPen(Qt::black);
  for (double v = lo; v <= hi + tick / 2; v += tick) {
    const QString t = QString::number(v, 'g', 10);
    p.drawText(QRectF(0, yOf(v) - 8, LeftMargin - 4, 16), Qt::AlignRight | Qt::AlignVCenter, t);
  }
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
      const double zero = yOf(std::clamp(0.0, lo, hi));
      for (int i = 0; i < rows && i < static_cast<int>(s.Values.size()); ++i) {
        const double x = area.left() + i * slot + slot * 0.1 + si * barWidth;
        const double y = yOf(s.Values[i]);
        p.fillRect(QRectF(x, std::min(y, zero), std::max(barWidth, 1.0), std::abs(zero - y)), c);
      }
    } else {
      QPolygonF line;
      line.reserve(rows);
      for (int i = 0; i < rows && i < static_cast<int>(s.Values.size()); ++i)
        line << QPointF(area.left() + (i + 0.5) * slot, yOf(s.Values[i]));
      p.setPen(QPen(c, 2));
      p.drawPolyline(line);
    }
  }
  p.setRenderHint(QPainter::Antialiasing, false);

  // Category labels and ticks; turned upright when they do not fit side by side.
  const int step = EffectiveLabelStep();
  const int labelWidth = fm.horizontalAdvance(QStringLiteral("00:00:00"));
  const bool upright = step * slot < labelWidth + 4;
  p.setPen(Qt::black);
  for (int i = 0; i < rows; i += step) {
    const double x = area.left() + (i + 0.5) * slot;
    p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 4));
    const QString t = i < static_cast<int>(Current.Labels.size()) ? Current.Labels[i] : QString();
    if (upright) {
      p.save();
      p.translate(x + fm.ascent() / 2.0, area.bottom() + 6);
      p.rotate(-90);
      p.drawText(QRectF(-BottomMargin + 8, -fm.ascent(), BottomMargin - 8, fm.height()),
                 Qt::AlignRight | Qt::AlignVCenter, t);
      p.restore();
    } else {
      p.drawText(QRectF(x - labelWidth, area.bottom() + 6, 2 * labelWidth, fm.height()),
                 Qt::AlignHCenter | Qt::AlignTop, t);
    }
  }

  // Legend, top right.
  double lx = width() - RightMargin;
  for (int si = nSeries - 1; si >= 0; --si) {
    const auto& s = Current.Series[si];
    const double w = fm.horizontalAdvance(s.Name);
    lx -= w;
    p.setPen(Qt::black);
    p.drawText(QRectF(lx, 3, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, s.Name);
    lx -= 14;
    p.fillRect(QRectF(lx, 3 + (fm.height() - 10) / 2.0, 10, 10), s.Colour.value_or(OwnColour));
    lx -= 12;
  }
}
