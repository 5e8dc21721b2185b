/*
 * Defines the settings variables and per-channel tables that kv_settings.h declares, and gives
 * them their built-in values through ResetSettingsVariables. A static object in an anonymous
 * namespace calls that function while this unit's statics are initialized, so the defaults are in
 * place before any settings file is read. Per-channel tables are filled across all their elements,
 * including the unused element 0.
 */
#include "kv_settings.h"

std::string MonitorLog;
bool UTCTime;
uint8_t Priority;
int32_t NRMonitorLines;
std::string PTT;
bool DispMode;
bool StatLog;
int32_t SndRXDevice;
int32_t SndTXDevice;
uint16_t RXSampleRate;
uint16_t TXSampleRate;
int32_t RX_corr_PPM;
int32_t TX_corr_PPM;
uint16_t TXBufNumber;
uint16_t RXBufNumber;
uint8_t DisableUnit;
bool TXRotate;
bool DualChan;
bool DualPTT;
bool SCO;

TPerChannel<uint8_t> Maxframe;
TPerChannel<uint16_t> Retries;
TPerChannel<uint16_t> FrackTime;
TPerChannel<uint16_t> IdleTime;
TPerChannel<uint16_t> SlotTime;
TPerChannel<uint16_t> Persist;
TPerChannel<uint16_t> RespTime;
TPerChannel<uint16_t> FrameCollector;
TPerChannel<uint8_t> TXFrmMode;
TPerChannel<std::string> ExcludeCallsigns;
TPerChannel<std::string> ExcludeAPRSFrmType;
TPerChannel<bool> KISSOptimization;
TPerChannel<bool> DynamicFrack;
TPerChannel<bool> NonAX25Frm;
TPerChannel<uint16_t> IPOLL;
TPerChannel<std::string> MyDigiCall;
TPerChannel<bool> FullDuplex;

uint32_t Sync;

bool SwapPTTPins;
uint16_t RawPktMinLen;
TPerChannel<uint16_t> TXLPF;
TPerChannel<uint16_t> LPFA;
TPerChannel<uint16_t> LPFB;
TPerChannel<uint16_t> LPFATap;
TPerChannel<uint16_t> LPFBTap;
uint16_t DCDThreshold;
float AFC;
TPerChannel<uint16_t> TxDelay;
TPerChannel<uint16_t> TxTail;
uint8_t Diddles;
TPerChannel<int32_t> ModemType;
TPerChannel<bool> Default;

bool AGWServerEnabled;
uint16_t AGWServerPort;
std::string AGWServerAddress;
bool KISSServerEnabled;
uint16_t KISSServerPort;
bool AGWServerEnabledSetting;
uint16_t AGWServerPortSetting;
bool KISSServerEnabledSetting;
uint16_t KISSServerPortSetting;

bool MinimizedOnStartup;

float RXSampleRateCorr;
float TXSampleRateCorr;

TPerChannel<uint8_t> ModemKind;
TPerChannel<uint16_t> ModemBaud;
TPerChannel<uint16_t> TxBaud;

uint8_t IconState;
uint8_t TimerEvent;
TPerChannel<uint8_t> TXState;

std::string ProgramFolder;

namespace {
// Sets all MaxChannels + 1 elements, element 0 included, so the unused slot holds the same value
// as channels 1 to 4.
template <typename T> void Fill(TPerChannel<T>& a, const T& v) {
  a.fill(v);
}
} // namespace

void ResetSettingsVariables() {
  MonitorLog.clear();
  UTCTime = false;
  Priority = 2;
  NRMonitorLines = 500;
  PTT = "NONE";
  DispMode = false;
  StatLog = false;
  SndRXDevice = 0;
  SndTXDevice = 0;
  RXSampleRate = 12000;
  TXSampleRate = 12000;
  RX_corr_PPM = 0;
  TX_corr_PPM = 0;
  TXBufNumber = 32;
  RXBufNumber = 32;
  DisableUnit = 0;
  TXRotate = false;
  DualChan = false;
  DualPTT = true;
  SCO = false;

  // The explicit type is needed here: without it, T would be deduced as uint8_t from the table and
  // as int from the literal 6, and the call would not compile. The bool calls below need none,
  // because false is already a bool.
  Fill<uint8_t>(Maxframe, 6);
  Fill<uint16_t>(Retries, 15);
  Fill<uint16_t>(FrackTime, 2);
  Fill<uint16_t>(IdleTime, 180);
  Fill<uint16_t>(SlotTime, 20);
  Fill<uint16_t>(Persist, 128);
  Fill<uint16_t>(RespTime, 1000);
  Fill<uint16_t>(FrameCollector, 6);
  Fill<uint8_t>(TXFrmMode, 0);
  // Without <std::string>, T would be deduced as const char* from "" and clash with the table's
  // std::string.
  Fill<std::string>(ExcludeCallsigns, "");
  Fill<std::string>(ExcludeAPRSFrmType, "");
  Fill(KISSOptimization, false);
  Fill(DynamicFrack, false);
  Fill(NonAX25Frm, false);
  Fill<uint16_t>(IPOLL, 256);
  Fill<std::string>(MyDigiCall, "");
  Fill(FullDuplex, false);

  Sync = 0xCCCC0EF0u;

  SwapPTTPins = false;
  RawPktMinLen = 8;
  Fill<uint16_t>(TXLPF, 500);
  Fill<uint16_t>(LPFA, 500);
  Fill<uint16_t>(LPFB, 150);
  Fill<uint16_t>(LPFATap, 256);
  Fill<uint16_t>(LPFBTap, 128);
  DCDThreshold = 32;
  AFC = 32;
  Fill<uint16_t>(TxDelay, 150);
  Fill<uint16_t>(TxTail, 50);
  Diddles = 0;
  Fill<int32_t>(ModemType, 3);
  Fill(Default, true);

  AGWServerEnabled = true;
  AGWServerPort = 8000;
  AGWServerAddress = "127.0.0.1";
  KISSServerEnabled = false;
  KISSServerPort = 8100;
  // The edited copies start equal to the values the running servers use, so both agree until the
  // Settings dialog changes them.
  AGWServerEnabledSetting = AGWServerEnabled;
  AGWServerPortSetting = AGWServerPort;
  KISSServerEnabledSetting = KISSServerEnabled;
  KISSServerPortSetting = KISSServerPort;

  MinimizedOnStartup = false;

  // The corrected rates start at the nominal 12000 samples per second, matching RXSampleRate and
  // TXSampleRate with zero PPM correction.
  RXSampleRateCorr = 12000;
  TXSampleRateCorr = 12000;

  Fill<uint8_t>(ModemKind, 0);
  Fill<uint16_t>(ModemBaud, 0);
  Fill<uint16_t>(TxBaud, 0);

  IconState = 0;
  // 4 means no 100 ms tick is pending.
  TimerEvent = 4;
  Fill<uint8_t>(TXState, 0);

  ProgramFolder.clear();
}

namespace {
// The built-in values hold from program start.
struct TSettingsInit {
  // Runs during static initialization of this unit, and ResetSettingsVariables can be called again
  // later to restore the same values.
  TSettingsInit() { ResetSettingsVariables(); }
} SettingsInit;
} // namespace
