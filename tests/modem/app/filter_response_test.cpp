#include "ax25_demod.h"
#include "ax25_filter.h"
#include "kv_settings.h"

#include <QApplication>
#include <QColor>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

class FilterResponse : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "filter_response_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  void SetUp() override {
    ResetSettingsVariables();
    InitDemodulators();
    Coefs.fill(0);
  }
  static bool IsBlue(const QImage& img, int x, int y) {
    return QColor(img.pixel(x, y)) == QColor(0, 0, 255);
  }
  // The rows on which column x has a blue pixel.
  static std::vector<int> BlueRows(const QImage& img, int x) {
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
      if (IsBlue(img, x, y)) rows.push_back(y);
    return rows;
  }
  std::array<float, 2048> Coefs;
};

TEST_F(FilterResponse, ImpulseTableDrawsAFlatLineAtZeroDecibels) {
  Coefs[0] = 1;
  const auto values = FilterResponseValues(Coefs, 8);
  for (int i = 0; i < ResponseValues; ++i)
    ASSERT_NEAR(values[i], 0, 1e-3) << i;
  TForm4 form;
  form.ShowFilterResponse(Coefs, 8);
  const QImage& img = form.Picture();
  EXPECT_EQ(img.size(), QSize(642, 312));
  for (int x : {31, 100, 300, 500, 620})
    EXPECT_EQ(BlueRows(img, x), std::vector<int>{11}) << x;
}

TEST_F(FilterResponse, LowPassFallsOffAndStaysInsideThePlot) {
  RXSampleRateCorr = 12000;
  DesignLowPass(128, Coefs, 400);
  const auto values = FilterResponseValues(Coefs, 128);
  // Pass band at 0 dB, -6 dB (21 pixels) about the cutoff, deep stop band.
  EXPECT_NEAR(values[0], 0, 0.5);
  const int cutoffBin = static_cast<int>(std::lrint(400.0 * 1102 / 12000));
  EXPECT_NEAR(values[cutoffBin], -21, 4);
  EXPECT_LT(values[300], -200);
  TForm4 form;
  form.ShowFilterResponse(Coefs, 128);
  const QImage& img = form.Picture();
  EXPECT_TRUE(IsBlue(img, 31, 11));
  // The stop band reaches the bottom row, H - 22, and nothing is drawn below it.
  int lowest = 0;
  for (int x = 31; x < 631; ++x) {
    const auto rows = BlueRows(img, x);
    if (!rows.empty()) lowest = std::max(lowest, rows.back());
  }
  EXPECT_EQ(lowest, 312 - 22);
}

TEST_F(FilterResponse, GridLinesAndLabels) {
  QImage img(642, 312, QImage::Format_RGB32);
  DrawResponseGrid(img);
  // Solid lines every 150 pixels across and 70 down; dotted ones between them.
  auto dark = [&](int x, int y) { return QColor(img.pixel(x, y)).lightness() < 128; };
  for (int x : {181, 331, 481})
    EXPECT_TRUE(dark(x, 150)) << x;
  for (int y : {81, 151, 221})
    EXPECT_TRUE(dark(200, y)) << y;
  EXPECT_TRUE(dark(30, 100));   // the frame
  EXPECT_FALSE(dark(100, 100)); // inside a grid cell
  // Labels drawn somewhere in the left margin and below the plot.
  int marks = 0;
  for (int y = 0; y < 312; ++y)
    for (int x = 0; x < 28; ++x)
      marks += dark(x, y);
  EXPECT_GT(marks, 20);
  DrawResponseCurve(img, {}, 0); // nothing to draw, nothing breaks
}

} // namespace
