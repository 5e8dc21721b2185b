/*
 * Value arithmetic on TComplex: add, subtract, scale, product and magnitude. The product and the
 * magnitude are worked in double and rounded to float once.
 */
#include "Complexs.h"

#include <cmath>

TComplex MakeComplex(float re, float im) {
  return {re, im};
}

TComplex ComplexAdd(TComplex a, TComplex b) {
  return {a.re + b.re, a.im + b.im};
}

TComplex ComplexSub(TComplex a, TComplex b) {
  return {a.re - b.re, a.im - b.im};
}

// Double intermediates limit cancellation in re·re − im·im.
TComplex ComplexMul(TComplex a, TComplex b) {
  const double re = double(a.re) * b.re - double(a.im) * b.im;
  const double im = double(a.im) * b.re + double(a.re) * b.im;
  return {float(re), float(im)};
}

TComplex ComplexScale(TComplex a, float x) {
  return {x * a.re, x * a.im};
}

float ComplexAbs(TComplex a) {
  // The sum of squares at double precision keeps large magnitudes from overflowing.
  return float(std::sqrt(double(a.re) * a.re + double(a.im) * a.im));
}
