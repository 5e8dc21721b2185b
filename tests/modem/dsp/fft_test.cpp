/*
 * Checks the FFT routine against a double-precision direct DFT over lengths that use every
 * butterfly, and against the known spectra of an impulse, a constant and one complex exponential.
 * It also requires bit-identical results when the input array is the output array, and pins the
 * factor order FFTFactors reports. Lengths with too large a prime factor and inputs shorter than
 * the length must be refused, while lengths of zero or less return quietly. The complex helpers
 * are checked as well.
 */
#include "Complexs.h"
#include "FFTs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Reference transform summed term by term in double precision, y[k] = sum of x[j]·e^(−2πi·jk/n),
// the convention the FFT results are compared against.
std::vector<std::complex<double>> DirectDft(const std::vector<TComplex>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> y(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j·k modulo n keeps the angle within one turn, so sine and cosine stay accurate at
      // long lengths; for n = 2048 and j = k = 2047 the product 4190209 reduces to 1.
      const double a = -2 * M_PI * double((j * k) % n) / double(n);
      s += std::complex<double>(x[j].re, x[j].im) * std::polar(1.0, a);
    }
    y[k] = s;
  }
  return y;
}

// Largest error relative to the largest output magnitude.
double RelativeError(const std::vector<TComplex>& got,
                     const std::vector<std::complex<double>>& want) {
  // peak starts at 1e-30 so an all-zero reference still divides by something nonzero.
  double peak = 1e-30, err = 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    peak = std::max(peak, std::abs(want[k]));
    err = std::max(err, std::abs(std::complex<double>(got[k].re, got[k].im) - want[k]));
  }
  return err / peak;
}

// A fixed seed makes each input reproducible; real and imaginary parts are uniform in [-1, 1).
std::vector<TComplex> RandomSignal(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<TComplex> x(n);
  for (auto& p : x)
    p = MakeComplex(u(gen), u(gen));
  return x;
}

TEST(FFT, MatchesTheDirectTransformForManyLengths) {
  // Every butterfly appears: 2, 3, 4, 5, 8, 10, the odd one (7, 11, 19, 29, 1021) and 1.
  for (int n : {1,  2,  3,  4,   5,   7,   8,   10,   11,   16,   30,
                48, 49, 77, 120, 143, 160, 194, 1000, 1021, 1102, 2048}) {
    const auto x = RandomSignal(n, 1000u + n);
    std::vector<TComplex> y(n);
    FFT(x, y, n);
    EXPECT_LT(RelativeError(y, DirectDft(x)), 2e-6) << "n = " << n;
  }
}

TEST(FFT, ImpulseConstantAndExponential) {
  const int n = 2048;
  std::vector<TComplex> x(n, MakeComplex(0, 0)), y(n);
  x[0] = MakeComplex(1, 0);
  FFT(x, y, n);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(y[k].re, 1, 1e-5);
    EXPECT_NEAR(y[k].im, 0, 1e-5);
  }
  std::fill(x.begin(), x.end(), MakeComplex(1, 0));
  FFT(x, y, n);
  EXPECT_NEAR(y[0].re, n, 1e-2);
  for (int k = 1; k < n; ++k)
    EXPECT_LT(ComplexAbs(y[k]), 1e-2) << k;
  // The negative-exponent convention puts e^(+2 pi i 3j/n) at index 3.
  for (int j = 0; j < n; ++j)
    x[j] =
        MakeComplex(float(std::cos(2 * M_PI * 3 * j / n)), float(std::sin(2 * M_PI * 3 * j / n)));
  FFT(x, y, n);
  EXPECT_NEAR(y[3].re, n, 0.05);
  for (int k = 0; k < n; ++k) {
    if (k != 3) {
      EXPECT_LT(ComplexAbs(y[k]), 0.05) << k;
    }
  }
}

// EXPECT_EQ rather than a tolerance: writing into the input array must give exactly the same
// floats as a separate output array.
TEST(FFT, InPlaceEqualsSeparateOutput) {
  for (int n : {1102, 2048, 1021}) {
    auto x = RandomSignal(n, 7u + n);
    std::vector<TComplex> y(n);
    FFT(x, y, n);
    FFT(x, x, n);
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(x[k].re, y[k].re) << n << " " << k;
      EXPECT_EQ(x[k].im, y[k].im) << n << " " << k;
    }
  }
}

TEST(FFT, FactorOrder) {
  // The factors multiply back to the length, 4·8·8·8 = 2048 and 29·19·2 = 1102, and their order is
  // pinned too.
  EXPECT_EQ(FFTFactors(2048), (std::vector<int32_t>{4, 8, 8, 8}));
  EXPECT_EQ(FFTFactors(1102), (std::vector<int32_t>{29, 19, 2}));
  EXPECT_EQ(FFTFactors(16), (std::vector<int32_t>{4, 4}));
  EXPECT_EQ(FFTFactors(1), (std::vector<int32_t>{1}));
}

TEST(FFT, RejectsTooLargeAPrimeFactorAndShortArrays) {
  // 1031 is prime and 2062 = 2·1031; 1021 passes in the first test, so the allowed prime factor
  // lies between the two.
  const int n = 2 * 1031;
  std::vector<TComplex> x(n, MakeComplex(1, 2)), y(n, MakeComplex(9, 9));
  try {
    FFT(x, y, n);
    FAIL() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Prime factor for FFT length too large. Change value for "
                           "cMaxPrimeFactor in FFTs unit");
  }
  for (const auto& p : y)
    EXPECT_EQ(p.re, 9); // nothing written
  std::vector<TComplex> small(10);
  // An input shorter than the requested length throws as well, while lengths of zero or less
  // return without error.
  EXPECT_THROW(FFT(small, y, 11), std::length_error);
  EXPECT_NO_THROW(FFT(x, y, 0));
  EXPECT_NO_THROW(FFT(x, y, -5));
}

TEST(Complex, Arithmetic) {
  const TComplex a = MakeComplex(1, 2), b = MakeComplex(3, -4);
  EXPECT_FLOAT_EQ(ComplexAbs(MakeComplex(3, 4)), 5);
  // (1+2i)(3−4i) = 3 − 4i + 6i + 8 = 11 + 2i.
  const TComplex p = ComplexMul(a, b);
  EXPECT_FLOAT_EQ(p.re, 11);
  EXPECT_FLOAT_EQ(p.im, 2);
  EXPECT_FLOAT_EQ(ComplexAdd(a, b).re, 4);
  EXPECT_FLOAT_EQ(ComplexSub(a, b).im, 6);
  EXPECT_FLOAT_EQ(ComplexScale(a, 2).im, 4);
  // Magnitudes beyond the square root of the float range still come out finite.
  EXPECT_FLOAT_EQ(ComplexAbs(MakeComplex(3e30f, 4e30f)), 5e30f);
}

} // namespace
