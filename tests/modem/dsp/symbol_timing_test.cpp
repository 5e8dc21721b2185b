// Known answers of the symbol-timing loop and its data-carrier vote, as the ZureVer-1
// decoder runs it: single symbols worked out by hand, and a fixed stream of noise and
// symbols, block by block, against a small reference written out step by step from the
// loop's rules (energy per position, decay of the positions a symbol did not reach, clock
// pull towards a mid-symbol peak, clearing after a peak at position 0, running mean and
// jitter of the peak position).
#include "zv1_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The loop of one channel, with its constants spelt out.
struct TReferenceLoop {
  std::array<float, 1024> Bins{};
  int K = 0;
  float PeakEnergy = 0;
  int PeakBin = 0;
  float Phase = 0;
  float Mean = 0;
  float Jitter = 0;
  // What the stream made the loop do, so the fixture shows it reaches every rule.
  int Decays = 0, ZeroPeaks = 0;

  static float PhaseError(float x) {
    float y = x - std::trunc(x);
    if (y > 0.5f) y = 1 - y;
    return 2 * y;
  }

  // One block; returns its vote.
  int Block(const float* s, int n, float rate, float afc, float dcdThreshold) {
    int vote = 0;
    const float threshold = dcdThreshold * 0.07f;
    const float step = 250 / rate;
    const int nbins = static_cast<int>(std::nearbyint(rate / 250)) + 1;
    const float gain = 1 / afc;
    for (int i = 0; i < n; ++i) {
      const float x = s[i];
      Bins[K] = 0.95f * Bins[K] + 0.05f * x * x;
      if (Bins[K] > PeakEnergy) {
        PeakEnergy = Bins[K];
        PeakBin = K;
      }
      K = K + 1;
      Phase = Phase + step;
      if (!(Phase >= 1)) continue;
      if (K <= nbins) {
        for (int j = K; j <= nbins; ++j)
          Bins[j] = Bins[j] * 0.95f;
        ++Decays;
      }
      const float f = static_cast<float>(PeakBin) / static_cast<float>(K - 1);
      const float corr = gain * (PhaseError(f) - 1);
      if (f > 0.5f)
        Phase = Phase + corr;
      else
        Phase = Phase - corr;
      if (PeakBin == 0) {
        for (int j = 0; j <= 2 * nbins; ++j)
          Bins[j] = 0;
        ++ZeroPeaks;
      }
      PeakEnergy = 0;
      K = 0;
      Phase = Phase - 1;
      const float pb = static_cast<float>(PeakBin);
      Mean = 0.96f * Mean + 0.04f * pb;
      Jitter = 0.04f * std::fabs(pb - Mean) + 0.96f * Jitter;
      if (Jitter >= threshold || Jitter < 0.00001f)
        ++vote;
      else
        --vote;
    }
    return vote;
  }
};

// A reproducible stream, the same on every platform: uniform values from a small
// generator of its own.
struct TNoise {
  uint32_t State;
  float Next() { // -1 to 1
    State = State * 1664525u + 1013904223u;
    return static_cast<float>(State >> 8) / 8388608.0f - 1.0f;
  }
};

// Blocks of 1024 stream samples, within -1 to 1 as the level control leaves them: noise
// through a one-pole low-pass, as behind the receive filters (its energy peak wanders and
// now and then falls on position 0), a 500-baud symbol stream at a slightly wrong clock
// with some noise, slower noise, weaker and noisier symbols, noise again. Symbols are
// half-sine pulses, so the energy peaks mid-symbol.
std::vector<float> FixedStream(float samplesPerSymbol) {
  TNoise n{12345};
  std::vector<float> s;
  float low = 0;
  auto noise = [&](int blocks, float level, float pole) {
    for (int i = 0; i < blocks * 1024; ++i) {
      low = pole * low + (1 - pole) * n.Next();
      s.push_back(std::fmax(-1.0f, std::fmin(1.0f, level * low)));
    }
  };
  auto symbols = [&](int blocks, float level, float noiseLevel) {
    const int total = blocks * 1024;
    float sign = 1;
    double t = 0;
    for (int i = 0; i < total; ++i) {
      const double within = std::fmod(t, samplesPerSymbol);
      if (within < 1 && n.Next() > 0) sign = -sign;
      s.push_back(level * sign * static_cast<float>(std::sin(M_PI * within / samplesPerSymbol)) +
                  noiseLevel * n.Next());
      t += 1;
    }
  };
  noise(20, 3.0f, 0.9f);
  symbols(16, 0.8f, 0.15f);
  noise(20, 3.0f, 0.95f);
  symbols(10, 0.6f, 0.3f);
  noise(10, 1.0f, 0.8f);
  return s;
}

struct TKnownCase {
  const char* Name;
  float Rate;         // RXSampleRateCorr
  float Afc;          // timing divisor
  float Threshold;    // DCDThreshold
  float SymbolLength; // stream samples per symbol of the test signal
};

class SymbolTiming : public Zv1Capture {};

// One symbol at 8000 Hz: the clock steps by exactly 1/32, so the symbol ends after 32
// samples, nbins is 33 and the bins cleared after a peak at 0 are 0 to 66. The input is
// silence with at most one sample of 1; the bins and the carrier means start as given.
struct THandCase {
  const char* Name;
  int Impulse; // position of the sample of 1, or -1 for none
  std::vector<std::pair<int, float>> BinsBefore;
  float MeanBefore, JitterBefore;
  int Vote;
  int PeakBin;
  float Phase, Mean, Jitter;
  std::vector<std::pair<int, float>> BinsAfter;
};

