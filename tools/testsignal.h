// ZureVer-1 test signals: the downlink's frames as two-level 500-baud NRZ baseband (what
// an FM receiver's discriminator gives), as 16-bit stereo sound.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TSignalChannel { A, B, Both };

struct TTestSignal {
  double SampleRate = 12000; // the rate the sound is labelled with
  double Baud = 500;
  double Amplitude = 8000; // level of a bit, before noise and DC offset
  double DcOffset = 0;
  bool Inverted = false; // false: a 1 bit is the positive level
  // Sample clock of the sound source relative to its label: +1000 puts 1000 ppm more
  // samples into each bit.
  double ClockPpm = 0;
  // Eb/N0 of white Gaussian noise over the whole sound; infinity for none.
  double EbN0dB = std::numeric_limits<double>::infinity();
  uint32_t Seed = 1;
  TSignalChannel Channel = TSignalChannel::A;
  int PreambleBytes = 16;     // alternating bits before the first frame
  int GapBytes = 4;           // alternating bits between frames
  int TailBytes = 8;          // alternating bits after the last frame
  double LeadSeconds = 0.05;  // no signal before the first bit
  double TrailSeconds = 0.05; // no signal after the last bit
};

// CRC-16/CCITT-FALSE of `data` (poly 0x1021, preset 0xFFFF, no reflection, no final XOR).
uint16_t CcittFalse(std::string_view data);

// A frame as sent: length byte, header check, sync word FF FF 00 00, data, frame check.
// The length byte is data.size() + 4, or `lengthByte` when that is 0 to 255 (for frames
// whose length does not match their data); the header check always fits the length byte.
std::string ZureVerAirFrame(std::string_view data, int lengthByte = -1);
// What the receiver delivers for that frame: the sync word and the data.
std::string ZureVerDeliveredFrame(std::string_view data);

// 22 data bytes of a plausible beacon: six characters, one byte, seven little-endian
// 16-bit values (the last but one counts `sequence`) and the antenna flag.
std::string ZureVerBeacon(int sequence);

// The bytes 0, 1, 2, ... n - 1 (modulo 256): data whose every byte differs from its
// neighbours.
std::string CountingBytes(int n);

// The bits sent for these air frames, most significant bit first, with the preamble,
// gaps and tail of the options.
std::vector<uint8_t> ZureVerBits(const std::vector<std::string>& airFrames, const TTestSignal& o);

// Interleaved 16-bit stereo (left = channel A) of these bits.
std::vector<int16_t> MakeSignalFromBits(std::span<const uint8_t> bits, const TTestSignal& o);
// Interleaved 16-bit stereo of the given frames' data (each made into an air frame).
std::vector<int16_t> MakeZureVerSignal(const std::vector<std::string>& datas, const TTestSignal& o);
// Noise (and DC offset) only, `seconds` long; the noise level is that of a signal of the
// options' amplitude at their Eb/N0.
std::vector<int16_t> MakeNoiseOnly(double seconds, const TTestSignal& o);

// One channel (1 = left, 2 = right) of interleaved stereo as unscaled floats.
std::vector<float> ChannelSamples(std::span<const int16_t> stereo, int ch);

// 16-bit little-endian stereo, as a headerless raw file or a WAV file; false on failure.
bool WriteRaw(const std::string& path, std::span<const int16_t> stereo);
bool WriteWav(const std::string& path, std::span<const int16_t> stereo, uint32_t rate);

// The theoretical bit error rate of ideal antipodal NRZ with a matched filter, and the
// frame error rate for frames of `bits` bits.
double AntipodalBitErrorRate(double ebN0dB);
double AntipodalFrameErrorRate(double ebN0dB, int bits);
