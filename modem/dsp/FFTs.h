// Mixed-radix decimation-in-time FFT of any length whose largest prime factor is at most
// cMaxPrimeFactor.
#pragma once

#include "Complexs.h"

#include <cstdint>
#include <span>
#include <vector>

constexpr int32_t cMaxPrimeFactor = 1021;

// Forward transform, negative exponent, no scaling: output[k] = sum input[j] e^(-2 pi i jk/n).
// The output may be the input itself. n <= 0 does nothing. Throws std::length_error when the
// length's first factor exceeds cMaxPrimeFactor or an array holds fewer than n points; nothing
// is written then.
void FFT(std::span<const TComplex> input, std::span<TComplex> output, int32_t n);

// The factors of n in the order the transform's passes use them (largest prime first).
std::vector<int32_t> FFTFactors(int32_t n);
