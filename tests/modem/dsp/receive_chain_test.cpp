/*
 * Tests the receive-side signal chain: FIR filtering that carries its history between blocks,
 * window-designed low-pass and band-pass coefficients, per-channel filter design chosen by
 * ModemKind and ModemType, level control, interpolation, and block demodulation that hands queued
 * frames to the out-calls. Most of these functions read and write global per-channel arrays, so
 * every test starts from ResetSettingsVariables and InitDemodulators. ModemOutCalls is emptied
 * before and after each test so that callbacks set in one test cannot fire in the next. A test
 * that designs filters has to set RXSampleRateCorr and the tap counts first, because the design
 * calls read those globals.
 */
#include "ax25_demod.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace {

class ReceiveChain : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitDemodulators();
    ModemOutCalls = {};
  }
  void TearDown() override { ModemOutCalls = {}; }
};

// Returns the magnitude of the filter's frequency response, |sum h[i]·e^(-j2π·freq·i/rate)|; at
// freq 0 this is the absolute sum of the taps, so a low-pass with unit DC gain gives 1.
double Magnitude(std::span<const float> h, double freq, double rate) {
  std::complex<double> sum = 0;
  for (std::size_t i = 0; i < h.size(); ++i)
    sum += static_cast<double>(h[i]) * std::polar(1.0, -2 * M_PI * freq / rate * i);
  return std::abs(sum);
}

TEST_F(ReceiveChain, FirImpulseComesOutOneSampleLateRunningDownTheCoefficients) {
  constexpr uint16_t taps = 8, count = 32;
  std::vector<float> coefs(taps);
  for (int i = 0; i < taps; ++i)
    coefs[i] = static_cast<float>(i + 1);
  for (uint16_t j : {0, 5, 23}) {
    std::vector<float> history(taps + count, 0.0f), in(count, 0.0f), out(count, -1.0f);
    in[j] = 1;
    FirFilter(in, count, taps, coefs, out, history);
    for (int i = 0; i < count; ++i) {
      // Each output lags by one sample and walks the coefficients from last to first; with the
      // impulse at j = 5, out[6] = coefs[7] = 8, out[13] = coefs[0] = 1 and out[14] = 0.
      const int k = i - j - 1; // samples since the impulse left the input
      const float want = (k >= 0 && k < taps) ? coefs[taps - 1 - k] : 0.0f;
      EXPECT_EQ(out[i], want) << "impulse at " << j << ", output " << i;
    }
  }
  // An impulse in the last sample of a block comes out in the next block.
  std::vector<float> history(taps + count, 0.0f), in(count, 0.0f), out(count);
  // The one-sample delay pushes this impulse past the end of the block, so only the history can
  // carry it; the next block then opens with 8, 7, ... 1.
  in[count - 1] = 1;
  FirFilter(in, count, taps, coefs, out, history);
  EXPECT_EQ(out[count - 1], 0.0f);
  in.assign(count, 0.0f);
  FirFilter(in, count, taps, coefs, out, history);
  for (int i = 0; i < taps; ++i)
    EXPECT_EQ(out[i], coefs[taps - 1 - i]) << i;
}

TEST_F(ReceiveChain, FirHistoryCarriesAcrossBlocks) {
  struct Case {
    uint16_t taps, count;
  };
  // Long filters on short blocks move the history over itself.
  const std::vector<Case> cases = {{8, 512}, {128, 512}, {1024, 512}, {300, 37}, {16, 1024}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const Case& c : cases) {
    std::vector<float> coefs(c.taps);
    for (auto& v : coefs)
      v = u(rng);
    const int blocks = 5;
    std::vector<float> x(std::size_t{c.count} * blocks);
    for (auto& v : x)
      v = u(rng);
    // The history buffer needs taps + count entries; the later test shows that a smaller buffer
    // leaves the output untouched.
    std::vector<float> history(std::size_t{c.taps} + c.count, 0.0f), out(c.count);
    for (int b = 0; b < blocks; ++b) {
      FirFilter(std::span<const float>(x).subspan(static_cast<std::size_t>(b) * c.count, c.count),
                c.count, c.taps, coefs, out, history);
      for (int i = 0; i < c.count; ++i) {
        const long n = long{b} * c.count + i;
        double want = 0;
        for (int k = 0; k < c.taps; ++k) {
          // The reference convolution is out[n] = sum of x[n - taps + k]·coefs[k], so coefs[0]
          // weights the oldest sample and the newest input is x[n - 1], which is where the
          // one-sample lag comes from; samples before the stream start count as 0.
          const long m = n + k - c.taps;
          if (m >= 0) want += double{x[m]} * coefs[k];
        }
        ASSERT_NEAR(out[i], want, 1e-4) << "taps " << c.taps << " count " << c.count << " at " << n;
      }
    }
  }
}

