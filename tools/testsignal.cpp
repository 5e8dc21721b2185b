/*
 * Builds ZureVer-1 test sound from frame data. Each data string is wrapped as an air frame (length
 * byte, its CRC, sync word, data, CRC over all of these). ZureVerBits lays the frames out between
 * alternating preamble, gap and tail bytes. MakeSignalFromBits samples the bits as two levels at
 * the options' rate and clock offset, and ToStereo adds DC offset and seeded Gaussian noise, clips
 * to 16 bits and interleaves the channels. The result is written as raw or WAV, and the antipodal
 * functions give the theoretical bit and frame error rates for an Eb/N0.
 */
#include "testsignal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// Most significant bit first: 0xA0 pushes 1,0,1,0,0,0,0,0.
void PushByte(std::vector<uint8_t>& bits, uint8_t b) {
  for (int i = 7; i >= 0; --i)
    bits.push_back((b >> i) & 1);
}

// 0x55 is 01010101, so each byte adds eight alternating bits starting with 0.
void PushAlternating(std::vector<uint8_t>& bits, int bytes) {
  for (int i = 0; i < bytes; ++i)
    PushByte(bits, 0x55);
}

// At 12000 Hz, 500 baud and ClockPpm 1000, a bit is 12000 × 1.001 / 500 = 24.024 samples; the
// offset stretches bits while the labelled rate stays 12000.
double SamplesPerBit(const TTestSignal& o) {
  return o.SampleRate * (1 + o.ClockPpm * 1e-6) / o.Baud;
}

// Example: amplitude 8000, 24 samples per bit, 10 dB gives 8000 × sqrt(24 / 20) ≈ 8764.
double NoiseSigma(const TTestSignal& o) {
  if (!std::isfinite(o.EbN0dB)) return 0;
  // Eb = A^2 per sample times samples per bit; N0 / 2 is the per-sample noise variance.
  return o.Amplitude * std::sqrt(SamplesPerBit(o) / (2 * std::pow(10.0, o.EbN0dB / 10)));
}

// Rounds to the nearest integer, then saturates at the int16 limits instead of wrapping.
int16_t Clip(double v) {
  return static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
}

// Levels (signal only) to stereo with DC offset and noise, each channel its own noise.
std::vector<int16_t> ToStereo(const std::vector<double>& levels, const TTestSignal& o) {
  // Seeded afresh on each call, so equal options give identical noise.
  std::mt19937 rng(o.Seed);
  std::normal_distribution<double> gauss(0, 1);
  const double sigma = NoiseSigma(o);
  std::vector<int16_t> out(levels.size() * 2);
  const bool a = o.Channel != TSignalChannel::B;
  const bool b = o.Channel != TSignalChannel::A;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Both draws happen for every sample whatever the channel, so channel A's noise does not
    // change with the Channel setting.
    const double na = sigma > 0 ? sigma * gauss(rng) : 0;
    const double nb = sigma > 0 ? sigma * gauss(rng) : 0;
    // A channel that is not selected is exact zero, with no offset or noise.
    out[2 * i] = a ? Clip(levels[i] + o.DcOffset + na) : 0;
    out[2 * i + 1] = b ? Clip(levels[i] + o.DcOffset + nb) : 0;
  }
  return out;
}

void Put16(std::FILE* f, uint16_t v) {
  std::fputc(v & 0xFF, f);
  std::fputc(v >> 8, f);
}

void Put32(std::FILE* f, uint32_t v) {
  Put16(f, static_cast<uint16_t>(v & 0xFFFF));
  Put16(f, static_cast<uint16_t>(v >> 16));
}

// False when the stream's error flag is set after writing every sample.
bool PutSamples(std::FILE* f, std::span<const int16_t> s) {
  for (int16_t v : s)
    Put16(f, static_cast<uint16_t>(v));
  return !std::ferror(f);
}

} // namespace

uint16_t CcittFalse(std::string_view data) {
  uint16_t reg = 0xFFFF;
  for (const char c : data) {
    reg ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int k = 0; k < 8; ++k)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021)
                           : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

std::string ZureVerDeliveredFrame(std::string_view data) {
  return std::string("\xFF\xFF\x00\x00", 4) + std::string(data);
}

std::string ZureVerAirFrame(std::string_view data, int lengthByte) {
  const char len = static_cast<char>(
      static_cast<uint8_t>(lengthByte >= 0 && lengthByte <= 255 ? lengthByte : data.size() + 4));
  const uint16_t hdr = CcittFalse(std::string_view(&len, 1));
  // The frame check covers the length byte, sync word and data, but not the header check.
  const std::string covered = std::string(1, len) + ZureVerDeliveredFrame(data);
  const uint16_t fcs = CcittFalse(covered);
  // On air: length, header check low byte first, sync word and data, frame check low byte first;
  // 22 data bytes make 31 bytes.
  std::string air(1, len);
  air += static_cast<char>(hdr & 0xFF);
  air += static_cast<char>(hdr >> 8);
  air += covered.substr(1);
  air += static_cast<char>(fcs & 0xFF);
  air += static_cast<char>(fcs >> 8);
  return air;
}

