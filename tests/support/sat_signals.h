// Test signals of the further satellite downlinks: air frames built from their frame
// formats, coded with the coding library's own encoders where the receivers use its
// decoders, as bit streams and as sound through the whole receive chain.
#pragma once

#include "RSUnit.h"
#include "ax25.h"
#include "ax25_demod.h"
#include "kv_settings.h"
#include "testsignal.h"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace satsig {

using TBits = std::vector<uint8_t>;

inline void AppendBits(TBits& bits, const std::string& bytes) {
  for (const char c : bytes)
    for (int i = 7; i >= 0; --i)
      bits.push_back((static_cast<uint8_t>(c) >> i) & 1);
}

inline void AppendWord(TBits& bits, uint32_t w, int width) {
  for (int i = width - 1; i >= 0; --i)
    bits.push_back((w >> i) & 1);
}

inline void AppendAlternating(TBits& bits, int n) {
  for (int i = 0; i < n; ++i)
    bits.push_back(static_cast<uint8_t>((i + 1) & 1));
}

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s += static_cast<char>(b);
  return s;
}

inline std::string Counting(int n, int start = 0) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>((start + i * 7) & 0xFF);
  return s;
}

// ---- MOBITEX-NX ------------------------------------------------------------------------

inline uint8_t Parity128(uint8_t d) {
  const uint8_t groups[4] = {0xEC, 0xD3, 0xBA, 0x75};
  uint8_t p = 0;
  for (const uint8_t g : groups)
    p = static_cast<uint8_t>((p << 1) | (std::popcount(static_cast<uint8_t>(d & g)) & 1));
  return p;
}

inline uint16_t Codeword128(uint8_t d) {
  return static_cast<uint16_t>((d << 4) | Parity128(d));
}

// CRC-16/XMODEM, bit by bit.
inline uint16_t Xmodem(const std::string& s) {
  uint16_t r = 0;
  for (const char c : s)
    for (int i = 7; i >= 0; --i) {
      const bool top = ((r >> 15) ^ (static_cast<uint8_t>(c) >> i)) & 1;
      r = static_cast<uint16_t>(r << 1);
      if (top) r ^= 0x1021;
    }
  return r;
}

// The PN9 whitening sequence (9-bit shift register, all-ones seed, the new top bit the XOR
// of bits 4 and 0) as bytes, most significant bit first.
inline std::string Pn9Sequence(std::size_t n) {
  std::string s(n, '\0');
  unsigned lfsr = 0x1FF;
  for (std::size_t i = 0; i < n * 8; ++i) {
    if (lfsr & 1) s[i / 8] = static_cast<char>(static_cast<uint8_t>(s[i / 8]) | (0x80 >> (i % 8)));
    const unsigned fb = (lfsr ^ (lfsr >> 4)) & 1;
    lfsr = (lfsr >> 1) | (fb << 8);
  }
  return s;
}

struct TMobitexFrame {
  uint8_t Ctrl1 = 0; // its low five bits are the number of blocks less one
  uint8_t Ctrl2 = 0;
  std::string Callsign = "OK1ABC";
  std::vector<std::string> Blocks; // 18 data bytes each
  bool BadCallsignCrc = false;
};

// One block before whitening: 18 data bytes and their CRC-16/X.25 (high byte first), each
// byte a (12,8) codeword, interleaved so that codeword j holds bits j, j + 20, ... j + 220.
inline std::string MobitexBlock(const std::string& data18) {
  std::string bytes = data18.substr(0, 18);
  const uint16_t crc = CalcFCS(bytes, 18);
  bytes += static_cast<char>(crc >> 8);
  bytes += static_cast<char>(crc & 0xFF);
  std::string out(30, '\0');
  for (int j = 0; j < 20; ++j) {
    const uint16_t w = Codeword128(static_cast<uint8_t>(bytes[j]));
    for (int k = 0; k < 12; ++k)
      if ((w >> (11 - k)) & 1) {
        const int pos = j + 20 * k;
        out[pos / 8] = static_cast<char>(static_cast<uint8_t>(out[pos / 8]) | (0x80 >> (pos % 8)));
      }
  }
  return out;
}