TEST_F(SymbolTiming, SingleSymbolsWorkedOutByHand) {
  std::vector<std::pair<int, float>> ones;
  for (int i = 1; i <= 67; ++i)
    ones.push_back({i, 1.0f});
  ones.push_back({0, 2.0f});
  // A peak at 16 of positions 0 to 31: f = 16/31, the clock error -1/31, the pull -1/992.
  const float pullAtSixteen = -1.0f / 992;
  const std::vector<THandCase> cases = {
      {"positions 32 and 33, not reached, decay as if visited; 34 lies beyond",
       16,
       {{32, 1}, {33, 1}, {34, 1}},
       0,
       0,
       -1,
       16,
       pullAtSixteen,
       0.64f,
       0.6144f, // 0.04 x (16 - 0.64)
       {{16, 0.05f}, {32, 0.95f}, {33, 0.95f}, {34, 1}}},
      {"a peak at position 0 clears positions 0 to 66 and pulls the clock by a whole 1/32",
       -1,
       ones,
       0,
       0,
       1, // no jitter at all: free
       0,
       1.0f / 32,
       0,
       0,
       {{0, 0}, {31, 0}, {32, 0}, {66, 0}, {67, 1}}},
      {"the mean keeps 0.96 and takes 0.04 of the peak position, and so does the jitter",
       16,
       {},
       10,
       1,
       -1, // 1.1904 is below 32 x 0.07
       16,
       pullAtSixteen,
       10.24f,
       1.1904f, // 0.04 x (16 - 10.24) + 0.96
       {}},
      {"a jitter at or above the threshold votes free",
       16,
       {},
       0,
       3,
       1,
       16,
       pullAtSixteen,
       0.64f,
       3.4944f, // 0.6144 + 0.96 x 3
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    RXSampleRateCorr = 8000;
    TDetector& d = Detectors[0];
    for (const auto& [i, v] : c.BinsBefore)
      d.TimingBins[1][i] = v;
    DcdPhaseMean[1] = c.MeanBefore;
    DcdPhaseJitter[1] = c.JitterBefore;
    std::vector<float> s(32, 0.0f);
    if (c.Impulse >= 0) s[c.Impulse] = 1;
    DecodeDazaRar1(true, 1, 0, s, d.TimingBins[1], 32);
    EXPECT_EQ(DcdCount[1], c.Vote);
    EXPECT_EQ(d.PeakBin[1], c.PeakBin);
    EXPECT_EQ(d.BinIndex[1], 0) << "the symbol ended with the 32nd sample";
    EXPECT_NEAR(d.SymbolPhase[1], c.Phase, 1e-6f);
    EXPECT_NEAR(DcdPhaseMean[1], c.Mean, 1e-5f);
    EXPECT_NEAR(DcdPhaseJitter[1], c.Jitter, 1e-5f);
    for (const auto& [i, v] : c.BinsAfter)
      EXPECT_FLOAT_EQ(d.TimingBins[1][i], v) << "position " << i;
  }
}

TEST_F(SymbolTiming, VoteAndPeakPositionOfEveryBlockFollowTheRules) {
  const std::vector<TKnownCase> cases = {
      {"12000 Hz, defaults", 12000, 32, 32, 48.2f},
      {"12000 Hz, slider threshold 50", 12000, 32, 50, 47.7f},
      {"11025 Hz, fast clock pull", 11025, 8, 32, 44.3f},
      {"9600 Hz, threshold 20", 9600, 32, 20, 38.6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    RXSampleRateCorr = c.Rate;
    AFC = c.Afc;
    DCDThreshold = static_cast<uint16_t>(c.Threshold);
    const std::vector<float> s = FixedStream(c.SymbolLength);
    TReferenceLoop ref;
    int freeBlocks = 0, busyBlocks = 0;
    TDetector& d = Detectors[0];
    for (std::size_t at = 0, block = 0; at + 1024 <= s.size(); at += 1024, ++block) {
      SCOPED_TRACE("block " + std::to_string(block));
      const int vote = ref.Block(s.data() + at, 1024, c.Rate, c.Afc, c.Threshold);
      DecodeDazaRar1(true, 1, 0, std::span<const float>(s).subspan(at, 1024), d.TimingBins[1],
                     1024);
      ASSERT_EQ(DcdCount[1], vote);
      ASSERT_EQ(d.PeakBin[1], ref.PeakBin) << "the peak position of the block's last symbol";
      ASSERT_EQ(d.BinIndex[1], ref.K);
      ASSERT_NEAR(DcdPhaseMean[1], ref.Mean, 1e-3f);
      ASSERT_NEAR(DcdPhaseJitter[1], ref.Jitter, 1e-3f);
      (vote > 0 ? freeBlocks : busyBlocks)++;
    }
    // The stream reaches every rule and both answers of the vote.
    EXPECT_GT(ref.Decays, 0);
    EXPECT_GT(ref.ZeroPeaks, 0);
    EXPECT_GT(freeBlocks, 0);
    EXPECT_GT(busyBlocks, 0);
  }
}

} // namespace
