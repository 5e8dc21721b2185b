// Single-precision complex numbers for the spectrum displays.
#pragma once

struct TComplex {
  float re;
  float im;
};

TComplex MakeComplex(float re, float im);
TComplex ComplexAdd(TComplex a, TComplex b);
TComplex ComplexSub(TComplex a, TComplex b);
TComplex ComplexMul(TComplex a, TComplex b);
TComplex ComplexScale(TComplex a, float x);
float ComplexAbs(TComplex a);
