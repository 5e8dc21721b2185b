// The settings file end to end: files written into a program folder, loaded into the
// settings variables, saved and read back.
#include "kv_config.h"

#include "RSUnit.h"
#include "ax25_demod.h"
#include "ax25_links.h"
#include "kv_modes.h"
#include "kv_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tests loading and saving the settings file, with each test given its own empty temporary folder
// as ProgramFolder. The fixture records what the settings code reports through the ShellOutCalls
// hooks: the caption, error boxes, the DCD slider position and log menu updates. Load resets the
// settings globals, writes the given text as tessavim.ini and calls LoadSettings, so each case
// starts from the built-in values. SaveSettings then writes the globals back, and ReadIni returns
// the file's exact bytes for comparison.
class SettingsFile : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps parallel runs of this binary apart. remove_all clears a folder that an
    // earlier run left behind.
    dir = fs::temp_directory_path() / ("config_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The settings live in globals, so each test resets them and the shell state before it
    // installs its own hooks.
    ResetSettingsVariables();
    ResetShellState();
    FreeFecDll();
    ShellOutCalls = {};
    ProgramFolder = dir.string() + "/";
    // The caption is taken when the settings code asks for an update, so it holds the title after
    // the last load.
    ShellOutCalls.UpdateCaption = [this] { caption = ModeCaption(); };
    ShellOutCalls.ErrorBox = [this](std::string_view t) { boxes.emplace_back(t); };
    ShellOutCalls.SetDcdSlider = [this](uint16_t p) { slider = p; };
    ShellOutCalls.UpdateLogMenu = [this] { ++logMenuUpdates; };
  }
  void TearDown() override {
    ShellOutCalls = {};
    fs::remove_all(dir);
  }
  fs::path Ini() const { return dir / "tessavim.ini"; }
  // Binary mode writes \r\n exactly as given, which the line-end tests rely on.
  void WriteIni(const std::string& text) const { std::ofstream(Ini(), std::ios::binary) << text; }
  std::string ReadIni() const {
    std::ifstream in(Ini(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Load resets the globals and sets ProgramFolder itself. One test can therefore load several
  // texts in a row without values from the previous text carrying over.
  void Load(const std::string& text) {
    ResetSettingsVariables();
    ProgramFolder = dir.string() + "/";
    WriteIni(text);
    LoadSettings();
  }

  fs::path dir;
  std::string caption;
  std::vector<std::string> boxes;
  // The value -1 means SetDcdSlider was never called.
  int slider = -1;
  int logMenuUpdates = 0;
};

TEST_F(SettingsFile, MissingFileGivesTheBuiltInSettings) {
  LoadSettings();
  EXPECT_FALSE(DualChan);
  EXPECT_TRUE(AGWServerEnabled);
  EXPECT_EQ(AGWServerPort, 8000);
  EXPECT_FALSE(KISSServerEnabled);
  EXPECT_EQ(KISSServerPort, 8100);
  EXPECT_EQ(AGWServerPortSetting, 8000);
  EXPECT_EQ(Priority, 2);
  EXPECT_EQ(DCDThreshold, 32);
  // After a load the slider is set once to the threshold, and the log menu is refreshed exactly
  // once.
  EXPECT_EQ(slider, 32);
  EXPECT_EQ(logMenuUpdates, 1);
  EXPECT_EQ(RXSampleRateCorr, 12000.0f);
  EXPECT_EQ(PTT, "NONE");
  EXPECT_EQ(Sync, 0xCCCC0EF0u);
  // The built-in mode 3 becomes the one mode, with its own filter settings.
  for (int ch = 1; ch <= 2; ++ch) {
    EXPECT_EQ(ModemType[ch], 0);
    EXPECT_EQ(ModemKind[ch], 251);
    EXPECT_EQ(TxBaud[ch], 500);
    EXPECT_EQ(LPFA[ch], 400);
    EXPECT_EQ(LPFBTap[ch], 32);
  }
  EXPECT_EQ(caption, "High-Speed Kelvora by Zorvane - Ver 0.03b - [ZureVer-1 500bd]");
  EXPECT_EQ(MonitorFont, TMonitorFont{});
  EXPECT_EQ(WindowSettings, TWindowSettings{});
  EXPECT_EQ(ViewFlags, (std::array<bool, 5>{false, true, false, true, true}));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsFile, ValuesAreTruncatedToTheirWidthThenBroughtIntoRange) {
  using Get = std::function<int64_t()>;
  // Each case loads one text from scratch and reads one variable back through a lambda. The lambda
  // widens the value to int64_t, so unsigned and negative results compare alike.
  const struct {
    const char* text;
    Get get;
    int64_t expect;
  } cases[] = {
      {"[AX25_A]\nMaxframe=0", [] { return Maxframe[1]; }, 6},
      {"[AX25_A]\nMaxframe=8", [] { return Maxframe[1]; }, 6},
      {"[AX25_A]\nMaxframe=263", [] { return Maxframe[1]; }, 7},
      {"[AX25_B]\nMaxframe=4294967295", [] { return Maxframe[2]; }, 6}, // does not fit
      {"[AX25_A]\nRetries=0", [] { return Retries[1]; }, 1},
      {"[AX25_A]\nFrackTime=0\nIdleTime=0", [] { return FrackTime[1]; }, 1},
      {"[AX25_A]\nFrackTime=0\nIdleTime=0", [] { return IdleTime[1]; }, 180},
      {"[AX25_A]\nFrackTime=200\nIdleTime=190", [] { return IdleTime[1]; }, 180},
      {"[AX25_A]\nFrackTime=200\nIdleTime=190", [] { return FrackTime[1]; }, 200},
      {"[AX25_B]\nPersist=10", [] { return Persist[2]; }, 32},
      {"[AX25_B]\nPersist=300", [] { return Persist[2]; }, 255},
      {"[AX25_A]\nFrameCollector=9", [] { return FrameCollector[1]; }, 6},
      {"[AX25_A]\nTXFrmMode=2", [] { return TXFrmMode[1]; }, 0},
      {"[Modem]\nDiddles=5", [] { return Diddles; }, 0},
      {"[Modem]\nRawPktMinLen=2", [] { return RawPktMinLen; }, 3},
      {"[Init]\nRXBufNumber=1", [] { return RXBufNumber; }, 2},
      {"[Init]\nRXBufNumber=-1", [] { return RXBufNumber; }, 255},
      {"[Init]\nTXBufNumber=1000", [] { return TXBufNumber; }, 255},
      {"[Init]\nNRMonitorLines=5", [] { return NRMonitorLines; }, 10},
      {"[Init]\nNRMonitorLines=100000", [] { return NRMonitorLines; }, 65535},
      {"[Init]\nPriority=4", [] { return Priority; }, 2},
      {"[Init]\nPriority=-1", [] { return Priority; }, 2},
      {"[init]\npriority=0x3", [] { return Priority; }, 3},
      {"[Init]\n Priority = 1 ", [] { return Priority; }, 1},
      {"[Init]\nPriority=12abc", [] { return Priority; }, 2},
      {"[Init]\nPriority=", [] { return Priority; }, 2},
      {"[Init]\nUTCTime=2", [] { return UTCTime; }, 1},
      {"[Init]\nDualPTT=0", [] { return DualPTT; }, 0},
      {"[Init]\nSndRXDevice=-1", [] { return SndRXDevice; }, -1},
      {"[Modem]\nDCDThreshold=150", [] { return DCDThreshold; }, 100},
      {"[KISS]\nPort=70000", [] { return KISSServerPort; }, 70000 - 65536},
      {"[Mobitex]\nSync=255", [] { return Sync; }, 255},
      // Rates and corrections the signal processing cannot run at fall back.
      {"[Init]\nRXSampleRate=0", [] { return RXSampleRate; }, 12000},
      {"[Init]\nRXSampleRate=10999", [] { return RXSampleRate; }, 12000},
      {"[Init]\nRXSampleRate=11025", [] { return RXSampleRate; }, 11025},
      {"[Init]\nTXSampleRate=20000", [] { return TXSampleRate; }, 12000},
      {"[Init]\nRX_corr_PPM=-1000000", [] { return RX_corr_PPM; }, 0},
      {"[Init]\nTX_corr_PPM=100001", [] { return TX_corr_PPM; }, 0},
      {"[Init]\nRX_corr_PPM=-100000", [] { return RX_corr_PPM; }, -100000},
      {"[Init]\nRX_corr_PPM=100", [] { return std::lrint(RXSampleRateCorr * 10); }, 120012},
      {"[Init]\nTXSampleRate=11025\nTX_corr_PPM=-1000",
       [] { return std::lrint(TXSampleRateCorr * 1000); }, 11013975},
      {"[Modem]\nAFC=0", [] { return std::lrint(AFC); }, 32},
      {"[Modem]\nAFC=-5", [] { return std::lrint(AFC); }, 32},
      {"[Modem]\nAFC=1", [] { return std::lrint(AFC); }, 1},
      {"[Modem]\nAFC=2.5", [] { return std::lrint(AFC); }, 32},
      // The filter keys, with the mode defaults off, at 12000 samples per second.
      {"[Modem]\nDefault1=0\nLPFA1=9000", [] { return LPFA[1]; }, 6000},
      {"[Modem]\nDefault1=0\nLPFA1=0", [] { return LPFA[1]; }, 1},
      {"[Modem]\nDefault1=0\nLPFATap1=2000", [] { return LPFATap[1]; }, 1024},
      {"[Modem]\nDefault1=0\nLPFBTap1=4", [] { return LPFBTap[1]; }, 8},
      {"[Modem]\nTxDelay1=0", [] { return TxDelay[1]; }, 1},
      {"[Modem]\nTxTail2=0", [] { return TxTail[2]; }, 1},
      {"[Modem]\nLPFA1=9000", [] { return LPFA[1]; }, 400}, // the mode's own value
  };
  // Worked cases. Maxframe=263 keeps its low byte, 7, which is in range. RXBufNumber=-1 becomes
  // 255 as a byte. KISS Port=70000 keeps 16 bits: 70000-65536=4464. A lower-case [init] with
  // priority=0x3 gives 3, because names ignore case and hex is read. Priority=12abc and an empty
  // Priority are refused, leaving the default 2. RX_corr_PPM=100 gives 12000*(1+100e-6)=12001.2,
  // checked as 120012. TX 11025 with -1000 ppm gives 11013.975.
  for (const auto& c : cases) {
    Load(c.text);
    EXPECT_EQ(c.get(), c.expect) << c.text;
  }
}

TEST_F(SettingsFile, EveryModeIndexBecomesTheOneModeAndTheCaptionNamesBothChannels) {
  // The file's ModemType indexes 3 and 7 both map to mode 0, the only mode. With DualChan set, the
  // caption names both channels.
  Load("[Init]\nDualChan=1\n[Modem]\nModemType1=3\nModemType2=7\n");
  EXPECT_EQ(ModemType[1], 0);
  EXPECT_EQ(ModemType[2], 0);
  EXPECT_EQ(ModemKind[2], 251);
  EXPECT_EQ(caption,
            "High-Speed Kelvora by Zorvane - Ver 0.03b - [ZureVer-1 500bd - ZureVer-1 500bd]");
  ASSERT_TRUE(SaveSettings());
  const std::string saved = ReadIni();
  // The save writes the mapped index 0 for both channels, not the indexes the file held.
  EXPECT_NE(saved.find("ModemType1=0\nModemType2=0\n"), std::string::npos);
}

TEST_F(SettingsFile, CallListsAreParsedFromUpperCasedCopiesAndTheOriginalsSaved) {
  // Lists are split on commas, trimmed and upper-cased, and a call without an SSID gets -0. The
  // frame-type list takes decimal character codes: 33 gives ! and 62 gives >, while 300 and x give
  // no entry.
  Load("[AX25_A]\nMyDigiCall=relay, wide2-2\nExcludeCallsigns=n0call\n"
       "ExcludeAPRSFrmType=33, 300, x, 62\n[AX25_B]\nMyDigiCall=b\n");
  EXPECT_EQ(MyDigiCallList[1], (std::vector<std::string>{"RELAY-0", "WIDE2-2"}));
  EXPECT_EQ(ExcludeCallsignsList[1], (std::vector<std::string>{"N0CALL-0"}));
  EXPECT_EQ(ExcludeAPRSFrmTypeList[1], (std::vector<std::string>{"!", ">"}));
  EXPECT_EQ(MyDigiCallList[2], (std::vector<std::string>{"B-0"}));
  ASSERT_TRUE(SaveSettings());
  // The file keeps each list as the user wrote it, with lower case and spaces intact.
  EXPECT_NE(ReadIni().find("MyDigiCall=relay, wide2-2\n"), std::string::npos);
}

// Every key set to a value other than its default, in the order and form of a save.
const char* const FullFile = R"([Init]
MonitorLog=/var/log/tessavim/monitor log ä.txt
UTCTime=1
Priority=3
NRMonitorLines=1000
PTT=/dev/ttyUSB0
DispMode=1
StatLog=1
SndRXDevice=2
SndTXDevice=-1
RXSampleRate=11025
TXSampleRate=12500
RX_corr_PPM=50
TX_corr_PPM=-75
DisableUnit=1
TXRotate=1
DualChan=1
DualPTT=0
SCO=1
TXBufNumber=16
RXBufNumber=64
[AX25_A]
Maxframe=4
Retries=10
FrackTime=5
IdleTime=300
SlotTime=30
Persist=64
RespTime=1500
FrameCollector=3
TXFrmMode=1
ExcludeCallsigns=n0call
ExcludeAPRSFrmType=33,62
KISSOptimization=1
DynamicFrack=1
NonAX25Frm=1
IPOLL=128
MyDigiCall=relay
FullDuplex=1
[AX25_B]
Maxframe=7
Retries=3
FrackTime=4
IdleTime=200
SlotTime=10
Persist=200
RespTime=500
FrameCollector=2
TXFrmMode=1
ExcludeCallsigns=abc-1
ExcludeAPRSFrmType=64
KISSOptimization=1
DynamicFrack=0
NonAX25Frm=1
IPOLL=64
MyDigiCall=digi-2
FullDuplex=0
[Modem]
TXLPF1=1200
LPFA1=1000
LPFB1=800
LPFATap1=512
LPFBTap1=64
TXLPF2=2000
LPFA2=1500
LPFB2=900
LPFATap2=1024
LPFBTap2=512
RawPktMinLen=16
SwapPTTPins=1
Default1=0
Default2=0
DCDThreshold=75
AFC=16
TxDelay1=300
TxDelay2=250
TxTail1=20
TxTail2=30
Diddles=1
ModemType1=0
ModemType2=0
[Mobitex]
Sync=0x12AB34CD
[AGWHost]
Server=0
Port=8010
[KISS]
Server=1
Port=8110
[Window]
Top=10
Left=20
Height=500
Width=600
Waterfall1=0
Waterfall2=1
StatTable=1
Monitor=0
MinimizedOnStartup=1
[Font]
Size=10
Name=DejaVu Sans Mono ✓
)";

// Puts \r before every \n, giving the same text with CRLF line ends.
std::string ToCrLf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(SettingsFile, AFileWithEveryKeySetComesBackByteForByte) {
  // The same content is checked once with LF and once with CRLF line ends.
  for (const std::string& text : {std::string(FullFile), ToCrLf(FullFile)}) {
    boxes.clear();
    Load(text);
    EXPECT_EQ(RXSampleRate, 11025);
    EXPECT_EQ(LPFATap[2], 1024);
    EXPECT_EQ(AGWServerEnabled, false);
    EXPECT_EQ(KISSServerPort, 8110);
    EXPECT_EQ(MonitorFont.Name, "DejaVu Sans Mono ✓");
    EXPECT_EQ(ViewFlags, (std::array<bool, 5>{true, false, true, false, true}));
    EXPECT_EQ(slider, 75);
    // Remove the file, so the save writes it from scratch.
    fs::remove(Ini());
    ASSERT_TRUE(SaveSettings());
    // A save from scratch writes \n line ends, so both inputs produce the LF form of FullFile.
    EXPECT_EQ(ReadIni(), std::string(FullFile));
    // Saving over the file as read keeps its line ends.
    WriteIni(text);
    ASSERT_TRUE(SaveSettings());
    // When the file already exists, its line ends are kept, so the CRLF input comes back as CRLF.
    EXPECT_EQ(ReadIni(), text);
    EXPECT_TRUE(boxes.empty());
  }
}

TEST_F(SettingsFile, AFreshFileHoldsTheBuiltInSettingsInSavingOrder) {
  LoadSettings();
  ASSERT_TRUE(SaveSettings());
  // A section is made when its first key is written. With Default1 and Default2 set, no filter key
  // is written before Sync, so [Mobitex] comes before [Modem] here. In FullFile the filter keys
  // are written first, so [Modem] comes before [Mobitex].
  EXPECT_EQ(ReadIni(), R"([Init]
MonitorLog=
UTCTime=0
Priority=2
NRMonitorLines=500
PTT=NONE
DispMode=0
StatLog=0
SndRXDevice=0
SndTXDevice=0
RXSampleRate=12000
TXSampleRate=12000
RX_corr_PPM=0
TX_corr_PPM=0
DisableUnit=0
TXRotate=0
DualChan=0
DualPTT=1
SCO=0
TXBufNumber=32
RXBufNumber=32
[AX25_A]
Maxframe=6
Retries=15
FrackTime=2
IdleTime=180
SlotTime=20
Persist=128
RespTime=1000
FrameCollector=6
TXFrmMode=0
ExcludeCallsigns=
ExcludeAPRSFrmType=
KISSOptimization=0
DynamicFrack=0
NonAX25Frm=0
IPOLL=256
MyDigiCall=
FullDuplex=0
[AX25_B]
Maxframe=6
Retries=15
FrackTime=2
IdleTime=180
SlotTime=20
Persist=128
RespTime=1000
FrameCollector=6
TXFrmMode=0
ExcludeCallsigns=
ExcludeAPRSFrmType=
KISSOptimization=0
DynamicFrack=0
NonAX25Frm=0
IPOLL=256
MyDigiCall=
FullDuplex=0
[Mobitex]
Sync=0xCCCC0EF0
[Modem]
RawPktMinLen=8
SwapPTTPins=0
Default1=1
Default2=1
DCDThreshold=32
AFC=32
TxDelay1=150
TxDelay2=150
TxTail1=50
TxTail2=50
Diddles=0
ModemType1=0
ModemType2=0
[AGWHost]
Server=1
Port=8000
[KISS]
Server=0
Port=8100
[Window]
Top=0
Left=0
Height=656
Width=764
Waterfall1=1
Waterfall2=0
StatTable=0
Monitor=1
MinimizedOnStartup=0
[Font]
Size=8
Name=MS Sans Serif
)");
}

TEST_F(SettingsFile, ForeignKeysCommentsAndTheFilterKeysOfADefaultChannelSurvive) {
  // The text has a comment, a foreign key, a blank line and a foreign section, and all of them
  // must survive the save. Channel 1 uses the mode defaults, so its hand-edited LPFA1 stays in the
  // file but is not loaded.
  Load("; written by hand\n[Init]\nPriority=1\nMyOwnKey=kept\n\n[Modem]\nLPFA1=9000\n"
       "Default1=1\nDefault2=0\n[Extra]\nx=y\n");
  EXPECT_EQ(LPFA[1], 400); // the mode's value replaces the hand-edited one at load
  ASSERT_TRUE(SaveSettings());
  const std::string saved = ReadIni();
  EXPECT_EQ(saved.rfind("; written by hand\n[Init]\nPriority=1\nMyOwnKey=kept\n", 0), 0u);
  EXPECT_NE(saved.find("[Modem]\nLPFA1=9000\n"), std::string::npos);
  EXPECT_NE(saved.find("[Extra]\nx=y\n"), std::string::npos);
  // Channel 2 writes its five filter keys (its own, not the mode's), channel 1 none.
  EXPECT_NE(saved.find("LPFA2=500\n"), std::string::npos);
  EXPECT_EQ(saved.find("TXLPF1"), std::string::npos);
  // Keys added to [Init] go after its last key and before the blank line, so the blank line still
  // separates the sections.
  EXPECT_NE(saved.find("RXBufNumber=32\n\n[Modem]\n"), std::string::npos);
}

TEST_F(SettingsFile, SyncIsWrittenAsEightHexDigits) {
  const struct {
    const char* text;
    const char* saved;
  } cases[] = {
      {"[Mobitex]\nSync=255\n", "Sync=0x000000FF\n"},
      {"[Mobitex]\nSync=0xcccc0ef1\n", "Sync=0xCCCC0EF1\n"},
      {"[Mobitex]\nSync=-1\n", "Sync=0xFFFFFFFF\n"},
      {"", "Sync=0xCCCC0EF0\n"},
  };
  // Any value is saved as 0x followed by eight upper-case hex digits: 255 becomes 0x000000FF and
  // -1 becomes 0xFFFFFFFF. With no key at all, the built-in value is written.
  for (const auto& c : cases) {
    Load(c.text);
    ASSERT_TRUE(SaveSettings());
    EXPECT_NE(ReadIni().find(c.saved), std::string::npos) << c.text;
  }
}

TEST_F(SettingsFile, TheServerCopiesAreSavedWhileTheRunningValuesStay) {
  Load("[AGWHost]\nPort=8001\n");
  // The save writes the *Setting copies, while the running AGWServerPort and KISSServerEnabled
  // keep the values loaded.
  AGWServerPortSetting = 9000;
  KISSServerEnabledSetting = true;
  ASSERT_TRUE(SaveSettings());
  EXPECT_EQ(AGWServerPort, 8001);
  EXPECT_FALSE(KISSServerEnabled);
  const std::string saved = ReadIni();
  // The key already in the file is replaced where it stands, the other one added.
  EXPECT_NE(saved.find("[AGWHost]\nPort=9000\nServer=1\n"), std::string::npos);
  // [KISS] was not in the file, so the save creates it with its keys in saving order.
  EXPECT_NE(saved.find("[KISS]\nServer=1\nPort=8100\n"), std::string::npos);
}

TEST_F(SettingsFile, TheAgwServerListensOnThisMachineUnlessTheFileSaysOtherwise) {
  Load("");
  EXPECT_EQ(AGWServerAddress, "127.0.0.1");
  Load("[AGWHost]\nAddress=0.0.0.0\n");
  // Address is only read at load; the save leaves the line as it was found.
  EXPECT_EQ(AGWServerAddress, "0.0.0.0");
  // Read, never written: the key stays as the user wrote it.
  ASSERT_TRUE(SaveSettings());
  EXPECT_NE(ReadIni().find("Address=0.0.0.0\n"), std::string::npos);
}

TEST_F(SettingsFile, TheWindowAndFontComeFromAndGoToTheMainWindow) {
  TWindowSettings shown;
  TMonitorFont shownFont{12, "Current Face"};
  // Window and font pass through the hooks in both directions. Loaded values are applied to the
  // main window, and at save time the current window and font are asked for. Changes made after
  // loading are therefore what gets written.
  ShellOutCalls.ApplyWindowSettings = [&](const TWindowSettings& w) { shown = w; };
  ShellOutCalls.CurrentWindowSettings = [&] { return shown; };
  ShellOutCalls.ApplyMonitorFont = [&](const TMonitorFont& f) { shownFont = f; };
  ShellOutCalls.CurrentMonitorFont = [&] { return shownFont; };
  // No Font section: the monitor's current font stays.
  Load("[Window]\nTop=5\nStatTable=1\n");
  EXPECT_EQ(shown.Top, 5);
  EXPECT_TRUE(shown.StatTable);
  EXPECT_EQ(shownFont, (TMonitorFont{12, "Current Face"}));
  // These changes are made to the main window after loading, and the save must pick them up.
  shown.Width = 1000;
  shown.Monitor = false;
  shownFont.Size = 14;
  // Removing the file makes the save write every key, so the checks see the whole [Window]
  // section.
  fs::remove(Ini());
  ASSERT_TRUE(SaveSettings());
  const std::string saved = ReadIni();
  EXPECT_NE(saved.find("Top=5\nLeft=0\nHeight=656\nWidth=1000\nWaterfall1=1\nWaterfall2=0\n"
                       "StatTable=1\nMonitor=0\n"),
            std::string::npos);
  EXPECT_NE(saved.find("[Font]\nSize=14\nName=Current Face\n"), std::string::npos);
}

TEST_F(SettingsFile, TheWindowIsBoundedToTheScreenItIsOnAndTheFontToAReadableSize) {
  // Two screens side by side; the second one's panel takes its top 40 pixels.
  const TScreenArea first{0, 0, 1280, 800}, second{1280, 40, 1920, 1040};
  // The hook returns the screen that holds a point, as {left, top, width, height}. The second
  // screen spans x from 1280 to 3200 and y from 40 to 1080.
  ShellOutCalls.ScreenArea = [&](int32_t left, int32_t top) -> std::optional<TScreenArea> {
    if (left >= 1280 && left < 3200 && top >= 0 && top < 1080) return second;
    return first; // the main screen for a point on none
  };
  TWindowSettings shown;
  TMonitorFont shownFont;
  ShellOutCalls.ApplyWindowSettings = [&](const TWindowSettings& w) { shown = w; };
  ShellOutCalls.ApplyMonitorFont = [&](const TMonitorFont& f) { shownFont = f; };
  struct TCase {
    const char* Text;
    int32_t Top, Left, Height, Width;
  };
  // Worked cases on the 1280x800 screen. Top=700, Left=1000 with a 300x500 window is moved back
  // inside: top 800-300=500, left 1280-500=780. A 99999x99999 window shrinks to 1280x800 at the
  // corner. Top and Left of 70000 with the default size give 800-656=144 and 1280-764=516. A
  // height of 0 and a width of -20 rise to the least size, 150x200.
  const TCase cases[] = {
      {"", 0, 0, 656, 764},
      {"Top=10\nLeft=20\nHeight=500\nWidth=600", 10, 20, 500, 600},
      {"Top=0\nLeft=0\nHeight=800\nWidth=1280", 0, 0, 800, 1280}, // the whole screen
      {"Height=99999", 0, 0, 800, 764},
      {"Width=99999\nHeight=99999\nTop=100\nLeft=100", 0, 0, 800, 1280},
      {"Top=-500\nLeft=-40", 0, 0, 656, 764},
      {"Top=700\nLeft=1000\nHeight=300\nWidth=500", 500, 780, 300, 500},
      {"Top=70000\nLeft=70000", 144, 516, 656, 764},
      {"Height=0\nWidth=-20", 0, 0, 150, 200},
      {"Height=-2147483648\nWidth=2147483647", 0, 0, 150, 1280},
      // On the second screen: kept there, below its panel.
      {"Top=100\nLeft=1500\nHeight=500\nWidth=600", 100, 1500, 500, 600},
      {"Top=0\nLeft=3000\nHeight=2000\nWidth=600", 40, 2600, 1040, 600},
  };
  // On the second screen, Left=3000 with a width of 600 passes the right edge at 3200, so left
  // becomes 2600. A height of 2000 is cut to 1040, and the top moves below the panel to 40.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Load(std::string("[Window]\n") + c.Text + "\n");
    const TWindowSettings want{c.Top, c.Left, c.Height, c.Width};
    EXPECT_EQ(shown, want);
    EXPECT_EQ(WindowSettings, want);
  }
  // Font sizes are bounded to 6..72. An empty [Font] section leaves the default size 8.
  const std::pair<const char*, int32_t> fonts[] = {
      {"", 8},       {"Size=12", 12}, {"Size=1000", 72}, {"Size=72", 72},
      {"Size=6", 6}, {"Size=0", 6},   {"Size=-3", 6},
  };
  for (const auto& [text, size] : fonts) {
    SCOPED_TRACE(text);
    // The font is reset so the empty case sees the default 8 rather than the previous case's size.
    MonitorFont = TMonitorFont{};
    Load(std::string("[Font]\n") + text + "\n");
    EXPECT_EQ(shownFont.Size, size);
    EXPECT_EQ(MonitorFont.Size, size);
  }
  // Saved as bounded.
  Load("[Window]\nHeight=99999\n[Font]\nSize=1000\n");
  ASSERT_TRUE(SaveSettings());
  EXPECT_NE(ReadIni().find("Height=800\n"), std::string::npos);
  EXPECT_NE(ReadIni().find("Size=72\n"), std::string::npos);
}