TEST_F(ReceiveChain, FirTakesItsCarriedSamplesFromBehindTheCurrentCount) {
  // Samples placed at count .. count + taps - 1 before a call are the filter's past:
  // the transmit side primes a filter this way so it starts on the signal itself.
  constexpr uint16_t taps = 4, count = 16;
  const std::vector<float> coefs = {1, 10, 100, 1000};
  std::vector<float> history(taps + count, -7.0f);
  for (int k = 0; k < taps; ++k)
    history[count + k] = static_cast<float>(k + 1);
  const std::vector<float> in(count, 0.0f);
  std::vector<float> out(count);
  FirFilter(in, count, taps, coefs, out, history);
  // Sum 4321 uses all four past samples; each later output drops the oldest, so out[3] keeps only
  // 4 and out[4] sees nothing but zero input.
  EXPECT_EQ(out[0], 1 * 1 + 2 * 10 + 3 * 100 + 4 * 1000);
  EXPECT_EQ(out[1], 2 * 1 + 3 * 10 + 4 * 100);
  EXPECT_EQ(out[3], 4 * 1);
  EXPECT_EQ(out[4], 0);
}

TEST_F(ReceiveChain, FirOutsideItsArraysFiltersNothing) {
  std::vector<float> coefs(16, 1.0f), in(64, 1.0f), out(64, 5.0f), history(70, 0.0f);
  // Each call breaks one size rule: the history is too short, the taps exceed the coefficients, or
  // the count exceeds the input; out keeps its 5.0 fill, so none of them writes.
  FirFilter(in, 64, 16, coefs, out, history); // 16 + 64 entries do not fit in 70
  FirFilter(in, 64, 17, coefs, out, history); // more taps than coefficients
  FirFilter(in, 65, 4, coefs, out, history);  // more samples than the input holds
  for (float v : out)
    EXPECT_EQ(v, 5.0f);
}

TEST_F(ReceiveChain, LowPassSumsToOneIsSymmetricAndStopsTheStopBand) {
  const float rate = 12000;
  // Odd and even tap counts are both covered, since the symmetry check pairs h[i] with h[taps - 1
  // - i].
  for (uint16_t taps : {8, 16, 31, 32, 128, 1024}) {
    for (float cutoff : {150.0f, 400.0f, 3000.0f}) {
      std::vector<float> h(taps);
      DesignLowPass(taps, h, cutoff, rate);
      double sum = 0;
      for (float v : h)
        sum += v;
      EXPECT_NEAR(sum, 1.0, 1e-5) << taps << " taps at " << cutoff;
      for (int i = 0; i < taps; ++i)
        EXPECT_NEAR(h[i], h[taps - 1 - i], 1e-6) << taps << " taps at " << cutoff << ", " << i;
      EXPECT_NEAR(Magnitude(h, 0, rate), 1.0, 1e-5);
      // Beyond the window's main lobe the response stays 40 dB down.
      for (double f = cutoff + 4.0 * rate / taps; f <= rate / 2; f += 7)
        ASSERT_LT(Magnitude(h, f, rate), 0.01) << taps << " taps at " << cutoff << ", " << f;
    }
  }
}

