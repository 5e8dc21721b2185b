// The receive chain of every channel and the ZureVer-1 decoder.
//
// One block of a channel's sound samples passes LPF1, the level control, LPF2 and the
// interpolator into the receiver's stream, which the decoder of the channel's ModemKind
// reads. This unit owns the receiver records, the filter tables and their design, the
// data-carrier statistics of the decoders and the ZureVer-1 framers.
//
// Per-channel tables are indexed by channel 1 to 4 (element 0 unused). Everything runs on
// the one GUI thread; nothing here allocates per block.
#pragma once

#include "kv_settings.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Sound input block length in sample frames (the receive chain's B).
constexpr uint16_t RxBlockLength = 512;
constexpr int NumReceivers = 17;
constexpr int CoefTableLength = 2048;
constexpr int TimingBinCount = 1024;
constexpr int StreamLength = 8192;
constexpr int FilterOutLength = 2048;
constexpr int FilterHistoryLength = 4096;
constexpr int InterpHistoryLength = 16385;
constexpr int NumSlicers = 9;

// One receiver's state for all four channels. The records are large (about 600 KB each),
// so they live only in the static array Detectors.
struct TDetector {
  TPerChannel<std::array<float, TimingBinCount>> TimingBins;
  TPerChannel<uint8_t> BinIndex;
  TPerChannel<float> PeakSample;
  TPerChannel<float> PeakEnergy;
  TPerChannel<int32_t> PeakBin;
  TPerChannel<float> SliceAverage;
  TPerChannel<float> SliceLevel;
  TPerChannel<float> SliceLow;
  TPerChannel<float> SliceHigh;
  TPerChannel<float> AgcMagnitude;
  TPerChannel<uint8_t> HdlcFlagReg;
  TPerChannel<uint8_t> HdlcAcc;
  TPerChannel<uint8_t> HdlcOnes;
  TPerChannel<uint8_t> HdlcBitCount;
  TPerChannel<float> SymbolPhase;
  TPerChannel<uint8_t> HdlcInFrame;
  TPerChannel<std::string> FrameText;
  TPerChannel<std::array<float, StreamLength>> Stream;
  TPerChannel<std::array<float, FilterOutLength>> Lpf2Out;
  TPerChannel<std::array<float, FilterOutLength>> Lpf1Out;
  TPerChannel<std::array<float, FilterHistoryLength>> Lpf1History;
  TPerChannel<std::array<float, FilterHistoryLength>> Lpf2History;
  TPerChannel<std::array<float, InterpHistoryLength>> InterpHistory;
};

// Seventeen receivers; the main loop uses receiver 0.
extern std::array<TDetector, NumReceivers> Detectors;

// One slicer of the AX.25 demodulators of kinds 0 and 1.
struct TComparator {
  uint8_t Tick = 0;
  uint8_t Window = 0;
  uint8_t FlagReg = 0;
  uint8_t InFrame = 0;
  std::string Frame;
  uint8_t BitCount = 0;
  uint8_t Ones = 0;
  uint8_t Acc = 0;
  uint8_t Bit = 0;
  uint32_t Scrambler = 0;
  uint8_t LastLevel = 0;
  // Set when this slicer's frame was accepted; the receive chain reads and clears it.
  uint8_t GotFrame = 0;
};
extern TPerChannel<std::array<TComparator, NumSlicers>> Slicers;

// Filter coefficient tables.
using TCoefTable = std::array<float, CoefTableLength>;
extern TPerChannel<TCoefTable> Lpf1Coefs;
extern TPerChannel<TCoefTable> Lpf2Coefs;
extern TPerChannel<TCoefTable> InterpCoefs;
extern TPerChannel<TCoefTable> TxLpfCoefs;

extern TPerChannel<uint16_t> InterpFactor; // 1 or 2; 1 until the first set-up
extern TPerChannel<uint16_t> InterpTaps;   // always 16
extern TPerChannel<uint16_t> TxLpfTaps;    // 64 or 128
// The level control's running means of the non-positive and of the positive samples,
// shared by all receivers of a channel.
extern TPerChannel<float> AgcLow;
extern TPerChannel<float> AgcHigh;

// Raw AX.25 frames (with check sequence) found in the current block, in order, no
// duplicates. Empty between blocks.
extern std::vector<std::string> RxFrameList;

