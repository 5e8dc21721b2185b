// ZureVer-1 decoder: symbol timing from the energy per sample position, the data-carrier
// vote, the slicer and the two framers (one per signal polarity), and the delivery of a
// good frame to the monitor and the clients.
#include "ax25.h"
#include "ax25_demod.h"
#include "outcalls.h"
#include "sat_common.h"
#include "symbol_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::array<uint16_t, 256> MakeCrcCcittTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k)
      r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint16_t, 256> CrcTable = MakeCrcCcittTable();

constexpr uint16_t CrcOfByte(unsigned b) {
  return static_cast<uint16_t>(CrcTable[(b ^ 0xFF) & 0xFF] ^ 0xFF00);
}

constexpr std::array<uint16_t, 256> MakeLengthCheckTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned n = 0; n < 256; ++n) {
    const uint16_t c = CrcOfByte(n);
    t[n] = static_cast<uint16_t>((c << 8) | (c >> 8));
  }
  return t;
}

constexpr std::array<uint16_t, 256> LengthTable = MakeLengthCheckTable();

static_assert(CrcTable[1] == 0x1021 && CrcTable[255] == 0x1EF0);
static_assert(LengthTable[0] == 0xF0E1 && LengthTable[5] == 0x55B1 && LengthTable[26] == 0x8B52);

// A clock step of 250 / R per stream sample (500 symbols a second on the doubled stream),
// 0.05 of the squared sample into the energy, bins cleared when the peak sits at position
// 0, carrier threshold DCDThreshold x 0.07.
constexpr TTimingLoop ZureVerTiming{250, 0.05f, true, 0.07f};

// The report of a good frame: header line and the bytes in hexadecimal, then the frame with
// its check sequence to the servers.
void DeliverFrame(uint8_t ch, std::string frame) {
  std::string text = SatReportHeader(ch, "ZUREVER-1");
  AppendHexBytes(text, frame);
  text += "\r\n";
  PrintTelemetry(ch, text);
  SendSatFrame(ch, std::move(frame));
}

void FramerStep(TGOMX1& f, uint8_t ch) {
  f.ShiftReg = (f.ShiftReg << 1) | f.Bit;
  if (f.InFrame == 1) {
    f.Acc = static_cast<uint8_t>((f.Acc << 1) | f.Bit);
    if (++f.BitCount == 8) {
      f.BitCount = 0;
      f.Frame.push_back(static_cast<char>(f.Acc));
      if (++f.ByteCount == f.FrameLen + 2) {
        f.Frame.insert(f.Frame.begin(), static_cast<char>(f.FrameLen));
        const std::size_t n = f.Frame.size();
        const uint16_t got = static_cast<uint16_t>(static_cast<uint8_t>(f.Frame[n - 2]) +
                                                   256 * static_cast<uint8_t>(f.Frame[n - 1]));
        if (Crc16Ccitt(f.Frame, n - 2) == got) DeliverFrame(ch, f.Frame.substr(1, n - 3));
        f.ByteCount = 0;
        f.InFrame = 0;
        f.ShiftReg = 0;
      }
    }
  }
  if (f.InFrame == 0 && (f.ShiftReg & 0xFFFFFFFFu) == 0xFFFF0000u) {
    f.FrameLen = static_cast<uint16_t>((f.ShiftReg >> 48) & 0xFF);
    if (f.FrameLen > 4 && ((f.ShiftReg >> 32) & 0xFFFF) == LengthCheckTable[f.FrameLen]) {
      f.InFrame = 1;
      f.BitCount = 0;
      f.Frame.assign("\xFF\xFF\x00\x00", 4);
      f.ByteCount = 4;
    }
  }
}

} // namespace

const std::array<uint16_t, 256> CrcCcittTable = CrcTable;
const std::array<uint16_t, 256> LengthCheckTable = LengthTable;

float TimingPhaseError(float x) {
  float y = x - std::trunc(x);
  if (y > 0.5f) y = 1 - y;
  return 2 * y;
}

uint16_t Crc16Ccitt(std::string_view data, std::size_t n) {
  if (n > data.size()) return 0xFFFF;
  uint16_t reg = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i)
    reg = static_cast<uint16_t>(CrcTable[(static_cast<uint8_t>(data[i]) ^ (reg >> 8)) & 0xFF] ^
                                (reg << 8));
  return reg;
}

void PrintTelemetry(uint8_t /*ch*/, std::string_view text) {
  if (ModemOutCalls.MonitorInsertText) ModemOutCalls.MonitorInsertText(text);
  if (ModemOutCalls.AppendMonitorLog) ModemOutCalls.AppendMonitorLog(text);
}

void DecodeDazaRar1(bool deliver, uint8_t ch, uint8_t rcv, std::span<const float> stream,
                    std::span<float> bins, uint16_t count) {
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers) return;
  TDetector& d = Detectors[rcv];
  if (deliver) {
    DcdHold[ch] = 0;
    DcdCount[ch] = 0;
  }
  float sliceAverage = d.SliceAverage[ch];
  float sliceLevel = d.SliceLevel[ch];
  float sliceLow = d.SliceLow[ch];
  float sliceHigh = d.SliceHigh[ch];
  TGOMX1& a = DazaRarFramers[0][ch];
  TGOMX1& b = DazaRarFramers[1][ch];

  RunTimingLoop(deliver, ch, d, stream, bins, count, ZureVerTiming, [&](float s) {
    if (s > sliceLevel)
      sliceHigh = 0.5f * sliceHigh + 0.5f * s;
    else
      sliceLow = 0.5f * sliceLow + 0.5f * s;
    const float mid = (sliceHigh + sliceLow) * 0.5f;
    sliceLevel = 0.9f * sliceLevel + 0.1f * mid;
    s -= mid;
    sliceAverage = 0.5f * sliceAverage + 0.5f * s;

    a.Bit = s > 0 ? 0 : 1;
    b.Bit = s > 0 ? 1 : 0;
    FramerStep(a, ch);
    FramerStep(b, ch);
  });

  d.SliceAverage[ch] = sliceAverage;
  d.SliceLevel[ch] = sliceLevel;
  d.SliceLow[ch] = sliceLow;
  d.SliceHigh[ch] = sliceHigh;
}
