/*
 * Produces a channel's transmit samples. GetTxSamples asks NextTxSample for two samples per output
 * sample, filters them with the channel's TX low-pass and keeps every second one. At each new
 * symbol, NextTxSample takes a bit from PhaseBit, which steps TTxState through delay, frames, tail
 * and flush. The modem kind's line code then turns that bit into a level. A transmission starts at
 * TxPhaseNew and ends at TxPhaseDone.
 */
#include "ax25_mod.h"

#include "ax25_demod.h"
#include "ax25_links.h"
#include "outcalls.h"

#include <array>
#include <cmath>

TPerChannel<TTxState> TxStates;

namespace {

constexpr int TxWorkLength = 2 * TxMaxSamples;

// Doubled-rate samples of one call, their filtered values and the filter's history; far too
// big for the stack, and reused by every call.
struct TTxWork {
  std::array<float, TxWorkLength> Raw;
  std::array<float, TxWorkLength> Filtered;
  std::array<float, TxWorkLength + CoefTableLength> History;
};
TPerChannel<TTxWork> TxWork;

bool ValidChannel(uint8_t ch) {
  return ch >= 1 && ch <= MaxChannels;
}

// Bits of the TX delay or tail: the time in ms as bits of the channel's rate. Kind 1 sends
// two symbols a bit, so half as many bits fill the same time.
uint32_t PreambleBits(uint8_t ch, uint16_t ms) {
  // At 1200 baud a 300 ms delay is 360 bits, or 180 for kind 1. A time of 0 still gives the bits
  // of 1 ms.
  uint32_t m = ModemKind[ch] == 1 ? ms / 2u : ms;
  if (m == 0) m = 1;
  return static_cast<uint32_t>(std::nearbyint(double(TxBaud[ch]) * m / 1000.0));
}

// One bit of the preamble or tail.
uint8_t PreambleBit(TTxState& s) {
  // Without diddles every preamble bit is 0; otherwise the bits alternate.
  if (Diddles == 0) return 0;
  s.DiddleLast = s.DiddleLast ? 0 : 1;
  return s.DiddleLast;
}

} // namespace

void InitModulators() {
  for (auto& s : TxStates)
    s = TTxState{};
  for (auto& w : TxWork)
    w.History.fill(0);
}

bool StuffBit(uint8_t ch, uint8_t bit) {
  TTxState& s = TxStates[ch];
  s.Ones = bit ? static_cast<uint8_t>(s.Ones + 1) : 0;
  if (s.Ones == 5) {
    s.Ones = 0;
    return true;
  }
  return false;
}

uint8_t NrziEncode(uint8_t ch, uint8_t bit) {
  TTxState& s = TxStates[ch];
  if (bit == 0) s.NrziLevel ^= 1;
  return s.NrziLevel;
}

void TxDelayBit(uint8_t ch) {
  TTxState& s = TxStates[ch];
  if (s.TxDelayCount < PreambleBits(ch, TxDelay[ch])) {
    s.TxBit = PreambleBit(s);
    ++s.TxDelayCount;
  } else {
    s.TxPhase = TxPhaseFrames;
  }
}

void TxTailBit(uint8_t ch) {
  TTxState& s = TxStates[ch];
  if (s.TxTailCount < PreambleBits(ch, TxTail[ch])) {
    s.TxBit = PreambleBit(s);
    if (Diddles == 0) s.DiddleLast = 0;
    ++s.TxTailCount;
  } else {
    s.TxPhase = TxPhaseFlush;
  }
}

void LoadNextTxFrame(uint8_t ch, TFrameQueue& queue) {
  TTxState& s = TxStates[ch];
  s.StuffPending = 0;
  s.DataBitCount = 0;
  s.FlagBitCount = 0;
  s.Ones = 0;
  s.CurByte = 0x7E;
  // FrameState values: 3 sends the opening flag from CurByte, 1 sends the frame's bytes low bit
  // first, 0 asks for the next frame, and 2 sends a closing flag before the tail.
  s.FrameState = 3;
  s.ByteLoaded = 0;
  if (queue.empty()) {
    s.FrameState = 2; // the flag sent now closes the transmission
    return;
  }
  s.TxFrame = queue.take_front();
  if (ModemOutCalls.AgwMonitorFrame) ModemOutCalls.AgwMonitorFrame(ch, 0, s.TxFrame);
  if (ModemOutCalls.AddMonitorFrame) ModemOutCalls.AddMonitorFrame(ch, s.TxFrame, "", 1, false);
}

void FrameBit(uint8_t ch) {
  TTxState& s = TxStates[ch];
  if (s.FrameState == 1) {
    if (s.ByteLoaded == 0) {
      if (!s.TxFrame.empty()) {
        s.CurByte = static_cast<uint8_t>(s.TxFrame.front());
        s.TxFrame.erase(0, 1);
        s.ByteLoaded = 1;
        s.DataBitCount = 0;
      } else {
        // The frame is used up. The code below loads the next one at once, so this call already
        // sends the first bit of its flag, and one flag separates frames.
        s.FrameState = 0;
      }
    }
    if (s.ByteLoaded == 1) {
      // A pending stuff bit goes out as 0 without using a data bit. Flags are sent unstuffed.
      s.TxBit = s.StuffPending ? 0 : (s.CurByte & 1);
      s.StuffPending = StuffBit(ch, s.TxBit) ? 1 : 0;
      if (s.StuffPending == 0) {
        ++s.DataBitCount;
        s.CurByte >>= 1;
        if (s.DataBitCount == 8) s.ByteLoaded = 0;
      }
    }
  }
  if (s.FrameState == 0) LoadNextTxFrame(ch, TXQueue[ch]);
  if (s.FrameState == 3 || s.FrameState == 2) {
    s.TxBit = s.CurByte & 1;
    ++s.FlagBitCount;
    s.CurByte >>= 1;
    if (s.FlagBitCount == 8) {
      if (s.FrameState == 3) {
        s.FrameState = 1;
      } else {
        s.TxTailCount = 0;
        s.FrameState = 0;
        s.TxPhase = TxPhaseTail;
      }
    }
  }
}

