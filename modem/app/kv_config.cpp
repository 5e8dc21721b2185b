/*
 * Loads and saves the program's settings in an INI file in the program's folder. LoadSettings
 * reads each key with a default, bounds the values into the ranges the modem and link layer need,
 * derives the corrected sample rates, sets both channels up, and hands window, font and slider
 * values to the shell through whichever ShellOutCalls hooks are set. SaveSettings starts from the
 * file's current text, writes the current values, taking window and font from the shell when it
 * can, and replaces the file in one step. WindowSettings, MonitorFont and ViewFlags keep the
 * shell's state between calls; ResetShellState puts them back to their defaults.
 */
#include "kv_config.h"

#include "ax25_links.h"
#include "kv_inifile.h"
#include "kv_modes.h"
#include "kv_settings.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

TShellOutCalls ShellOutCalls;
TWindowSettings WindowSettings;
TMonitorFont MonitorFont;
// Order as LoadSettings fills it: second waterfall, first waterfall, status table, monitor, then a
// flag that is always set; these defaults match the window keys' defaults.
std::array<bool, 5> ViewFlags = {false, true, false, true, true};

namespace {

// Also the rate that replaces one outside the bounds below.
constexpr uint16_t DefaultSampleRate = 12000;
// The Settings dialog's range; outside it the filter designs and the symbol clocks
// divide by zero or overrun their tables.
constexpr uint16_t MinSampleRate = 11000;
constexpr uint16_t MaxSampleRate = 13000;
// A correction beyond ±100000 ppm, that is ±10 %, is reset to 0 by ComputeSampleRatesCorr.
constexpr int32_t MaxCorrPpm = 100000;

// Integers are stored in the variable's width, keeping the low-order bits.
template <typename T>
void ReadInt(const TIniFile& f, std::string_view sec, std::string_view key, T& v, int64_t def) {
  // The default goes in as int32_t and the result comes back through uint32_t, so a uint16_t read
  // as 70000 becomes 70000 - 65536 = 4464, a negative int32_t such as -5 comes back as -5, and a
  // default above INT32_MAX for a uint32_t variable round-trips unchanged.
  v = static_cast<T>(static_cast<uint32_t>(f.ReadInteger(sec, key, static_cast<int32_t>(def))));
}

// Only ASCII a to z are raised; every other byte, UTF-8 included, passes unchanged.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

const char* AxSection(int ch) {
  // Channel 1 maps to AX25_A; any other number, 2 included, maps to AX25_B.
  return ch == 1 ? "AX25_A" : "AX25_B";
}
std::string ChKey(const char* key, int ch) {
  // Appends the channel as one digit: ChKey("TXLPF", 2) gives "TXLPF2"; only channels 0 to 9 give
  // a digit.
  return std::string(key) + static_cast<char>('0' + ch);
}

// Values are taken as read; LoadSettings bounds them afterwards with BoundAx25Settings.
void ReadAx25Section(const TIniFile& f, int ch) {
  const char* s = AxSection(ch);
  ReadInt(f, s, "Maxframe", Maxframe[ch], 6);
  ReadInt(f, s, "Retries", Retries[ch], 15);
  ReadInt(f, s, "FrackTime", FrackTime[ch], 2);
  ReadInt(f, s, "IdleTime", IdleTime[ch], 180);
  ReadInt(f, s, "SlotTime", SlotTime[ch], 20);
  ReadInt(f, s, "Persist", Persist[ch], 128);
  ReadInt(f, s, "RespTime", RespTime[ch], 1000);
  ReadInt(f, s, "FrameCollector", FrameCollector[ch], 6);
  ReadInt(f, s, "TXFrmMode", TXFrmMode[ch], 0);
  ExcludeCallsigns[ch] = f.ReadString(s, "ExcludeCallsigns", "");
  ExcludeAPRSFrmType[ch] = f.ReadString(s, "ExcludeAPRSFrmType", "");
  KISSOptimization[ch] = f.ReadBool(s, "KISSOptimization", false);
  DynamicFrack[ch] = f.ReadBool(s, "DynamicFrack", false);
  NonAX25Frm[ch] = f.ReadBool(s, "NonAX25Frm", false);
  ReadInt(f, s, "IPOLL", IPOLL[ch], 256);
  MyDigiCall[ch] = f.ReadString(s, "MyDigiCall", "");
  FullDuplex[ch] = f.ReadBool(s, "FullDuplex", false);
}

// Writes the same keys ReadAx25Section reads, so a key added to one must be added to the other for
// a saved value to load back.
void WriteAx25Section(TIniFile& f, int ch) {
  const char* s = AxSection(ch);
  f.WriteInteger(s, "Maxframe", Maxframe[ch]);
  f.WriteInteger(s, "Retries", Retries[ch]);
  f.WriteInteger(s, "FrackTime", FrackTime[ch]);
  f.WriteInteger(s, "IdleTime", IdleTime[ch]);
  f.WriteInteger(s, "SlotTime", SlotTime[ch]);
  f.WriteInteger(s, "Persist", Persist[ch]);
  f.WriteInteger(s, "RespTime", RespTime[ch]);
  f.WriteInteger(s, "FrameCollector", FrameCollector[ch]);
  f.WriteInteger(s, "TXFrmMode", TXFrmMode[ch]);
  f.WriteString(s, "ExcludeCallsigns", ExcludeCallsigns[ch]);
  f.WriteString(s, "ExcludeAPRSFrmType", ExcludeAPRSFrmType[ch]);
  f.WriteBool(s, "KISSOptimization", KISSOptimization[ch]);
  f.WriteBool(s, "DynamicFrack", DynamicFrack[ch]);
  f.WriteBool(s, "NonAX25Frm", NonAX25Frm[ch]);
  f.WriteInteger(s, "IPOLL", IPOLL[ch]);
  f.WriteString(s, "MyDigiCall", MyDigiCall[ch]);
  f.WriteBool(s, "FullDuplex", FullDuplex[ch]);
}

// The link-layer rules of one channel, in the order the later ones depend on.
void BoundAx25Settings(int ch) {
  // Persist 10 becomes 32 and 300 becomes 255.
  Persist[ch] = std::clamp<uint16_t>(Persist[ch], 32, 255);
  if (Retries[ch] == 0) Retries[ch] = 1;
  if (FrackTime[ch] == 0) FrackTime[ch] = 1;
  // Must follow the FrackTime rule: FrackTime 0 with IdleTime 0 first gives FrackTime 1, then
  // IdleTime 180; in the other order IdleTime 0 would not be below FrackTime 0 and would stay 0.
  if (IdleTime[ch] < FrackTime[ch]) IdleTime[ch] = 180;
  if (TXFrmMode[ch] > 1) TXFrmMode[ch] = 0;
  if (FrameCollector[ch] > 6) FrameCollector[ch] = 6;
  // Maxframe outside 1 to 7 falls back to 6, not to the nearest bound.
  if (Maxframe[ch] == 0 || Maxframe[ch] > 7) Maxframe[ch] = 6;
}

// Without a window to ask: a window smaller than this shows nothing of its panels. A font
// outside this range shows nothing readable.
constexpr TWindowSize LeastWindowSize{200, 150};
constexpr int32_t MinFontSize = 6;
constexpr int32_t MaxFontSize = 72;

// Inside the screen's free area, where its title bar and edges can be reached. The window
// grows to its least size by itself, so the position is bounded with that size.
void BoundWindow(TWindowSettings& w, const TScreenArea& a, const TWindowSize& least) {
  auto fit = [](int32_t v, int64_t lo, int64_t hi) {
    // Widened to int64_t so sums such as Left + Width cannot overflow int32_t; std::max keeps the
    // clamp's upper bound from falling below the lower one.
    return static_cast<int32_t>(std::clamp<int64_t>(v, lo, std::max(lo, hi)));
  };
  // On an area 1920 wide, a saved width 3000 becomes 1920 and 50 becomes the least width 200; on
  // an area only 150 wide the least width itself becomes 150.
  w.Width = fit(w.Width, std::min(least.Width, a.Width), a.Width);
  w.Height = fit(w.Height, std::min(least.Height, a.Height), a.Height);
  // Placed after the size is bounded, so the whole window fits: Left 1800 with width 764 on an
  // area from 0 to 1920 becomes 1156.
  w.Left = fit(w.Left, a.Left, int64_t{a.Left} + a.Width - w.Width);
  w.Top = fit(w.Top, a.Top, int64_t{a.Top} + a.Height - w.Height);
}

TWindowSettings CurrentWindow() {
  // The live window from the shell's hook when set, else the copy LoadSettings stored.
  return ShellOutCalls.CurrentWindowSettings ? ShellOutCalls.CurrentWindowSettings()
                                             : WindowSettings;
}

TMonitorFont CurrentFont() {
  return ShellOutCalls.CurrentMonitorFont ? ShellOutCalls.CurrentMonitorFont() : MonitorFont;
}

} // namespace

