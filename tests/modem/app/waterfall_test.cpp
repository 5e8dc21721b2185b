/*
 * Checks the waterfall: the palette ramps, how 16-bit samples in History become per-bin levels in
 * WaterfallLevels and a new top row in WaterfallBitmaps, the one-row scroll per drawn line, and
 * the frequency ruler. Before each test the fixture makes the window, the palette and 1024 by 88
 * bitmaps, and clears History to silence. Most tests draw slot 1; slot 2 is read to show that
 * drawing one slot leaves another alone.
 */
#include "rgb_rad.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class Waterfall : public ::testing::Test {
protected:
  void SetUp() override {
    MakeWaterfallWindow();
    InitWaterfallPalette();
    CreateWaterfallBitmaps(1024, 88);
    History.fill(0);
  }
  // A full-scale sine centred on `bin`.
  void Tone(int bin, double amplitude = 32767) {
    // The frequency is bin cycles per 2048 samples, so bin 100 gives exactly 100 periods every
    // 2048 samples; lrint rounds each sample before the narrowing cast.
    for (int i = 0; i < HistoryLength; ++i)
      History[i] =
          static_cast<int16_t>(std::lrint(amplitude * std::sin(2 * M_PI * bin * i / 2048.0)));
  }
  std::array<int16_t, HistoryLength> History;
};

TEST_F(Waterfall, PaletteRampsMeetAtTheirEnds) {
  struct Case {
    int index;
    TPaletteEntry colour;
  };
  // Ramp ends sit on multiples of 51, and the midpoints show 5 colour steps per index: index 25
  // has blue 25 x 5 = 125, and index 230, 26 past yellow, has green 255 - 26 x 5 = 125.
  const Case cases[] = {{0, {0, 0, 0}},     {51, {0, 0, 255}},    {102, {0, 255, 255}},
                        {153, {0, 255, 0}}, {204, {255, 255, 0}}, {255, {255, 0, 0}},
                        {25, {0, 0, 125}},  {230, {255, 125, 0}}};
  for (const auto& c : cases) {
    uint8_t r, g, b;
    GetPaletteColor(static_cast<uint8_t>(c.index), r, g, b);
    EXPECT_EQ(r, c.colour.r) << c.index;
    EXPECT_EQ(g, c.colour.g) << c.index;
    EXPECT_EQ(b, c.colour.b) << c.index;
  }
}

TEST_F(Waterfall, SilenceIsBlackInBothModes) {
  for (bool colour : {false, true}) {
    DrawWaterfallPixels(1, History, colour);
    for (int k = 0; k < WaterfallBins; ++k)
      ASSERT_EQ(WaterfallLevels[1][k], 0);
    for (int x = 0; x < 1024; ++x)
      ASSERT_EQ(WaterfallBitmaps[1].Row(0)[x], WaterfallPixel(0, 0, 0));
  }
}

TEST_F(Waterfall, FullScaleToneReachesTheTopLevelAtItsBin) {
  Tone(100);
  DrawWaterfallPixels(1, History, false);
  EXPECT_EQ(WaterfallLevels[1][100], 255);
  // Bin 600, far from the tone, stays at level 0.
  EXPECT_EQ(WaterfallLevels[1][600], 0);
  EXPECT_EQ(WaterfallBitmaps[1].Row(0)[100], WaterfallPixel(255, 255, 255));
  DrawWaterfallPixels(1, History, true);
  EXPECT_EQ(WaterfallBitmaps[1].Row(0)[100], WaterfallPixel(255, 0, 0));
  // Channel B's picture is untouched.
  EXPECT_EQ(WaterfallBitmaps[2].Row(0)[100], WaterfallPixel(0, 0, 0));
}

TEST_F(Waterfall, LevelsFollowTheLogarithmOfTheMagnitude) {
  // A windowed real tone of amplitude A has |X| = A N/4 at its bin; one level per 1/22 of a
  // doubling.
  for (double amplitude : {32767.0 / 64, 32767.0 / 256, 2000.0}) {
    Tone(300, amplitude);
    ComputeWaterfallLevels(2, History);
    // The expected level is 22 x log2(a) + 255. For amplitude 32767/64, a is about 0.110 and log2
    // about -3.18, giving about 185; a quarter of that amplitude is two doublings lower, at about
    // 141.
    const double a = amplitude * 512 * 4.2e-7;
    EXPECT_NEAR(WaterfallLevels[2][300], 22 * std::log2(a) + 255, 0.6) << amplitude;
  }
}

TEST_F(Waterfall, PictureScrollsDownOneRowPerLine) {
  Tone(200);
  DrawWaterfallPixels(1, History, false);
  const uint32_t firstTop = WaterfallBitmaps[1].Row(0)[200];
  History.fill(0);
  DrawWaterfallPixels(1, History, false);
  EXPECT_EQ(WaterfallBitmaps[1].Row(1)[200], firstTop);
  EXPECT_EQ(WaterfallBitmaps[1].Row(0)[200], WaterfallPixel(0, 0, 0));
  // Height reads 68 although SetUp passed 88 to CreateWaterfallBitmaps.
  EXPECT_EQ(WaterfallBitmaps[1].Height, 68);
}

TEST_F(Waterfall, NarrowPictureDrawsOnlyItsWidth) {
  CreateWaterfallBitmaps(700, 88);
  Tone(699);
  DrawWaterfallPixels(1, History, false);
  EXPECT_EQ(WaterfallBitmaps[1].Row(0)[699], WaterfallPixel(255, 255, 255));
  // Row 1 starts right after pixel 699 of row 0: the line did not spill into it.
  EXPECT_EQ(WaterfallBitmaps[1].Row(1)[0], WaterfallPixel(0, 0, 0));
}

TEST(Ruler, MarksForCommonRates) {
  struct Case {
    float rate;
    std::size_t marks;
    int lastLabel;
  };
  // At 12000 the 6000 Hz mark falls exactly on pixel 1024, still drawn.
  const Case cases[] = {{12000, 61, 6000}, {11025, 56, 5000}, {13000, 66, 6000}};
  // 1024 pixels span half the rate with a mark every 100 Hz: 12000 gives 0 to 6000 Hz in 61 marks,
  // 11025 stops at 5500 (56 marks) and 13000 at 6500 (66). Labels fall on every tenth mark, so the
  // last label is the highest whole thousand.
  for (const auto& c : cases) {
    const auto marks = RulerMarks(c.rate);
    ASSERT_EQ(marks.size(), c.marks) << c.rate;
    int last = -1;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      EXPECT_LE(marks[i].X, 1024);
      EXPECT_EQ(marks[i].Long, i % 5 == 0);
      if (marks[i].Label >= 0) last = marks[i].Label;
    }
    EXPECT_EQ(last, c.lastLabel) << c.rate;
  }
  const auto m = RulerMarks(12000);
  // X is truncated: 1024 / 60 = 17.07 gives 17, and 3 x 17.07 = 51.2 gives 51.
  EXPECT_EQ(m[1].X, 17); // 17.07 pixels per 100 Hz
  EXPECT_EQ(m[3].X, 51); // 51.2
  EXPECT_EQ(m[10].Label, 1000);
  EXPECT_EQ(m[11].Label, -1);
  // A zero or negative rate yields no marks.
  EXPECT_TRUE(RulerMarks(0).empty());
  EXPECT_TRUE(RulerMarks(-5).empty());
}

} // namespace
