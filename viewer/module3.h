// The charts of the stored records: one value, or two or three values side by side.
#pragma once

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

struct TChartSeries {
  QString Name;
  // Empty: the chart's own colour.
  std::optional<QColor> Colour;
  std::vector<double> Values;
};

struct TChartModel {
  int Rows = 0;
  std::vector<TChartSeries> Series;
  std::vector<QString> Labels;
  // A label and a tick every LabelStep rows; 0 lets the chart place them itself.
  int LabelStep = 0;
  // Bars or a line; empty keeps the type the chart has.
  std::optional<bool> Bars;
};

inline const QColor SeriesColourA{70, 130, 180};
inline const QColor SeriesColourB{34, 139, 34};
inline const QColor SeriesColourC{176, 48, 96};

// Up to 100 rows the chart places its labels; beyond, every rows/50 rows, halves to even.
int LabelStepFor(int rows);
// Characters 12 to 19 of a record's time: the time of day.
QString RowLabel(const std::string& time);

// Each gives the chart of the stored records, or nothing with no record (the chart then
// keeps what it shows).
std::optional<TChartModel> ChartValue(int k, bool bars);
std::optional<TChartModel> ChartTwoValues(int a, int b);
std::optional<TChartModel> ChartThreeValues(int a, int b, int c);
