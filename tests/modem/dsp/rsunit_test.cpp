// The coding library binding: known answers through the decoders' entry points, with the
// library's own encoder as the independent reference.
#include "RSUnit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using TEncodeRs8 = void (*)(unsigned char* data, unsigned char* parity, int pad);

class FecTest : public ::testing::Test {
protected:
  void SetUp() override {
    LoadFecDll();
    ASSERT_NE(FecDll.FecLibrary, nullptr) << "the coding library must be installed";
    ASSERT_TRUE(FecDllComplete());
    encode = reinterpret_cast<TEncodeRs8>(dlsym(FecDll.FecLibrary, "encode_rs_8"));
    ASSERT_NE(encode, nullptr);
  }
  void TearDown() override { FreeFecDll(); }

  // A shortened codeword of 255 - pad bytes: random data, then the 32 check bytes.
  std::string Codeword(int pad, std::mt19937& rng) {
    std::string cw(255 - pad, '\0');
    for (int i = 0; i < 223 - pad; ++i)
      cw[i] = static_cast<char>(rng() & 0xFF);
    encode(reinterpret_cast<unsigned char*>(cw.data()),
           reinterpret_cast<unsigned char*>(cw.data()) + (223 - pad), pad);
    return cw;
  }

  TEncodeRs8 encode = nullptr;
};

// Rate 1/2, K=7 encoder with the newest bit in bit 0 of the register; a negative
// polynomial inverts its output. Packs the coded bits 8 per byte, first bit highest.
std::string ConvEncode(const std::vector<int>& bits, int polyA, int polyB, unsigned reg = 0) {
  auto coded = [](unsigned r, int poly) {
    const unsigned m = static_cast<unsigned>(poly < 0 ? -poly : poly);
    return (__builtin_popcount(r & m) & 1) ^ (poly < 0 ? 1 : 0);
  };
  std::string out((bits.size() * 2 + 7) / 8, '\0');
  for (size_t t = 0; t < bits.size(); ++t) {
    reg = ((reg << 1) | static_cast<unsigned>(bits[t])) & 0x7F;
    const int s[2] = {coded(reg, polyA), coded(reg, polyB)};
    for (int k = 0; k < 2; ++k)
      if (s[k]) out[(t * 2 + k) >> 3] |= static_cast<char>(0x80 >> ((t * 2 + k) & 7));
  }
  return out;
}

std::vector<int> Bits(const std::string& bytes) {
  std::vector<int> b;
  for (unsigned char c : bytes)
    for (int i = 7; i >= 0; --i)
      b.push_back((c >> i) & 1);
  return b;
}

std::string Hex(const std::string& s, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (size_t i = 0; i < n && i < s.size(); ++i) {
    h += d[static_cast<unsigned char>(s[i]) >> 4];
    h += d[static_cast<unsigned char>(s[i]) & 15];
  }
  return h;
}

TEST_F(FecTest, ReedSolomonCorrectsUpToSixteenErrorsAtEveryPadTheDecodersUse) {
  std::mt19937 rng(12345);
  for (int pad : {1, 109, 131, 192, 222}) {
    for (int errors : {0, 1, 8, 16}) {
      const std::string clean = Codeword(pad, rng);
      std::string rx = clean;
      std::set<int> pos;
      while (static_cast<int>(pos.size()) < errors)
        pos.insert(static_cast<int>(rng() % rx.size()));
      for (int p : pos)
        rx[p] = static_cast<char>(rx[p] ^ (1 + rng() % 255));
      EXPECT_EQ(FecDecodeRs(rx, pad), errors) << "pad " << pad << " errors " << errors;
      EXPECT_EQ(rx.substr(0, 223 - pad), clean.substr(0, 223 - pad))
          << "pad " << pad << " errors " << errors;
    }
  }
}

TEST_F(FecTest, ReedSolomonReportsTooManyErrorsAsNegative) {
  // Fixed seed: 20 errors in a full-length word, which this decoder refuses.
  std::mt19937 rng(7);
  std::string rx = Codeword(1, rng);
  std::set<int> pos;
  while (pos.size() < 20)
    pos.insert(static_cast<int>(rng() % rx.size()));
  for (int p : pos)
    rx[p] = static_cast<char>(rx[p] ^ 0x5A);
  EXPECT_LT(FecDecodeRs(rx, 1), 0);
}

TEST_F(FecTest, ReedSolomonRefusesBadPadsAndShortBuffers) {
  std::mt19937 rng(1);
  std::string cw = Codeword(109, rng);
  const struct {
    std::string buf;
    int pad;
  } cases[] = {{cw, -1}, {cw, 223}, {cw, 300}, {cw.substr(0, 145), 109}, {std::string(), 0}};
  for (auto c : cases)
    EXPECT_EQ(FecDecodeRs(c.buf, c.pad), -1) << "pad " << c.pad << " size " << c.buf.size();
  // The raw entry point refuses an out-of-range pad too, rather than reading past data.
  EXPECT_LT(FecDll.decode_rs(reinterpret_cast<uint8_t*>(cw.data()), nullptr, 0, 240), 0);
}

