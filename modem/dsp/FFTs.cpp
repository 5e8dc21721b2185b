/*
 * Computes the forward discrete Fourier transform for lengths whose factors the passes can handle.
 * FFT factorises n and copies the input into mixed-radix digit-reversed order. It then makes one
 * pass per factor, which gathers radix points sofar apart, applies twiddles and runs a butterfly:
 * fixed ones for 2, 3, 4, 5, 8 and 10, FftOdd otherwise. Points stay float between passes, but
 * each butterfly works in double. Every call shares the one Work buffer.
 */
#include "FFTs.h"

#include <array>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace {

using TWide = std::complex<double>;

constexpr double TwoPi = 6.283185307179586476925286766559;
constexpr int MaxFactors = 32; // a 32-bit length has at most 31 prime factors

struct TFactors {
  std::array<int32_t, MaxFactors + 2> f{}; // 1-based, f[1] .. f[m]
  int m = 0;
};

// Divides out 10, 8, 5, 4, 3 and 2 greedily, then primes by trial division, and stores the factors
// reversed. Example: 14 yields only 2 among the radices, leaving 7, so found is [2, 7] and f is
// [7, 2]. n = 1 gives the single factor 1.
TFactors Factorise(int32_t n) {
  TFactors r;
  std::array<int32_t, MaxFactors> found{};
  int count = 0;
  if (n == 1) {
    found[count++] = 1;
  } else {
    static constexpr int32_t Radices[] = {10, 8, 5, 4, 3, 2};
    std::size_t ptr = 0;
    while (n > 1 && ptr < std::size(Radices)) {
      if (n % Radices[ptr] == 0) {
        found[count++] = Radices[ptr];
        n /= Radices[ptr];
      } else {
        ++ptr;
      }
    }
    // 16 = 4 x 4 rather than 8 x 2.
    if (count > 0 && found[count - 1] == 2) {
      for (int i = count - 2; i >= 0; --i) {
        if (found[i] == 8) {
          found[i] = 4;
          found[count - 1] = 4;
          break;
        }
      }
    }
    // The radices have removed every 2, 3 and 5. Trial division therefore finds primes from 7
    // upward in rising order, and any leftover above the square root is a prime larger than all of
    // them.
    if (n > 1) {
      const int32_t q = static_cast<int32_t>(std::sqrt(static_cast<double>(n)));
      for (int32_t k = 2; k <= q; ++k) {
        while (n % k == 0) {
          found[count++] = k;
          n /= k;
        }
      }
      if (n > 1) found[count++] = n;
    }
  }
  r.m = count;
  for (int i = 0; i < count; ++i)
    r.f[i + 1] = found[count - 1 - i];
  return r;
}

// Work storage of one pass, kept out of the stack: the largest radix is cMaxPrimeFactor.
struct TFftWork {
  std::array<TWide, cMaxPrimeFactor> z;
  std::array<TWide, cMaxPrimeFactor> out;
  std::array<TWide, cMaxPrimeFactor> twiddle;
  std::array<TWide, cMaxPrimeFactor> c;
  std::array<TWide, cMaxPrimeFactor / 2 + 1> v;
  std::array<TWide, cMaxPrimeFactor / 2 + 1> w;
  std::vector<TComplex> copy; // permutation target for in-place use, grown once
};
// Shared by every call; copy keeps the largest size any call needed.
TFftWork Work;

void Fft2(TWide* z) {
  const TWide a = z[0], b = z[1];
  z[0] = a + b;
  z[1] = a - b;
}

void Fft3(TWide* z) {
  constexpr double c3_1 = -1.5;             // cos(2 pi/3) - 1
  constexpr double c3_2 = 0.86602540378444; // sin(2 pi/3)
  const TWide t1 = z[1] + z[2];
  const TWide y0 = z[0] + t1;
  const TWide m1 = c3_1 * t1;
  const TWide d = z[1] - z[2];
  const TWide m2(c3_2 * d.imag(), -c3_2 * d.real()); // -i sin(2 pi/3) (z1 - z2)
  const TWide s1 = y0 + m1;
  z[0] = y0;
  z[1] = s1 + m2;
  z[2] = s1 - m2;
}

void Fft4(TWide* z) {
  const TWide t1 = z[0] + z[2], t2 = z[0] - z[2];
  const TWide t3 = z[1] + z[3], t4 = z[1] - z[3];
  const TWide mt4(t4.imag(), -t4.real()); // -i t4
  z[0] = t1 + t3;
  z[1] = t2 + mt4;
  z[2] = t1 - t3;
  z[3] = t2 - mt4;
}

