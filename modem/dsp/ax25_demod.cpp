// Receive chain: receiver records, filter design, block filtering, level control and
// interpolation, and the dispatch of a block to the channel's decoder.
#include "ax25_demod.h"

#include "ax25_l2.h"
#include "ax25_rx.h"
#include "channel_service.h"
#include "gomx3.h"
#include "lilacsat2.h"
#include "mobitex.h"

#include "outcalls.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::array<TDetector, NumReceivers> Detectors;
TPerChannel<std::array<TComparator, NumSlicers>> Slicers;

TPerChannel<TCoefTable> Lpf1Coefs;
TPerChannel<TCoefTable> Lpf2Coefs;
TPerChannel<TCoefTable> InterpCoefs;
TPerChannel<TCoefTable> TxLpfCoefs;

TPerChannel<uint16_t> InterpFactor;
TPerChannel<uint16_t> InterpTaps;
TPerChannel<uint16_t> TxLpfTaps;
TPerChannel<float> AgcLow;
TPerChannel<float> AgcHigh;

std::vector<std::string> RxFrameList;

TPerChannel<int32_t> DcdCount;
TPerChannel<uint8_t> DcdHold;
TPerChannel<float> DcdPhaseMean;
TPerChannel<float> DcdPhaseJitter;

std::array<TPerChannel<TGOMX1>, 2> DazaRarFramers;

namespace {

constexpr double TwoPi = 6.2831855f; // 2 pi as the single-precision value the designs use
constexpr uint16_t DefaultInterpTaps = 16;
// A frame from the sync word on is at most 255 bytes; with the length byte and the two
// check bytes the framer's buffer needs 258.
constexpr std::size_t MaxAirFrame = 258;

// Sample-and-hold work buffer of the interpolator.
std::array<float, StreamLength> InterpWork;

// Sets every element of each channel's array to zero, element 0 included.
template <typename A> void ZeroEach(TPerChannel<A>& t) {
  for (auto& a : t)
    a.fill(0.0f);
}

// Brings a receiver back to silence: the timing, slicer, level and HDLC state and every filter
// history of all channels are zeroed. The next block then filters as if the input had been quiet.
void ResetDetector(TDetector& d) {
  ZeroEach(d.TimingBins);
  d.BinIndex.fill(0);
  d.PeakSample.fill(0);
  d.PeakEnergy.fill(0);
  d.PeakBin.fill(0);
  d.SliceAverage.fill(0);
  d.SliceLevel.fill(0);
  d.SliceLow.fill(0);
  d.SliceHigh.fill(0);
  d.AgcMagnitude.fill(0);
  d.HdlcFlagReg.fill(0);
  d.HdlcAcc.fill(0);
  d.HdlcOnes.fill(0);
  d.HdlcBitCount.fill(0);
  d.SymbolPhase.fill(0);
  d.HdlcInFrame.fill(0);
  for (auto& s : d.FrameText)
    s.clear();
  ZeroEach(d.Stream);
  ZeroEach(d.Lpf2Out);
  ZeroEach(d.Lpf1Out);
  ZeroEach(d.Lpf1History);
  ZeroEach(d.Lpf2History);
  ZeroEach(d.InterpHistory);
}

bool ValidChannel(uint8_t ch) {
  return ch >= 1 && ch <= MaxChannels;
}

// Windowed sinc (Hamming, or Hann for the band-pass halves) normalised to unit sum.
void WindowedSinc(uint16_t taps, std::span<double> h, double w, bool hann) {
  // The window spans i = 0 to m. With 16 taps the centre is 7.5, so t is never 0; an odd count
  // hits t = 0 at the middle and takes the limit w of sin(w t)/t. Dividing by the sum makes the
  // gain at 0 Hz exactly 1.
  const double m = taps - 1;
  const double centre = m / 2;
  double sum = 0;
  for (uint16_t i = 0; i < taps; ++i) {
    const double window =
        hann ? 0.5 - 0.5 * std::cos(TwoPi * i / m) : 0.53836 - 0.46164 * std::cos(TwoPi * i / m);
    const double t = i - centre;
    h[i] = (t == 0 ? w : std::sin(w * t) / t) * window;
    sum += h[i];
  }
  for (uint16_t i = 0; i < taps; ++i)
    h[i] /= sum;
}

// A filter of fewer than two taps has no window; it passes the signal unchanged.
bool DesignDegenerate(uint16_t& taps, std::span<float> coefs) {
  // taps is cut to the room in coefs, and because it is a reference the caller sees the cut value.
  // With 0 taps nothing is written.
  taps = static_cast<uint16_t>(std::min<std::size_t>(taps, coefs.size()));
  if (taps >= 2) return false;
  if (taps == 1) coefs[0] = 1.0f;
  return true;
}

} // namespace

