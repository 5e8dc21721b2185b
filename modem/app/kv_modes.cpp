/*
 * Looks up a mode index in ModeRows to get a decoder kind, a baud rate, a coding library user and
 * five filter settings, and sets up channels from that row. SetupChannelForMode clamps a channel's
 * settings, stores the mode, lets RunModeSetter apply the row, then designs the filters and clears
 * the slicer levels. The name functions link indices to ModeNames for the mode lists and the
 * caption.
 */
#include "kv_modes.h"

#include "RSUnit.h"
#include "ax25_demod.h"
#include "kv_settings.h"
#include "kv_shellcalls.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Which FecOk flag a mode's row refreshes; None leaves every flag as it is.
enum class TFecUser : uint8_t { None, Gomx3, AauSat4, LilacSat2 };

struct TModeRow {
  uint8_t Kind;
  uint16_t Baud;
  TFecUser Fec;
  uint16_t Lpfa, LpfaTap, Lpfb, LpfbTap, TxLpf;
};

// Indexed by mode index, so mode 5 is the NRZI 19200 row; only index 0 has a name in ModeNames.
constexpr std::array<TModeRow, ModeSetterCount> ModeRows = {{
    {KindZureVer1, 500, TFecUser::None, 400, 128, 500, 32, 500},
    {KindZureVer1, 1200, TFecUser::None, 875, 64, 1125, 16, 1200},
    {KindZureVer1, 2400, TFecUser::None, 1750, 64, 2250, 16, 2400},
    {KindZureVer1, 4800, TFecUser::None, 3250, 64, 4500, 16, 4800},
    {KindZureVer1, 9600, TFecUser::None, 6500, 64, 9000, 16, 9600},
    {KindAx25Nrzi, 19200, TFecUser::None, 14000, 64, 18000, 16, 16000},
    {KindAx25Multi, 2400, TFecUser::None, 2000, 256, 2250, 16, 2400},
    {KindAx25Multi, 4800, TFecUser::None, 4000, 128, 4500, 16, 4800},
    {KindAx25Multi, 7200, TFecUser::None, 6000, 128, 6750, 16, 7200},
    {KindAx25Multi, 9600, TFecUser::None, 8000, 64, 9000, 16, 9600},
    {KindAx25Multi, 14400, TFecUser::None, 12000, 64, 13500, 16, 14400},
    {KindAx25Ami, 4800, TFecUser::None, 4000, 256, 4500, 16, 4800},
    {KindMobitexNx, 4800, TFecUser::None, 3500, 128, 4500, 16, 4000},
    {KindGomx3, 19200, TFecUser::Gomx3, 14000, 64, 18000, 16, 16000},
    {KindAauSat4, 9600, TFecUser::AauSat4, 7000, 64, 9000, 16, 8000},
    {KindLilacSat2, 4800, TFecUser::LilacSat2, 3500, 128, 4500, 16, 4000},
    {KindAauSat4, 2400, TFecUser::AauSat4, 1750, 256, 2250, 16, 2000},
    {KindGomx3, 4800, TFecUser::Gomx3, 3500, 128, 4500, 16, 4000},
    {KindAx25Nrzi, 4800, TFecUser::None, 3500, 128, 4500, 16, 4000},
    {KindAx25Nrzi, 9600, TFecUser::None, 7000, 64, 9000, 16, 8000},
}};

// Channel 0 is never set up; only 1 to MaxChannels are.
bool ValidChannel(uint8_t ch) {
  return ch >= 1 && ch <= MaxChannels;
}

} // namespace

void GetModeDefaults(uint8_t index, uint16_t& lpfa, uint16_t& txlpf, uint16_t& lpfaTap,
                     uint16_t& lpfb, uint16_t& lpfbTap) {
  if (index >= ModeRows.size()) return;
  const TModeRow& r = ModeRows[index];
  lpfa = r.Lpfa;
  txlpf = r.TxLpf;
  lpfaTap = r.LpfaTap;
  lpfb = r.Lpfb;
  lpfbTap = r.LpfbTap;
}

void RunModeSetter(int32_t n, uint8_t ch) {
  if (!ValidChannel(ch) || n < 0 || n >= ModeSetterCount) return;
  const TModeRow& r = ModeRows[static_cast<size_t>(n)];
  ModemKind[ch] = r.Kind;
  ModemBaud[ch] = r.Baud;
  // Takes the defaults of ModemType[ch], not of n; SetupChannelForMode stores the mode first, so
  // the two agree there.
  if (Default[ch])
    GetModeDefaults(static_cast<uint8_t>(ModemType[ch]), LPFA[ch], TXLPF[ch], LPFATap[ch], LPFB[ch],
                    LPFBTap[ch]);
  // Only modes that use the coding library refresh their channel's FecOk flag, and a missing
  // library adds one monitor line on each call.
  switch (r.Fec) {
  case TFecUser::Gomx3:
    FecOk.Gomx3[ch] = CheckFecDll();
    break;
  case TFecUser::AauSat4:
    FecOk.AauSat4[ch] = CheckFecDll();
    break;
  case TFecUser::LilacSat2:
    FecOk.LilacSat2[ch] = CheckFecDll();
    break;
  case TFecUser::None:
    break;
  }
}

