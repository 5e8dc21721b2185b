// MOBITEX-NX decoder: clock, slicer, sync, the three fields of a frame and its report.
#include "mobitex.h"

#include "ax25.h"
#include "ax25_demod.h"
#include "sat_common.h"
#include "symbol_timing.h"

#include <algorithm>
#include <bit>

TPerChannel<TMobitex> MobitexDecoders;

namespace {

// Field sizes in bytes. The three control bytes carry two 12-bit codewords. The callsign field is
// six characters plus a two-byte CRC. A block is twenty 12-bit codewords (240 bits = 30 bytes),
// and 18 of its 20 decoded bytes are data.
constexpr std::size_t CtrlBytes = 3;
constexpr std::size_t CallsignBytes = 8;
constexpr std::size_t BlockBytes = 30;
constexpr std::size_t BlockDataBytes = 18;
constexpr int CodewordsPerBlock = 20;
// Loaded into Pn9State at each frame sync, so descrambling restarts with every frame but runs on
// across that frame's blocks.
constexpr uint16_t Pn9Seed = 0x1FF;

// The data bits of each parity group, parity bit 3 first.
constexpr uint8_t ParityGroups[4] = {0xEC, 0xD3, 0xBA, 0x75};

// Each group's parity of d is shifted in from the right, so the first group ends up in bit 3.
// Example: d = 0x01 is in 0xD3 and 0x75 only, which gives 0b0101 = 0x5.
uint8_t ParityNibble(uint8_t d) {
  uint8_t p = 0;
  for (const uint8_t g : ParityGroups)
    p = static_cast<uint8_t>((p << 1) | (std::popcount(static_cast<uint8_t>(d & g)) & 1));
  return p;
}

// The report is printed whether or not all blocks passed, and the record goes back to hunting. len
// counts everything after the two length bytes: 6 + 2 + 6 callsign + 18 per block + 6. Example: 2
// blocks give 56 = 0x00 0x38.
void FinishFrame(uint8_t ch, TMobitex& m) {
  if (m.AllGood == 1) {
    m.Report += "All blocks successfully decoded!\r\n";
    const std::size_t len = BlockDataBytes * m.BlockCount + 20;
    std::string frame;
    frame.reserve(len + 4);
    frame += static_cast<char>((len >> 8) & 0xFF);
    frame += static_cast<char>(len & 0xFF);
    frame.append("\x04\x00\x00\x00\x00\x00", 6);
    frame += static_cast<char>(m.Ctrl1 & 0xFF);
    frame += static_cast<char>(m.Ctrl2 & 0xFF);
    frame += m.Callsign;
    frame += m.Data;
    frame.append("\xAA\xFF\xFF\xFF\xFF\xBB", 6);
    SendSatFrame(ch, std::move(frame));
  }
  m.Report.insert(0, SatReportHeader(ch, "MOBITEX-NX"));
  PrintTelemetry(ch, m.Report);
  m.Buf.clear();
  m.InFrame = 0;
  m.Stage = 0;
}

// Called once Acc holds a full byte. Stage decides when Buf is a complete field, and each field's
// handler clears Buf and moves Stage on.
void ByteComplete(uint8_t ch, TMobitex& m) {
  m.Buf += static_cast<char>(m.Acc);
  if (m.Stage == 2 && m.Buf.size() == BlockBytes) {
    // Pn9State is not reseeded between blocks: the whitening sequence continues through the whole
    // frame.
    const std::string block = Pn9Descramble(m.Pn9State, m.Buf);
    DecodeMobitexBlock(ch, block, m.Data, m.BlockNo, m.AllGood);
    m.Buf.clear();
    ++m.BlockNo;
    if (m.BlockNo == m.BlockCount) FinishFrame(ch, m);
  } else if (m.Stage == 1 && m.Buf.size() == CallsignBytes) {
    m.Callsign = m.Buf.substr(0, 6);
    // The last two bytes are a big-endian CRC over the six callsign bytes; a mismatch only leaves
    // out the CRC OK note.
    const uint16_t sent = static_cast<uint16_t>(static_cast<uint8_t>(m.Buf[6]) * 256 +
                                                static_cast<uint8_t>(m.Buf[7]));
    m.Report += "Callsign: ";
    m.Report += m.Callsign;
    if (MobitexCrc(m.Buf, 6) == sent) m.Report += " - CRC OK";
    m.Report += "\r\n";
    m.Buf.clear();
    m.Stage = 2;
  } else if (m.Stage == 0 && m.Buf.size() == CtrlBytes) {
    const uint8_t b1 = static_cast<uint8_t>(m.Buf[0]);
    const uint8_t b2 = static_cast<uint8_t>(m.Buf[1]);
    const uint8_t b3 = static_cast<uint8_t>(m.Buf[2]);
    m.CtrlParity = b3;
    // The third byte holds both parity nibbles. Example: b1 = 0x12 and b3 = 0xAB give Ctrl1 =
    // 0x12A, and Ctrl2 takes 0xB.
    m.Ctrl1 = static_cast<uint16_t>(b1 * 16 + (b3 >> 4));
    m.Ctrl2 = static_cast<uint16_t>(b2 * 16 + (b3 & 0x0F));
    // Two or more errors leave a codeword as received; it is used all the same.
    DecodeCodeword128(m.Ctrl1);
    DecodeCodeword128(m.Ctrl2);
    m.Ctrl1 >>= 4;
    m.Ctrl2 >>= 4;
    // The low five bits plus one give 1 to 32 blocks; 32 matches the size reserved for Data.
    m.BlockCount = static_cast<uint8_t>((m.Ctrl1 & 0x1F) + 1);
    m.Report += "CTRL: ";
    m.Report += ByteToHex(static_cast<uint8_t>(m.Ctrl1));
    m.Report += ByteToHex(static_cast<uint8_t>(m.Ctrl2));
    m.Report += "\r\nNR_blocks: ";
    m.Report += std::to_string(m.BlockCount);
    m.Report += "\r\n";
    m.Buf.clear();
    m.Stage = 1;
  }
  m.BitCount = 0;
}

void SymbolStep(uint8_t ch, TMobitex& m) {
  // SyncReg takes the raw decisions so that either polarity of the sync can match; only the
  // collected bytes are complemented.
  m.SyncReg = (m.SyncReg << 1) | m.Bit;
  if (m.InFrame == 1) {
    const uint8_t b = m.Inverted == 1 ? static_cast<uint8_t>(1 - m.Bit) : m.Bit;
    m.Acc = static_cast<uint8_t>((m.Acc << 1) | b);
    if (++m.BitCount == 8) ByteComplete(ch, m);
  }
  const uint16_t bitSync = static_cast<uint16_t>(m.SyncReg >> 16);
  const uint16_t frameSync = static_cast<uint16_t>(m.SyncReg & 0xFFFF);
  // Requires the alternating preamble in either phase above the frame sync or its complement, and
  // only while hunting. The sync's last bit is not part of the first byte, because InFrame was
  // still 0 when it was shifted.
  if ((bitSync == 0x5555 || bitSync == 0xAAAA) && (frameSync == 0x0EF0 || frameSync == 0xF10F) &&
      m.InFrame == 0 && m.Stage == 0) {
    m.Inverted = frameSync == 0xF10F ? 1 : 0;
    m.InFrame = 1;
    m.BitCount = 0;
    m.Buf.clear();
    m.Data.clear();
    m.Report.clear();
    m.Stage = 0;
    m.BlockCount = 0;
    m.BlockNo = 0;
    m.Pn9State = Pn9Seed;
    m.AllGood = 1;
  }
}

} // namespace

