// ZureVer-1 decoder: symbol timing from the energy per sample position, the data-carrier
// vote, the slicer and the two framers (one per signal polarity), and the delivery of a
// good frame to the monitor and the clients.
#include "ax25.h"
#include "ax25_demod.h"
#include "outcalls.h"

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

// The timing loop's divisor when the setting cannot serve as one.
constexpr float DefaultAfc = 32;

std::string TimeOfDay() {
  if (ModemOutCalls.LocalTimeOfDay) return ModemOutCalls.LocalTimeOfDay();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void DeliverFrame(uint8_t ch, std::string frame) {
  std::string text = std::to_string(ch) + ": [ZUREVER-1] [" + TimeOfDay() + "R]\r\n";
  text.reserve(text.size() + frame.size() * 3 + 2);
  for (const char c : frame) {
    text += ByteToHex(static_cast<uint8_t>(c));
    text += ' ';
  }
  text += "\r\n";
  PrintTelemetry(ch, text);
  AppendFCS(frame);
  IconState = 1;
  if (AGWServerEnabled && ModemOutCalls.AgwSendRawFrame) ModemOutCalls.AgwSendRawFrame(ch, frame);
  if (KISSServerEnabled && ModemOutCalls.SendKissFrameToClients)
    ModemOutCalls.SendKissFrameToClients(ch, frame);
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
  if (ch < 1 || ch > MaxChannels || rcv >= NumReceivers || bins.empty()) return;
  TDetector& d = Detectors[rcv];
  const std::size_t total = std::min<std::size_t>(count, stream.size());

  int k = d.BinIndex[ch];
  float peakSample = d.PeakSample[ch];
  float peakEnergy = d.PeakEnergy[ch];
  int32_t peakBin = d.PeakBin[ch];
  float phase = d.SymbolPhase[ch];
  float sliceAverage = d.SliceAverage[ch];
  float sliceLevel = d.SliceLevel[ch];
  float sliceLow = d.SliceLow[ch];
  float sliceHigh = d.SliceHigh[ch];

  const float threshold = DCDThreshold * 0.07f;
  if (deliver) {
    DcdHold[ch] = 0;
    DcdCount[ch] = 0;
  }
  const float rate = RXSampleRateCorr;
  const float step = 250.0f / rate;
  // Whatever the rate, the decay and clearing ranges stay inside the bins.
  const int lastBin = static_cast<int>(bins.size()) - 1;
  const double nb = std::nearbyint(static_cast<double>(rate) / 250.0) + 1;
  const int nbins = (nb >= 0 && nb <= lastBin) ? static_cast<int>(nb) : (nb < 0 ? 0 : lastBin);
  const int clearTo = std::min(2 * nbins, lastBin);
  // A symbol also ends where the position would leave the bins or the 8-bit BinIndex.
  const int kLimit = std::min(static_cast<int>(bins.size()), 256);
  const float afc = AFC >= 1 ? AFC : DefaultAfc;
  const float gain = 1.0f / afc;

  for (std::size_t i = 0; i < total; ++i) {
    const float x = stream[i];
    if (k >= kLimit) k = 0;
    bins[k] = 0.95f * bins[k] + 0.05f * x * x;
    if (bins[k] > peakEnergy) {
      peakSample = x;
      peakEnergy = bins[k];
      peakBin = k;
    }
    ++k;
    phase += step;
    if (!(phase >= 1) && k < kLimit) continue;

    // Timing correction: pull the clock so that the energy peak sits mid-symbol.
    for (int j = k; j <= nbins; ++j)
      bins[j] *= 0.95f;
    const float f = k > 1 ? static_cast<float>(peakBin) / static_cast<float>(k - 1) : 0.0f;
    const float corr = gain * (TimingPhaseError(f) - 1);
    if (f > 0.5f)
      phase += corr;
    else
      phase -= corr;
    if (peakBin == 0) std::fill(bins.begin(), bins.begin() + clearTo + 1, 0.0f);
    peakEnergy = 0;
    k = 0;
    phase -= 1;

    if (deliver) {
      const float pb = static_cast<float>(peakBin);
      DcdPhaseMean[ch] = 0.96f * DcdPhaseMean[ch] + 0.04f * pb;
      DcdPhaseJitter[ch] = 0.04f * std::fabs(pb - DcdPhaseMean[ch]) + 0.96f * DcdPhaseJitter[ch];
      if (DcdPhaseJitter[ch] >= threshold || DcdPhaseJitter[ch] < 0.00001f)
        ++DcdCount[ch];
      else
        --DcdCount[ch];
    }

    float s = peakSample;
    if (s > sliceLevel)
      sliceHigh = 0.5f * sliceHigh + 0.5f * s;
    else
      sliceLow = 0.5f * sliceLow + 0.5f * s;
    const float mid = (sliceHigh + sliceLow) * 0.5f;
    sliceLevel = 0.9f * sliceLevel + 0.1f * mid;
    s -= mid;
    sliceAverage = 0.5f * sliceAverage + 0.5f * s;

    TGOMX1& a = DazaRarFramers[0][ch];
    TGOMX1& b = DazaRarFramers[1][ch];
    a.Bit = s > 0 ? 0 : 1;
    b.Bit = s > 0 ? 1 : 0;
    FramerStep(a, ch);
    FramerStep(b, ch);
  }

  d.BinIndex[ch] = static_cast<uint8_t>(k);
  d.PeakSample[ch] = peakSample;
  d.PeakEnergy[ch] = peakEnergy;
  d.PeakBin[ch] = peakBin;
  d.SymbolPhase[ch] = phase;
  d.SliceAverage[ch] = sliceAverage;
  d.SliceLevel[ch] = sliceLevel;
  d.SliceLow[ch] = sliceLow;
  d.SliceHigh[ch] = sliceHigh;
}