TEST_F(SettingsFile, TheWindowIsBoundedWithTheLeastSizeOfThePanelsItsChecksShow) {
  ShellOutCalls.ScreenArea = [](int32_t, int32_t) -> std::optional<TScreenArea> {
    return TScreenArea{0, 0, 1280, 800};
  };
  // A window whose least height grows with each panel shown.
  std::vector<TWindowSettings> asked;
  // The least height is 60 plus 70 for each panel shown. The defaults (Waterfall1 and Monitor) ask
  // for 200; adding Waterfall2 and StatTable asks for 340.
  ShellOutCalls.MinimumWindowSize = [&](const TWindowSettings& w) {
    asked.push_back(w);
    return TWindowSize{582, 60 + 70 * (w.Waterfall1 + w.Waterfall2 + w.StatTable + w.Monitor)};
  };
  TWindowSettings shown;
  ShellOutCalls.ApplyWindowSettings = [&](const TWindowSettings& w) { shown = w; };
  struct TCase {
    const char* Text;
    int32_t Top, Left, Height, Width;
  };
  // Height 150 rises to the least height of 200 and width 200 to 582. The window at 10000,10000 is
  // then moved back: top 800-200=600, left 1280-582=698. With Waterfall1 and Monitor off, only 60
  // is needed, so 150 is kept and top becomes 800-150=650.
  const TCase cases[] = {
      // Two panels by default: 200 high.
      {"Top=10000\nLeft=10000\nHeight=150\nWidth=200", 600, 698, 200, 582},
      {"Top=10000\nLeft=10000\nHeight=150\nWidth=200\nWaterfall2=1\nStatTable=1", 460, 698, 340,
       582},
      {"Top=10000\nLeft=10000\nHeight=150\nWidth=200\nWaterfall1=0\nMonitor=0", 650, 698, 150, 582},
      // Larger than the least size: kept.
      {"Top=10\nLeft=20\nHeight=300\nWidth=600", 10, 20, 300, 600},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    asked.clear();
    Load(std::string("[Window]\n") + c.Text + "\n");
    const TWindowSettings want{c.Top,           c.Left,           c.Height,
                               c.Width,         shown.Waterfall1, shown.Waterfall2,
                               shown.StatTable, shown.Monitor};
    EXPECT_EQ(shown, want);
    // Asked with the checks that the file gives.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Waterfall1, shown.Waterfall1);
    EXPECT_EQ(asked[0].Waterfall2, shown.Waterfall2);
    EXPECT_EQ(asked[0].StatTable, shown.StatTable);
    EXPECT_EQ(asked[0].Monitor, shown.Monitor);
  }
  // A least size beyond the screen: the screen's size, at its corner.
  ShellOutCalls.MinimumWindowSize = [](const TWindowSettings&) { return TWindowSize{2000, 900}; };
  Load("[Window]\nTop=300\nLeft=300\nHeight=150\nWidth=200\n");
  // A least size of 2000x900 does not fit 1280x800, so the window takes the screen's whole area at
  // 0,0.
  EXPECT_EQ(shown, (TWindowSettings{0, 0, 800, 1280}));
}