void InitMobitexDecoders() {
  for (auto& m : MobitexDecoders) {
    m = TMobitex{};
    m.Buf.reserve(BlockBytes);
    m.Data.reserve(BlockDataBytes * 32);
  }
}

int PopCount(uint8_t b) {
  return std::popcount(b);
}

int DecodeCodeword128(uint16_t& w) {
  const uint8_t d = static_cast<uint8_t>((w >> 4) & 0xFF);
  const uint8_t p = static_cast<uint8_t>(w & 0x0F);
  // The syndrome is the recomputed parity XOR the received parity nibble.
  const uint8_t sigma = ParityNibble(d) ^ p;
  // A syndrome of weight one is taken as an error in a parity bit, which lies in the low nibble
  // that sigma flips directly.
  if (PopCount(sigma) <= 1) {
    w ^= sigma;
    return sigma == 0 ? 0 : 1;
  }
  // The data bit whose membership of the four parity groups is the syndrome.
  uint8_t pattern = 0xFF;
  // Example: a flipped data bit 0 gives sigma = 0x5; ~0xEC & 0xD3 & ~0xBA & 0x75 leaves 0x01, so
  // bit 4 of w is flipped.
  for (int i = 0; i < 4; ++i) {
    const uint8_t g = ParityGroups[i];
    pattern &= ((sigma >> (3 - i)) & 1) ? g : static_cast<uint8_t>(~g);
  }
  if (PopCount(pattern) == 1) {
    w ^= static_cast<uint16_t>(pattern << 4);
    return 1;
  }
  // Two or more errors, or a syndrome that matches no single data bit, leave w as received.
  return 2;
}