TEST_F(ReceiveChain, LowPassReadsTheCorrectedRateByDefault) {
  std::vector<float> a(32), b(32);
  RXSampleRateCorr = 11025;
  // With the rate argument left out the design takes RXSampleRateCorr, which is why it matches the
  // explicit 11025 call and differs from the 12000 one.
  DesignLowPass(32, a, 500);
  DesignLowPass(32, b, 500, 11025);
  EXPECT_EQ(a, b);
  DesignLowPass(32, b, 500, 12000);
  EXPECT_NE(a, b);
}

TEST_F(ReceiveChain, BandPassBlocksDcAndPassesMidBand) {
  std::vector<float> h(256);
  // A band from 1 Hz to 2000 Hz: zero response at DC, about unit gain at 1000 Hz and less than
  // 0.01 at 4000 Hz.
  DesignBandPass(256, h, 1, 2000, 12000);
  EXPECT_NEAR(Magnitude(h, 0, 12000), 0.0, 1e-5);
  EXPECT_NEAR(Magnitude(h, 1000, 12000), 1.0, 0.02);
  EXPECT_LT(Magnitude(h, 4000, 12000), 0.01);
}

TEST_F(ReceiveChain, ChannelDesignsFollowKindAndType) {
  RXSampleRateCorr = 12000;
  LPFATap[1] = 128;
  LPFBTap[1] = 32;
  std::vector<float> want(128);

  // Kind 251 gives Lpf1 a plain low-pass at the cutoff with LPFATap taps; kind 1 below gives a
  // band-pass from 1 Hz up to the same cutoff instead.
  ModemKind[1] = 251;
  DesignLpf1(1, 400);
  DesignLowPass(128, want, 400);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), Lpf1Coefs[1].begin()));

  ModemKind[1] = 1;
  DesignLpf1(1, 2000);
  DesignBandPass(128, want, 1, 2000, 12000);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), Lpf1Coefs[1].begin()));

  // Lpf2 is always a low-pass here, sized by LPFBTap rather than LPFATap.
  DesignLpf2(1, 500);
  std::vector<float> want2(32);
  DesignLowPass(32, want2, 500);
  EXPECT_TRUE(std::equal(want2.begin(), want2.end(), Lpf2Coefs[1].begin()));

  struct TxCase {
    int32_t type;
    uint16_t taps;
  };
  // Types 6 and 7 get 128 transmit taps and the other listed types get 64; in every case the
  // coefficients are a low-pass at half the cutoff passed in, so 500 gives 250.
  for (const TxCase& c : std::vector<TxCase>{{0, 64}, {5, 64}, {6, 128}, {7, 128}, {8, 64}}) {
    ModemType[2] = c.type;
    DesignTxLpf(2, 500);
    EXPECT_EQ(TxLpfTaps[2], c.taps) << "type " << c.type;
    std::vector<float> tx(c.taps);
    DesignLowPass(c.taps, tx, 250); // half the width
    EXPECT_TRUE(std::equal(tx.begin(), tx.end(), TxLpfCoefs[2].begin())) << "type " << c.type;
  }
}

TEST_F(ReceiveChain, InterpolationFilterRoundsItsCutoffHalvesToEven) {
  struct Case {
    float rate;
    int32_t type;
    uint16_t factor;
    float cutoff, notCutoff;
  };
  // Near R / 2 a cutoff one hertz off gives the same single-precision taps, so only the
  // quarter-rate cases can show the other rounding (notCutoff 0: not checked).
  const std::vector<Case> cases = {
      {12000, 0, 2, 3000, 3001}, {12000, 3, 1, 6000, 0}, {11025, 0, 2, 2756, 2757}, // 2756.25
      {11025, 3, 1, 5512, 0},     // 5512.5 goes to the even neighbour
      {11026, 0, 2, 2756, 2757},  // 2756.5 goes to the even neighbour, not away from zero
      {11030, 0, 2, 2758, 2757}}; // 2757.5 likewise
  for (const Case& c : cases) {
    RXSampleRateCorr = c.rate;
    ModemType[1] = c.type;
    DesignInterpolationFilter(1);
    EXPECT_EQ(InterpFactor[1], c.factor) << c.rate << " type " << c.type;
    std::vector<float> want(16), other(16);
    DesignLowPass(16, want, c.cutoff, c.rate);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), InterpCoefs[1].begin()))
        << c.rate << " type " << c.type;
    if (c.notCutoff > 0) {
      DesignLowPass(16, other, c.notCutoff, c.rate);
      EXPECT_FALSE(std::equal(other.begin(), other.end(), InterpCoefs[1].begin()))
          << c.rate << " type " << c.type;
    }
  }
}

