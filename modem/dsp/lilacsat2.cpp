// LILACSAT2 decoder: symbol pairs into four Viterbi decoders, the sync marker, 146-byte
// blocks through the randomizer and Reed-Solomon, and the KISS frames of the data.
#include "lilacsat2.h"

#include "RSUnit.h"
#include "ax25_demod.h"
#include "sat_common.h"
#include "symbol_timing.h"

#include <bit>

TPerChannel<TLILAC2> LilacSat2Decoders;

namespace {

constexpr uint32_t AttachedSyncMarker = 0x1ACFFC1D;
// A block is 114 data bytes plus 32 check bytes; the RsPad of 109 fills it out to a 255-byte
// codeword.
constexpr uint16_t BlockBytes = 146;
constexpr std::size_t DataBytes = 114;
constexpr int RsPad = 255 - BlockBytes;
// Decisions are read from path bit 35, the bit that entered 35 steps earlier.
constexpr int DecisionDepth = 35;
constexpr char Fend = '\xC0';

// Index i is a previous state (i >> 1) and a new input bit (i & 1). Each entry holds the two
// expected code bits as a number from 0 to 3: the high bit is the parity of i masked with 0x4F,
// the low bit the inverted parity of i masked with 0x6D.
constexpr std::array<uint8_t, 128> MakeBranchTable() {
  std::array<uint8_t, 128> t{};
  for (unsigned i = 0; i < 128; ++i)
    t[i] = static_cast<uint8_t>(2 * (std::popcount(i & 0x4Fu) & 1) +
                                (1 - (std::popcount(i & 0x6Du) & 1)));
  return t;
}

void PrintFrame(uint8_t ch, TLILAC2& l, std::string frame) {
  std::string report = SatReportHeader(ch, "LILACSAT2");
  report +=
      "[RS_err:" + std::to_string(l.RsErrors) + " len:" + std::to_string(frame.size()) + "]\r\n";
  AppendHexBytes(report, frame);
  report += "\r\n";
  PrintTelemetry(ch, report);
  // Errors add up over every block since the last printed frame and restart from zero here.
  l.RsErrors = 0;
  SendSatFrame(ch, std::move(frame));
}

void BlockComplete(uint8_t ch, TLILAC2& l) {
  // The block counts only when the channel may use the coding library and FecXorSequence returns 0
  // over all 146 bytes.
  if (FecOk.LilacSat2[ch] && FecXorSequence(l.Buf, BlockBytes) == 0) {
    const int errors = FecDecodeRs(l.Buf, RsPad);
    if (errors >= 0) {
      l.RsErrors += errors;
      // Only the first 114 bytes carry data; the check bytes are not passed on.
      OutputLilacFrames(ch, std::string_view(l.Buf).substr(0, DataBytes));
    }
  }
  l.InFrame = 0;
}

void SymbolStep(uint8_t ch, TLILAC2& l) {
  // History keeps the received symbols with the newest in bit 0; a decoding step runs only on
  // every second symbol.
  l.History = static_cast<uint8_t>((l.History << 1) | l.Bit);
  if (l.Toggle == 0) {
    l.Toggle = 1;
    return;
  }
  // Four readings: the last two symbols, the pair one symbol earlier, and both of these
  // complemented, which covers both pair alignments and both polarities.
  const uint8_t pairs[4] = {
      static_cast<uint8_t>(l.History & 3), static_cast<uint8_t>((l.History >> 1) & 3),
      static_cast<uint8_t>((l.History & 3) ^ 3), static_cast<uint8_t>(((l.History >> 1) & 3) ^ 3)};
  for (uint8_t i = 0; i < 4; ++i)
    l.Decoded[i] = (l.Decoded[i] << 1) | ViterbiStep(ch, i, pairs[i]);
  l.Toggle = 0;

  if (l.InFrame == 1) {
    // Bytes are built most significant bit first from the decoder that found the marker.
    l.Acc = static_cast<uint8_t>((l.Acc << 1) | (l.Decoded[l.Chosen] & 1));
    if (++l.BitCount == 8) {
      l.Buf += static_cast<char>(l.Acc);
      l.BitCount = 0;
      if (++l.ByteCount == BlockBytes) BlockComplete(ch, l);
    }
  }
  if (l.InFrame == 0) {
    // Going from 3 down and stopping at the first match, the highest matching index wins.
    for (int i = 3; i >= 0; --i)
      if (l.Decoded[i] == AttachedSyncMarker) {
        l.Chosen = static_cast<uint8_t>(i);
        l.InFrame = 1;
        l.ByteCount = 0;
        l.BitCount = 0;
        l.Buf.clear();
        break;
      }
  }
}

} // namespace

