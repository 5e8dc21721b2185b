// MOBITEX-NX decoder (modem kind 255): a 1200-baud two-level downlink with bit and frame
// sync, a control field and a callsign field, then data blocks that are whitened,
// interleaved over twenty (12,8) codewords and checked by a CRC.
#pragma once

#include "kv_settings.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct TMobitex {
  uint8_t InFrame = 0; // 1 from a sync word to the end of the frame
  std::string Buf;     // bytes of the field being collected
  uint8_t BitCount = 0;
  uint8_t Acc = 0; // most significant bit first
  uint8_t Bit = 0;
  uint32_t SyncReg = 0; // newest decision in bit 0
  uint8_t Stage = 0;    // 0 control field, 1 callsign field, 2 data blocks
  uint8_t BlockCount = 0;
  uint8_t BlockNo = 0;
  uint16_t Pn9State = 0;
  uint8_t AllGood = 0;
  std::string Data; // 18 decoded bytes per block
  uint16_t Ctrl1 = 0;
  uint16_t Ctrl2 = 0;
  uint16_t CtrlParity = 0;
  std::string Callsign;
  std::string Report;
  uint8_t Inverted = 0; // the frame sync came in inverted: every bit is complemented
};

extern TPerChannel<TMobitex> MobitexDecoders;

// Every channel's record back to hunting with nothing collected.
void InitMobitexDecoders();

void DecodeMobitexNx(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count);

// De-interleaves and corrects one de-whitened 30-byte block `n` (0-based), appends its 18
// data bytes to `data` when its check holds, otherwise clears `allGood`; adds the block's
// line to the channel's report.
void DecodeMobitexBlock(uint8_t ch, std::string_view block, std::string& data, uint8_t n,
                        uint8_t& allGood);

// Corrects a (12,8) codeword (data in the upper eight bits) in place. Result: 0 no error,
// 1 one error corrected, 2 not correctable (left unchanged).
int DecodeCodeword128(uint16_t& w);

int PopCount(uint8_t b);

// Removes the PN9 whitening; the generator state runs on in `state`.
std::string Pn9Descramble(uint16_t& state, std::string_view s);

// CRC-16/XMODEM of the first n bytes (n beyond the text reads what is there).
uint16_t MobitexCrc(std::string_view s, std::size_t n);
