// The transmit modulator: a channel's transmit queue as baseband samples (TX delay, HDLC
// frames with flags and bit stuffing, TX tail, filter flush) in the line code of its kind.
#pragma once

#include "ax25_frame_queue.h"
#include "kv_settings.h"

#include <cstdint>
#include <span>
#include <string>

// TxPhase values.
constexpr uint8_t TxPhaseNew = 0;
constexpr uint8_t TxPhaseDelay = 1;
constexpr uint8_t TxPhaseTail = 2;
constexpr uint8_t TxPhaseDone = 3;
constexpr uint8_t TxPhaseFrames = 4;
constexpr uint8_t TxPhaseFlush = 5;

// The largest request GetTxSamples serves in one call.
constexpr uint16_t TxMaxSamples = 16384;

struct TTxState {
  uint8_t TxPhase = TxPhaseNew;
  float TxClock = 0;
  uint8_t TxBit = 0;
  float TxLevel = 0;
  uint32_t TxDelayCount = 0;
  uint32_t TxTailCount = 0;
  uint16_t TxFlushCount = 0;
  uint8_t DiddleLast = 0;
  uint8_t FrameState = 0;
  std::string TxFrame;
  uint8_t CurByte = 0;
  uint8_t ByteLoaded = 0;
  uint8_t DataBitCount = 0;
  uint8_t FlagBitCount = 0;
  uint8_t Ones = 0;
  uint8_t StuffPending = 0;
  uint8_t NrziLevel = 0;
  uint32_t Scrambler = 0;
  uint8_t PairBits = 1;
  uint8_t PairPrev = 6;
  int8_t AmiPolarity = 1;
};

extern TPerChannel<TTxState> TxStates;

// Puts every channel's modulator back to its state before the first transmission.
void InitModulators();

// Writes `count` filtered samples (levels -1, 0, +1 before the filter) of the channel's
// transmission; TxPhase reaches TxPhaseDone after the flush.
void GetTxSamples(uint8_t ch, std::span<float> output, uint16_t count);

float NextTxSample(uint8_t ch);
void TxDelayBit(uint8_t ch);
void TxTailBit(uint8_t ch);
void FrameBit(uint8_t ch);
void LoadNextTxFrame(uint8_t ch, TFrameQueue& queue);
bool StuffBit(uint8_t ch, uint8_t bit);
uint8_t NrziEncode(uint8_t ch, uint8_t bit);
void TxEndCount(uint8_t ch);