TEST_F(SettingsFile, AnUnwritableSettingsFileFailsWithTheBoxAndLeavesWhatWasThere) {
  // A folder in place of the file: read as empty, and root cannot replace it either.
  fs::create_directories(Ini() / "inner");
  LoadSettings();
  EXPECT_EQ(Priority, 2);
  // A folder read as the file gives an empty text, so the defaults load. The save fails with one
  // box that names the path.
  EXPECT_FALSE(SaveSettings());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Unable to write to " + Ini().string());
  EXPECT_TRUE(fs::is_directory(Ini() / "inner"));
  // One entry in dir means the folder is intact and no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A file in place of the program folder.
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "keep";
  ProgramFolder = plain.string() + "/";
  boxes.clear();
  // The save fails because the folder path is a plain file, and the file's content stays the same.
  EXPECT_FALSE(SaveSettings());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Unable to write to " + plain.string() + "/tessavim.ini");
  std::ifstream in(plain);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(SettingsFile, AReadOnlySettingsFileIsReportedAndLeftAsItWas) {
  const std::string text = "[Init]\nPriority=1\n[AGWHost]\nPort=8123\n";
  Load(text);
  // The folder stays writable, yet the save must refuse the read-only file, report it, and leave
  // its text and mode unchanged.
  ASSERT_EQ(chmod(Ini().c_str(), 0444), 0);
  Priority = 3;
  EXPECT_FALSE(SaveSettings());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Unable to write to " + Ini().string());
  EXPECT_EQ(ReadIni(), text);
  EXPECT_EQ(fs::status(Ini()).permissions(), fs::perms(0444));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Writable again, the next save goes through and keeps the mode it was given.
  ASSERT_EQ(chmod(Ini().c_str(), 0640), 0);
  boxes.clear();
  EXPECT_TRUE(SaveSettings());
  EXPECT_TRUE(boxes.empty());
  EXPECT_NE(ReadIni().find("Priority=3\n"), std::string::npos);
  // The file written by the save keeps the 0640 mode it had before.
  EXPECT_EQ(fs::status(Ini()).permissions(), fs::perms(0640));
}

TEST_F(SettingsFile, AByteOrderMarkHidesNoSectionAndStaysOnSave) {
  // These bytes are the UTF-8 byte order mark. If load read it as part of the first line,
  // [AGWHost] would not be found, and the save would write a second [AGWHost] section.
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& text :
       {bom + "[AGWHost]\nPort=8123\nServer=0\n[Init]\nPriority=1\n",
        bom + "[AGWHost]\r\nPort=8123\r\nServer=0\r\n[Init]\r\nPriority=1\r\n"}) {
    Load(text);
    EXPECT_EQ(AGWServerPort, 8123);
    EXPECT_FALSE(AGWServerEnabled);
    EXPECT_EQ(Priority, 1);
    ASSERT_TRUE(SaveSettings());
    const std::string saved = ReadIni();
    EXPECT_EQ(saved.rfind(bom + "[AGWHost]", 0), 0u);
    // A single [AGWHost] shows the keys were written into the section already in the file.
    EXPECT_EQ(saved.find("[AGWHost]"), saved.rfind("[AGWHost]")) << "one section";
    // The user's value comes back from the saved file.
    Load(saved);
    EXPECT_EQ(AGWServerPort, 8123);
  }
}

TEST(ProgramFolderTest, IsTheFolderOfTheRunningExecutable) {
  const std::string folder = FindProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The folder plus this binary's own file name must resolve to the running executable, which
  // Linux exposes as /proc/self/exe.
  EXPECT_EQ(fs::path(folder + "app_config_test"), fs::canonical("/proc/self/exe"));
}

} // namespace