TEST_F(ReceiveChain, LevelControlFromZeroAndItsMeans) {
  std::vector<float> blk(100, 0.0f);
  // The last argument is the index of the last sample processed, so 99 covers all 100; an all-zero
  // block leaves both level means at 0.
  NormalizeLevel(1, 0, blk, 99);
  for (float v : blk)
    EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(AgcLow[1], 0.0f);
  EXPECT_EQ(AgcHigh[1], 0.0f);

  // A sample of exactly 0 counts as non-positive: AgcLow decays, AgcHigh holds.
  std::vector<float> sig(400);
  for (std::size_t i = 0; i < sig.size(); ++i)
    sig[i] = (i / 10) % 2 ? -3000.0f : 5000.0f;
  NormalizeLevel(1, 0, sig, 399);
  const float high = AgcHigh[1];
  float low = AgcLow[1];
  ASSERT_GT(high, 0);
  ASSERT_LT(low, 0);
  std::vector<float> zeros(20, 0.0f);
  for (std::size_t i = 0; i < zeros.size(); ++i) {
    // The call with last index i processes i + 1 zeros, and the block is refilled afterwards
    // because it is normalised in place.
    NormalizeLevel(1, 0, zeros, static_cast<uint16_t>(i));
    zeros.assign(20, 0.0f);
  }
  // Runs of 1, 2, ... 20 samples: 210 zero samples in all.
  for (int i = 0; i < 210; ++i)
    low = static_cast<float>(0.99 * low);
  EXPECT_NEAR(AgcLow[1], low, std::fabs(low) * 1e-4);
  EXPECT_EQ(AgcHigh[1], high);
  // The level means are per channel: channel 2 saw nothing.
  EXPECT_EQ(AgcLow[2], 0.0f);
}

TEST_F(ReceiveChain, LevelControlStaysInRangeAndDividesOnlyAboveUnitMagnitude) {
  std::mt19937 rng(3);
  // Mean 2000 with spread 12000 puts most samples far outside ±1, so the range check exercises the
  // division on every round.
  std::normal_distribution<float> g(2000, 12000);
  std::vector<float> blk(512);
  for (int round = 0; round < 20; ++round) {
    for (auto& v : blk)
      v = g(rng);
    NormalizeLevel(1, 0, blk, 511);
    for (float v : blk)
      ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
  }
  // Small samples keep the magnitude below 1: the centred value passes undivided.
  InitDemodulators();
  std::vector<float> small = {0.5f, -0.25f, 0.75f};
  std::vector<float> want;
  {
    double lo = 0, hi = 0;
    for (float x : small) {
      // The reference mirrors the update: each mean takes 0.99 of itself plus 0.01 of the sample
      // and is rounded to float, then the sample has the midpoint of the two means subtracted.
      if (x > 0)
        hi = static_cast<float>(0.99 * hi + 0.01 * x);
      else
        lo = static_cast<float>(0.99 * lo + 0.01 * x);
      want.push_back(x - static_cast<float>((lo + hi) * 0.5));
    }
  }
  NormalizeLevel(1, 0, small, 2);
  for (int i = 0; i < 3; ++i)
    EXPECT_FLOAT_EQ(small[i], want[i]) << i;
}

