/*
 * Builds chart models from the stored records. Chart turns records 1 to RecordCount into one
 * series per valid value index and one time-of-day label per row. The three public builders choose
 * the values and the colours, and whether the chart type is set.
 */
#include "module3.h"

#include "module1.h"

#include <cmath>
#include <initializer_list>

int LabelStepFor(int rows) {
  if (rows <= 100) return 0;
  // nearbyint under the default rounding mode rounds halves to even. For example, 125 rows give
  // 2.5, so 2, and 175 rows give 3.5, so 4.
  return static_cast<int>(std::nearbyint(rows / 50.0));
}

QString RowLabel(const std::string& time) {
  if (time.size() <= 11) return {};
  return QString::fromLatin1(time.substr(11, 8));
}

namespace {

std::optional<TChartModel> Chart(std::initializer_list<int> keys,
                                 std::initializer_list<QColor> colours) {
  const int n = ViewerStore.RecordCount;
  if (n <= 0) return std::nullopt;
  TChartModel m;
  m.Rows = n;
  m.LabelStep = LabelStepFor(n);
  auto colour = colours.begin();
  for (const int k : keys) {
    if (k < 0 || k >= ValueCount) continue;
    TChartSeries s;
    s.Name = QString::fromLatin1(ValueTable[k].Name);
    // A skipped key takes no colour, so the colours go to the valid keys in their order.
    if (colour != colours.end()) s.Colour = *colour++;
    s.Values.reserve(n);
    for (int i = 1; i <= n; ++i)
      s.Values.push_back(ViewerStore.Records[i].values[k]);
    m.Series.push_back(std::move(s));
  }
  m.Labels.reserve(n);
  for (int i = 1; i <= n; ++i)
    m.Labels.push_back(RowLabel(ViewerStore.Records[i].time));
  return m;
}

} // namespace

std::optional<TChartModel> ChartValue(int k, bool bars) {
  auto m = Chart({k}, {});
  if (m) m->Bars = bars;
  return m;
}

std::optional<TChartModel> ChartTwoValues(int a, int b) {
  return Chart({a, b}, {SeriesColourA, SeriesColourB});
}

std::optional<TChartModel> ChartThreeValues(int a, int b, int c) {
  return Chart({a, b, c}, {SeriesColourA, SeriesColourB, SeriesColourC});
}
