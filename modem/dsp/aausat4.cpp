// AAUSAT4 decoder: sync word, size code, and a body that is Viterbi-decoded, de-randomized
// and Reed-Solomon-corrected into a length field and a CSP packet.
#include "RSUnit.h"
#include "ax25_demod.h"
#include "gomx3.h"
#include "sat_common.h"
#include "symbol_timing.h"

#include <algorithm>

// Decodes AAUSAT4 frames from a channel's stream. DecodeAauSat4 runs the shared timing loop and
// slicer and feeds each decided bit to SymbolStep, which works on the channel's TAAUSAT4 record.
// Once InFrame is set, the first byte picks a 250- or 128-byte body. When that many bytes are in,
// DecodeBody Viterbi-decodes, de-randomizes and Reed-Solomon-corrects the body, but only when
// FecOk.AauSat4 allows the library for that channel. The record then goes back to hunting for the
// sync word, whether or not the body was decoded.
TPerChannel<TAAUSAT4> AauSat4Decoders;

namespace {

constexpr uint32_t AauSat4Sync = 0x34435542;
constexpr uint32_t AauSat4SyncInverted = 0xCBBCAABD;
constexpr uint8_t LongFrameCode = 0x59;
constexpr uint8_t ShortFrameCode = 0xA6;
constexpr std::size_t RsCheckBytes = 32;
constexpr std::size_t CspHeaderBytes = 4;

void DecodeBody(uint8_t ch, TAAUSAT4& a) {
  // DecodeBody runs when ByteCount reaches FrameLen. So 250 body bytes give n = 124: 998 trellis
  // steps, or 1996 coded bits, fit in the 250 bytes, and the RS codeword is 124 bytes (pad 131),
  // 92 data and 32 check. 128 bytes give n = 63.
  const int n = a.ByteCount / 2 - 1;
  const int bitErrors = FecViterbiDecode(a.Buf, n, 0x4F, -0x6D);
  FecXorSequence(a.Buf, n);
  const int errors = FecDecodeRs(a.Buf, 255 - n);
  // Only the n - 34 bytes behind the length field were decoded; a length field that claims
  // more is cut there rather than taking in undecoded air bytes.
  const std::size_t decoded = static_cast<std::size_t>(n) - RsCheckBytes - 2;
  const std::size_t p = static_cast<uint8_t>(a.Buf[0]) * 256u + static_cast<uint8_t>(a.Buf[1]);
  const std::string packet = a.Buf.substr(2, std::min(p + 2, decoded));
  a.FrameLen = static_cast<uint8_t>(packet.size());
  if (errors < 0 || a.FrameLen <= CspHeaderBytes) return;
  TCSP csp;
  for (std::size_t i = 0; i < CspHeaderBytes; ++i)
    csp.Header = (csp.Header << 8) | static_cast<uint8_t>(packet[i]);
  FormatCspFlags(csp);
  PrintTelemetry(ch, SatReportHeader(ch, "AAUSAT4") +
                         CspReport(csp, packet, " BIT_err:" + std::to_string(bitErrors), errors));
  SendSatFrame(ch, packet);
}

void SymbolStep(uint8_t ch, TAAUSAT4& a, uint8_t bit) {
  a.Bit = bit;
  a.SyncReg = (a.SyncReg << 1) | a.Bit;
  if (a.InFrame == 1 && SatShiftInBit(a)) {
    if (a.Stage == 1) {
      if (++a.ByteCount == a.FrameLen) {
        if (FecOk.AauSat4[ch]) DecodeBody(ch, a);
        a.Stage = 0;
        a.Buf.clear();
        a.InFrame = 0;
      }
    } else if (a.Stage == 0 && a.Buf.size() == 1) {
      const uint8_t code = static_cast<uint8_t>(a.Buf[0]);
      a.Buf.clear();
      if (code == LongFrameCode) {
        a.FrameLen = 250;
        a.Stage = 1;
      } else if (code == ShortFrameCode) {
        a.FrameLen = 128;
        a.Stage = 1;
      } else {
        a.InFrame = 0;
      }
    }
  }
  SatSyncStart(a, AauSat4Sync, AauSat4SyncInverted);
}

} // namespace

void InitAauSat4Decoders() {
  for (auto& a : AauSat4Decoders) {
    a = TAAUSAT4{};
    a.Buf.reserve(256);
  }
}

void DecodeAauSat4(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                   std::span<float> bins, uint16_t count) {
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers) return;
  TDetector& d = Detectors[rcv];
  TAAUSAT4& a = AauSat4Decoders[ch];
  SatBlockStart(deliver, ch);
  const TTimingLoop loop{1200.0f, 0.02f, false, 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop,
                [&](float v) { SymbolStep(ch, a, SatLevelSlicer(d, ch, v, true) > 0 ? 0 : 1); });
}