TEST_F(ReceiveChain, InterpolationHoldsSamplesAndSettlesOnAConstant) {
  RXSampleRateCorr = 12000;
  ModemType[1] = 0;
  DesignInterpolationFilter(1);
  std::vector<float> in(512, 1.0f), out(1024, 0.0f);
  // Type 0 doubles the rate, so 512 inputs fill 1024 outputs; after the filter settles, a constant
  // 1 must come out as 1.
  Interpolate(1, 0, out, in, 512);
  // Zero stuffing would settle at 0.5.
  for (int i = 20; i < 1024; ++i)
    ASSERT_NEAR(out[i], 1.0f, 1e-5) << i;

  ModemType[2] = 3;
  DesignInterpolationFilter(2);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(i);
  std::vector<float> copy(512, -1.0f);
  // Type 3 has factor 1, and the output is an exact copy of the input.
  Interpolate(2, 0, copy, in, 512);
  EXPECT_EQ(copy, in);
}

TEST_F(ReceiveChain, ScaleToUnitStopsAtTheLastEntry) {
  std::vector<float> v = {32767, -32767, 16383.5f, 100};
  // Divides by 32767 only through index 2 inclusive; v[3] stays at 100.
  ScaleToUnit(v, 2);
  EXPECT_FLOAT_EQ(v[0], 1);
  EXPECT_FLOAT_EQ(v[1], -1);
  EXPECT_FLOAT_EQ(v[2], 0.5f);
  EXPECT_EQ(v[3], 100);
}

struct Received {
  uint8_t ch;
  std::string frame, indicator;
};

TEST_F(ReceiveChain, BlockHandsItsFramesOnInOrderAndServesTheChannel) {
  std::vector<Received> got;
  std::vector<std::pair<uint8_t, uint16_t>> served;
  ModemOutCalls.AX25ReceiveFrame = [&](uint8_t ch, const std::string& f, std::string_view ind) {
    got.push_back({ch, f, std::string(ind)});
  };
  ModemOutCalls.ServiceChannel = [&](uint8_t ch, uint16_t n) { served.push_back({ch, n}); };
  LPFATap[2] = 128;
  LPFBTap[2] = 32;
  const std::vector<float> block(RxBlockLength, 100.0f);

  struct Case {
    uint8_t kind;
    std::vector<int> gotSlicers;
    std::string indicator;
  };
  // The indicator depends on the kind and on which slicers have GotFrame set: kinds 0 and 1 build
  // it from the slicer flags, and every other kind hands on an empty one.
  const std::vector<Case> cases = {{1, {0, 3, 8}, "AN] [-+----+"},
                                   {0, {1, 2}, "NA] [+------"},
                                   {0, {}, "NN] [-------"},
                                   {251, {0}, ""},
                                   {2, {}, ""},
                                   {77, {}, ""}};
  for (const Case& c : cases) {
    got.clear();
    served.clear();
    ModemKind[2] = c.kind;
    for (int s : c.gotSlicers)
      Slicers[2][s].GotFrame = 1;
    AddRxFrame("first");
    AddRxFrame("second");
    AddRxFrame("first"); // the same frame again in one block is not handed on twice
    // The two distinct frames go on in the order they were added, and ServiceChannel is then
    // called once with the channel and RxBlockLength.
    DemodulateBlock(2, 0, block, true);
    ASSERT_EQ(got.size(), 2u) << "kind " << int{c.kind};
    EXPECT_EQ(got[0].frame, "first");
    EXPECT_EQ(got[1].frame, "second");
    for (const auto& r : got) {
      EXPECT_EQ(r.ch, 2);
      EXPECT_EQ(r.indicator, c.indicator) << "kind " << int{c.kind};
    }
    EXPECT_TRUE(RxFrameList.empty());
    // The flags are read, and so cleared, only for the kinds that have slicers.
    const bool read = c.kind == 0 || c.kind == 1;
    for (int s : c.gotSlicers)
      EXPECT_EQ(Slicers[2][s].GotFrame, read ? 0 : 1) << int{c.kind};
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], (std::pair<uint8_t, uint16_t>{2, RxBlockLength}));
    for (auto& s : Slicers[2])
      s.GotFrame = 0;
  }

  // Without delivery nothing goes on, and the list is still emptied.
  got.clear();
  served.clear();
  AddRxFrame("kept?");
  // With delivery off, the queued frame is dropped and the channel is not served, so the next
  // delivering block has nothing to hand on.
  DemodulateBlock(2, 0, block, false);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(served.empty());
  EXPECT_TRUE(RxFrameList.empty());
  DemodulateBlock(2, 0, block, true);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(served.size(), 1u);
}