TEST_F(FecTest, EncoderKnownAnswersFixThePolynomialConvention) {
  // All-zero input: the inverted second output gives 0 1 pairs.
  std::vector<int> zeros(16, 0);
  EXPECT_EQ(Hex(ConvEncode(zeros, 0x4F, -0x6D), 4), "55555555");
  std::vector<int> one(16, 0);
  one[0] = 1;
  EXPECT_EQ(Hex(ConvEncode(one, 0x4F, -0x6D), 4), "BA495555");
}

TEST_F(FecTest, ViterbiDecodesPackedBodiesWithScatteredErrorsAndCountsThem) {
  // The AAUSAT4 body sizes: 124 and 63 decoded bytes.
  std::mt19937 rng(99);
  for (int n : {124, 63}) {
    for (int flips : {0, 1, 12}) {
      std::string msg(n, '\0');
      for (auto& c : msg)
        c = static_cast<char>(rng() & 0xFF);
      std::vector<int> bits = Bits(msg);
      bits.insert(bits.end(), 6, 0); // tail back to state 0
      std::string body = ConvEncode(bits, 0x4F, -0x6D);
      body.resize(n == 124 ? 250 : 128, '\0');
      // Errors at least 40 coded bits apart, well within what the code corrects.
      for (int k = 0; k < flips; ++k) {
        const int bit = 20 + k * 80 + static_cast<int>(rng() % 20);
        body[bit >> 3] = static_cast<char>(body[bit >> 3] ^ (0x80 >> (bit & 7)));
      }
      EXPECT_EQ(FecViterbiDecode(body, n, 0x4F, -0x6D), flips) << "n " << n;
      EXPECT_EQ(body.substr(0, n), msg) << "n " << n << " flips " << flips;
    }
  }
}

TEST_F(FecTest, ViterbiEntryPointsTakeTheStartStateAndFeedsInPieces) {
  std::mt19937 rng(5);
  std::string msg(20, '\0');
  for (auto& c : msg)
    c = static_cast<char>(rng() & 0xFF);
  std::vector<int> bits = Bits(msg);
  bits.insert(bits.end(), 6, 0);
  const unsigned start = 0x2B;
  std::string body = ConvEncode(bits, 0x4F, -0x6D, start);
  FecDll.set_poly(0x4F, -0x6D);
  void* v = FecDll.create_viterbi(160);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(FecDll.init_viterbi(v, static_cast<int>(start)), 0);
  auto* p = reinterpret_cast<uint8_t*>(body.data());
  // 166 steps in two calls: 80 steps are 20 bytes of coded bits.
  FecDll.update_viterbi(v, p, 80);
  FecDll.update_viterbi(v, p + 20, 86);
  // More steps than the decoder was made for are refused.
  EXPECT_LT(FecDll.update_viterbi(v, p, 1), 0);
  std::string out(20, '\0');
  EXPECT_EQ(FecDll.chainback_viterbi(v, reinterpret_cast<uint8_t*>(out.data()), 160, 0), 0);
  EXPECT_EQ(out, msg);
  FecDll.delete_viterbi(v);
}

TEST_F(FecTest, RandomizerTableAndXor) {
  EXPECT_EQ(Hex(std::string(CcsdsRandomizer.begin(), CcsdsRandomizer.end()), 5), "FF480EC09A");
  EXPECT_EQ(CcsdsRandomizer[255], CcsdsRandomizer[0]);
  // The sequence is 255 long: no shorter period.
  EXPECT_NE(std::string(CcsdsRandomizer.begin(), CcsdsRandomizer.begin() + 5),
            std::string(CcsdsRandomizer.begin() + 85, CcsdsRandomizer.begin() + 90));
  std::string buf(146, '\x00');
  buf += "tail";
  ASSERT_EQ(FecXorSequence(buf, 146), 0);
  EXPECT_EQ(Hex(buf, 5), "FF480EC09A");
  EXPECT_EQ(buf.substr(146), "tail");
  EXPECT_EQ(FecXorSequence(buf, 146), 0);
  EXPECT_EQ(buf.substr(0, 146), std::string(146, '\x00'));
  EXPECT_EQ(FecXorSequence(buf, 257), -1);
}

TEST(FecBinding, AbsentOrForeignLibraryLeavesEntryPointsUnbound) {
  LoadFecDllFrom("/nonexistent/libfec.so.0");
  EXPECT_EQ(FecDll.FecLibrary, nullptr);
  EXPECT_FALSE(FecDllComplete());
  EXPECT_EQ(FecDll.decode_rs, nullptr);
  EXPECT_EQ(FecDll.ccsds_xor_sequence, nullptr);
  std::string buf(255, '\0');
  EXPECT_EQ(FecDecodeRs(buf, 0), -1);
  EXPECT_EQ(FecViterbiDecode(buf, 63, 0x4F, -0x6D), -1);
  EXPECT_EQ(FecXorSequence(buf, 10), -1);
  EXPECT_EQ(buf, std::string(255, '\0'));

  // A library without any of the coding entry points: loaded, but incomplete.
  LoadFecDllFrom("libm.so.6");
  EXPECT_NE(FecDll.FecLibrary, nullptr);
  EXPECT_EQ(FecDll.decode_rs, nullptr);
  EXPECT_EQ(FecDll.create_viterbi, nullptr);
  EXPECT_FALSE(FecDllComplete());
  FreeFecDll();
  EXPECT_EQ(FecDll.FecLibrary, nullptr);
  EXPECT_EQ(FecDll.ccsds_xor_sequence, nullptr);
}

} // namespace