std::string ZureVerBeacon(int sequence) {
  std::string d = "ZV1BCN";
  d += '\x01';
  const int16_t values[7] = {1, 23, 412, 150, 18, 12, static_cast<int16_t>(sequence)};
  for (int16_t v : values) {
    d += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
    d += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  d += '\x01';
  return d;
}

std::string CountingBytes(int n) {
  std::string d;
  for (int i = 0; i < n; ++i)
    d += static_cast<char>(i);
  return d;
}

// Gaps go only between frames, never before the first or after the last.
std::vector<uint8_t> ZureVerBits(const std::vector<std::string>& airFrames, const TTestSignal& o) {
  std::vector<uint8_t> bits;
  PushAlternating(bits, o.PreambleBytes);
  for (std::size_t i = 0; i < airFrames.size(); ++i) {
    if (i > 0) PushAlternating(bits, o.GapBytes);
    for (const char c : airFrames[i])
      PushByte(bits, static_cast<uint8_t>(c));
  }
  PushAlternating(bits, o.TailBytes);
  return bits;
}

std::vector<int16_t> MakeSignalFromBits(std::span<const uint8_t> bits, const TTestSignal& o) {
  const double spb = SamplesPerBit(o);
  // Lead and trail are truncated to whole samples: 0.05 s at 12000 Hz is 600.
  const std::size_t lead = static_cast<std::size_t>(o.LeadSeconds * o.SampleRate);
  const std::size_t body = static_cast<std::size_t>(std::ceil(bits.size() * spb));
  const std::size_t trail = static_cast<std::size_t>(o.TrailSeconds * o.SampleRate);
  std::vector<double> levels(lead + body + trail, 0.0);
  for (std::size_t n = 0; n < body; ++n) {
    // The level of the bit under the middle of the sample.
    const std::size_t bit = static_cast<std::size_t>((n + 0.5) / spb);
    // Rounding the body up can leave a last sample whose middle lies past the final bit; it stays
    // at zero.
    if (bit >= bits.size()) break;
    const bool one = (bits[bit] != 0) != o.Inverted;
    levels[lead + n] = one ? o.Amplitude : -o.Amplitude;
  }
  return ToStereo(levels, o);
}

std::vector<int16_t> MakeZureVerSignal(const std::vector<std::string>& datas,
                                       const TTestSignal& o) {
  std::vector<std::string> air;
  for (const auto& d : datas)
    air.push_back(ZureVerAirFrame(d));
  const std::vector<uint8_t> bits = ZureVerBits(air, o);
  return MakeSignalFromBits(bits, o);
}

std::vector<int16_t> MakeNoiseOnly(double seconds, const TTestSignal& o) {
  return ToStereo(std::vector<double>(static_cast<std::size_t>(seconds * o.SampleRate), 0.0), o);
}

// 2 selects the right channel; any other value selects the left.
std::vector<float> ChannelSamples(std::span<const int16_t> stereo, int ch) {
  std::vector<float> out(stereo.size() / 2);
  const std::size_t off = ch == 2 ? 1 : 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = stereo[2 * i + off];
  return out;
}

bool WriteRaw(const std::string& path, std::span<const int16_t> stereo) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = PutSamples(f, stereo);
  return std::fclose(f) == 0 && ok;
}

bool WriteWav(const std::string& path, std::span<const int16_t> stereo, uint32_t rate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const uint32_t dataBytes = static_cast<uint32_t>(stereo.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size counts the 36 header bytes after this field plus the sample data.
  Put32(f, 36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  Put32(f, 16);
  Put16(f, 1); // PCM
  Put16(f, 2); // stereo
  Put32(f, rate);
  // Byte rate is rate × 2 channels × 2 bytes, and each stereo frame (block align) is 4 bytes.
  Put32(f, rate * 4);
  Put16(f, 4);
  Put16(f, 16);
  std::fwrite("data", 1, 4, f);
  Put32(f, dataBytes);
  const bool ok = PutSamples(f, stereo);
  return std::fclose(f) == 0 && ok;
}

// At 10 dB, Eb/N0 is 10 and erfc(3.162) / 2 ≈ 3.9e-6.
double AntipodalBitErrorRate(double ebN0dB) {
  // Q(sqrt(2 Eb/N0)) = erfc(sqrt(Eb/N0)) / 2
  return 0.5 * std::erfc(std::sqrt(std::pow(10.0, ebN0dB / 10)));
}

// A frame fails when any of its bits is wrong, counting bit errors as independent.
double AntipodalFrameErrorRate(double ebN0dB, int bits) {
  return 1 - std::pow(1 - AntipodalBitErrorRate(ebN0dB), bits);
}