void TxEndCount(uint8_t ch) {
  TTxState& s = TxStates[ch];
  ++s.TxFlushCount;
  // The flush lasts one TX filter length of calls, so the last symbols pass through the filter
  // before the end.
  if (s.TxFlushCount >= TxLpfTaps[ch]) {
    s.TxPhase = TxPhaseDone;
    s.TxFlushCount = 0;
  }
}

namespace {

// The bit of the current phase for a new symbol.
uint8_t PhaseBit(uint8_t ch) {
  TTxState& s = TxStates[ch];
  s.TxBit = 0;
  if (s.TxPhase == TxPhaseNew) {
    s.TxDelayCount = 0;
    s.TxPhase = TxPhaseDelay;
  }
  if (s.TxPhase == TxPhaseDelay) TxDelayBit(ch);
  if (s.TxPhase == TxPhaseTail) TxTailBit(ch);
  if (s.TxPhase == TxPhaseFrames) FrameBit(ch);
  return s.TxBit;
}

} // namespace

float NextTxSample(uint8_t ch) {
  TTxState& s = TxStates[ch];
  // The clock moves baud/(2 x rate) per call because two calls make one output sample. For
  // example, 1200 baud at 48000 gives 0.0125: a new symbol every 80 calls, or every 40 output
  // samples.
  s.TxClock += static_cast<float>(double(TxBaud[ch]) / (2.0 * double(TXSampleRateCorr)));
  if (s.TxClock > 1) {
    s.TxClock -= 1;
    switch (ModemKind[ch]) {
    case 0: {
      uint8_t bit = NrziEncode(ch, PhaseBit(ch));
      // A self-synchronising scrambler: the NRZI bit is XORed with the outputs 17 and 12 symbols
      // back, and the result is shifted in.
      bit = static_cast<uint8_t>(bit ^ ((s.Scrambler >> 16) & 1) ^ ((s.Scrambler >> 11) & 1));
      s.Scrambler = (s.Scrambler << 1) | bit;
      s.TxBit = bit;
      break;
    }
    case 1:
      // PairBits holds two symbols under a marker 1: from 6 (binary 110) it sends 0, then 1, then
      // asks for a bit. A 1 repeats the previous pair and a 0 inverts it, so 6 and 5 swap.
      if (s.PairBits == 1) {
        const uint8_t b = PhaseBit(ch);
        s.PairBits = b ? s.PairPrev : static_cast<uint8_t>(s.PairPrev ^ 3);
        s.PairPrev = s.PairBits;
      }
      if (s.PairBits > 1) {
        s.TxBit = s.PairBits & 1;
        s.PairBits >>= 1;
      }
      break;
    case 2:
      s.TxBit = PhaseBit(ch);
      // A 0 flips the polarity and is sent as +1 or -1; a 1 is sent as level 0.
      if (s.TxBit == 0) s.AmiPolarity = static_cast<int8_t>(-s.AmiPolarity);
      break;
    default:
      s.TxBit = PhaseBit(ch);
      break;
    }
  }
  if (s.TxPhase == TxPhaseFlush) TxEndCount(ch);
  if (ModemKind[ch] == 2)
    s.TxLevel = s.TxBit ? 0.0f : static_cast<float>(s.AmiPolarity);
  else
    s.TxLevel = s.TxBit ? -1.0f : 1.0f;
  return s.TxLevel;
}

void GetTxSamples(uint8_t ch, std::span<float> output, uint16_t count) {
  if (!ValidChannel(ch)) return;
  if (count > TxMaxSamples) count = TxMaxSamples;
  if (output.size() < count) count = static_cast<uint16_t>(output.size());
  if (count == 0) return;
  TTxState& s = TxStates[ch];
  TTxWork& w = TxWork[ch];
  const uint16_t taps = TxLpfTaps[ch];
  const uint16_t n = static_cast<uint16_t>(2 * count);
  // A new transmission restarts the clock and line-code state. It also fills history positions n
  // to n + taps - 1 with its first samples, which FirFilter then moves to the front.
  if (s.TxPhase == TxPhaseNew) {
    s.TxClock = 0;
    s.NrziLevel = 0;
    s.AmiPolarity = 1;
    s.PairBits = 1;
    s.PairPrev = 6;
    // The filter starts on the new signal: nothing of the last transmission stays in it.
    for (uint16_t i = 0; i < taps; ++i)
      w.History[n + i] = NextTxSample(ch);
  }
  for (uint16_t i = 0; i < n; ++i)
    w.Raw[i] = NextTxSample(ch);
  FirFilter(std::span<const float>(w.Raw.data(), n), n, taps, TxLpfCoefs[ch],
            std::span<float>(w.Filtered.data(), n), w.History);
  for (uint16_t i = 0; i < count; ++i)
    output[i] = w.Filtered[2 * i];
}
