// GOMX3 (modem kind 254) and AAUSAT4 (modem kind 253) decoders: downlinks of CubeSat
// Space Protocol packets protected by Reed-Solomon codes; AAUSAT4 adds a convolutional
// code and the CCSDS randomizer. Without the coding library their frames are dropped.
#pragma once

#include "kv_settings.h"

#include <cstdint>
#include <span>
#include <string>

// One parsed CSP header.
struct TCSP {
  uint32_t Header = 0; // the first four packet bytes, first byte most significant
  uint8_t Priority = 0;
  uint8_t Source = 0;
  uint8_t Destination = 0;
  uint8_t SourcePort = 0;
  uint8_t DestinationPort = 0;
  std::string FlagText;
};

// Fills the fields of a TCSP from its Header.
void FormatCspFlags(TCSP& csp);

// "[priority:.. src:.. src_port:.. dest:.. dest_port:.. flags:..len:N" then `extra`, then
// " RS_err:E]" and CR LF, then the packet's bytes in hexadecimal and CR LF.
std::string CspReport(const TCSP& csp, const std::string& packet, const std::string& extra,
                      int rsErrors);

struct TGOMX3 {
  uint8_t InFrame = 0; // 1 from the sync word to the end of the frame
  std::string Buf;
  uint8_t BitCount = 0;
  uint8_t Acc = 0;        // most significant bit first
  uint8_t Bit = 0;        // after descrambling
  uint32_t Scrambler = 0; // received bits, newest in bit 0
  uint32_t SyncReg = 0;   // descrambled bits, newest in bit 0
  uint8_t Stage = 0;      // 0 length byte next, 1 body
  uint8_t FrameLen = 0;   // the length byte, then the data length
  uint16_t ByteCount = 0;
  uint8_t Inverted = 0; // the inverted sync word was seen: every bit is complemented
};

struct TAAUSAT4 {
  uint8_t InFrame = 0;
  std::string Buf;
  uint8_t BitCount = 0;
  uint8_t Acc = 0;
  uint8_t Bit = 0;
  uint32_t SyncReg = 0;
  uint8_t Stage = 0;    // 0 size code next, 1 body
  uint8_t FrameLen = 0; // the body length in bytes, then the packet length
  uint16_t ByteCount = 0;
  uint8_t Inverted = 0;
};

extern TPerChannel<TGOMX3> Gomx3Decoders;
extern TPerChannel<TAAUSAT4> AauSat4Decoders;

void InitGomx3Decoders();
void InitAauSat4Decoders();

// The library may be called on a channel only while FecOk (set by the mode setters) says so.
void DecodeGomx3(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                 std::span<float> bins, uint16_t count);
void DecodeAauSat4(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                   std::span<float> bins, uint16_t count);
