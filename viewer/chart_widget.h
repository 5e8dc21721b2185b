// The chart of the main window: bars or a line per series over the stored records.
//
// Drawn by the viewer itself: record times repeat (several frames a second, or every frame
// behind one timestamp record), which category axes that keep labels unique cannot show,
// and the chart is redrawn with up to 10000 rows on every live frame.
#pragma once

#include "module3.h"

#include <QRgb>
#include <QWidget>

#include <span>
#include <vector>

class QPainter;

// A text the chart draws: the box it takes on the widget, and whether it runs upright
// (bottom to top, along the box's height).
struct TChartText {
  QRectF Box;
  QString Text;
  int Flags = 0;
  bool Upright = false;
  // A row label below the category axis (the others are value labels and the legend).
  bool RowLabel = false;
};

// Room for drawing a smoothed line, kept from one drawing to the next: memory fresh from the
// system costs more to touch than the drawing itself.
struct TLineCanvas {
  std::vector<float> Cells;
  std::vector<QRgb> Pixels;
};

// The line of one series through the points at `ys`, row i at x = left + (i + 0.5) * slot: the
// picture of one polyline with a pen of width 2 (to a device pixel where it is not smoothed),
// at a cost near that of bars whatever the values. `canvas` may be kept for the next line.
void DrawSeriesLine(QPainter& p, std::span<const double> ys, double left, double slot,
                    const QColor& colour, TLineCanvas* canvas = nullptr);

class TValueChart : public QWidget {
  Q_OBJECT
public:
  explicit TValueChart(QWidget* parent = nullptr);

  // Takes the model's rows, series and labels; a model without a type keeps the current one.
  void SetModel(TChartModel model);
  const TChartModel& Model() const { return Current; }
  bool Bars() const { return IsBars; }
  // The spacing of labels and ticks actually drawn, automatic placing resolved.
  int EffectiveLabelStep() const;
  // A part of the chart that another control covers; no row label is drawn under it.
  void SetCovered(const QRectF& corner);
  // The texts of the current drawing, where they are drawn.
  std::vector<TChartText> Texts() const;

protected:
  void paintEvent(QPaintEvent*) override;

private:
  // Where everything of the current drawing goes.
  struct TLayout {
    double Lo = 0, Hi = 1, Tick = 1; // value axis
    QRectF Area;                     // the plot area
    int Step = 1;                    // rows from one row label to the next
    std::vector<TChartText> Texts;
  };
  // `extraRight` widens the room right of the plot area.
  TLayout Layout(double extraRight = 0) const;
  TChartModel Current;
  TLineCanvas Canvas;
  QRectF Covered;
  bool IsBars = true;
};