TEST_F(ReceiveChain, BlockRunsTheFrontEndIntoTheStream) {
  RXSampleRateCorr = 12000;
  ModemType[1] = 0;
  ModemKind[1] = 77; // no decoder: the filters still run
  LPFATap[1] = 128;
  LPFBTap[1] = 32;
  DesignLpf1(1, 400);
  DesignLpf2(1, 500);
  DesignInterpolationFilter(1);
  std::vector<float> block(RxBlockLength);
  for (int i = 0; i < RxBlockLength; ++i)
    block[i] = (i / 24) % 2 ? -8000.0f : 8000.0f;
  for (int b = 0; b < 4; ++b)
    DemodulateBlock(1, 0, block, true);
  const auto& s = Detectors[0].Stream[1];
  float lo = 0, hi = 0;
  // The stream is checked over 2·RxBlockLength entries because ModemType 0 interpolates by 2.
  for (int i = 0; i < 2 * RxBlockLength; ++i) {
    lo = std::min(lo, s[i]);
    hi = std::max(hi, s[i]);
  }
  // Level control brings the square wave to about unit swing around zero.
  EXPECT_LT(lo, -0.5f);
  EXPECT_GT(hi, 0.5f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_EQ(Detectors[1].Stream[1][100], 0.0f); // other receivers untouched
}

TEST_F(ReceiveChain, BadArgumentsDoNothing) {
  int served = 0;
  ModemOutCalls.ServiceChannel = [&](uint8_t, uint16_t) { ++served; };
  const std::vector<float> block(RxBlockLength, 1.0f);
  // Channels 0 and 5, a receiver index equal to NumReceivers and a block one sample short are all
  // rejected before any work, so ServiceChannel is never called.
  DemodulateBlock(0, 0, block, true);
  DemodulateBlock(5, 0, block, true);
  DemodulateBlock(1, NumReceivers, block, true);
  DemodulateBlock(1, 0, std::span<const float>(block).first(RxBlockLength - 1), true);
  EXPECT_EQ(served, 0);
  std::vector<float> h(4, 9.0f);
  // A single tap becomes 1.0, and zero taps leave the buffer unwritten.
  DesignLowPass(1, h, 100, 12000); // no window for a single tap: it passes the signal
  EXPECT_EQ(h[0], 1.0f);
  DesignLowPass(0, h, 100, 12000);
  EXPECT_EQ(h[1], 9.0f);
}

TEST_F(ReceiveChain, InitResetsWhatTheBlocksChanged) {
  ModemKind[1] = 251;
  LPFATap[1] = 64;
  LPFBTap[1] = 32;
  DesignLpf1(1, 400);
  DesignLpf2(1, 500);
  std::vector<float> block(RxBlockLength, 3000.0f);
  DemodulateBlock(1, 0, block, true);
  AgcLow[2] = -5;
  DazaRarFramers[1][1].InFrame = 1;
  Slicers[1][4].GotFrame = 1;
  // InitDemodulators must clear every piece of state touched above: level means, detector
  // histories and streams, framer and slicer flags and designed coefficients, and it restores
  // InterpFactor to 1 and InterpTaps to 16.
  InitDemodulators();
  EXPECT_EQ(AgcHigh[1], 0.0f);
  EXPECT_EQ(AgcLow[2], 0.0f);
  EXPECT_EQ(Detectors[0].AgcMagnitude[1], 0.0f);
  EXPECT_EQ(Detectors[0].Lpf1History[1][100], 0.0f);
  EXPECT_EQ(Detectors[0].Stream[1][10], 0.0f);
  EXPECT_EQ(DazaRarFramers[1][1].InFrame, 0);
  EXPECT_EQ(Slicers[1][4].GotFrame, 0);
  EXPECT_EQ(Lpf1Coefs[1][0], 0.0f);
  EXPECT_EQ(InterpFactor[1], 1);
  EXPECT_EQ(InterpTaps[3], 16);
}

} // namespace
