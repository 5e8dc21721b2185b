// The test-signal generator: the frames it sends, the sound it makes, the files it writes.
#include "ax25.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// Builds a string from byte values, so expected bytes, zero bytes included, can be written as
// plain numbers.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s += static_cast<char>(b);
  return s;
}

TEST(TestSignal, AirFramesMatchTheKnownVectors) {
  EXPECT_EQ(CcittFalse("123456789"), 0x29B1);
  const std::string beacon = ZureVerAirFrame(CountingBytes(22));
  // The header for 22 data bytes: 0x1A is the length 22 + 4, 8B 52 is LengthCheckTable[26], and FF
  // FF 00 00 are the four bytes the delivered frame begins with.
  EXPECT_EQ(beacon.substr(0, 7), Bytes({0x1A, 0x8B, 0x52, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(beacon.substr(7, 22), CountingBytes(22));
  EXPECT_EQ(beacon.substr(29), Bytes({0x50, 0x42}));
  // For one data byte the length is 1 + 4 = 5 and 55 B1 is LengthCheckTable[5]; the data byte 0x42
  // and two closing check bytes follow.
  EXPECT_EQ(ZureVerAirFrame("\x42"),
            Bytes({0x05, 0x55, 0xB1, 0xFF, 0xFF, 0x00, 0x00, 0x42, 0x9B, 0x34}));
  std::string delivered = ZureVerDeliveredFrame(CountingBytes(22));
  AppendFCS(delivered);
  // The delivered frame is FF FF 00 00 and the 22 data bytes, so the check sequence that AppendFCS
  // adds starts at byte 26.
  EXPECT_EQ(delivered.substr(26), Bytes({0xD5, 0x0C}));
  EXPECT_EQ(ZureVerBeacon(3).size(), 22u);
}

TEST(TestSignal, BitsGoMostSignificantFirstBehindThePreamble) {
  TTestSignal o;
  o.PreambleBytes = 1;
  o.TailBytes = 0;
  const std::vector<uint8_t> bits = ZureVerBits({"\x81\x0F"}, o);
  // The preamble byte gives 0,1,0,1,0,1,0,1; then 0x81 reads 1000 0001 and 0x0F reads 0000 1111,
  // highest bit first.
  EXPECT_EQ(bits, (std::vector<uint8_t>{0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 0,
                                        0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(TestSignal, LevelsPolarityOffsetAndChannels) {
  TTestSignal o;
  o.LeadSeconds = o.TrailSeconds = 0;
  o.Amplitude = 1000;
  o.DcOffset = 50;
  o.Channel = TSignalChannel::B;
  const std::vector<uint8_t> bits = {1, 0};
  std::vector<int16_t> s = MakeSignalFromBits(bits, o);
  ASSERT_EQ(s.size(), 2u * 48); // 24 samples a bit at 12000 Hz
  EXPECT_EQ(s[0], 0);           // channel A silent
  // Samples alternate A and B; frame 0 lies in the first bit, a 1, so B carries the amplitude plus
  // the offset, 1000 + 50.
  EXPECT_EQ(s[1], 1050);
  // Index 61 is B of frame 30, inside the second bit (frames 24 to 47), a 0: -1000 + 50.
  EXPECT_EQ(s[2 * 30 + 1], -950);
  o.Inverted = true;
  o.Channel = TSignalChannel::Both;
  s = MakeSignalFromBits(bits, o);
  // Inverted, the first bit gives -1000 + 50 on both sides.
  EXPECT_EQ(s[0], -950);
  EXPECT_EQ(s[1], -950);
  // More samples per bit with a fast sample clock; levels clip to 16 bits.
  o.ClockPpm = 10000;
  o.Amplitude = 40000;
  s = MakeSignalFromBits(std::vector<uint8_t>(100, 1), o);
  // 10000 ppm gives 24 x 1.01 = 24.24 samples a bit, so 100 bits make 2424 stereo frames;
  // inverted, -40000 + 50 clips to -32768.
  EXPECT_EQ(s.size(), 2u * 2424);
  EXPECT_EQ(s[0], -32768); // still inverted
}

TEST(TestSignal, NoiseHasThePowerOfItsEbN0) {
  struct Case {
    double ebN0, rate;
  };
  for (const Case& c : std::vector<Case>{{4, 12000}, {10, 12000}, {7, 11025}}) {
    TTestSignal o;
    o.EbN0dB = c.ebN0;
    o.SampleRate = c.rate;
    o.Amplitude = 1000;
    o.Seed = 3;
    const std::vector<float> n = ChannelSamples(MakeNoiseOnly(10, o), 1);
    double sum = 0;
    for (float v : n)
      sum += double{v} * v;
    const double var = sum / n.size();
    // Eb / N0 = A^2 * (samples per bit) / (2 * variance)
    const double want = 1000.0 * 1000.0 * (c.rate / 500) / (2 * std::pow(10, c.ebN0 / 10));
    // At 10 dB and 12000 Hz: 1e6 x 24 / (2 x 10) = 1.2e6, a standard deviation near 1095; 2 %
    // covers the spread of a finite random sample.
    EXPECT_NEAR(var / want, 1.0, 0.02) << c.ebN0 << " dB at " << c.rate;
  }
  // A fixed seed repeats itself.
  TTestSignal o;
  o.EbN0dB = 5;
  EXPECT_EQ(MakeNoiseOnly(0.1, o), MakeNoiseOnly(0.1, o));
}

TEST(TestSignal, TheoreticalErrorRates) {
  // Antipodal signalling errs with Q(sqrt(2 Eb/N0)); at 0 dB that is Q(1.414), about 0.0786.
  EXPECT_NEAR(AntipodalBitErrorRate(9.6), 1.0e-5, 0.1e-5);
  EXPECT_NEAR(AntipodalBitErrorRate(0), 0.0786, 0.0005);
  EXPECT_NEAR(AntipodalFrameErrorRate(9.6, 232), 1 - std::pow(1 - 1.0e-5, 232), 3e-4);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TestSignal, FilesHoldLittleEndianStereo) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps runs in parallel from sharing the same files.
  const std::string raw = dir + "/zv1_" + std::to_string(getpid()) + ".raw";
  const std::string wav = dir + "/zv1_" + std::to_string(getpid()) + ".wav";
  const std::vector<int16_t> s = {1, -2, 0x1234, -32768};
  ASSERT_TRUE(WriteRaw(raw, s));
  // Each sample is two bytes, low byte first: -2 is FE FF and -32768 is 00 80.
  EXPECT_EQ(ReadAll(raw), Bytes({0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80}));
  ASSERT_TRUE(WriteWav(wav, s, 11025));
  const std::string w = ReadAll(wav);
  // A 44-byte header, then 4 samples of 2 bytes.
  ASSERT_EQ(w.size(), 44u + 8);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(w.substr(22, 2), Bytes({2, 0}));                           // stereo
  // 11025 is 0x2B11, stored low byte first.
  EXPECT_EQ(w.substr(24, 4), Bytes({0x11, 0x2B, 0, 0}));               // 11025 Hz
  EXPECT_EQ(w.substr(34, 2), Bytes({16, 0}));                          // 16 bits
  EXPECT_EQ(w.substr(36, 8), Bytes({'d', 'a', 't', 'a', 8, 0, 0, 0})); // 8 bytes of samples
  EXPECT_EQ(w.substr(44), ReadAll(raw));
  std::remove(raw.c_str());
  std::remove(wav.c_str());
  // A path into a folder that is not there must make WriteRaw report false.
  EXPECT_FALSE(WriteRaw(dir + "/no/such/folder/x.raw", s));
}

} // namespace