// Bit sync, frame sync, control, callsign and the whitened blocks.
inline std::string MobitexAirBytes(const TMobitexFrame& f) {
  std::string air = Bytes({0x55, 0x55, 0x0E, 0xF0});
  const uint16_t w1 = Codeword128(f.Ctrl1);
  const uint16_t w2 = Codeword128(f.Ctrl2);
  air += static_cast<char>(w1 >> 4);
  air += static_cast<char>(w2 >> 4);
  air += static_cast<char>(((w1 & 0x0F) << 4) | (w2 & 0x0F));
  air += f.Callsign;
  const uint16_t crc = static_cast<uint16_t>(Xmodem(f.Callsign) ^ (f.BadCallsignCrc ? 1 : 0));
  air += static_cast<char>(crc >> 8);
  air += static_cast<char>(crc & 0xFF);
  std::string blocks;
  for (const auto& b : f.Blocks)
    blocks += MobitexBlock(b);
  const std::string pn = Pn9Sequence(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    blocks[i] = static_cast<char>(blocks[i] ^ pn[i]);
  return air + blocks;
}

// Offset of the first byte of block b in the air bytes.
constexpr std::size_t MobitexBlockOffset(std::size_t b) {
  return 4 + 3 + 8 + 30 * b;
}

// Flips bit k (0 the most significant) of codeword j of block b.
inline void MobitexFlip(std::string& air, std::size_t b, int j, int k) {
  const std::size_t pos = MobitexBlockOffset(b) * 8 + static_cast<std::size_t>(j + 20 * k);
  air[pos / 8] = static_cast<char>(static_cast<uint8_t>(air[pos / 8]) ^ (0x80 >> (pos % 8)));
}

// The frame handed to clients, without its check sequence.
inline std::string MobitexClientFrame(const TMobitexFrame& f) {
  const std::size_t len = 18 * f.Blocks.size() + 20;
  std::string out = Bytes({static_cast<int>(len >> 8), static_cast<int>(len & 0xFF), 4, 0, 0, 0, 0,
                           0, f.Ctrl1, f.Ctrl2});
  out += f.Callsign;
  for (const auto& b : f.Blocks)
    out += b.substr(0, 18);
  return out + Bytes({0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xBB});
}

// ---- Coding ------------------------------------------------------------------------------

using TEncodeRs8 = void (*)(unsigned char* data, unsigned char* parity, int pad);

// The library's own encoder; null when the library is not loaded.
inline TEncodeRs8 RsEncoder() {
  if (FecDll.FecLibrary == nullptr) return nullptr;
  return reinterpret_cast<TEncodeRs8>(dlsym(FecDll.FecLibrary, "encode_rs_8"));
}

// The data followed by its 32 check bytes: an RS(255,223) codeword shortened by
// 223 - data.size() symbols.
inline std::string RsCodeword(const std::string& data) {
  std::string cw = data + std::string(32, '\0');
  if (const TEncodeRs8 enc = RsEncoder())
    enc(reinterpret_cast<unsigned char*>(cw.data()),
        reinterpret_cast<unsigned char*>(cw.data()) + data.size(),
        223 - static_cast<int>(data.size()));
  return cw;
}

inline void Randomize(std::string& s) {
  for (std::size_t i = 0; i < s.size() && i < CcsdsRandomizer.size(); ++i)
    s[i] = static_cast<char>(s[i] ^ CcsdsRandomizer[i]);
}

// Rate 1/2, K = 7 convolutional code, polynomials 0x4F and 0x6D (the second inverted), the
// newest input bit lowest in the register; two code bits per input bit.
inline TBits ConvEncode(const TBits& in, unsigned& reg) {
  TBits out;
  out.reserve(in.size() * 2);
  for (const uint8_t b : in) {
    reg = ((reg << 1) | b) & 0x7F;
    out.push_back(std::popcount(reg & 0x4Fu) & 1);
    out.push_back(1 - (std::popcount(reg & 0x6Du) & 1));
  }
  return out;
}

inline std::string PackBits(const TBits& bits, std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bits.size() && i / 8 < bytes; ++i)
    if (bits[i]) s[i / 8] = static_cast<char>(static_cast<uint8_t>(s[i / 8]) | (0x80 >> (i % 8)));
  return s;
}

// ---- GOMX3 -------------------------------------------------------------------------------

// XORs 0x5A into `count` bytes of a codeword, spread over it.
inline void CorruptBytes(std::string& cw, int count) {
  if (count <= 0 || static_cast<std::size_t>(count) > cw.size()) return;
  const std::size_t stride = cw.size() / static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i)
    cw[i * stride] = static_cast<char>(cw[i * stride] ^ 0x5A);
}

// Sync word, length byte and the codeword of the data, before scrambling; `corrupt` bytes of
// the codeword spoilt.
inline TBits Gomx3FrameBits(const std::string& data, int corrupt = 0) {
  TBits bits;
  AppendWord(bits, 0x930B51DE, 32);
  std::string cw = RsCodeword(data);
  CorruptBytes(cw, corrupt);
  AppendBits(bits, std::string(1, static_cast<char>(cw.size() + 1)) + cw);
  return bits;
}

// G3RUH scrambling (x^17 + x^12 + 1) of a whole stream.
inline TBits G3ruhScramble(const TBits& in) {
  TBits out;
  uint32_t reg = 0;
  for (const uint8_t d : in) {
    const uint8_t t = static_cast<uint8_t>(d ^ ((reg >> 11) & 1) ^ ((reg >> 16) & 1));
    reg = (reg << 1) | t;
    out.push_back(t);
  }
  return out;
}

