/*
 * Turns each channel's demodulated samples into AX.25 frames for three line codes. Each
 * demodulator checks channel and receiver, clears the carrier-detect state at block start when
 * delivering, and hands RunTimingLoop a callback that takes one value at a time. Kinds 0 and 1 set
 * the bank of slicer decisions and give each slicer its own line decoding and HDLC receiver in
 * Slicers; kind 2 uses a single receiver whose registers sit in the detector and whose frame is
 * the caller's string. The decoded bit of slicer 0, or of the kind-2 receiver on delivered blocks,
 * also drives the flag hold that keeps DcdHold set. Frames that end on a byte boundary must pass
 * the length and check-sequence test before AddRxFrame.
 */
#include "ax25_rx.h"

#include "ax25.h"
#include "ax25_demod.h"
#include "sat_common.h"
#include "symbol_timing.h"

// Counts down by one on each FlagHold call; BlockStart clears DcdHold only once it has reached 0.
TPerChannel<uint8_t> DcdHoldCount;
TPerChannel<uint32_t> DcdBitWindow;

namespace {

// Thresholds of slicers 2 to 8, applied to the raw value v rather than to the level-slicer output.
constexpr float SlicerThresholds[7] = {0.3f, 0.2f, 0.1f, 0.0f, -0.1f, -0.2f, -0.3f};

bool GoodFrame(const std::string& frame) {
  const std::size_t n = frame.size();
  // Below three bytes the check sequence would cover nothing, and "FF FF" would pass.
  if (n < RawPktMinLen || n < 3) return false;
  return CheckFCS(frame);
}

// One HDLC receiver: flags, stuffed bits, bytes least significant bit first.
struct THdlcRegs {
  uint8_t& FlagReg;
  uint8_t& InFrame;
  uint8_t& BitCount;
  uint8_t& Acc;
  uint8_t& Ones;
  std::string& Frame;
};

// `stuffed(e)` keeps the run of ones and answers whether e is a stuffed bit to drop;
// `accept(frame)` gets a frame that ended on a byte boundary. A closing flag opens the next
// frame at once.
template <typename Stuffed, typename Accept>
void HdlcStep(THdlcRegs r, uint8_t e, Stuffed&& stuffed, Accept&& accept) {
  // The newest bit enters bit 7, so the register holds the last eight bits with the oldest in bit
  // 0.
  r.FlagReg = static_cast<uint8_t>((r.FlagReg >> 1) | (e << 7));
  // Only bits 1 to 6 are tested, so a flag is seen on the bit after its sixth one. Trace of a
  // closing flag after a whole byte: its leading 0 makes BitCount 1, five ones make it 6, the
  // sixth one is dropped as stuffed, and the final 0 arrives with BitCount still 6, which is why
  // acceptance needs 6.
  const bool flag = (r.FlagReg & 0x7E) == 0x7E;
  // The flag is tested before the bit is shifted in, so the flag's last bit never reaches Acc.
  if (flag && r.InFrame == 1) {
    r.InFrame = 0;
    if (r.BitCount == 6) accept(r.Frame);
  }
  if (r.InFrame == 1 && !stuffed(e)) {
    r.Acc = static_cast<uint8_t>((r.Acc >> 1) | (e << 7));
    if (++r.BitCount == 8) {
      if (r.Frame.size() < MaxHdlcFrame) r.Frame.push_back(static_cast<char>(r.Acc));
      r.BitCount = 0;
    }
  }
  if (flag && r.InFrame == 0) {
    r.InFrame = 1;
    r.BitCount = 0;
    r.Ones = 0;
    // Ones restarts so that the flag's own ones do not count toward stuffing in the new frame.
    r.Frame.clear();
  }
}

void SlicerHdlc(uint8_t ch, uint8_t slicer, uint8_t e) {
  TComparator& s = Slicers[ch][slicer];
  HdlcStep(
      {s.FlagReg, s.InFrame, s.BitCount, s.Acc, s.Ones, s.Frame}, e,
      [&s](uint8_t bit) {
        // After five ones the next bit is dropped whatever its value, and the count starts again.
        if (s.Ones == 5) {
          s.Ones = 0;
          return true;
        }
        s.Ones = bit ? static_cast<uint8_t>(s.Ones + 1) : 0;
        return false;
      },
      [ch, slicer](const std::string& frame) { AcceptFrame(ch, slicer, frame); });
}

// Nine decisions; kind 0 takes the low side as 1, kind 1 the high side.
void SlicerBank(TDetector& d, uint8_t ch, float v, float s, bool lowIsOne) {
  auto& sl = Slicers[ch];
  // With lowIsOne a value at or below the threshold gives 1; without it a value above the
  // threshold does.
  auto decide = [lowIsOne](float x, float t) -> uint8_t { return (x > t) != lowIsOne ? 1 : 0; };
  // Slicer 0 compares the level-slicer output with 0 and slicer 1 with half the channel's
  // SliceAverage; the rest compare v with the fixed thresholds.
  sl[0].Bit = decide(s, 0);
  sl[1].Bit = decide(s, 0.5f * d.SliceAverage[ch]);
  for (int i = 0; i < 7; ++i)
    sl[2 + i].Bit = decide(v, SlicerThresholds[i]);
}

void BlockStart(bool deliver, uint8_t ch) {
  if (!deliver) return;
  // A DcdHold set by FlagHold thus survives the block boundary while its countdown runs.
  if (DcdHoldCount[ch] == 0) DcdHold[ch] = 0;
  DcdCount[ch] = 0;
}

bool ValidCall(uint8_t ch, uint8_t rcv) {
  return ch >= 1 && ch <= MaxChannels && rcv < NumReceivers;
}

} // namespace

