// The AX.25 demodulators of modem kinds 0 (scrambled NRZI), 1 (differential two-symbol
// code) and 2 (three-level alternate mark): symbol timing, slicers, line-code removal and
// HDLC receivers whose good frames go into RxFrameList.
#pragma once

#include "kv_settings.h"

#include <cstdint>
#include <span>
#include <string>

// Flag hold of the data-carrier detection.
extern TPerChannel<uint8_t> DcdHoldCount;
extern TPerChannel<uint32_t> DcdBitWindow; // newest bit in bit 31

// The largest frame an HDLC receiver collects; longer ones keep this much and fail the check.
constexpr std::size_t MaxHdlcFrame = 4098;

void InitAx25Demodulators();

void DemodScrambledNrzi(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                        std::span<float> bins, uint16_t count);
void DemodMultiSlicer(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                      std::span<float> bins, uint16_t count, std::string& frameText);
void DemodThreeLevel(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count, std::string& frameText);

// A finished frame of slicer `slicer` (kinds 0 and 1) or of the kind-2 receiver: kept in
// RxFrameList when long enough, its check sequence matches and the block has no copy yet.
void AcceptFrame(uint8_t ch, uint8_t slicer, const std::string& frame);
void AcceptFrameAmi(uint8_t ch, const std::string& frame);

// Kind 2's run of ones: true when `bit` is a stuffed bit to drop.
bool CountStuffBits(uint8_t ch, uint8_t rcv, uint8_t bit);

// One step of the flag hold with the bit after the line code.
void FlagHold(uint8_t ch, uint8_t bit);