const std::array<uint8_t, 128> ViterbiBranchTable = MakeBranchTable();

void InitLilacSat2Decoders() {
  for (auto& l : LilacSat2Decoders) {
    l = TLILAC2{};
    l.Buf.reserve(BlockBytes);
    // Leaves room for a full stream plus one appended block before the size check trims it.
    l.KissStream.reserve(MaxLilacKissStream + DataBytes);
  }
}

uint8_t ViterbiStep(uint8_t ch, uint8_t j, uint8_t y) {
  // An out-of-range channel or decoder index gives 0 and leaves all state untouched.
  if (ch < 1 || ch > MaxChannels || j > 3) return 0;
  auto& survivors = LilacSat2Decoders[ch].Survivors[j];
  // Every candidate is formed from the old survivors before any is replaced.
  int32_t metric[128];
  uint64_t path[128];
  int32_t best = INT32_MAX;
  for (unsigned i = 0; i < 128; ++i) {
    const TViterbiSurvivor& s = survivors[i >> 1];
    // The branch cost is the absolute difference of the two-bit numbers; for example, an expected
    // 2 against a received 1 costs 1.
    const int diff = static_cast<int>(ViterbiBranchTable[i]) - static_cast<int>(y & 3);
    metric[i] = (diff < 0 ? -diff : diff) + s.Metric;
    path[i] = (s.Path << 1) | (i & 1);
    if (metric[i] < best) best = metric[i];
  }
  int ones = 0;
  for (unsigned n = 0; n < 64; ++n) {
    // New state n takes the cheaper of candidates n and n + 64; on a tie n + 64 wins.
    const unsigned from = metric[n + 64] <= metric[n] ? n + 64 : n;
    // Subtracting the smallest candidate metric sets the best survivor to 0.
    survivors[n].Metric = metric[from] - best;
    survivors[n].Path = path[from];
    ones += static_cast<int>((path[from] >> DecisionDepth) & 1);
  }
  // Majority vote over the delayed bit of the 64 survivors; a 32 to 32 tie gives 1.
  return ones >= 32 ? 1 : 0;
}

std::string ReplaceAll(std::string_view source, std::string_view pattern,
                       std::string_view replacement) {
  // With an empty pattern the scan would never move forward, so such input is returned unchanged.
  if (source.empty() || pattern.empty() || source.size() < pattern.size())
    return std::string(source);
  std::string out;
  out.reserve(source.size());
  std::size_t i = 0;
  while (i < source.size()) {
    // Matching runs left to right without overlap, and text already replaced is not scanned again.
    if (source.substr(i, pattern.size()) == pattern) {
      out += replacement;
      i += pattern.size();
    } else {
      out += source[i++];
    }
  }
  return out;
}

void OutputLilacFrames(uint8_t ch, std::string_view data) {
  if (ch < 1 || ch > MaxChannels) return;
  TLILAC2& l = LilacSat2Decoders[ch];
  l.KissStream.append(data);
  std::size_t end;
  while ((end = l.KissStream.find(Fend)) != std::string::npos) {
    std::string frame = l.KissStream.substr(0, end);
    l.KissStream.erase(0, end + 1);
    if (l.Overrun) {
      // The tail of a frame whose beginning was dropped.
      l.Overrun = false;
      continue;
    }
    // FENDs back to back leave empty pieces, which are skipped.
    if (frame.empty()) continue;
    // The order matters: data bytes DB DC arrive as DB DD DC. Undoing DB DD first would leave DB
    // DC, which would then become C0.
    frame = ReplaceAll(frame, "\xDB\xDC", "\xC0");
    frame = ReplaceAll(frame, "\xDB\xDD", "\xDB");
    PrintFrame(ch, l, std::move(frame));
  }
  // A stream that never brings a FEND would otherwise grow without end.
  if (l.KissStream.size() > MaxLilacKissStream) {
    l.KissStream.clear();
    l.Overrun = true;
  }
}

void DecodeLilacSat2(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                     std::span<float> bins, uint16_t count) {
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers) return;
  TDetector& d = Detectors[rcv];
  TLILAC2& l = LilacSat2Decoders[ch];
  SatBlockStart(deliver, ch);
  const TTimingLoop loop{1200.0f, 0.05f, false, 0.07f};
  RunTimingLoop(deliver, ch, d, stream, bins, count, loop, [&](float v) {
    // Here a positive level is 1, the opposite of the GOMX3 mapping.
    l.Bit = SatLevelSlicer(d, ch, v, false) > 0 ? 1 : 0;
    SymbolStep(ch, l);
  });
}
