/*
 * Computes and draws the frequency response of an FIR filter. FilterResponseValues feeds a unit
 * impulse through FirFilter and takes the FFT of the resulting 1102 samples. It turns each bin's
 * magnitude, relative to the largest, into pixels below the 0 dB line. DrawResponseGrid then
 * paints the background, grid and labels over the whole image, and DrawResponseCurve draws the
 * first ResponseDrawn bins on top, so the grid must come first. The shared Work arrays serve one
 * call at a time.
 */
#include "ax25_filter.h"

#include "Complexs.h"
#include "FFTs.h"
#include "ax25_demod.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

TForm4* Form4 = nullptr;

namespace {

constexpr int ImageWidth = 642;
constexpr int ImageHeight = 312;
constexpr int WorkLength = 4096;

// Work arrays of the window, kept off the stack.
struct TResponseWork {
  std::array<float, WorkLength> Impulse{};
  std::array<float, WorkLength> History{};
  std::array<float, WorkLength> Response{};
  std::array<TComplex, WorkLength> FftIn{};
  std::array<TComplex, WorkLength> FftOut{};
};
TResponseWork Work;

int Round(double v) {
  return static_cast<int>(std::nearbyint(v));
}

} // namespace

std::array<float, ResponseValues> FilterResponseValues(std::span<const float> coefs,
                                                       uint16_t taps) {
  std::array<float, ResponseValues> values{};
  // Taps is limited to the coefficients given, and that much history is cleared, so an earlier
  // response leaves no trace in this one.
  if (taps > coefs.size()) taps = static_cast<uint16_t>(coefs.size());
  std::fill(Work.History.begin(), Work.History.begin() + taps, 0.0f);
  std::fill(Work.Impulse.begin(), Work.Impulse.begin() + ResponsePoints, 0.0f);
  Work.Impulse[0] = 1;
  FirFilter(std::span<const float>(Work.Impulse.data(), ResponsePoints), ResponsePoints, taps,
            coefs, Work.Response, Work.History);
  for (int i = 0; i < ResponsePoints; ++i)
    Work.FftIn[i] = MakeComplex(Work.Response[i], 0);
  // Only bins 0 to 551 are kept; for a real impulse response the others mirror them.
  FFT(std::span<const TComplex>(Work.FftIn.data(), ResponsePoints), Work.FftOut, ResponsePoints);
  float peak = 0;
  for (int i = 0; i < ResponseValues; ++i) {
    values[i] = ComplexAbs(Work.FftOut[i]);
    if (values[i] > peak) peak = values[i];
  }
  for (auto& v : values) {
    if (peak > 0) v /= peak;
    // A null has no logarithm: show it at the bottom, not on the 0 dB line.
    v = v > 0 ? static_cast<float>(70.0 * std::log10(double(v))) : -1e6f;
  }
  return values;
}

void DrawResponseGrid(QImage& image) {
  const int W = image.width(), H = image.height();
  QPainter p(&image);
  p.setFont(QFont(p.font().family(), 8));
  p.setBackground(Qt::white);
  p.setBackgroundMode(Qt::OpaqueMode);
  p.fillRect(image.rect(), Qt::white);
  p.setPen(QPen(Qt::black, 0, Qt::SolidLine));
  p.setBrush(Qt::white);
  p.drawRect(QRect(QPoint(30, 10), QPoint(W - 10 - 1, H - 20 - 1)));
  p.setPen(QPen(QColor(51, 51, 51), 0, Qt::DotLine));
  for (int i = 1; i <= 7; ++i) {
    // Dotted lines run every 35 pixels (10 dB) from y 46 to y 256, below the plot top at y 11.
    const int y = Round(35.0 * i) + 11;
    p.drawLine(31, y, W - 11 - 1, y);
  }
  for (int i = 1; i <= 19; ++i) {
    // The 600 pixels from x 31 to x 631 are cut into 20 parts of 30 pixels, 200 Hz each by the
    // labels drawn below.
    const int x = Round(i * (W - 42) / 20.0) + 31;
    p.drawLine(x, 11, x, H - 21 - 1);
  }
  p.setPen(QPen(Qt::black, 0, Qt::SolidLine));
  const QFontMetrics fm(p.font());
  auto text = [&](int x, int y, const QString& s) { p.drawText(x, y + fm.ascent(), s); };
  for (int i = 1; i <= 3; ++i) {
    const int y = Round(35.0 * i * 2) + 11;
    p.drawLine(31, y, W - 11 - 1, y);
    text(10, Round(35.0 * i * 2) + 5, QString::number(-20 * i));
  }
  for (int i = 1; i <= 3; ++i) {
    // Every fifth vertical (150 pixels) is a solid line labelled in thousands of hertz: 1000 sits
    // at x 181.
    const double x = i * (W - 42) / 20.0 * 5;
    p.drawLine(Round(x) + 31, 11, Round(x) + 31, H - 21 - 1);
    text(Round(x) + 18, H - 15, QString::number(1000 * i));
  }
  text(10, 5, "dB");
  text(18, H - 15, "Hz");
}

void DrawResponseCurve(QImage& image, std::span<const float> values, uint16_t count) {
  if (count == 0) return;
  if (count > values.size()) count = static_cast<uint16_t>(values.size());
  const int W = image.width(), H = image.height();
  QPainter p(&image);
  p.setPen(QPen(QColor(0, 0, 255), 0, Qt::SolidLine));
  // 400 bins over 600 pixels is 1.5 pixels a bin; at 150 pixels per 1000 Hz, each bin spans 10 Hz
  // on this scale.
  const float step = static_cast<float>(W - 42) / count;
  auto y = [H](float v) {
    // A value of -70 gives r 71 and, with the 10 added below, y 81, the labelled -20 dB line. The
    // -1e6 of a null is clipped to H - 32 (280), which lands on the plot floor.
    const double r = 1.0 - std::nearbyint(std::max(double(v), -1e6));
    return static_cast<int>(std::min(r, double(H - 32)));
  };
  for (int c = 0; c + 1 < count; ++c) {
    p.drawLine(Round(c * step) + 31, y(values[c]) + 10, Round((c + 1) * step) + 31,
               y(values[c + 1]) + 10);
  }
}

TForm4::TForm4(QWidget* parent)
    : QDialog(parent), Image1(ImageWidth, ImageHeight, QImage::Format_RGB32) {
  setWindowTitle("Filter frequency response");
  setFont(QFont(font().family(), 8));
  Image1.fill(Qt::white);
  auto* panel = new QFrame(this);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setFixedSize(644, 316);
  View = new QLabel(panel);
  View->setGeometry(1, 2, ImageWidth, ImageHeight);
  View->setPixmap(QPixmap::fromImage(Image1));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(panel);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TForm4::ShowFilterResponse(std::span<const float> coefs, uint16_t taps) {
  const auto values = FilterResponseValues(coefs, taps);
  DrawResponseGrid(Image1);
  // The grid has just repainted the whole image, so the previous curve is gone before this one is
  // drawn.
  DrawResponseCurve(Image1, values, ResponseDrawn);
  View->setPixmap(QPixmap::fromImage(Image1));
}
