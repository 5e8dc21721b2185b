// The modem program's settings variables and per-channel mode parameters.
//
// Every unit reads the settings under their settings-file key names. Per-channel
// tables are indexed by channel 1 to 4 (1 = channel A, left input; 2 = channel B);
// element 0 is unused. The values here are the built-in ones that hold until the
// settings file is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

constexpr int MaxChannels = 4;
template <typename T> using TPerChannel = std::array<T, MaxChannels + 1>;

// Init
extern std::string MonitorLog;
extern bool UTCTime;
extern uint8_t Priority;
extern int32_t NRMonitorLines;
extern std::string PTT;
extern bool DispMode;
extern bool StatLog;
extern int32_t SndRXDevice;
extern int32_t SndTXDevice;
extern uint16_t RXSampleRate;
extern uint16_t TXSampleRate;
extern int32_t RX_corr_PPM;
extern int32_t TX_corr_PPM;
extern uint16_t TXBufNumber;
extern uint16_t RXBufNumber;
extern uint8_t DisableUnit;
extern bool TXRotate;
extern bool DualChan;
extern bool DualPTT;
extern bool SCO;

// AX25_A / AX25_B
extern TPerChannel<uint8_t> Maxframe;
extern TPerChannel<uint16_t> Retries;
extern TPerChannel<uint16_t> FrackTime;
extern TPerChannel<uint16_t> IdleTime;
extern TPerChannel<uint16_t> SlotTime;
extern TPerChannel<uint16_t> Persist;
extern TPerChannel<uint16_t> RespTime;
extern TPerChannel<uint16_t> FrameCollector;
extern TPerChannel<uint8_t> TXFrmMode;
extern TPerChannel<std::string> ExcludeCallsigns;
extern TPerChannel<std::string> ExcludeAPRSFrmType;
extern TPerChannel<bool> KISSOptimization;
extern TPerChannel<bool> DynamicFrack;
extern TPerChannel<bool> NonAX25Frm;
extern TPerChannel<uint16_t> IPOLL;
extern TPerChannel<std::string> MyDigiCall;
extern TPerChannel<bool> FullDuplex;

// Mobitex
extern uint32_t Sync;

// Modem
extern bool SwapPTTPins;
extern uint16_t RawPktMinLen;
extern TPerChannel<uint16_t> TXLPF;
extern TPerChannel<uint16_t> LPFA;
extern TPerChannel<uint16_t> LPFB;
extern TPerChannel<uint16_t> LPFATap;
extern TPerChannel<uint16_t> LPFBTap;
extern uint16_t DCDThreshold;
extern float AFC;
extern TPerChannel<uint16_t> TxDelay;
extern TPerChannel<uint16_t> TxTail;
extern uint8_t Diddles;
extern TPerChannel<int32_t> ModemType;
extern TPerChannel<bool> Default;

// AGWHost / KISS: the running servers use these, fixed at start-up ...
extern bool AGWServerEnabled;
extern uint16_t AGWServerPort;
// The address the AGWPE server listens on: this machine only unless set otherwise.
extern std::string AGWServerAddress;
extern bool KISSServerEnabled;
extern uint16_t KISSServerPort;
// ... and these are the copies that the Settings dialog edits and that are saved.
extern bool AGWServerEnabledSetting;
extern uint16_t AGWServerPortSetting;
extern bool KISSServerEnabledSetting;
extern uint16_t KISSServerPortSetting;

// Window
extern bool MinimizedOnStartup;

// Derived from the rates and their corrections, in samples per second.
extern float RXSampleRateCorr;
extern float TXSampleRateCorr;

// Mode parameters of each channel, set by the mode setters.
extern TPerChannel<uint8_t> ModemKind;
extern TPerChannel<uint16_t> ModemBaud;
extern TPerChannel<uint16_t> TxBaud;

// Main-loop state shared with the decoders and the link layer.
// IconState: 0 idle, 1 frame received, 2 transmitting, 3 received and shown.
extern uint8_t IconState;
// TimerEvent: 3 while a 100 ms tick is pending, 4 when none is.
extern uint8_t TimerEvent;
// TXState: 0 sound output closed, 2 transmitting.
extern TPerChannel<uint8_t> TXState;

// The program's folder, with a trailing slash.
extern std::string ProgramFolder;

// Puts every variable above back to its built-in value (used at start-up and by tests).
void ResetSettingsVariables();