bool CheckFecDll() {
  const bool ok = FecDllComplete();
  if (!ok && ShellOutCalls.MonitorAddLine)
    ShellOutCalls.MonitorAddLine("\"" + std::string(FecLibraryName) + "\" was not found or old!");
  return ok;
}

void SetupChannelForMode(uint8_t ch, int32_t mode) {
  if (!ValidChannel(ch)) return;
  // Half the corrected rate, halves to even (11025 gives 5512).
  const long half = std::lrint(RXSampleRateCorr / 2.0f);
  const uint16_t h = static_cast<uint16_t>(std::clamp<long>(half, 0, 65535));
  // Each cutoff ends between 1 and half the corrected rate: with 11025, a cutoff of 6000 becomes
  // 5512 and 0 becomes 1.
  for (uint16_t* v : {&LPFA[ch], &TXLPF[ch], &LPFB[ch]}) {
    if (*v > h) *v = h;
    if (*v == 0) *v = 1;
  }
  if (TxDelay[ch] == 0) TxDelay[ch] = 1;
  if (TxTail[ch] == 0) TxTail[ch] = 1;
  // Taps end in 8 to 1024 for LPFA and 8 to 512 for LPFB: 2000 gives 1024, and 4 gives 8.
  LPFATap[ch] = std::min<uint16_t>(LPFATap[ch], 1024);
  LPFBTap[ch] = std::min<uint16_t>(LPFBTap[ch], 512);
  LPFATap[ch] = std::max<uint16_t>(LPFATap[ch], 8);
  LPFBTap[ch] = std::max<uint16_t>(LPFBTap[ch], 8);
  ModemType[ch] = mode;
  // When Default is set, this writes the mode's own filter values over the ones just clamped, so
  // the designs below use the table's numbers.
  RunModeSetter(ModemType[ch], ch);
  TxBaud[ch] = ModemBaud[ch];
  DesignLpf1(ch, LPFA[ch]);
  DesignTxLpf(ch, TXLPF[ch]);
  DesignLpf2(ch, LPFB[ch]);
  DesignInterpolationFilter(ch);
  // Every detector's slicer levels for this channel restart at 0 for the newly designed filters.
  for (TDetector& d : Detectors) {
    d.SliceLevel[ch] = 0;
    d.SliceLow[ch] = 0;
    d.SliceHigh[ch] = 0;
  }
  if (ShellOutCalls.UpdateCaption) ShellOutCalls.UpdateCaption();
}

void SetupChannel(uint8_t ch) {
  if (!ValidChannel(ch)) return;
  SetupChannelForMode(ch, 0);
}

// An unknown name gives 0, the same as the first mode.
int32_t ModeIndexByName(std::string_view name) {
  for (size_t i = 0; i < ModeNames.size(); ++i)
    if (ModeNames[i] == name) return static_cast<int32_t>(i);
  return 0;
}

std::string_view ModeName(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= ModeNames.size()) return {};
  return ModeNames[static_cast<size_t>(index)];
}

std::string ModeCaption() {
  // With DualChan and both channels at mode 0, the text after StartCaption is " - [ZureVer-1 500bd
  // - ZureVer-1 500bd]".
  std::string c = std::string(StartCaption) + " - [" + std::string(ModeName(ModemType[1]));
  if (DualChan) c += " - " + std::string(ModeName(ModemType[2]));
  return c + "]";
}

void FillModeLists() {
  if (!ShellOutCalls.FillModeList) return;
  std::vector<std::string> names(ModeNames.begin(), ModeNames.end());
  std::sort(names.begin(), names.end());
  // Both lists get a sorted copy of the names, whether or not DualChan is set.
  for (int list = 1; list <= 2; ++list)
    ShellOutCalls.FillModeList(list, names, ModeName(ModemType[list]));
}

void ModeListChange(uint8_t ch, std::string_view text) {
  if (!ValidChannel(ch)) return;
  // SetupChannel stores mode 0 over this index before using it.
  ModemType[ch] = ModeIndexByName(text);
  SetupChannel(ch);
}