// ViewFlags gets the same defaults as its definition above.
void ResetShellState() {
  WindowSettings = TWindowSettings{};
  MonitorFont = TMonitorFont{};
  ViewFlags = {false, true, false, true, true};
}

std::string FindProgramFolder() {
  char buf[4096];
  // readlink writes no terminator, so the length n builds the string; on failure, or a path with
  // no slash, the folder is "./".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  const std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  // The folder keeps its trailing slash, so SettingsFilePath can append the file name directly.
  return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

std::string SettingsFilePath() {
  return ProgramFolder + std::string(SettingsFileName);
}

// Each corrected rate is rate × (1 + ppm / 1000000), done in long double so rate times ppm cannot
// overflow an integer: RX rate 12000 at +50 ppm gives 12000.6, and a rate of 9600 is first
// replaced by 12000.
void ComputeSampleRatesCorr() {
  if (RXSampleRate < MinSampleRate || RXSampleRate > MaxSampleRate)
    RXSampleRate = DefaultSampleRate;
  if (TXSampleRate < MinSampleRate || TXSampleRate > MaxSampleRate)
    TXSampleRate = DefaultSampleRate;
  if (RX_corr_PPM < -MaxCorrPpm || RX_corr_PPM > MaxCorrPpm) RX_corr_PPM = 0;
  if (TX_corr_PPM < -MaxCorrPpm || TX_corr_PPM > MaxCorrPpm) TX_corr_PPM = 0;
  RXSampleRateCorr =
      static_cast<float>(static_cast<long double>(RXSampleRate) +
                         static_cast<long double>(RXSampleRate) * RX_corr_PPM * 1e-6L);
  TXSampleRateCorr =
      static_cast<float>(static_cast<long double>(TXSampleRate) +
                         static_cast<long double>(TXSampleRate) * TX_corr_PPM * 1e-6L);
}

void LoadSettings() {
  TIniFile f;
  // With no readable file, f stays empty and every key below takes its default.
  if (auto text = ReadWholeFile(SettingsFilePath())) f.Parse(*text);

  MonitorLog = f.ReadString("Init", "MonitorLog", "");
  UTCTime = f.ReadBool("Init", "UTCTime", false);
  ReadInt(f, "Init", "Priority", Priority, 2);
  ReadInt(f, "Init", "NRMonitorLines", NRMonitorLines, 500);
  PTT = f.ReadString("Init", "PTT", "NONE");
  DispMode = f.ReadBool("Init", "DispMode", false);
  StatLog = f.ReadBool("Init", "StatLog", false);
  ReadInt(f, "Init", "SndRXDevice", SndRXDevice, 0);
  ReadInt(f, "Init", "SndTXDevice", SndTXDevice, 0);
  ReadInt(f, "Init", "RXSampleRate", RXSampleRate, DefaultSampleRate);
  ReadInt(f, "Init", "TXSampleRate", TXSampleRate, DefaultSampleRate);
  ReadInt(f, "Init", "RX_corr_PPM", RX_corr_PPM, 0);
  ReadInt(f, "Init", "TX_corr_PPM", TX_corr_PPM, 0);
  ReadInt(f, "Init", "TXBufNumber", TXBufNumber, 32);
  ReadInt(f, "Init", "RXBufNumber", RXBufNumber, 32);
  ReadInt(f, "Init", "DisableUnit", DisableUnit, 0);
  TXRotate = f.ReadBool("Init", "TXRotate", false);
  DualChan = f.ReadBool("Init", "DualChan", false);
  DualPTT = f.ReadBool("Init", "DualPTT", true);
  SCO = f.ReadBool("Init", "SCO", false);

  ReadAx25Section(f, 1);
  ReadAx25Section(f, 2);

  ReadInt(f, "Mobitex", "Sync", Sync, 0xCCCC0EF0u);

  SwapPTTPins = f.ReadBool("Modem", "SwapPTTPins", false);
  ReadInt(f, "Modem", "RawPktMinLen", RawPktMinLen, 8);
  for (int ch = 1; ch <= 2; ++ch) {
    ReadInt(f, "Modem", ChKey("TXLPF", ch), TXLPF[ch], 500);
    ReadInt(f, "Modem", ChKey("LPFA", ch), LPFA[ch], 500);
    ReadInt(f, "Modem", ChKey("LPFB", ch), LPFB[ch], 150);
    ReadInt(f, "Modem", ChKey("LPFATap", ch), LPFATap[ch], 256);
    ReadInt(f, "Modem", ChKey("LPFBTap", ch), LPFBTap[ch], 128);
  }
  ReadInt(f, "Modem", "DCDThreshold", DCDThreshold, 32);
  AFC = static_cast<float>(f.ReadInteger("Modem", "AFC", 32));
  for (int ch = 1; ch <= 2; ++ch) {
    ReadInt(f, "Modem", ChKey("TxDelay", ch), TxDelay[ch], 150);
    ReadInt(f, "Modem", ChKey("TxTail", ch), TxTail[ch], 50);
  }
  ReadInt(f, "Modem", "Diddles", Diddles, 0);
  for (int ch = 1; ch <= 2; ++ch) {
    ReadInt(f, "Modem", ChKey("ModemType", ch), ModemType[ch], 3);
    Default[ch] = f.ReadBool("Modem", ChKey("Default", ch), true);
  }

  AGWServerEnabled = f.ReadBool("AGWHost", "Server", true);
  ReadInt(f, "AGWHost", "Port", AGWServerPort, 8000);
  // The AGWPE server listens on this machine only unless the file names another address;
  // the key is read but never written, so files without it stay as they are.
  AGWServerAddress = f.ReadString("AGWHost", "Address", "127.0.0.1");
  KISSServerEnabled = f.ReadBool("KISS", "Server", false);
  ReadInt(f, "KISS", "Port", KISSServerPort, 8100);

  TWindowSettings w;
  w.Top = f.ReadInteger("Window", "Top", 0);
  w.Left = f.ReadInteger("Window", "Left", 0);
  w.Height = f.ReadInteger("Window", "Height", 656);
  w.Width = f.ReadInteger("Window", "Width", 764);
  w.Waterfall1 = f.ReadBool("Window", "Waterfall1", true);
  w.Waterfall2 = f.ReadBool("Window", "Waterfall2", false);
  w.StatTable = f.ReadBool("Window", "StatTable", false);
  w.Monitor = f.ReadBool("Window", "Monitor", true);
  // The window is bounded only when the shell reports a screen area for the saved position, using
  // the shell's least size when it gives one; otherwise the saved values are kept as they are.
  if (ShellOutCalls.ScreenArea)
    if (const std::optional<TScreenArea> area = ShellOutCalls.ScreenArea(w.Left, w.Top))
      BoundWindow(w, *area,
                  ShellOutCalls.MinimumWindowSize ? ShellOutCalls.MinimumWindowSize(w)
                                                  : LeastWindowSize);
  WindowSettings = w;
  if (ShellOutCalls.ApplyWindowSettings) ShellOutCalls.ApplyWindowSettings(w);
  MinimizedOnStartup = f.ReadBool("Window", "MinimizedOnStartup", false);

  // The font the shell shows now is the default for both keys, so a file without a Font section
  // keeps it; a stored size still gets clamped, 4 becoming 6 and 100 becoming 72.
  TMonitorFont font = CurrentFont();
  font.Size = std::clamp(f.ReadInteger("Font", "Size", font.Size), MinFontSize, MaxFontSize);
  font.Name = f.ReadString("Font", "Name", font.Name);
  MonitorFont = font;
  if (ShellOutCalls.ApplyMonitorFont) ShellOutCalls.ApplyMonitorFont(font);

  // SaveSettings writes these copies rather than the live server values; here both start as
  // loaded.
  AGWServerPortSetting = AGWServerPort;
  AGWServerEnabledSetting = AGWServerEnabled;
  KISSServerPortSetting = KISSServerPort;
  KISSServerEnabledSetting = KISSServerEnabled;

  // A stored minimum packet length of 0, 1 or 2 is raised to 3.
  if (RawPktMinLen < 3) RawPktMinLen = 3;
  ComputeSampleRatesCorr();
  // The symbol clocks divide by AFC.
  if (AFC < 1) AFC = 32;
  ViewFlags = {w.Waterfall2, w.Waterfall1, w.StatTable, w.Monitor, true};
  // Buffer counts of 0 or 1 become 2 and above 255 become 255; 5 monitor lines become 10.
  TXBufNumber = std::clamp<uint16_t>(TXBufNumber, 2, 255);
  RXBufNumber = std::clamp<uint16_t>(RXBufNumber, 2, 255);
  if (Diddles > 1) Diddles = 0;
  NRMonitorLines = std::clamp<int32_t>(NRMonitorLines, 10, 65535);
  if (Priority > 3) Priority = 2;

  // Both before either set-up, so the caption names valid modes for both channels.
  for (int ch = 1; ch <= 2; ++ch)
    if (ModemType[ch] != 0) ModemType[ch] = 0;

  // Per channel, the call lists are parsed from the uppercased strings and the link settings
  // bounded before SetupChannel is called.
  for (uint8_t ch = 1; ch <= 2; ++ch) {
    ParseCallList(Upper(MyDigiCall[ch]), MyDigiCallList[ch]);
    ParseCallList(Upper(ExcludeCallsigns[ch]), ExcludeCallsignsList[ch]);
    ParseByteList(ExcludeAPRSFrmType[ch], ExcludeAPRSFrmTypeList[ch]);
    BoundAx25Settings(ch);
    SetupChannel(ch);
  }

  // The slider's range; bounded here too, since an unmoved slider reports nothing back.
  DCDThreshold = std::min<uint16_t>(DCDThreshold, 100);
  if (ShellOutCalls.SetDcdSlider) ShellOutCalls.SetDcdSlider(DCDThreshold);
  if (ShellOutCalls.UpdateLogMenu) ShellOutCalls.UpdateLogMenu();
}

bool SaveSettings() {
  const std::string path = SettingsFilePath();
  TIniFile f;
  // Starting from the existing text keeps keys this function does not write in the file.
  if (auto text = ReadWholeFile(path)) f.Parse(*text);

  f.WriteString("Init", "MonitorLog", MonitorLog);
  f.WriteBool("Init", "UTCTime", UTCTime);
  f.WriteInteger("Init", "Priority", Priority);
  f.WriteInteger("Init", "NRMonitorLines", NRMonitorLines);
  f.WriteString("Init", "PTT", PTT);
  f.WriteBool("Init", "DispMode", DispMode);
  f.WriteBool("Init", "StatLog", StatLog);
  f.WriteInteger("Init", "SndRXDevice", SndRXDevice);
  f.WriteInteger("Init", "SndTXDevice", SndTXDevice);
  f.WriteInteger("Init", "RXSampleRate", RXSampleRate);
  f.WriteInteger("Init", "TXSampleRate", TXSampleRate);
  f.WriteInteger("Init", "RX_corr_PPM", RX_corr_PPM);
  f.WriteInteger("Init", "TX_corr_PPM", TX_corr_PPM);
  f.WriteInteger("Init", "DisableUnit", DisableUnit);
  f.WriteBool("Init", "TXRotate", TXRotate);
  f.WriteBool("Init", "DualChan", DualChan);
  f.WriteBool("Init", "DualPTT", DualPTT);
  f.WriteBool("Init", "SCO", SCO);
  f.WriteInteger("Init", "TXBufNumber", TXBufNumber);
  f.WriteInteger("Init", "RXBufNumber", RXBufNumber);

  WriteAx25Section(f, 1);
  WriteAx25Section(f, 2);

  for (int ch = 1; ch <= 2; ++ch) {
    // Filter keys are written only for a channel whose Default flag is off; for a channel on
    // defaults the file keeps whatever filter keys it already had.
    if (Default[ch]) continue;
    f.WriteInteger("Modem", ChKey("TXLPF", ch), TXLPF[ch]);
    f.WriteInteger("Modem", ChKey("LPFA", ch), LPFA[ch]);
    f.WriteInteger("Modem", ChKey("LPFB", ch), LPFB[ch]);
    f.WriteInteger("Modem", ChKey("LPFATap", ch), LPFATap[ch]);
    f.WriteInteger("Modem", ChKey("LPFBTap", ch), LPFBTap[ch]);
  }

  char sync[16];
  // Saved as text, 0x followed by eight uppercase hex digits; 16 bytes hold those 10 characters
  // and the terminator.
  std::snprintf(sync, sizeof sync, "0x%08X", static_cast<unsigned>(Sync));
  f.WriteString("Mobitex", "Sync", sync);

  f.WriteInteger("Modem", "RawPktMinLen", RawPktMinLen);
  f.WriteBool("Modem", "SwapPTTPins", SwapPTTPins);
  f.WriteBool("Modem", "Default1", Default[1]);
  f.WriteBool("Modem", "Default2", Default[2]);
  f.WriteInteger("Modem", "DCDThreshold", DCDThreshold);
  f.WriteFloat("Modem", "AFC", AFC);
  f.WriteInteger("Modem", "TxDelay1", TxDelay[1]);
  f.WriteInteger("Modem", "TxDelay2", TxDelay[2]);
  f.WriteInteger("Modem", "TxTail1", TxTail[1]);
  f.WriteInteger("Modem", "TxTail2", TxTail[2]);
  f.WriteInteger("Modem", "Diddles", Diddles);
  f.WriteInteger("Modem", "ModemType1", ModemType[1]);
  f.WriteInteger("Modem", "ModemType2", ModemType[2]);

  // The saved server values are the Setting copies, not the live port and enabled flags.
  f.WriteBool("AGWHost", "Server", AGWServerEnabledSetting);
  f.WriteInteger("AGWHost", "Port", AGWServerPortSetting);
  f.WriteBool("KISS", "Server", KISSServerEnabledSetting);
  f.WriteInteger("KISS", "Port", KISSServerPortSetting);

  // Taken from the shell's hooks when set, so a window moved or resized since loading is saved
  // where it is now.
  const TWindowSettings w = CurrentWindow();
  f.WriteInteger("Window", "Top", w.Top);
  f.WriteInteger("Window", "Left", w.Left);
  f.WriteInteger("Window", "Height", w.Height);
  f.WriteInteger("Window", "Width", w.Width);
  f.WriteBool("Window", "Waterfall1", w.Waterfall1);
  f.WriteBool("Window", "Waterfall2", w.Waterfall2);
  f.WriteBool("Window", "StatTable", w.StatTable);
  f.WriteBool("Window", "Monitor", w.Monitor);
  f.WriteBool("Window", "MinimizedOnStartup", MinimizedOnStartup);

  const TMonitorFont font = CurrentFont();
  f.WriteInteger("Font", "Size", font.Size);
  f.WriteString("Font", "Name", font.Name);

  // All or nothing: a failed save leaves the old file whole.
  if (ReplaceFileAtomically(path, f.Text())) return true;
  // Without an ErrorBox hook the failure shows only in the false return.
  if (ShellOutCalls.ErrorBox) ShellOutCalls.ErrorBox("Unable to write to " + path);
  return false;
}