void InitDemodulators() {
  for (auto& d : Detectors)
    ResetDetector(d);
  for (auto& ch : Slicers)
    for (auto& s : ch)
      s = TComparator{};
  ResetFramers();
  InitAx25Demodulators();
  InitMobitexDecoders();
  InitGomx3Decoders();
  InitAauSat4Decoders();
  InitLilacSat2Decoders();
  InitChannelService();
  ZeroEach(Lpf1Coefs);
  ZeroEach(Lpf2Coefs);
  ZeroEach(InterpCoefs);
  ZeroEach(TxLpfCoefs);
  // Factor 1 makes Interpolate a plain copy until DesignInterpolationFilter sets the channel up.
  InterpFactor.fill(1);
  InterpTaps.fill(DefaultInterpTaps);
  TxLpfTaps.fill(64);
  AgcLow.fill(0);
  AgcHigh.fill(0);
  DcdCount.fill(0);
  DcdHold.fill(0);
  DcdPhaseMean.fill(0);
  DcdPhaseJitter.fill(0);
  RxFrameList.clear();
  RxFrameList.reserve(64);
  InterpWork.fill(0);
}

void ResetFramers() {
  for (uint8_t ch = 0; ch <= MaxChannels; ++ch)
    ResetFramers(ch);
}

void ResetFramers(uint8_t ch) {
  for (auto& pol : DazaRarFramers) {
    // The frame's room is kept: a gap in the sound needs no allocation.
    std::string frame = std::move(pol[ch].Frame);
    frame.clear();
    frame.reserve(MaxAirFrame);
    pol[ch] = TGOMX1{};
    pol[ch].Frame = std::move(frame);
  }
}

void FreeDemodulators() {
  RxFrameList.clear();
  // Also returns the list's storage, which InitDemodulators reserved.
  RxFrameList.shrink_to_fit();
}

void AddRxFrame(const std::string& frame) {
  // A linear search: when the same frame is decoded more than once in a block, it is kept once, in
  // the order first found.
  if (std::find(RxFrameList.begin(), RxFrameList.end(), frame) == RxFrameList.end())
    RxFrameList.push_back(frame);
}

void FirFilter(std::span<const float> input, uint16_t count, uint16_t taps,
               std::span<const float> coefs, std::span<float> output, std::span<float> history) {
  if (count == 0 || taps == 0 || count > input.size() || count > output.size() ||
      taps > coefs.size() || std::size_t{taps} + count > history.size())
    return;
  float* h = history.data();
  // The last taps samples of the previous call sit at count to count + taps - 1 and move to the
  // front. memmove is needed because the two ranges overlap when count < taps.
  std::memmove(h, h + count, sizeof(float) * taps);
  std::memcpy(h + taps, input.data(), sizeof(float) * count);
  const float* c = coefs.data();
  // Output i takes history i to i + taps - 1. With taps 3 and count 4, the new input fills
  // positions 3 to 6: output 0 uses only carried samples, and output 3 uses inputs 0 to 2.
  for (uint16_t i = 0; i < count; ++i) {
    const float* win = h + i;
    double acc = 0;
    // Summed in double, then rounded once to float.
    for (uint16_t k = 0; k < taps; ++k)
      acc += static_cast<double>(win[k]) * c[k];
    output[i] = static_cast<float>(acc);
  }
}

void DesignLowPass(uint16_t taps, std::span<float> coefs, float cutoff, float rate) {
  if (DesignDegenerate(taps, coefs)) return;
  if (taps > CoefTableLength) return;
  std::array<double, CoefTableLength> h;
  // The cutoff as radians per sample: 1200 Hz at a rate of 48000 gives w = 2 pi x 0.025, about
  // 0.157.
  WindowedSinc(taps, std::span<double>(h.data(), taps), TwoPi * cutoff / rate, false);
  for (uint16_t i = 0; i < taps; ++i)
    coefs[i] = static_cast<float>(h[i]);
}

