// The symbol-timing loop that every decoder runs over its stream: a running energy per
// sample position of the symbol, a clock pulled so that the energy peak sits mid-symbol,
// and the data-carrier vote on how steady that peak is. The decoders differ only in the
// constants below and in what they do with the peak sample at each symbol end.
#pragma once

#include "ax25_demod.h"
#include "kv_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

struct TTimingLoop {
  // Symbols per second of the input rate R: the clock advances by SymbolRate / R per
  // stream sample, and a symbol spans about R / SymbolRate + 1 positions.
  float SymbolRate;
  // Weight of the new squared sample in the running energy (the old keeps 1 - Energy);
  // positions a symbol did not reach decay by the same 1 - Energy.
  float Energy;
  // Clear the bins when the peak fell on position 0.
  bool ClearOnZeroPeak;
  // DCDThreshold times this is the jitter threshold of the carrier vote.
  float DcdFactor;
};

// An AFC below 1 would make the clock gain infinite or negative; it behaves as the default.
constexpr float DefaultTimingAfc = 32;

// Runs the loop over `count` stream samples of channel `ch` of receiver `d`. At every symbol
// end, after the timing correction and (with `deliver`) the carrier vote, calls
// onSymbol(peakSample). The clock fields of the receiver carry over between calls.
template <typename OnSymbol>
void RunTimingLoop(bool deliver, uint8_t ch, TDetector& d, std::span<const float> stream,
                   std::span<float> bins, uint16_t count, const TTimingLoop& c,
                   OnSymbol&& onSymbol) {
  if (bins.empty()) return;
  const std::size_t total = std::min<std::size_t>(count, stream.size());
  int k = d.BinIndex[ch];
  float peakSample = d.PeakSample[ch];
  float peakEnergy = d.PeakEnergy[ch];
  int32_t peakBin = d.PeakBin[ch];
  float phase = d.SymbolPhase[ch];

  const float keep = 1.0f - c.Energy;
  const float threshold = DCDThreshold * c.DcdFactor;
  const float rate = RXSampleRateCorr;
  const float step = c.SymbolRate / rate;
  // Whatever the rate, the decay and clearing ranges stay inside the bins.
  const int lastBin = static_cast<int>(bins.size()) - 1;
  const double nb = std::nearbyint(static_cast<double>(rate) / c.SymbolRate) + 1;
  const int nbins = (nb >= 0 && nb <= lastBin) ? static_cast<int>(nb) : (nb < 0 ? 0 : lastBin);
  const int clearTo = std::min(2 * nbins, lastBin);
  // A symbol also ends where the position would leave the bins or the 8-bit BinIndex.
  const int kLimit = std::min(static_cast<int>(bins.size()), 256);
  const float gain = 1.0f / (AFC >= 1 ? AFC : DefaultTimingAfc);

  for (std::size_t i = 0; i < total; ++i) {
    const float x = stream[i];
    if (k >= kLimit) k = 0;
    bins[k] = keep * bins[k] + c.Energy * x * x;
    if (bins[k] > peakEnergy) {
      peakSample = x;
      peakEnergy = bins[k];
      peakBin = k;
    }
    ++k;
    phase += step;
    if (!(phase >= 1) && k < kLimit) continue;

    for (int j = k; j <= nbins; ++j)
      bins[j] *= keep;
    const float f = k > 1 ? static_cast<float>(peakBin) / static_cast<float>(k - 1) : 0.0f;
    const float corr = gain * (TimingPhaseError(f) - 1);
    if (f > 0.5f)
      phase += corr;
    else
      phase -= corr;
    if (c.ClearOnZeroPeak && peakBin == 0)
      std::fill(bins.begin(), bins.begin() + clearTo + 1, 0.0f);
    peakEnergy = 0;
    k = 0;
    phase -= 1;

    if (deliver) {
      const float pb = static_cast<float>(peakBin);
      DcdPhaseMean[ch] = 0.96f * DcdPhaseMean[ch] + 0.04f * pb;
      DcdPhaseJitter[ch] = 0.04f * std::fabs(pb - DcdPhaseMean[ch]) + 0.96f * DcdPhaseJitter[ch];
      if (DcdPhaseJitter[ch] >= threshold || DcdPhaseJitter[ch] < 0.00001f)
        ++DcdCount[ch];
      else
        --DcdCount[ch];
    }
    onSymbol(peakSample);
  }

  d.BinIndex[ch] = static_cast<uint8_t>(k);
  d.PeakSample[ch] = peakSample;
  d.PeakEnergy[ch] = peakEnergy;
  d.PeakBin[ch] = peakBin;
  d.SymbolPhase[ch] = phase;
}
