// Waterfall spectrum pictures: the window function, the levels of a line, the palette, the
// scrolling channel pictures and the frequency ruler's marks. Widget-free: the main window
// shows the pixel buffers and draws the ruler's marks and labels.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

constexpr int HistoryLength = 2048;
constexpr int WaterfallBins = HistoryLength / 2;
constexpr int RulerHeight = 20;

struct TPaletteEntry {
  uint8_t r, g, b;
};

// A 32-bit picture, one uint32_t per pixel laid out as bytes blue, green, red, x in memory
// (the form of an RGB32 image), rows top to bottom.
struct TWaterfallBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;
  uint32_t* Row(int y) { return Pixels.data() + static_cast<std::size_t>(y) * Width; }
  const uint32_t* Row(int y) const { return Pixels.data() + static_cast<std::size_t>(y) * Width; }
};

struct TRulerMark {
  int X;
  bool Long; // every 500 Hz
  int Label; // frequency in Hz written above the mark, or -1 for none
};

extern std::array<float, HistoryLength> WaterfallWindow;
extern std::array<TPaletteEntry, 256> WaterfallPalette;
// Index 1 and 2: channels A and B.
extern std::array<std::array<uint8_t, WaterfallBins>, 3> WaterfallLevels;
extern std::array<TWaterfallBitmap, 3> WaterfallBitmaps;

void MakeWaterfallWindow();
void InitWaterfallPalette();
void GetPaletteColor(uint8_t index, uint8_t& r, uint8_t& g, uint8_t& b);

// Creates both channel pictures, opaque black, for a paint box of the given size (the
// pictures are 20 rows less high, leaving room for the ruler).
void CreateWaterfallBitmaps(int paintBoxWidth, int paintBoxHeight);

// Levels of the lowest 1024 bins of the windowed 2048-point spectrum of `history`.
void ComputeWaterfallLevels(uint8_t ch, std::span<const int16_t, HistoryLength> history);

// One new line for channel 1 or 2: levels, scroll the picture down one row, write row 0 in
// grey or, with `colour`, through the palette.
void DrawWaterfallPixels(uint8_t ch, std::span<const int16_t, HistoryLength> history, bool colour);

// The ruler marks for the corrected input rate, those beyond pixel 1024 left out.
std::vector<TRulerMark> RulerMarks(float sampleRate);

// Packs a colour the way the pictures hold it.
constexpr uint32_t WaterfallPixel(uint8_t r, uint8_t g, uint8_t b) {
  return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}
