#include "RSUnit.h"

#include <bit>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <vector>

TFecDll FecDll;
TFecUsers FecOk;

namespace {

// What the system library exports (its own calling forms, which differ from the ones the
// decoders use: one soft symbol per byte, polynomials as an array, no error count).
using TLibDecodeRs = int (*)(unsigned char* data, int* erasPos, int noEras, int pad);
using TLibSetPoly = void (*)(int polys[2]);
using TLibCreate = void* (*)(int len);
using TLibDelete = void (*)(void* vp);
using TLibInit = int (*)(void* vp, int startState);
using TLibUpdate = int (*)(void* vp, unsigned char* syms, int npairs);
using TLibChainback = int (*)(void* vp, unsigned char* data, unsigned int nbits,
                              unsigned int endState);

constexpr int DefaultPolyA = 0x6d; // the library's own start-up pair
constexpr int DefaultPolyB = 0x4f;
constexpr int TailBits = 6;

struct TFecState {
  TLibDecodeRs DecodeRs8 = nullptr;
  TLibSetPoly SetPoly27 = nullptr;
  TLibCreate Create27 = nullptr;
  TLibDelete Delete27 = nullptr;
  TLibInit Init27 = nullptr;
  TLibUpdate Update27 = nullptr;
  TLibChainback Chainback27 = nullptr;
  int PolyA = DefaultPolyA;
  int PolyB = DefaultPolyB;
};
TFecState Fec;

// One decoder: the library's handle plus the coded bits it was fed, kept so that the
// chain-back can count how many of them the decoded path contradicts.
struct TViterbiHandle {
  void* Lib = nullptr;
  int MaxSteps = 0;
  int PolyA = 0;
  int PolyB = 0;
  int StartState = 0;
  int Steps = 0;                // trellis steps fed since init
  std::vector<uint8_t> Symbols; // one soft symbol (0 or 255) per coded bit
};

int Parity(unsigned v) {
  return std::popcount(v) & 1;
}

int CodedBit(unsigned reg, int poly) {
  const unsigned mask = static_cast<unsigned>(poly < 0 ? -poly : poly);
  return Parity(reg & mask) ^ (poly < 0 ? 1 : 0);
}

template <typename T> T Sym(void* lib, const char* name) {
  return reinterpret_cast<T>(dlsym(lib, name));
}

// Every decoder of this program uses the one CCSDS code: RS(255,223) over GF(256) with
// field polynomial x^8+x^7+x^2+x+1 (0x187), first consecutive root 112, primitive element
// 11, 32 check symbols, conventional (not dual-basis) symbols. The GOMX3, AAUSAT4 and
// LILACSAT2 downlinks all reach it through the same entry point.
int AdDecodeRs(uint8_t* data, int* erasPos, int noEras, int pad) {
  if (data == nullptr || pad < 0 || pad > 222) return -1;
  return Fec.DecodeRs8(data, erasPos, noEras, pad);
}

void AdSetPoly(int polyA, int polyB) {
  Fec.PolyA = polyA;
  Fec.PolyB = polyB;
  int polys[2] = {polyA, polyB};
  Fec.SetPoly27(polys);
}

void* AdCreateViterbi(int len) {
  if (len <= 0) return nullptr;
  auto* h = new (std::nothrow) TViterbiHandle;
  if (h == nullptr) return nullptr;
  h->Lib = Fec.Create27(len);
  if (h->Lib == nullptr) {
    delete h;
    return nullptr;
  }
  h->MaxSteps = len + TailBits;
  h->PolyA = Fec.PolyA;
  h->PolyB = Fec.PolyB;
  h->Symbols.assign(static_cast<size_t>(h->MaxSteps) * 2, 0);
  return h;
}

void AdDeleteViterbi(void* handle) {
  auto* h = static_cast<TViterbiHandle*>(handle);
  if (h == nullptr) return;
  Fec.Delete27(h->Lib);
  delete h;
}

int AdInitViterbi(void* handle, int startState) {
  auto* h = static_cast<TViterbiHandle*>(handle);
  if (h == nullptr) return -1;
  h->StartState = startState & 63;
  h->Steps = 0;
  return Fec.Init27(h->Lib, startState);
}

int AdUpdateViterbi(void* handle, const uint8_t* symbols, int steps) {
  auto* h = static_cast<TViterbiHandle*>(handle);
  // The library writes one decision word per step without a bound of its own.
  if (h == nullptr || symbols == nullptr || steps < 0 || steps > h->MaxSteps - h->Steps) return -1;
  uint8_t* soft = h->Symbols.data() + static_cast<size_t>(h->Steps) * 2;
  for (int i = 0; i < steps * 2; ++i)
    soft[i] = ((symbols[i >> 3] >> (7 - (i & 7))) & 1) ? 255 : 0;
  h->Steps += steps;
  return Fec.Update27(h->Lib, soft, steps);
}

int AdChainbackViterbi(void* handle, uint8_t* out, int bits, int endState) {
  auto* h = static_cast<TViterbiHandle*>(handle);
  if (h == nullptr || out == nullptr || bits < 0 || bits + TailBits > h->Steps) return -1;
  if (Fec.Chainback27(h->Lib, out, static_cast<unsigned>(bits), static_cast<unsigned>(endState)) <
      0)
    return -1;
  // Re-encode the decided path (the decoded bits, then the tail that leads into the end
  // state) and count the received coded bits that disagree with it.
  unsigned reg = static_cast<unsigned>(h->StartState);
  int errors = 0;
  const int steps = bits + TailBits;
  for (int t = 0; t < steps; ++t) {
    int bit;
    if (t < bits)
      bit = (out[t >> 3] >> (7 - (t & 7))) & 1;
    else
      bit = (endState >> (TailBits - 1 - (t - bits))) & 1;
    reg = ((reg << 1) | static_cast<unsigned>(bit)) & 0x7F;
    const int r0 = h->Symbols[static_cast<size_t>(t) * 2] >= 128 ? 1 : 0;
    const int r1 = h->Symbols[static_cast<size_t>(t) * 2 + 1] >= 128 ? 1 : 0;
    errors += (r0 != CodedBit(reg, h->PolyA)) + (r1 != CodedBit(reg, h->PolyB));
  }
  return errors;
}

void AdCcsdsXorSequence(uint8_t* data, const uint8_t* table, int len) {
  if (data == nullptr || table == nullptr) return;
  for (int i = 0; i < len; ++i)
    data[i] ^= table[i];
}

constexpr std::array<uint8_t, 256> MakeRandomizer() {
  std::array<uint8_t, 256> t{};
  unsigned reg = 0xFF;
  for (int i = 0; i < 255; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 8; ++b) {
      v = (v << 1) | ((reg >> 7) & 1);
      const unsigned fb = std::popcount(reg & 0x95u) & 1;
      reg = ((reg << 1) | fb) & 0xFF;
    }
    t[i] = static_cast<uint8_t>(v);
  }
  t[255] = t[0];
  return t;
}

} // namespace

