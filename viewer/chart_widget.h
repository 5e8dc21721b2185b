// The chart of the main window: bars or a line per series over the stored records.
//
// Drawn by the viewer itself: record times repeat (several frames a second, or every frame
// behind one timestamp record), which category axes that keep labels unique cannot show,
// and the chart is redrawn with up to 10000 rows on every live frame.
#pragma once

#include "module3.h"

#include <QWidget>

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

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QRectF PlotArea() const;
  TChartModel Current;
  bool IsBars = true;
};
