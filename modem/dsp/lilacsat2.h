// LILACSAT2 decoder (modem kind 252): a 1200-baud two-level downlink carrying a rate 1/2,
// K = 7 convolutional code. Four hard-decision Viterbi decoders (both symbol pairings, both
// polarities) run side by side; the one that sees the attached sync marker gives the
// blocks, which are de-randomized, Reed-Solomon-corrected and joined into a KISS stream
// whose frames go to the monitor and the clients.
#pragma once

#include "kv_settings.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct TViterbiSurvivor {
  uint64_t Path = 0; // decisions, newest in bit 0
  int32_t Metric = 0;
};

struct TLILAC2 {
  uint8_t InFrame = 0; // 1 from the sync marker to the end of the block
  std::string Buf;
  uint8_t BitCount = 0;
  uint8_t Acc = 0; // most significant bit first
  uint8_t Bit = 0;
  uint16_t ByteCount = 0;
  uint8_t Chosen = 0;  // the decoder that found the sync marker
  uint8_t History = 0; // the last eight symbol decisions, newest in bit 0
  uint8_t Toggle = 0;  // the decoders run when it is 1
  std::array<std::array<TViterbiSurvivor, 64>, 4> Survivors{};
  std::array<uint32_t, 4> Decoded{}; // each decoder's last 32 decided bits, newest in bit 0
  std::string KissStream;            // received and not yet cut into frames
  int32_t RsErrors = 0;              // corrections since the last printed frame
  // The stream overran MaxLilacKissStream without a FEND: its bytes up to the next FEND are
  // dropped.
  bool Overrun = false;
};

extern TPerChannel<TLILAC2> LilacSat2Decoders;

// Entry i (state x 2 + input bit) is the code symbol pair of that transition: the first
// symbol (high bit) from polynomial 0x4F, the second from 0x6D inverted.
extern const std::array<uint8_t, 128> ViterbiBranchTable;

// The most that KissStream holds while waiting for a FEND.
constexpr std::size_t MaxLilacKissStream = 4096;

void InitLilacSat2Decoders();

void DecodeLilacSat2(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count);

// One trellis step of decoder j (0 to 3) with the received symbol pair y (0 to 3). Result:
// the majority decision 35 steps back.
uint8_t ViterbiStep(uint8_t ch, uint8_t j, uint8_t y);

// Appends data to the channel's KISS stream and outputs every complete frame.
void OutputLilacFrames(uint8_t ch, std::string_view data);

// Every occurrence of pattern, scanned left to right without overlap, replaced.
std::string ReplaceAll(std::string_view source, std::string_view pattern,
                       std::string_view replacement);
