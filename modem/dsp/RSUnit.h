// Forward error correction for the satellite decoders: Reed-Solomon decoding, Viterbi
// decoding and the CCSDS de-randomizer.
//
// The coding library is an outside one, bound at start-up when present. The eight entry
// points below are what the decoders call; each is null while it is not bound, and the
// decoders call none of them unless all eight are (CheckFecDll).
#pragma once

#include "kv_settings.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The system library that is looked for, by its name only.
inline constexpr std::string_view FecLibraryName = "libfec.so.0";

// Corrects in place an RS(255,223) codeword shortened by pad leading symbols (255 - pad
// bytes: data, then 32 check bytes). Result: symbols corrected, negative when
// uncorrectable. Erasures are not used (erasPos null, noEras 0).
using TDecodeRs = int (*)(uint8_t* data, int* erasPos, int noEras, int pad);
// The two generator polynomials of the rate 1/2, K=7 code; a negative one means that
// output is inverted. Applies to every Viterbi decoder created afterwards.
using TSetPoly = void (*)(int polyA, int polyB);
// A decoder for up to len decoded bits (plus the 6 tail bits); null when out of memory.
using TCreateViterbi = void* (*)(int len);
using TDeleteViterbi = void (*)(void* handle);
using TInitViterbi = int (*)(void* handle, int startState);
// Feeds steps trellis steps: 2 x steps coded bits, packed 8 per byte, first bit most
// significant.
using TUpdateViterbi = int (*)(void* handle, const uint8_t* symbols, int steps);
// Writes bits decoded bits (most significant first) from out on. Result: the coded bits
// that differed from the re-encoded path (bit errors corrected), negative on a bad call.
using TChainbackViterbi = int (*)(void* handle, uint8_t* out, int bits, int endState);
// XORs the first len bytes of data with the same bytes of table.
using TCcsdsXorSequence = void (*)(uint8_t* data, const uint8_t* table, int len);

struct TFecDll {
  void* FecLibrary = nullptr; // module handle, null while not loaded
  TDecodeRs decode_rs = nullptr;
  TSetPoly set_poly = nullptr;
  TCreateViterbi create_viterbi = nullptr;
  TDeleteViterbi delete_viterbi = nullptr;
  TInitViterbi init_viterbi = nullptr;
  TUpdateViterbi update_viterbi = nullptr;
  TChainbackViterbi chainback_viterbi = nullptr;
  TCcsdsXorSequence ccsds_xor_sequence = nullptr;
};

extern TFecDll FecDll;

// Whether each library user of a channel may call it: set by the setters of the modes
// that select those decoders (from CheckFecDll), read by the decoders. False until then.
struct TFecUsers {
  TPerChannel<bool> Gomx3{};
  TPerChannel<bool> AauSat4{};
  TPerChannel<bool> LilacSat2{};
};
extern TFecUsers FecOk;

// Binds the library FecLibraryName; silent when it is absent or lacks entry points (the
// missing pointers stay null).
void LoadFecDll();
// The same from a given file or name (tests bind stand-ins or absent files this way).
void LoadFecDllFrom(const std::string& file);
// Unloads the library and clears every pointer.
void FreeFecDll();
// True when all eight entry points are bound.
bool FecDllComplete();

// The CCSDS pseudo-randomizer sequence (x^8+x^7+x^5+x^3+1, all-ones seed), 255 bytes
// followed by its first byte again.
extern const std::array<uint8_t, 256> CcsdsRandomizer;

// Checked forms for the decoders, which hold their bytes in strings. Each returns -1
// without touching the library when it is not complete or the buffer is too short.
//
// Reed-Solomon over the shortened codeword at the start of buf (255 - pad bytes).
int FecDecodeRs(std::string& buf, int pad);
// The whole Viterbi pass over a rate 1/2 body at the start of buf: n x 8 + 6 trellis
// steps in, the n decoded bytes written over the start of buf. Result: bit errors.
int FecViterbiDecode(std::string& buf, int n, int polyA, int polyB);
// De-randomizes the first len bytes of buf (len at most 256).
int FecXorSequence(std::string& buf, int len);