std::string Pn9Descramble(uint16_t& state, std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    uint8_t b = static_cast<uint8_t>(c);
    for (int pos = 7; pos >= 0; --pos) {
      // Bits are taken most significant first. The 9-bit generator's new bit 8 is the XOR of bits
      // 4 and 0 of the old state.
      b ^= static_cast<uint8_t>((state & 1) << pos);
      state = static_cast<uint16_t>((((state << 4) ^ (state << 8)) & 0x100) | (state >> 1));
    }
    c = static_cast<char>(b);
  }
  return out;
}

uint16_t MobitexCrc(std::string_view s, std::size_t n) {
  // Clamped so that a short text is read only as far as it goes. The CRC is computed MSB-first
  // with initial value 0 and no final inversion.
  n = std::min(n, s.size());
  uint16_t reg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8);
    for (int k = 0; k < 8; ++k)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021)
                           : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

void DecodeMobitexBlock(uint8_t ch, std::string_view block, std::string& data, uint8_t n,
                        uint8_t& allGood) {
  if (ch < 1 || ch > MaxChannels) return;
  std::string& report = MobitexDecoders[ch].Report;
  uint8_t bytes[CodewordsPerBlock] = {};
  int errors = 0;
  // A block shorter than 30 bytes leaves bytes all zero and is reported as not decoded.
  const bool whole = block.size() >= BlockBytes;
  if (whole) {
    auto bitAt = [&block](int i) {
      return (static_cast<uint8_t>(block[i >> 3]) >> (7 - (i & 7))) & 1;
    };
    for (int j = 0; j < CodewordsPerBlock; ++j) {
      uint16_t w = 0;
      // Codeword j takes block bits j, j+20, j+40 … j+220, most significant first, so the twenty
      // codewords are interleaved bit by bit.
      for (int k = 0; k < 12; ++k)
        w = static_cast<uint16_t>((w << 1) | bitAt(j + CodewordsPerBlock * k));
      // An uncorrectable codeword adds 2 to the count and is kept as received; the check below
      // decides whether the block is used.
      errors += DecodeCodeword128(w);
      bytes[j] = static_cast<uint8_t>(w >> 4);
    }
  }
  const std::string_view body(reinterpret_cast<const char*>(bytes), BlockDataBytes);
  const uint16_t sent = static_cast<uint16_t>(bytes[18] * 256 + bytes[19]);
  report += "block";
  report += std::to_string(n);
  if (whole && CalcFCS(body, BlockDataBytes) == sent) {
    data.append(body);
    report += ": ";
    AppendHexBytes(report, body);
    report += " FEC_err: ";
    report += std::to_string(errors);
    report += "\r\n";
  } else {
    report += ": <not decoded>\r\n";
    allGood = 0;
  }
}

void DecodeMobitexNx(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count) {
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers) return;
  TDetector& d = Detectors[rcv];
  TMobitex& m = MobitexDecoders[ch];
  // Clears the carrier vote before this block's symbols vote.
  SatBlockStart(deliver, ch);
  const TTimingLoop loop{1200.0f, 0.04f, false, 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float v) {
    // A positive centred sample is bit 1; the slice average is not kept.
    m.Bit = SatLevelSlicer(d, ch, v, false) > 0 ? 1 : 0;
    SymbolStep(ch, m);
  });
}
