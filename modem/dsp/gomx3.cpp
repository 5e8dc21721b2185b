// GOMX3 decoder: G3RUH descrambling, sync word, length byte and the Reed-Solomon codeword
// of a CSP packet; and the CSP header text both CSP downlinks report.
#include "gomx3.h"

#include "RSUnit.h"
#include "ax25_demod.h"
#include "sat_common.h"
#include "symbol_timing.h"

TPerChannel<TGOMX3> Gomx3Decoders;

namespace {

// The bitwise complement of Gomx3Sync, so that a frame received with flipped polarity is also
// found.
constexpr uint32_t Gomx3Sync = 0x930B51DE;
constexpr uint32_t Gomx3SyncInverted = 0x6CF4AE21;
constexpr std::size_t RsCheckBytes = 32;
constexpr std::size_t CspHeaderBytes = 4;

// packet needs at least CspHeaderBytes bytes; the header is read from bytes 0 to 3, with the first
// byte most significant.
void Deliver(uint8_t ch, std::string packet, int errors) {
  TCSP csp;
  for (std::size_t i = 0; i < CspHeaderBytes; ++i)
    csp.Header = (csp.Header << 8) | static_cast<uint8_t>(packet[i]);
  FormatCspFlags(csp);
  // The clients get the header least significant byte first.
  std::swap(packet[0], packet[3]);
  std::swap(packet[1], packet[2]);
  PrintTelemetry(ch, SatReportHeader(ch, "GOMX3") + CspReport(csp, packet, "", errors));
  SendSatFrame(ch, std::move(packet));
}

void BodyComplete(uint8_t ch, TGOMX3& g) {
  // Worked example: a length byte of 100 ends the body after 99 bytes; padding 256 - 100 = 156
  // makes a 255-byte codeword, and 99 - 32 = 67 data bytes remain, which becomes the new FrameLen.
  // Requiring more than 32 buffered bytes keeps these sizes positive.
  if (g.Buf.size() > RsCheckBytes && FecOk.Gomx3[ch]) {
    const int errors = FecDecodeRs(g.Buf, 256 - g.FrameLen);
    g.FrameLen = static_cast<uint8_t>(g.FrameLen - 33);
    g.Buf.resize(g.Buf.size() - RsCheckBytes);
    // A negative error count drops the packet, and so does a packet that holds no more than the
    // header.
    if (errors >= 0 && g.FrameLen > CspHeaderBytes) Deliver(ch, g.Buf, errors);
  }
  // Whatever the outcome, the decoder returns to looking for sync.
  g.Stage = 0;
  g.Buf.clear();
  g.InFrame = 0;
}

void SymbolStep(uint8_t ch, TGOMX3& g, uint8_t bit) {
  // Scrambler keeps the raw bits and SyncReg the descrambled ones, both newest in bit 0.
  g.Scrambler = (g.Scrambler << 1) | bit;
  g.Bit = static_cast<uint8_t>(bit ^ ((g.Scrambler >> 12) & 1) ^ ((g.Scrambler >> 17) & 1));
  g.SyncReg = (g.SyncReg << 1) | g.Bit;
  if (g.InFrame == 1 && SatShiftInBit(g)) {
    if (g.Stage == 1) {
      // The length byte counts itself, so the body ends after FrameLen - 1 bytes.
      if (++g.ByteCount == g.FrameLen - 1) BodyComplete(ch, g);
    } else if (g.Stage == 0 && g.Buf.size() == 1) {
      g.FrameLen = static_cast<uint8_t>(g.Buf[0]);
      g.Buf.clear();
      // A length of 0 or 1 leaves no body, so the frame is given up.
      if (g.FrameLen <= 1)
        g.InFrame = 0;
      else
        g.Stage = 1;
    }
  }
  // Sync is looked for after every bit, inside or outside a frame.
  SatSyncStart(g, Gomx3Sync, Gomx3SyncInverted);
}

} // namespace

void FormatCspFlags(TCSP& csp) {
  const uint32_t h = csp.Header;
  // Header layout: priority in bits 31-30, source in 29-25, destination in 24-20, destination port
  // in 19-14, source port in 13-8, flags in bits 3-0.
  csp.Priority = static_cast<uint8_t>(h >> 30);
  csp.Source = static_cast<uint8_t>((h >> 25) & 0x1F);
  csp.Destination = static_cast<uint8_t>((h >> 20) & 0x1F);
  csp.DestinationPort = static_cast<uint8_t>((h >> 14) & 0x3F);
  csp.SourcePort = static_cast<uint8_t>((h >> 8) & 0x3F);
  // Each flag adds its word and a space, which is why the report's "flags:" runs straight into
  // "len:"; low bits 1001 give "HMAC CRC ".
  csp.FlagText.clear();
  if (h & 8) csp.FlagText += "HMAC ";
  if (h & 4) csp.FlagText += "XTEA ";
  if (h & 2) csp.FlagText += "RDP ";
  if (h & 1) csp.FlagText += "CRC ";
}

std::string CspReport(const TCSP& csp, const std::string& packet, const std::string& extra,
                      int rsErrors) {
  std::string r =
      "[priority:" + std::to_string(csp.Priority) + " src:" + std::to_string(csp.Source) +
      " src_port:" + std::to_string(csp.SourcePort) + " dest:" + std::to_string(csp.Destination) +
      " dest_port:" + std::to_string(csp.DestinationPort) + " flags:" + csp.FlagText +
      "len:" + std::to_string(packet.size()) + extra + " RS_err:" + std::to_string(rsErrors) +
      "]\r\n";
  AppendHexBytes(r, packet);
  r += "\r\n";
  return r;
}

void InitGomx3Decoders() {
  for (auto& g : Gomx3Decoders) {
    g = TGOMX3{};
    // 256 bytes hold the longest body that a one-byte length allows.
    g.Buf.reserve(256);
  }
}

void DecodeGomx3(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                 std::span<float> bins, uint16_t count) {
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers) return;
  TDetector& d = Detectors[rcv];
  TGOMX3& g = Gomx3Decoders[ch];
  SatBlockStart(deliver, ch);
  // At 19200 baud the symbol rate is 19200 / 8 = 2400; any other rate is handled at 1200.
  const bool fast = ModemBaud[ch] == 19200;
  const TTimingLoop loop{fast ? ModemBaud[ch] / 8.0f : 1200.0f, 0.02f, false, fast ? 0.04f : 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float v) {
    // A positive slicer level is taken as 0.
    const uint8_t bit = SatLevelSlicer(d, ch, v, true) > 0 ? 0 : 1;
    SymbolStep(ch, g, bit);
  });
}