void DesignBandPass(uint16_t taps, std::span<float> coefs, float low, float high, float rate) {
  if (DesignDegenerate(taps, coefs)) return;
  if (taps > CoefTableLength) return;
  std::array<double, CoefTableLength> a;
  std::array<double, CoefTableLength> b;
  WindowedSinc(taps, std::span<double>(a.data(), taps), TwoPi * low / rate, true);
  WindowedSinc(taps, std::span<double>(b.data(), taps), TwoPi * high / rate, true);
  // Both halves have unit sum, so the difference has zero gain at 0 Hz and passes roughly the band
  // from low to high.
  for (uint16_t i = 0; i < taps; ++i)
    coefs[i] = static_cast<float>(b[i] - a[i]);
}

void DesignLpf1(uint8_t ch, float width) {
  if (!ValidChannel(ch)) return;
  // Kinds 1 and 2 get a band-pass from 1 Hz up to width; the others get a low-pass at width.
  if (ModemKind[ch] == 1 || ModemKind[ch] == 2)
    DesignBandPass(LPFATap[ch], Lpf1Coefs[ch], 1.0f, width, RXSampleRateCorr);
  else
    DesignLowPass(LPFATap[ch], Lpf1Coefs[ch], width);
}

void DesignLpf2(uint8_t ch, float width) {
  if (!ValidChannel(ch)) return;
  DesignLowPass(LPFBTap[ch], Lpf2Coefs[ch], width);
}

void DesignTxLpf(uint8_t ch, float width) {
  if (!ValidChannel(ch)) return;
  // Modem types 6 and 7 get 128 taps; the cutoff is half the width.
  TxLpfTaps[ch] = (ModemType[ch] == 6 || ModemType[ch] == 7) ? 128 : 64;
  DesignLowPass(TxLpfTaps[ch], TxLpfCoefs[ch], width / 2);
}

void DesignInterpolationFilter(uint8_t ch) {
  if (!ValidChannel(ch)) return;
  const double r = RXSampleRateCorr;
  double cutoff;
  // The cutoff is rounded to whole hertz. At r = 12000, type 0 gets factor 2 and 3000 Hz, and the
  // rest get factor 1 and 6000 Hz. With factor 1, Interpolate only copies, so that design goes
  // unused.
  if (ModemType[ch] == 0) {
    InterpFactor[ch] = 2;
    cutoff = std::nearbyint(r / 4);
  } else {
    InterpFactor[ch] = 1;
    cutoff = std::nearbyint(r / 2);
  }
  DesignLowPass(InterpTaps[ch], InterpCoefs[ch], static_cast<float>(cutoff));
}

void NormalizeLevel(uint8_t ch, uint8_t rcv, std::span<float> block, uint16_t last) {
  if (!ValidChannel(ch) || rcv >= NumReceivers || block.empty()) return;
  const std::size_t end = std::min<std::size_t>(std::size_t{last} + 1, block.size());
  float& low = AgcLow[ch];
  float& high = AgcHigh[ch];
  float& mag = Detectors[rcv].AgcMagnitude[ch];
  // high follows the positive samples and low the others, each moving 1% per sample; their
  // midpoint is the offset taken off. A first sample of 100 from rest gives high 1, mid 0.5, y
  // 99.5 and mag 0.995. That is not above 1, so y is not divided, and it is clamped to 1.
  for (std::size_t i = 0; i < end; ++i) {
    const float x = block[i];
    if (x > 0)
      high = static_cast<float>(0.99 * high + 0.01 * x);
    else
      low = static_cast<float>(0.99 * low + 0.01 * x);
    const float mid = static_cast<float>((static_cast<double>(low) + high) * 0.5);
    float y = x - mid;
    mag = static_cast<float>(0.01 * std::fabs(y) + 0.99 * mag);
    // Only a level above 1 is divided out, so weak signals are never amplified.
    if (mag > 1) y /= mag;
    block[i] = std::clamp(y, -1.0f, 1.0f);
  }
}

void Interpolate(uint8_t ch, uint8_t rcv, std::span<float> output, std::span<const float> input,
                 uint16_t count) {
  if (!ValidChannel(ch) || rcv >= NumReceivers || count > input.size()) return;
  const std::size_t factor = InterpFactor[ch];
  if (factor <= 1) {
    if (count > output.size()) return;
    std::copy_n(input.begin(), count, output.begin());
    return;
  }
  // Sample-and-hold: 512 samples at factor 2 become 1024, with each input written twice. The
  // interpolation filter then smooths the steps using this receiver's history.
  const std::size_t n = std::size_t{count} * factor;
  // A block that does not fit is not written at all.
  if (n > InterpWork.size() || n > output.size()) return;
  for (std::size_t i = 0; i < count; ++i)
    std::fill_n(InterpWork.begin() + i * factor, factor, input[i]);
  FirFilter(std::span<const float>(InterpWork.data(), n), static_cast<uint16_t>(n), InterpTaps[ch],
            InterpCoefs[ch], output, Detectors[rcv].InterpHistory[ch]);
}