constexpr std::array<uint8_t, 256> CcsdsRandomizer = MakeRandomizer();

void FreeFecDll() {
  if (FecDll.FecLibrary != nullptr) dlclose(FecDll.FecLibrary);
  FecDll = TFecDll{};
  Fec = TFecState{};
}

void LoadFecDllFrom(const std::string& file) {
  FreeFecDll();
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return;
  FecDll.FecLibrary = lib;
  Fec.DecodeRs8 = Sym<TLibDecodeRs>(lib, "decode_rs_8");
  Fec.SetPoly27 = Sym<TLibSetPoly>(lib, "set_viterbi27_polynomial");
  Fec.Create27 = Sym<TLibCreate>(lib, "create_viterbi27");
  Fec.Delete27 = Sym<TLibDelete>(lib, "delete_viterbi27");
  Fec.Init27 = Sym<TLibInit>(lib, "init_viterbi27");
  Fec.Update27 = Sym<TLibUpdate>(lib, "update_viterbi27_blk");
  Fec.Chainback27 = Sym<TLibChainback>(lib, "chainback_viterbi27");
  if (Fec.DecodeRs8) FecDll.decode_rs = AdDecodeRs;
  if (Fec.SetPoly27) {
    FecDll.set_poly = AdSetPoly;
    // The library keeps the pair from an earlier load; start again from its default.
    AdSetPoly(DefaultPolyA, DefaultPolyB);
  }
  if (Fec.Create27 && Fec.Delete27) FecDll.create_viterbi = AdCreateViterbi;
  if (Fec.Delete27) FecDll.delete_viterbi = AdDeleteViterbi;
  if (Fec.Init27) FecDll.init_viterbi = AdInitViterbi;
  if (Fec.Update27) FecDll.update_viterbi = AdUpdateViterbi;
  if (Fec.Chainback27) FecDll.chainback_viterbi = AdChainbackViterbi;
  FecDll.ccsds_xor_sequence = AdCcsdsXorSequence;
}

// By name only: the dynamic loader takes it from the system's library folders, never
// from the program's folder or a path of the user's.
void LoadFecDll() {
  LoadFecDllFrom(std::string(FecLibraryName));
}

bool FecDllComplete() {
  const TFecDll& f = FecDll;
  return f.decode_rs && f.set_poly && f.create_viterbi && f.delete_viterbi && f.init_viterbi &&
         f.update_viterbi && f.chainback_viterbi && f.ccsds_xor_sequence;
}

int FecDecodeRs(std::string& buf, int pad) {
  if (!FecDllComplete() || pad < 0 || pad > 222) return -1;
  if (buf.size() < static_cast<size_t>(255 - pad)) return -1;
  return FecDll.decode_rs(reinterpret_cast<uint8_t*>(buf.data()), nullptr, 0, pad);
}

int FecViterbiDecode(std::string& buf, int n, int polyA, int polyB) {
  if (!FecDllComplete() || n < 0) return -1;
  const int steps = n * 8 + TailBits;
  if (buf.size() < static_cast<size_t>((steps * 2 + 7) / 8)) return -1;
  FecDll.set_poly(polyA, polyB);
  void* v = FecDll.create_viterbi(n * 8);
  if (v == nullptr) return -1;
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  int errors = -1;
  if (FecDll.init_viterbi(v, 0) >= 0 && FecDll.update_viterbi(v, p, steps) >= 0)
    errors = FecDll.chainback_viterbi(v, p, n * 8, 0);
  FecDll.delete_viterbi(v);
  return errors;
}

int FecXorSequence(std::string& buf, int len) {
  if (!FecDllComplete() || len < 0 || len > static_cast<int>(CcsdsRandomizer.size()) ||
      buf.size() < static_cast<size_t>(len))
    return -1;
  FecDll.ccsds_xor_sequence(reinterpret_cast<uint8_t*>(buf.data()), CcsdsRandomizer.data(), len);
  return 0;
}