// A 5-point transform with five constant multiplications. t1 to t5 pair point 1 with 4 and point 2
// with 3, and outputs 1 and 4, like 2 and 3, differ only in the sign of s3 or s5.
void Fft5(TWide* z) {
  const double u = TwoPi / 5;
  const double c5_1 = (std::cos(u) + std::cos(2 * u)) / 2 - 1;
  const double c5_2 = (std::cos(u) - std::cos(2 * u)) / 2;
  const double c5_3 = -std::sin(u);
  const double c5_4 = -(std::sin(u) + std::sin(2 * u));
  const double c5_5 = std::sin(u) - std::sin(2 * u);
  const TWide t1 = z[1] + z[4], t2 = z[2] + z[3];
  const TWide t3 = z[1] - z[4], t4 = z[3] - z[2];
  const TWide t5 = t1 + t2;
  const TWide y0 = z[0] + t5;
  const TWide m1 = c5_1 * t5;
  const TWide m2 = c5_2 * (t1 - t2);
  // Multiplications by i times a real constant.
  auto iMul = [](double k, TWide x) { return TWide(-k * x.imag(), k * x.real()); };
  const TWide m3 = iMul(c5_3, t3 + t4);
  const TWide m4 = iMul(c5_4, t4);
  const TWide m5 = iMul(c5_5, t3);
  const TWide s3 = m3 - m4;
  const TWide s5 = m3 + m5;
  const TWide s1 = y0 + m1;
  const TWide s2 = s1 + m2;
  const TWide s4 = s1 - m2;
  z[0] = y0;
  z[1] = s2 + s3;
  z[2] = s4 + s5;
  z[3] = s4 - s5;
  z[4] = s2 - s3;
}

// Two 4-point transforms of the even and odd samples, joined with the twiddles e^(−2πik/8) listed
// in w.
void Fft8(TWide* z) {
  constexpr double c8 = 0.70710678118654752;
  TWide e[4] = {z[0], z[2], z[4], z[6]};
  TWide o[4] = {z[1], z[3], z[5], z[7]};
  Fft4(e);
  Fft4(o);
  const TWide w[4] = {TWide(1, 0), TWide(c8, -c8), TWide(0, -1), TWide(-c8, -c8)};
  for (int k = 0; k < 4; ++k) {
    const TWide t = w[k] * o[k];
    z[k] = e[k] + t;
    z[k + 4] = e[k] - t;
  }
}

void Fft10(TWide* z) {
  TWide e[5] = {z[0], z[2], z[4], z[6], z[8]};
  TWide o[5] = {z[1], z[3], z[5], z[7], z[9]};
  Fft5(e);
  Fft5(o);
  for (int k = 0; k < 5; ++k) {
    const TWide t = std::polar(1.0, -TwoPi * k / 10) * o[k];
    z[k] = e[k] + t;
    z[k + 5] = e[k] - t;
  }
}

// Odd radix r (and the single factor 1), pairing points j and r - j.
void FftOdd(TWide* z, int r) {
  if (r == 1) return;
  auto& c = Work.c;
  auto& v = Work.v;
  auto& w = Work.w;
  auto& out = Work.out;
  // c[k] = e^(−2πik/r) is built by repeated multiplication. Inside the sum, k advances by j modulo
  // r, so at step i it holds c^(ij).
  c[0] = 1;
  c[1] = TWide(std::cos(TwoPi / r), -std::sin(TwoPi / r));
  for (int k = 2; k < r; ++k)
    c[k] = c[k - 1] * c[1];
  const int h = (r + 1) / 2;
  // v and w hold sums and differences of points j and r − j. One set of products A to D then
  // yields both out[j] and out[r − j].
  for (int j = 1; j < h; ++j) {
    v[j] = TWide(z[j].real() + z[r - j].real(), z[j].imag() - z[r - j].imag());
    w[j] = TWide(z[j].real() - z[r - j].real(), z[j].imag() + z[r - j].imag());
  }
  for (int j = 1; j < h; ++j) {
    double lre = z[0].real(), lim = z[0].imag(); // z'_j
    double hre = z[0].real(), him = z[0].imag(); // z'_(r-j)
    int k = j;
    for (int i = 1; i < h; ++i) {
      const double A = c[k].real() * v[i].real();
      const double B = c[k].imag() * v[i].imag();
      const double C = c[k].real() * w[i].imag();
      const double D = c[k].imag() * w[i].real();
      hre += A + B;
      him += C - D;
      lre += A - B;
      lim += C + D;
      k += j;
      if (k >= r) k -= r;
    }
    out[j] = TWide(lre, lim);
    out[r - j] = TWide(hre, him);
  }
  double sre = z[0].real(), sim = z[0].imag();
  for (int j = 1; j < h; ++j) {
    sre += v[j].real();
    sim += w[j].imag();
  }
  out[0] = TWide(sre, sim);
  for (int k = 0; k < r; ++k)
    z[k] = out[k];
}

