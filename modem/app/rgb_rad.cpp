/*
 * Turns a channel's 2048-sample history into one waterfall line: a Hann-windowed transform, 1024
 * byte levels, and a new top row in that channel's scrolling picture, in grey or through the
 * palette. The window and palette tables start zeroed, so MakeWaterfallWindow and
 * InitWaterfallPalette must run before any lines are drawn.
 */
#include "rgb_rad.h"

#include "Complexs.h"
#include "FFTs.h"

#include <cmath>
#include <cstring>

std::array<float, HistoryLength> WaterfallWindow;
std::array<TPaletteEntry, 256> WaterfallPalette;
std::array<std::array<uint8_t, WaterfallBins>, 3> WaterfallLevels;
std::array<TWaterfallBitmap, 3> WaterfallBitmaps;

namespace {
// Transform buffers shared by both channels.
std::array<TComplex, HistoryLength> FftIn;
std::array<TComplex, HistoryLength> FftOut;
} // namespace

void MakeWaterfallWindow() {
  // Hann window over 2048 points: d is 2π/2047, so entries 0 and 2047 are 0 and the middle entries
  // are near 1.
  const float d = static_cast<float>(2 * M_PI / (HistoryLength - 1));
  for (int i = 0; i < HistoryLength; ++i)
    WaterfallWindow[i] = static_cast<float>(0.5 - 0.5 * std::cos(double(i) * d));
}

void InitWaterfallPalette() {
  // Five bands of 52 shades that step by 5, going from black through blue, cyan, green and yellow
  // to red; neighbouring bands meet on shared indices such as 51, where both write the same
  // colour.
  for (int j = 0; j <= 51; ++j) {
    const uint8_t c = static_cast<uint8_t>(5 * j);
    const uint8_t nc = static_cast<uint8_t>(255 - c);
    WaterfallPalette[0 + j] = {0, 0, c};
    WaterfallPalette[51 + j] = {0, c, 255};
    WaterfallPalette[102 + j] = {0, 255, nc};
    WaterfallPalette[153 + j] = {c, 255, 0};
    WaterfallPalette[204 + j] = {255, nc, 0};
  }
}

void GetPaletteColor(uint8_t index, uint8_t& r, uint8_t& g, uint8_t& b) {
  r = WaterfallPalette[index].r;
  g = WaterfallPalette[index].g;
  b = WaterfallPalette[index].b;
}

void CreateWaterfallBitmaps(int paintBoxWidth, int paintBoxHeight) {
  for (int ch = 1; ch <= 2; ++ch) {
    auto& bm = WaterfallBitmaps[ch];
    bm.Width = paintBoxWidth > 0 ? paintBoxWidth : 0;
    // A paint box 20 rows high or less gives an empty picture; index 0 stays unused.
    bm.Height = paintBoxHeight > RulerHeight ? paintBoxHeight - RulerHeight : 0;
    bm.Pixels.assign(static_cast<std::size_t>(bm.Width) * bm.Height, WaterfallPixel(0, 0, 0));
  }
}

void ComputeWaterfallLevels(uint8_t ch, std::span<const int16_t, HistoryLength> history) {
  if (ch < 1 || ch > 2) return;
  for (int i = 0; i < HistoryLength; ++i)
    FftIn[i] = MakeComplex(static_cast<float>(history[i]) * WaterfallWindow[i], 0);
  FFT(FftIn, FftOut, HistoryLength);
  for (int k = 0; k < WaterfallBins; ++k) {
    // Levels are logarithmic: a scaled magnitude of 1 gives 255 and each halving drops the level
    // by 22, so 0.5 gives 233; below about 3.2e-4 the value goes negative and is held at 0.
    float a = ComplexAbs(FftOut[k]) * 4.2e-7f;
    if (a < 1e-5f) a = 1e-5f;
    if (a > 1) a = 1;
    float v = static_cast<float>(22.0 * std::log2(double(a)) + 255.0);
    if (v < 0) v = 0;
    WaterfallLevels[ch][k] = static_cast<uint8_t>(std::nearbyint(v));
  }
}

void DrawWaterfallPixels(uint8_t ch, std::span<const int16_t, HistoryLength> history, bool colour) {
  if (ch < 1 || ch > 2) return;
  ComputeWaterfallLevels(ch, history);
  auto& bm = WaterfallBitmaps[ch];
  if (bm.Width == 0 || bm.Height == 0) return;
  if (bm.Height > 1)
    std::memmove(bm.Row(1), bm.Row(0),
                 sizeof(uint32_t) * static_cast<std::size_t>(bm.Width) * (bm.Height - 1));
  uint32_t* row = bm.Row(0);
  const int n = bm.Width < WaterfallBins ? bm.Width : WaterfallBins;
  for (int x = 0; x < n; ++x) {
    const uint8_t L = WaterfallLevels[ch][x];
    if (colour) {
      uint8_t r, g, b;
      GetPaletteColor(L, r, g, b);
      row[x] = WaterfallPixel(r, g, b);
    } else {
      row[x] = WaterfallPixel(L, L, L);
    }
  }
}

std::vector<TRulerMark> RulerMarks(float sampleRate) {
  std::vector<TRulerMark> marks;
  // A rate of zero or less would put every mark at infinity; draw none.
  if (!(sampleRate > 0)) return marks;
  // Marks are 100 Hz apart and a pixel spans rate/2048 Hz, so P = 204800/rate pixels, and the
  // count reaches half the rate; for example, a rate of 11025 gives P ≈ 18.6 and 56 marks, the
  // last at pixel 1022.
  const float P = 2048.0f * 100.0f / sampleRate;
  const uint16_t count =
      static_cast<uint16_t>(static_cast<long>(std::nearbyint(double(sampleRate) * 0.005)) + 1);
  for (int i = 0; i < count; ++i) {
    const long x = std::lrint(double(i) * P);
    if (x > 1024) continue;
    marks.push_back({static_cast<int>(x), i % 5 == 0, i % 10 == 0 ? i * 100 : -1});
  }
  return marks;
}
