// The main window's waterfalls: the off-screen pictures, one line per call, the ruler and
// the paint boxes that show them.
#include "kv_waterfall.h"

#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_settings.h"
#include "rgb_rad.h"

#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {
// Copies the overlap of `from` onto `to` at row `top`; both pictures hold 32-bit pixels,
// so whole rows go at once and nothing is allocated.
void CopyRows(const uint32_t* from, int fromWidth, int fromHeight, int fromStride, QImage& to,
              int top) {
  const int w = std::min(fromWidth, to.width());
  const int h = std::min(fromHeight, to.height() - top);
  for (int y = 0; y < h; ++y)
    std::memcpy(to.scanLine(top + y), reinterpret_cast<const uint8_t*>(from) + y * fromStride,
                sizeof(uint32_t) * static_cast<std::size_t>(w));
}

void CopyImage(const QImage& from, QImage& to, int top) {
  if (from.isNull()) return;
  CopyRows(reinterpret_cast<const uint32_t*>(from.constBits()), from.width(), from.height(),
           static_cast<int>(from.bytesPerLine()), to, top);
}
} // namespace

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent) {
  // Placed by hand in its panel, not by a layout, so that the 1024-pixel box never makes
  // the window wider than the user wants it.
  setGeometry(0, 0, 1024, 88);
  setAttribute(Qt::WA_OpaquePaintEvent);
  Shown = QImage(width(), height(), QImage::Format_RGB32);
  Shown.fill(Qt::black);
}

void TPaintBox::Draw(const QImage& picture) {
  CopyImage(picture, Shown, 0);
  update();
}

void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, Shown);
}

void TForm1::CreateBitmaps() {
  const int w = PaintBox1->width();
  const int h = PaintBox1->height();
  // Channel B's picture takes its size from the first box too.
  CreateWaterfallBitmaps(w, h);
  RulerBitmap = QImage(w, RulerHeight, QImage::Format_RGB32);
  RulerBitmap.fill(Qt::black);
  CompositeBitmap = QImage(w, h, QImage::Format_RGB32);
  CompositeBitmap.fill(Qt::black);
}

void TForm1::DrawWaterfallLine(uint8_t ch) {
  if (ch < 1 || ch > 2) return;
  DrawWaterfallPixels(ch, std::span<const int16_t, HistoryLength>(SampleHistory[ch]), DispMode);
  PaintWaterfall(ch);
}

void TForm1::PaintWaterfall(uint8_t ch) {
  if (CompositeBitmap.isNull()) return;
  if (ch >= 1 && ch <= 2) {
    const TWaterfallBitmap& bm = WaterfallBitmaps[ch];
    if (!bm.Pixels.empty())
      CopyRows(bm.Pixels.data(), bm.Width, bm.Height, static_cast<int>(sizeof(uint32_t)) * bm.Width,
               CompositeBitmap, RulerHeight);
  }
  if (ch == 1)
    PaintBox1->Draw(CompositeBitmap);
  else if (ch == 2)
    PaintBox3->Draw(CompositeBitmap);
}

void TForm1::DrawRuler() {
  if (RulerBitmap.isNull()) return;
  {
    QPainter p(&RulerBitmap);
    p.fillRect(RulerBitmap.rect(), Qt::black);
    QFont font = p.font();
    font.setPointSize(8);
    // Plain white on black, as the marks are.
    font.setStyleStrategy(QFont::NoAntialias);
    p.setFont(font);
    p.setPen(Qt::white);
    for (const TRulerMark& m : RulerMarks(RXSampleRateCorr)) {
      // A line from the bottom edge up to row 13 (long) or 16 (short), its end point left
      // out as a polyline leaves it.
      const int top = m.Long ? 14 : 17;
      p.fillRect(m.X, top, 1, RulerHeight - top, Qt::white);
      if (m.Label >= 0)
        p.drawText(QRect(m.X - 12, 1, 64, RulerHeight - 1), Qt::AlignLeft | Qt::AlignTop,
                   QString::number(m.Label));
    }
  }
  CopyImage(RulerBitmap, CompositeBitmap, 0);
}