// ---- AAUSAT4 -----------------------------------------------------------------------------

// Sync word, size code and the coded body of one packet. `longFrame`: 250 body bytes (124
// decoded), else 128 (63 decoded). The length field is the packet length less two.
inline TBits AauSat4FrameBits(const std::string& packet, bool longFrame, int sizeCode = -1,
                              int lengthField = -1, int corrupt = 0) {
  const std::size_t n = longFrame ? 124 : 63;
  const int p = lengthField >= 0 ? lengthField : static_cast<int>(packet.size()) - 2;
  std::string data = Bytes({(p >> 8) & 0xFF, p & 0xFF}) + packet;
  data.resize(n - 32, '\0');
  std::string cw = RsCodeword(data);
  CorruptBytes(cw, corrupt);
  Randomize(cw);
  TBits in;
  AppendBits(in, cw);
  in.insert(in.end(), 6, 0);
  unsigned reg = 0;
  const std::string body = PackBits(ConvEncode(in, reg), longFrame ? 250 : 128);
  TBits bits;
  AppendWord(bits, 0x34435542, 32);
  AppendWord(bits, sizeCode >= 0 ? static_cast<uint32_t>(sizeCode) : (longFrame ? 0x59 : 0xA6), 8);
  AppendBits(bits, body);
  return bits;
}

// ---- LILACSAT2 ---------------------------------------------------------------------------

// The attached sync marker and one randomized codeword of 114 data bytes, before the
// convolutional code.
inline TBits LilacBlockBits(const std::string& data114) {
  std::string d = data114;
  d.resize(114, '\0');
  std::string cw = RsCodeword(d);
  Randomize(cw);
  TBits bits;
  AppendWord(bits, 0x1ACFFC1D, 32);
  AppendBits(bits, cw);
  return bits;
}

// ---- Sound through the receive chain -------------------------------------------------------

// The channel set up for a satellite mode.
inline void SetUpSatChannel(uint8_t ch, int32_t type, uint8_t kind, uint16_t baud, uint16_t lpfa,
                            uint16_t lpfaTap, uint16_t lpfb, uint16_t lpfbTap, float rate = 12000) {
  RXSampleRateCorr = rate;
  ModemType[ch] = type;
  ModemKind[ch] = kind;
  ModemBaud[ch] = baud;
  LPFA[ch] = lpfa;
  LPFATap[ch] = lpfaTap;
  LPFB[ch] = lpfb;
  LPFBTap[ch] = lpfbTap;
  TXLPF[ch] = 4000;
  DesignLpf1(ch, LPFA[ch]);
  DesignTxLpf(ch, TXLPF[ch]);
  DesignLpf2(ch, LPFB[ch]);
  DesignInterpolationFilter(ch);
}

// Channel-A samples of the bits as a band-limited two-level signal (what an FM receiver's
// discriminator gives): each bit's level (a 1 bit positive unless `inverted`) at its middle,
// raised-cosine transitions between neighbours, silence before and after.
inline std::vector<float> ShapedSamples(const TBits& bits, double baud, bool inverted = false,
                                        double amplitude = 8000, double rate = 12000) {
  const double spb = rate / baud;
  const std::size_t lead = static_cast<std::size_t>(rate * 0.05);
  const std::size_t body = static_cast<std::size_t>(bits.size() * spb);
  std::vector<float> out(lead + body + lead, 0.0f);
  auto level = [&](std::ptrdiff_t k) {
    if (k < 0 || k >= static_cast<std::ptrdiff_t>(bits.size())) return 0.0;
    return ((bits[k] != 0) != inverted) ? amplitude : -amplitude;
  };
  for (std::size_t n = 0; n < body; ++n) {
    const double u = (n + 0.5) / spb - 0.5;
    const double k = std::floor(u);
    const double w = (1 - std::cos(M_PI * (u - k))) / 2;
    const auto i = static_cast<std::ptrdiff_t>(k);
    out[lead + n] = static_cast<float>(std::nearbyint(level(i) + (level(i + 1) - level(i)) * w));
  }
  return out;
}

// Channel-A samples block by block through DemodulateBlock, as the main loop feeds them.
inline void FeedSamples(std::vector<float> a) {
  a.resize((a.size() / RxBlockLength + 2) * RxBlockLength, 0.0f);
  for (std::size_t i = 0; i + RxBlockLength <= a.size(); i += RxBlockLength)
    DemodulateBlock(1, 0, std::span<const float>(a.data() + i, RxBlockLength), true);
}

inline void FeedBits(const TBits& bits, double baud, bool inverted = false, double rate = 12000) {
  FeedSamples(ShapedSamples(bits, baud, inverted, 8000, rate));
}

} // namespace satsig
