// The filter frequency response window: the normalised magnitude of one FIR filter's
// response, in decibels, over a fixed grid.
#pragma once

#include <QDialog>
#include <QImage>

#include <array>
#include <cstdint>
#include <span>

class QLabel;

constexpr int ResponsePoints = 1102;
constexpr int ResponseValues = ResponsePoints / 2 + 1; // bins 0 to 551
constexpr int ResponseDrawn = 400;

// Pixels below the 0 dB line of each bin (3.5 pixels a dB, 0 or below) for a filter's
// first `taps` coefficients. A bin of no magnitude at all lies below every drawn value.
std::array<float, ResponseValues> FilterResponseValues(std::span<const float> coefs, uint16_t taps);

// The grid with its labels, then the curve, on a picture of the image's size.
void DrawResponseGrid(QImage& image);
void DrawResponseCurve(QImage& image, std::span<const float> values, uint16_t count);

class TForm4 : public QDialog {
public:
  explicit TForm4(QWidget* parent = nullptr);
  // Computes and draws the response; showing the window is the caller's step.
  void ShowFilterResponse(std::span<const float> coefs, uint16_t taps);
  const QImage& Picture() const { return Image1; }

private:
  QImage Image1;
  QLabel* View;
};

extern TForm4* Form4;