// Data-carrier statistics, written by the decoders and read by the channel service.
extern TPerChannel<int32_t> DcdCount; // this block's vote: +1 free, -1 busy per symbol
extern TPerChannel<uint8_t> DcdHold;
extern TPerChannel<float> DcdPhaseMean;
extern TPerChannel<float> DcdPhaseJitter;

// One ZureVer-1 framer.
struct TGOMX1 {
  uint8_t InFrame = 0;
  std::string Frame;
  uint8_t BitCount = 0;
  uint8_t Acc = 0;
  uint8_t Bit = 0;
  uint64_t ShiftReg = 0; // newest bit in bit 0
  uint16_t FrameLen = 0;
  uint16_t ByteCount = 0; // the sync word included
};
// [polarity][channel]: polarity 0 takes a positive decision sample as bit 0, polarity 1
// as bit 1.
extern std::array<TPerChannel<TGOMX1>, 2> DazaRarFramers;

extern const std::array<uint16_t, 256> CrcCcittTable;
extern const std::array<uint16_t, 256> LengthCheckTable;

// Resets every receiver, slicer, framer and decoder record and the level-control means,
// and makes RxFrameList ready. Once at start-up, before the settings are read.
void InitDemodulators();
void FreeDemodulators();
// The ZureVer-1 framers of every channel as at start-up: a frame being collected is
// dropped, and each hunts for a sync word again.
void ResetFramers();
// The same for channel `ch` (0 to MaxChannels) alone.
void ResetFramers(uint8_t ch);

// Adds a frame found in the current block unless the block already found it.
void AddRxFrame(const std::string& frame);

// Filters one block of channel `ch` (1 to 4) through receiver `rcv` and runs the
// channel's decoder over it; with `deliver` the block's AX.25 frames go to the link layer
// and the channel service runs. The first RxBlockLength samples are the block.
void DemodulateBlock(uint8_t ch, uint8_t rcv, std::span<const float> samples, bool deliver);

// Block FIR filter with carried history: the first taps + count entries of `history` are
// used, coefficient 0 multiplies the oldest sample, and output i ends with input i - 1.
// Successive calls on one history must pass the same count, because each call takes the
// carried samples from positions count to count + taps - 1. Calls outside the arrays'
// sizes filter nothing.
void FirFilter(std::span<const float> input, uint16_t count, uint16_t taps,
               std::span<const float> coefs, std::span<float> output, std::span<float> history);

// Windowed-sinc low-pass with unit gain at 0 Hz; `rate` is the sample rate it runs at.
void DesignLowPass(uint16_t taps, std::span<float> coefs, float cutoff,
                   float rate = RXSampleRateCorr);
// Band-pass from `low` to `high` Hz as the difference of two unit-gain low-passes.
void DesignBandPass(uint16_t taps, std::span<float> coefs, float low, float high, float rate);

void DesignLpf1(uint8_t ch, float width);
void DesignLpf2(uint8_t ch, float width);
void DesignTxLpf(uint8_t ch, float width);
void DesignInterpolationFilter(uint8_t ch);

// Level control over entries 0 to `last` (inclusive), in place.
void NormalizeLevel(uint8_t ch, uint8_t rcv, std::span<float> block, uint16_t last);
// Writes count x InterpFactor[ch] samples (sample-and-hold, then the interpolation filter).
void Interpolate(uint8_t ch, uint8_t rcv, std::span<float> output, std::span<const float> input,
                 uint16_t count);
// Divides entries 0 to `last` (inclusive) by 32767.
void ScaleToUnit(std::span<float> block, uint16_t last);

// ZureVer-1 decoder (modem kind 251): symbol timing, data-carrier vote, slicer and the two
// framers over `count` stream samples.
void DecodeDazaRar1(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                    std::span<float> bins, uint16_t count);

// 0 at a symbol edge, 1 in the middle: twice the distance of x's fraction from the
// nearer whole number.
float TimingPhaseError(float x);

// CRC-16/CCITT-FALSE of the first n bytes; n = 0, or n beyond the text, gives 0xFFFF.
uint16_t Crc16Ccitt(std::string_view data, std::size_t n);

// A satellite decoder's report to the monitor window and the monitor log.
void PrintTelemetry(uint8_t ch, std::string_view text);