void InitAx25Demodulators() {
  DcdHoldCount.fill(0);
  DcdBitWindow.fill(0);
}

void FlagHold(uint8_t ch, uint8_t e) {
  if (DcdHoldCount[ch] > 0) --DcdHoldCount[ch];
  DcdBitWindow[ch] = (DcdBitWindow[ch] >> 1) | (uint32_t(e) << 31);
  const uint32_t w = DcdBitWindow[ch];
  // The hold is renewed when the last 16 bits are two flags, when the last 8 are a flag after 16
  // zeros, or when the last 24 bits are all zero; it then lasts 48 calls.
  if ((w >> 16) == 0x7E7E || (w >> 8) == 0x7E0000 || (w >> 8) == 0) {
    DcdHoldCount[ch] = 48;
    DcdHold[ch] = 1;
  }
}

void AcceptFrame(uint8_t ch, uint8_t slicer, const std::string& frame) {
  if (!GoodFrame(frame)) return;
  // GotFrame is marked only for an index inside the slicer bank.
  if (slicer < NumSlicers) Slicers[ch][slicer].GotFrame = 1;
  AddRxFrame(frame);
}

void AcceptFrameAmi(uint8_t /*ch*/, const std::string& frame) {
  if (GoodFrame(frame)) AddRxFrame(frame);
}

bool CountStuffBits(uint8_t ch, uint8_t rcv, uint8_t bit) {
  // The same stuffing rule as the slicer receivers, with the count kept per channel in the
  // detector.
  uint8_t& ones = Detectors[rcv].HdlcOnes[ch];
  if (ones == 5) {
    ones = 0;
    return true;
  }
  ones = bit ? static_cast<uint8_t>(ones + 1) : 0;
  return false;
}

void DemodScrambledNrzi(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                        std::span<float> bins, uint16_t count) {
  if (!ValidCall(ch, rcv)) return;
  TDetector& d = Detectors[rcv];
  BlockStart(deliver, ch);
  // Kind 5 runs at 2400 symbols/s with 0.04 as the last loop value; every other kind here runs at
  // 1200 with 0.07.
  const TTimingLoop loop{ModemType[ch] == 5 ? 2400.0f : 1200.0f, 0.02f, false,
                         ModemType[ch] == 5 ? 0.04f : 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float v) {
    const float s = SatLevelSlicer(d, ch, v, true);
    SlicerBank(d, ch, v, s, true);
    for (uint8_t i = 0; i < NumSlicers; ++i) {
      TComparator& c = Slicers[ch][i];
      // Scrambler keeps the received decisions with the newest in bit 0; XOR with the decisions 12
      // and 17 symbols earlier descrambles them, with taps 12 and 17 as in the G3RUH scrambler.
      c.Scrambler = (c.Scrambler << 1) | c.Bit;
      const uint8_t bit =
          static_cast<uint8_t>(c.Bit ^ ((c.Scrambler >> 12) & 1) ^ ((c.Scrambler >> 17) & 1));
      // NRZI: an unchanged level gives 1 and a change gives 0.
      const uint8_t e = bit == c.LastLevel ? 1 : 0;
      c.LastLevel = bit;
      // Only slicer 0 drives the flag hold, so carrier detection follows one decision path.
      if (i == 0) FlagHold(ch, e);
      SlicerHdlc(ch, i, e);
    }
  });
}