void ScaleToUnit(std::span<float> block, uint16_t last) {
  const std::size_t end = std::min<std::size_t>(std::size_t{last} + 1, block.size());
  // Maps 16-bit sample values to about -1 to 1.
  for (std::size_t i = 0; i < end; ++i)
    block[i] = block[i] / 32767.0f;
}

void DemodulateBlock(uint8_t ch, uint8_t rcv, std::span<const float> samples, bool deliver) {
  if (!ValidChannel(ch) || rcv >= NumReceivers || samples.size() < RxBlockLength) return;
  constexpr uint16_t B = RxBlockLength;
  TDetector& d = Detectors[rcv];
  const uint8_t kind = ModemKind[ch];

  // LPF1 filters every kind. Kind 2 then only scales and interpolates, skipping the level control
  // and LPF2.
  FirFilter(samples.first(B), B, LPFATap[ch], Lpf1Coefs[ch], d.Lpf1Out[ch], d.Lpf1History[ch]);
  if (kind == 2) {
    ScaleToUnit(d.Lpf1Out[ch], B - 1);
    Interpolate(ch, rcv, d.Stream[ch], d.Lpf1Out[ch], B);
  } else {
    NormalizeLevel(ch, rcv, d.Lpf1Out[ch], B - 1);
    FirFilter(d.Lpf1Out[ch], B, LPFBTap[ch], Lpf2Coefs[ch], d.Lpf2Out[ch], d.Lpf2History[ch]);
    Interpolate(ch, rcv, d.Stream[ch], d.Lpf2Out[ch], B);
  }

  // The decoder reads RxBlockLength x InterpFactor samples: 512, or 1024 at factor 2, capped at
  // StreamLength.
  const uint16_t n =
      static_cast<uint16_t>(std::min<std::size_t>(std::size_t{B} * InterpFactor[ch], StreamLength));
  switch (kind) {
  case 0:
    DemodScrambledNrzi(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  case 1:
    DemodMultiSlicer(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n, d.FrameText[ch]);
    break;
  case 2:
    DemodThreeLevel(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n, d.FrameText[ch]);
    break;
  case 251:
    DecodeDazaRar1(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  case 252:
    DecodeLilacSat2(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  case 253:
    DecodeAauSat4(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  case 254:
    DecodeGomx3(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  case 255:
    DecodeMobitexNx(deliver, ch, rcv, d.Stream[ch], d.TimingBins[ch], n);
    break;
  // Other kinds are filtered but decoded by nothing. The list is still cleared and the channel
  // service still runs.
  default:
    break;
  }

  if (deliver && !RxFrameList.empty()) {
    // Which slicers of kinds 0 and 1 found a frame: "A"/"N" for slicers 0 and 1, then
    // "+"/"-" for slicers 2 to 8.
    char indicator[12];
    std::size_t len = 0;
    if (kind == 0 || kind == 1) {
      auto& sl = Slicers[ch];
      for (int i = 0; i < NumSlicers; ++i) {
        if (i == 2) {
          std::memcpy(indicator + len, "] [", 3);
          len += 3;
        }
        const bool got = sl[i].GotFrame != 0;
        // Cleared on reading, so the next block's indicator shows only its own frames.
        sl[i].GotFrame = 0;
        indicator[len++] = i < 2 ? (got ? 'A' : 'N') : (got ? '+' : '-');
      }
    }
    const std::string_view ind(indicator, len);
    // A test may stand in for the link layer; the program leaves the hook empty.
    for (const auto& frame : RxFrameList) {
      if (ModemOutCalls.AX25ReceiveFrame)
        ModemOutCalls.AX25ReceiveFrame(ch, frame, ind);
      else
        AX25ReceiveFrame(ch, frame, ind);
    }
  }
  // Emptied whatever the flag, so no frame is handed on twice.
  RxFrameList.clear();

  // Likewise a test may stand in for the channel service.
  if (deliver) {
    if (ModemOutCalls.ServiceChannel)
      ModemOutCalls.ServiceChannel(ch, B);
    else
      ServiceChannel(ch, B);
  }
}