void Butterfly(TWide* z, int radix) {
  switch (radix) {
  case 2:
    Fft2(z);
    break;
  case 3:
    Fft3(z);
    break;
  case 4:
    Fft4(z);
    break;
  case 5:
    Fft5(z);
    break;
  case 8:
    Fft8(z);
    break;
  case 10:
    Fft10(z);
    break;
  default:
    FftOdd(z, radix);
    break;
  }
}

} // namespace

std::vector<int32_t> FFTFactors(int32_t n) {
  std::vector<int32_t> r;
  if (n <= 0) return r;
  const TFactors f = Factorise(n);
  for (int i = 1; i <= f.m; ++i)
    r.push_back(f.f[i]);
  return r;
}

void FFT(std::span<const TComplex> input, std::span<TComplex> output, int32_t n) {
  if (n <= 0) return;
  if (input.size() < static_cast<std::size_t>(n) || output.size() < static_cast<std::size_t>(n))
    throw std::length_error("FFT arrays hold fewer points than the length");
  const TFactors fac = Factorise(n);
  const int m = fac.m;
  const auto& f = fac.f;
  // Factors above 10 come only from trial division, in rising order, so when one exists f[1] is
  // the largest. This one test keeps every FftOdd radix within the Work arrays.
  if (f[1] > cMaxPrimeFactor)
    throw std::length_error(
        "Prime factor for FFT length too large. Change value for cMaxPrimeFactor in FFTs unit");

  // sofar[i] is the product of the factors before pass i, and remain[i] is n divided by the
  // product up to i. For 14 = 7 x 2, sofar is 1, 7 and remain is 2, 1, and remain[m+1] stays 0.
  std::array<int64_t, MaxFactors + 2> sofar{}, remain{}, counter{};
  remain[0] = n;
  sofar[1] = 1;
  remain[1] = n / f[1];
  for (int i = 2; i <= m; ++i) {
    sofar[i] = sofar[i - 1] * f[i - 1];
    remain[i] = remain[i - 1] / f[i];
  }

  // Mixed-radix digit-reversed order.
  const bool inPlace = input.data() == output.data();
  TComplex* dst = output.data();
  // When output and input share storage, writing would overwrite points not yet read. The
  // permutation therefore goes to Work.copy and is copied back.
  if (inPlace) {
    if (Work.copy.size() < static_cast<std::size_t>(n)) Work.copy.resize(n);
    dst = Work.copy.data();
  }
  int64_t s = 0;
  // Works like an odometer: s steps by remain[1], and a carry at digit j moves it back by
  // remain[j-1] and on by remain[j+1]. For 14, s runs 0, 2, .., 12, then the carry gives 1, 3, ..,
  // 13. The last index maps to itself and is set after the loop.
  for (int64_t p = 0; p < n - 1; ++p) {
    dst[p] = input[s];
    s += remain[1];
    ++counter[1];
    int j = 1;
    while (j <= m && counter[j] >= f[j]) {
      counter[j] = 0;
      s = s - remain[j - 1] + remain[j + 1];
      ++j;
      ++counter[j];
    }
  }
  dst[n - 1] = input[n - 1];
  if (inPlace) std::copy(dst, dst + n, output.data());

  TComplex* x = output.data();
  // Point b of butterfly d in group g sits at d + g·sf·radix + b·sf. For 14, pass 1 transforms
  // 0..6 and 7..13 with radix 7, and pass 2 pairs d with d + 7.
  for (int i = 1; i <= m; ++i) {
    const int64_t sf = sofar[i];
    const int radix = f[i];
    const int64_t rem = remain[i];
    const double ang = TwoPi / static_cast<double>(sf * radix);
    const TWide w(std::cos(ang), -std::sin(ang));
    TWide t(1, 0);
    auto& z = Work.z;
    auto& tw = Work.twiddle;
    // t walks through the powers of w = e^(−2πi/(sf·radix)), so butterfly d multiplies point b by
    // w^(d·b). d = 0 and the first pass (sf = 1) need no twiddles.
    for (int64_t d = 0; d < sf; ++d) {
      if (sf > 1) {
        tw[0] = 1;
        for (int b = 1; b < radix; ++b)
          tw[b] = tw[b - 1] * t;
        t *= w;
      }
      for (int64_t g = 0; g < rem; ++g) {
        const int64_t a = d + g * sf * radix;
        for (int b = 0; b < radix; ++b)
          z[b] = TWide(x[a + b * sf].re, x[a + b * sf].im);
        if (sf > 1 && d > 0)
          for (int b = 1; b < radix; ++b)
            z[b] *= tw[b];
        Butterfly(z.data(), radix);
        for (int b = 0; b < radix; ++b)
          x[a + b * sf] =
              TComplex{static_cast<float>(z[b].real()), static_cast<float>(z[b].imag())};
      }
    }
  }
}