void DemodMultiSlicer(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                      std::span<float> bins, uint16_t count, std::string& /*frameText*/) {
  if (!ValidCall(ch, rcv)) return;
  TDetector& d = Detectors[rcv];
  BlockStart(deliver, ch);
  // ModemType 6, 7 and 8 divide ModemBaud by 2, 4 and 6, any other by 8; for example ModemBaud
  // 9600 with type 7 gives a symbol rate of 2400.
  unsigned divisor = 8;
  switch (ModemType[ch]) {
  case 6:
    divisor = 2;
    break;
  case 7:
    divisor = 4;
    break;
  case 8:
    divisor = 6;
    break;
  default:
    break;
  }
  const TTimingLoop loop{static_cast<float>(ModemBaud[ch] / divisor), 0.02f, false,
                         ModemType[ch] == 10 ? 0.055f : 0.07f};
  // Stops when the symbol rate is not positive, for example when ModemBaud is 0.
  if (!(loop.SymbolRate > 0)) return;
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float v) {
    const float s = SatLevelSlicer(d, ch, v, true);
    SlicerBank(d, ch, v, s, false);
    for (uint8_t i = 0; i < NumSlicers; ++i) {
      TComparator& c = Slicers[ch][i];
      // Window keeps the last three decisions with the newest in bit 0.
      c.Window = static_cast<uint8_t>(((c.Window << 1) | c.Bit) & 7);
      // Only every second symbol yields a bit.
      if (++c.Tick < 2) continue;
      c.Tick = 0;
      // The bit is 1 when the newest decision equals the one two symbols back, the same position
      // in the previous pair.
      const uint8_t e = (c.Window & 1) == ((c.Window >> 2) & 1) ? 1 : 0;
      if (i == 0) FlagHold(ch, e);
      SlicerHdlc(ch, i, e);
    }
  });
}

void DemodThreeLevel(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count, std::string& frameText) {
  if (!ValidCall(ch, rcv)) return;
  TDetector& d = Detectors[rcv];
  BlockStart(deliver, ch);
  const TTimingLoop loop{1200.0f, 0.02f, false, 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float s) {
    float& high = d.SliceHigh[ch];
    float& low = d.SliceLow[ch];
    // Envelope tracking: a sample beyond the envelope pulls it a quarter of the way out; otherwise
    // the envelope shrinks by 1% per symbol.
    if (s > 0)
      high = s > high ? 0.75f * high + 0.25f * s : 0.99f * high;
    else
      low = s < low ? 0.75f * low + 0.25f * s : 0.99f * low;
    // Example: with high at 0.8, s = 0.5 exceeds 0.4 and counts as a pulse, giving 0; s = 0.2
    // gives 1.
    const uint8_t e = (s > 0.5f * high || s < 0.5f * low) ? 0 : 1;
    // Unlike kinds 0 and 1, the flag hold here advances only on delivered blocks.
    if (deliver) FlagHold(ch, e);
    HdlcStep(
        {d.HdlcFlagReg[ch], d.HdlcInFrame[ch], d.HdlcBitCount[ch], d.HdlcAcc[ch], d.HdlcOnes[ch],
         frameText},
        e, [&](uint8_t bit) { return CountStuffBits(ch, rcv, bit); },
        [ch](const std::string& frame) { AcceptFrameAmi(ch, frame); });
  });
}
