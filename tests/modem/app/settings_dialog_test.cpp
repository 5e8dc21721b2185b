// The Settings dialog driven offscreen: the controls filled from the settings and the
// device lists, every number check, OK applying, restarting the sound input and
// reopening the PTT port in order and saving, Cancel changing nothing.
#include "AX25_modem_set.h"
#include "AX25_set.h"
#include "ax25_demod.h"
#include "ax25_ptt.h"
#include "kv_alsa.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_modes.h"
#include "kv_settings.h"
#include "kv_shellcalls.h"
#include "kv_soundin.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every setting the dialog can change.
struct TSnapshot {
  // Each member's default initializer reads its global when the snapshot is built, so
  // `TSnapshot{}` records the settings of that moment and comparing two snapshots shows whether
  // anything changed in between.
  int32_t RxDevice = SndRXDevice, TxDevice = SndTXDevice;
  bool Dual = DualChan, Rotate = TXRotate, Sco = SCO, Disp = DispMode,
       Minimized = MinimizedOnStartup;
  uint16_t TxRate = TXSampleRate, RxRate = RXSampleRate;
  int32_t TxCorr = TX_corr_PPM, RxCorr = RX_corr_PPM;
  float RxCorrRate = RXSampleRateCorr, TxCorrRate = TXSampleRateCorr;
  uint8_t Prio = Priority;
  uint16_t AgwPort = AGWServerPortSetting, KissPort = KISSServerPortSetting;
  bool AgwOn = AGWServerEnabledSetting, KissOn = KISSServerEnabledSetting;
  // The values the running AGWPE and KISS servers use. These are kept apart from the `...Setting`
  // members because OK changes only the saved settings, while `LoadSettings` copies the saved ones
  // into these.
  uint16_t RunAgwPort = AGWServerPort, RunKissPort = KISSServerPort;
  bool RunAgwOn = AGWServerEnabled, RunKissOn = KISSServerEnabled;
  std::string Ptt = PTT;
  bool DualPtt = DualPTT, Swap = SwapPTTPins;
  // The defaulted equality compares every member in turn, the floats exactly. Two snapshots are
  // equal only if the corrected rates were not recomputed to a different value.
  bool operator==(const TSnapshot&) const = default;
};

// One message from any of the three routes the fixture hooks: the message sink, the PTT message
// hook and the shell error box.
struct TMessage {
  TMessageKind Kind;
  std::string Text;
};

// A serial port that only notes what it was asked to open.
class TFakeComPort : public TPttComPort {
public:
  // `Open` always succeeds, so whether `PttPortOpen` ends up set depends only on whether a device
  // name reached it. The vector is the fixture's `opened`, which must outlive the port.
  explicit TFakeComPort(std::vector<std::string>& opened) : Opened(opened) {}
  bool Open(const std::string& device) override {
    Opened.push_back(device);
    return true;
  }
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void Close() override {}

private:
  std::vector<std::string>& Opened;
};

class SettingsDialog : public ::testing::Test {
protected:
  // The static `argc` and `argv` outlive the `QApplication`, which keeps references to them. The
  // application is created only once per process, whichever suite runs first.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "settings_dialog_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    // The real sound input: ALSA reads this configuration at its first use in the
    // process. Its default device plays a file of silence; "broken" is no device to list.
    Home = new QTemporaryDir;
    // 4 × 4096 = 16384 zero bytes give the default capture device enough silence for the recording
    // tests to see blocks arrive.
    const std::string home = Home->path().toStdString();
    {
      std::ofstream raw(home + "/silence.raw", std::ios::binary);
      const std::vector<char> zeros(4 * 4096, 0);
      raw.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    std::ofstream rc(home + "/.asoundrc");
    rc << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << home
       << "/silence.raw\"; format \"raw\" }\n"
       << "pcm.broken { type file; slave.pcm \"nosuchdevice\"; file \"/dev/null\"; "
          "hint { show on description \"broken\" } }\n";
    rc.close();
    // This must happen before anything in the process opens sound, since ALSA reads its
    // configuration only once.
    setenv("HOME", home.c_str(), 1);
  }
  // `QTemporaryDir` removes its folder in its destructor, taking the silence file and `.asoundrc`
  // with it.
  static void TearDownTestSuite() {
    delete Home;
    Home = nullptr;
  }
  void SetUp() override {
    // The folder name carries the process id, so test processes running side by side never share
    // or delete each other's settings file.
    dir = fs::temp_directory_path() / ("settings_dialog_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ResetSettingsVariables();
    ResetShellState();
    InitDemodulators();
    // The shell hooks are cleared first, so only the error box is routed here and every other
    // shell call is left empty.
    ShellOutCalls = {};
    ShellOutCalls.ErrorBox = [this](std::string_view t) {
      messages.push_back({TMessageKind::Error, std::string(t)});
    };
    // The trailing slash matters because the settings file path is `ProgramFolder` followed
    // directly by `tessavim.ini`.
    ProgramFolder = dir.string() + "/";
    ModemType[1] = ModemType[2] = 0;
    SetupChannel(1);
    SetupChannel(2);
    MessageSink = [this](TMessageKind k, std::string_view t) {
      messages.push_back({k, std::string(t)});
    };
    // PTT port failures are filed as Information, the same kind the started program shows them
    // with.
    PttMessage = [this](std::string_view t) {
      messages.push_back({TMessageKind::Information, std::string(t)});
    };
    MakeComPort = [this] { return std::make_unique<TFakeComPort>(opened); };
    RecordCalls();
    // The dialog is made last, after every hook it may call is in place.
    form = std::make_unique<TForm3>();
  }
  void TearDown() override {
    // The dialog is destroyed first, so none of its controls can reach the hooks after they are
    // cleared below. The hooks capture `this`, so they must not outlive the fixture.
    form.reset();
    CloseSoundInput();
    MainLoopCalls = {};
    CloseComPtt();
    CloseLptPtt();
    SettingsCalls = {};
    SoundEnumeration = {};
    MessageSink = {};
    PttMessage = {};
    MakeComPort = {};
    ShellOutCalls = {};
    FreeDemodulators();
    fs::remove_all(dir);
  }
  // Every hook notes its call; the device lists come from `outputs` and `inputs`.
  void RecordCalls() {
    SettingsCalls = {};
    // `note("X")` returns a closure that appends "X". `noteCh("PttOff")` returns one that appends
    // the channel too, for example "PttOff 2". A test can therefore compare the whole call order
    // as strings.
    auto note = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
    auto noteCh = [this](std::string what) {
      return [this, what](uint8_t ch) { calls.push_back(what + " " + std::to_string(ch)); };
    };
    SettingsCalls.DrawRuler = note("DrawRuler");
    SettingsCalls.ApplyPriority = note("ApplyPriority");
    SettingsCalls.UpdateCaption = note("UpdateCaption");
    // Capture lists come from `inputs` and output lists from `outputs`. They are read by reference
    // at each `LoadDeviceLists`, so a test may change them between showings.
    SettingsCalls.SoundDeviceNames = [this](bool capture) { return capture ? inputs : outputs; };
    SettingsCalls.CloseSoundInput = note("CloseSoundInput");
    SettingsCalls.OpenSoundInput = note("OpenSoundInput");
    SettingsCalls.CloseSoundOutput = noteCh("CloseSoundOutput");
    SettingsCalls.PttOff = noteCh("PttOff");
    SettingsCalls.CloseComPtt = note("CloseComPtt");
    SettingsCalls.CloseLptPtt = note("CloseLptPtt");
    SettingsCalls.OpenComPtt = note("OpenComPtt");
    SettingsCalls.OpenLptPtt = note("OpenLptPtt");
  }
  bool IniWritten() const { return fs::exists(dir / "tessavim.ini"); }
  // Runs the dialog as the Devices command does; `act` works on it once it is shown.
  int RunDialog(const std::function<void()>& act) {
    QTimer::singleShot(0, form.get(), [this, act] {
      act();
      // A dialog still open (a refused OK) is closed as from its title bar.
      if (form->isVisible()) form->close();
    });
    form->LoadDeviceLists();
    return form->exec();
  }
  void ClickOk() { QTest::mouseClick(form->Button1, Qt::LeftButton); }
  // Replaces the PTT port box's text by typing, as a user does.
  void TypePtt(const QString& text) {
    QLineEdit* line = form->ComboBox[3]->lineEdit();
    line->selectAll();
    QTest::keyClick(line, Qt::Key_Delete);
    QTest::keyClicks(line, text);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const TMessage& m : messages)
      t.push_back(m.Text);
    return t;
  }
  static std::vector<std::string> Items(const QComboBox* c) {
    std::vector<std::string> items;
    for (int i = 0; i < c->count(); ++i)
      items.push_back(c->itemText(i).toStdString());
    return items;
  }

  static inline QTemporaryDir* Home = nullptr;
  fs::path dir;
  // `ControlsShowTheSettings` relies on these defaults: output index 2 is "hw:CARD=Out,DEV=0" and
  // input index 1 is "hw:CARD=In,DEV=0".
  std::vector<std::string> outputs = {"default", "pulse", "hw:CARD=Out,DEV=0"};
  std::vector<std::string> inputs = {"default", "hw:CARD=In,DEV=0"};
  std::vector<TMessage> messages;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  std::unique_ptr<TForm3> form;
};

const char* const RestartNotice = "You must restart the program for the changes to take effect!";

TEST_F(SettingsDialog, ControlsShowTheSettings) {
  SndRXDevice = 1;
  SndTXDevice = 2;
  DualChan = true;
  TXRotate = true;
  SCO = true;
  DualPTT = false;
  DispMode = true;
  MinimizedOnStartup = true;
  SwapPTTPins = true;
  AGWServerEnabledSetting = false;
  KISSServerEnabledSetting = true;
  TXSampleRate = 11025;
  RXSampleRate = 12500;
  TX_corr_PPM = -35;
  RX_corr_PPM = 120;
  AGWServerPortSetting = 8001;
  KISSServerPortSetting = 65535;
  Priority = 3;
  PTT = "COM3";
  form->LoadDeviceLists();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(form->windowTitle(), "Settings");
  EXPECT_EQ(Items(form->ComboBox[1]), outputs);
  EXPECT_EQ(Items(form->ComboBox[2]), inputs);
  // Output combo box 1 shows `SndTXDevice` (2) and input combo box 2 shows `SndRXDevice` (1).
  EXPECT_EQ(form->ComboBox[1]->currentIndex(), 2);
  EXPECT_EQ(form->ComboBox[2]->currentIndex(), 1);
  EXPECT_EQ(form->ComboBox[3]->currentText(), "COM3");
  // Priority 3 is the fourth entry of the fixed list below, "Real Time".
  EXPECT_EQ(form->ComboBox[4]->currentText(), "Real Time");
  // The check boxes in order: 1 dual channel, 2 TX rotation, 3 single channel output, 4 dual PTT,
  // 5 colour waterfall, 6 minimized on startup, 7 swap PTT pins, 8 AGWPE server, 9 KISS server.
  const std::vector<std::pair<int, bool>> boxes = {{1, true},  {2, true},  {3, true},
                                                   {4, false}, {5, true},  {6, true},
                                                   {7, true},  {8, false}, {9, true}};
  for (auto [n, on] : boxes)
    EXPECT_EQ(form->CheckBox[n]->isChecked(), on) << "CheckBox" << n;
  // The edits in order: 1 TX rate, 2 RX rate, 3 TX and 4 RX correction in ppm, 5 AGWPE port, 6
  // KISS port.
  const std::vector<std::pair<int, QString>> edits = {{1, "11025"}, {2, "12500"}, {3, "-35"},
                                                      {4, "120"},   {5, "8001"},  {6, "65535"}};
  for (const auto& [n, text] : edits)
    EXPECT_EQ(form->Edit[n]->text(), text) << "Edit" << n;

  // The fixed lists.
  EXPECT_EQ(Items(form->ComboBox[4]),
            (std::vector<std::string>{"Normal", "Above Normal", "Highest", "Real Time"}));
  // The list has 1 + 15 + 3 = 19 entries, so index 16 is "LPT1", as a later test selects.
  std::vector<std::string> ports = {"NONE"};
  for (int i = 1; i <= 15; ++i)
    ports.push_back("COM" + std::to_string(i));
  for (int i = 1; i <= 3; ++i)
    ports.push_back("LPT" + std::to_string(i));
  EXPECT_EQ(Items(form->ComboBox[3]), ports);
  EXPECT_TRUE(form->ComboBox[3]->isEditable());
  for (int n : {1, 2, 4})
    EXPECT_FALSE(form->ComboBox[n]->isEditable()) << n;
  EXPECT_GE(form->width(), 324);
  EXPECT_GE(form->height(), 418);
}

TEST_F(SettingsDialog, StoredDevicesOutsideTheListsShowTheFirstEntryAndThePortAsStored) {
  struct TCase {
    int32_t RxDevice, TxDevice;
    std::string Ptt;
    int RxIndex, TxIndex;
    QString PttText;
  };
  // A device number outside its list falls back to index 0. With 2 inputs and 3 outputs, RX 2 and
  // TX 3 both show entry 0, and so do −1, 7 and −5. The PTT text always shows as stored, even when
  // it is empty or has blanks.
  const std::vector<TCase> cases = {
      {0, 0, "NONE", 0, 0, "NONE"},
      {1, 2, "LPT2", 1, 2, "LPT2"},
      {2, 3, "COM15", 0, 0, "COM15"},
      // A typed name outside the list shows as it is.
      {-1, 7, "COM20", 0, 0, "COM20"},
      {1, -5, "com3", 1, 0, "com3"},
      {0, 1, "/dev/ttyUSB0", 0, 1, "/dev/ttyUSB0"},
      {0, 1, " COM3", 0, 1, " COM3"},
      {0, 1, "", 0, 1, ""},
      // After one outside the list, a listed one is selected again.
      {0, 1, "COM2", 0, 1, "COM2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ptt);
    SndRXDevice = c.RxDevice;
    SndTXDevice = c.TxDevice;
    PTT = c.Ptt;
    form->LoadDeviceLists();
    EXPECT_EQ(form->ComboBox[2]->currentIndex(), c.RxIndex);
    EXPECT_EQ(form->ComboBox[1]->currentIndex(), c.TxIndex);
    EXPECT_EQ(form->ComboBox[3]->currentText(), c.PttText);
    // Showing does not change what is stored.
    EXPECT_EQ(SndRXDevice, c.RxDevice);
    EXPECT_EQ(PTT, c.Ptt);
  }
}

// The 40-character name shows its first 31 characters, and "card\0junk" (9 bytes) stops at its
// zero byte as "card". A name of exactly 31 characters and an empty name stay as they are.
TEST_F(SettingsDialog, DeviceNamesAreCutAtTheirZeroOrAt31Characters) {
  outputs = {"0123456789012345678901234567890123456789", std::string("card\0junk", 9)};
  inputs = {"0123456789012345678901234567890", ""};
  form->LoadDeviceLists();
  EXPECT_EQ(Items(form->ComboBox[1]),
            (std::vector<std::string>{"0123456789012345678901234567890", "card"}));
  EXPECT_EQ(Items(form->ComboBox[2]),
            (std::vector<std::string>{"0123456789012345678901234567890", ""}));
}

TEST_F(SettingsDialog, MissingDevicesAreReportedAndTheOtherControlsKeepWhatTheyHeld) {
  struct TCase {
    std::vector<std::string> Outputs, Inputs;
    const char* Message;
    size_t OutputCount;
  };
  // With no outputs, only the output message is given and the input list is left empty even when
  // inputs exist. Each case therefore produces exactly one message.
  const std::vector<TCase> cases = {
      {{}, {"default"}, "Sound devices for output not found!", 0},
      {{}, {}, "Sound devices for output not found!", 0},
      {{"default", "pulse"}, {}, "Sound devices for input not found!", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    // A first showing with valid lists puts known values into the controls, so the second showing
    // can be checked for leaving them alone.
    outputs = {"default"};
    inputs = {"default"};
    messages.clear();
    DispMode = false;
    TXSampleRate = 12000;
    form->LoadDeviceLists();
    // Held by the controls, not in the settings, when the dialog is shown again.
    form->Edit[1]->setText("4711");
    form->CheckBox[5]->setChecked(true);
    outputs = c.Outputs;
    inputs = c.Inputs;
    form->LoadDeviceLists();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Kind, TMessageKind::Plain);
    EXPECT_EQ(messages[0].Text, c.Message);
    EXPECT_EQ(static_cast<size_t>(form->ComboBox[1]->count()), c.OutputCount);
    EXPECT_EQ(form->ComboBox[2]->count(), 0);
    EXPECT_EQ(form->Edit[1]->text(), "4711");
    EXPECT_TRUE(form->CheckBox[5]->isChecked());
  }
}

TEST_F(SettingsDialog, TheFirstFailingCheckIsNamedAndNothingIsApplied) {
  struct TCase {
    int Field;
    QString Text;
    const char* Message;
  };
  // The messages are compared as pointers below, which works because the cases reuse these same
  // two pointers.
  const char* const TxRange = "TXSampleRate value must be in range 11025-12000 hz!";
  const char* const RxRange = "RXSampleRate value must be in range 11025-12000 hz!";
  // Texts refused as integers include a blank string, inner blanks, a decimal point, hex, a unit
  // suffix, exponent form, a value beyond 32 bits and control characters.
  const std::vector<TCase> cases = {
      {1, "", "Check TXSampleRate value must be integer number!"},
      {1, "12 000", "Check TXSampleRate value must be integer number!"},
      {1, "12000.0", "Check TXSampleRate value must be integer number!"},
      {2, " \t ", "Check RXSampleRate value must be integer number!"},
      {2, "0x2EE0", "Check RXSampleRate value must be integer number!"},
      {3, "-", "Check TX correction PPM value must be integer number!"},
      {3, "3ppm", "Check TX correction PPM value must be integer number!"},
      {4, "99999999999", "Check RX correction PPM value must be integer number!"},
      {4, "1e3", "Check RX correction PPM value must be integer number!"},
      {5, "eight", "AGWPE Server Port value must be integer number!"},
      {5, "+", "AGWPE Server Port value must be integer number!"},
      {6, "\x01", "KISS Server Port value must be integer number!"},
      {6, "8100:", "KISS Server Port value must be integer number!"},
      // The integer checks of all six fields come before the ranges.
      {1, "10999", TxRange},
      {1, "13001", TxRange},
      {1, "-12000", TxRange},
      {1, "77536", TxRange}, // 12000 in 16 bits, still refused
      {2, "10999", RxRange},
      {2, "13001", RxRange},
      {2, "0", RxRange},
  };
  // Index 0 is unused. Each valid text is one that passes both the integer check and the range
  // check, some with surrounding blanks.
  const QString valid[] = {"", "12000", "12000", " 25\t", "0", "8000", "8100"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    SCOPED_TRACE(c.Text.toStdString());
    messages.clear();
    calls.clear();
    form->LoadDeviceLists();
    const TSnapshot before;
    // Changes that OK would apply.
    form->CheckBox[5]->setChecked(!DispMode);
    form->CheckBox[6]->setChecked(!MinimizedOnStartup);
    form->CheckBox[1]->setChecked(!DualChan);
    form->ComboBox[3]->setCurrentText("COM2");
    form->ComboBox[4]->setCurrentIndex(0);
    // The fields after the failing one fail too, but are not the one named.
    const bool range = c.Message == TxRange || c.Message == RxRange;
    QString texts[7];
    for (int n = 1; n <= 6; ++n)
      texts[n] = n < c.Field || range ? valid[n] : QString(" bad ");
    // RX is set out of range too, so a TX range failure also shows that TX is checked before RX.
    if (c.Message == TxRange) texts[2] = "1";
    texts[c.Field] = c.Text;
    for (int n = 1; n <= 6; ++n)
      form->Edit[n]->setText(texts[n]);
    ClickOk();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Kind, TMessageKind::Warning);
    EXPECT_EQ(messages[0].Text, c.Message);
    // Every text stays trimmed in the open dialog.
    for (int n = 1; n <= 6; ++n)
      EXPECT_EQ(form->Edit[n]->text(), TrimControls(texts[n])) << "Edit" << n;
    EXPECT_TRUE(TSnapshot{} == before);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(IniWritten());
    EXPECT_NE(form->result(), QDialog::Accepted);
  }
}

TEST_F(SettingsDialog, NumbersAtTheLimitsAndWithBlanksAreAccepted) {
  struct TCase {
    QString Tx, Rx, TxCorr, RxCorr, Agw, Kiss;
    uint16_t TxRate, RxRate;
    int32_t TxPpm, RxPpm;
    uint16_t AgwPort, KissPort;
  };
  // The rates 11000 and 13000 are accepted at the limits (10999 and 13001 are refused above). The
  // ports wrap to 16 bits: 70000 − 65536 = 4464, and −1 becomes 65535.
  const std::vector<TCase> cases = {
      {"11000", "13000", "0", "0", "8000", "8100", 11000, 13000, 0, 0, 8000, 8100},
      {"13000", "11000", "-50", "+75", "0", "1", 13000, 11000, -50, 75, 0, 1},
      {" 12000 ", "\t11025\r\n", " -1", "2 ", " 8000", "8100 ", 12000, 11025, -1, 2, 8000, 8100},
      // Ports are 16-bit numbers, without a range check.
      {"12000", "12000", "0", "0", "70000", "-1", 12000, 12000, 0, 0, 4464, 65535},
      // As at start-up, a correction beyond 10 % is dropped: at -100 % the filters would be
      // designed for a rate of zero.
      {"12000", "12000", "100000", "-100000", "8000", "8100", 12000, 12000, 100000, -100000, 8000,
       8100},
      {"12000", "12000", "100001", "-1000000", "8000", "8100", 12000, 12000, 0, 0, 8000, 8100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Tx.toStdString() + "/" + c.Rx.toStdString());
    messages.clear();
    form->LoadDeviceLists();
    const QString texts[] = {"", c.Tx, c.Rx, c.TxCorr, c.RxCorr, c.Agw, c.Kiss};
    for (int n = 1; n <= 6; ++n)
      form->Edit[n]->setText(texts[n]);
    ClickOk();
    // A port that differs from the running server gives the restart notice, so either no message
    // or that one notice is allowed.
    for (const TMessage& m : messages)
      EXPECT_EQ(m.Text, RestartNotice);
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(TXSampleRate, c.TxRate);
    EXPECT_EQ(RXSampleRate, c.RxRate);
    EXPECT_EQ(TX_corr_PPM, c.TxPpm);
    EXPECT_EQ(RX_corr_PPM, c.RxPpm);
    // The corrected rate is rate × (1 + ppm·10⁻⁶). For example, 12000 at 100000 ppm gives 13200.
    EXPECT_FLOAT_EQ(RXSampleRateCorr, c.RxRate + c.RxRate * 1e-6f * c.RxPpm);
    EXPECT_FLOAT_EQ(TXSampleRateCorr, c.TxRate + c.TxRate * 1e-6f * c.TxPpm);
    EXPECT_EQ(AGWServerPortSetting, c.AgwPort);
    EXPECT_EQ(KISSServerPortSetting, c.KissPort);
    EXPECT_EQ(form->Edit[1]->text(), c.Tx.trimmed());
    EXPECT_EQ(form->Edit[2]->text(), c.Rx.trimmed());
  }
}

TEST_F(SettingsDialog, OkAppliesAndSavesWhatLoadSettingsReadsBack) {
  const int result = RunDialog([this] {
    form->ComboBox[1]->setCurrentIndex(2);
    form->ComboBox[2]->setCurrentIndex(1);
    // Each of these boxes is toggled from its reset state, and 4 and 8 are forced off. The
    // resulting values are asserted one by one below.
    for (int n : {1, 2, 3, 5, 6, 7, 9})
      form->CheckBox[n]->setChecked(!form->CheckBox[n]->isChecked());
    form->CheckBox[4]->setChecked(false);
    form->CheckBox[8]->setChecked(false);
    form->Edit[1]->setText("11025");
    form->Edit[2]->setText("12100");
    form->Edit[3]->setText("-40");
    form->Edit[4]->setText("60");
    form->Edit[5]->setText("8010");
    form->Edit[6]->setText("8110");
    form->ComboBox[3]->setCurrentText("LPT2");
    // Index 1 is "Above Normal", stored as `Priority` 1.
    form->ComboBox[4]->setCurrentIndex(1);
    ClickOk();
  });
  EXPECT_EQ(result, QDialog::Accepted);
  // The single notice comes from the server settings now differing from the running servers.
  EXPECT_EQ(Texts(), std::vector<std::string>{RestartNotice});
  EXPECT_EQ(messages[0].Kind, TMessageKind::Warning);
  const TSnapshot applied;
  EXPECT_EQ(SndTXDevice, 2);
  EXPECT_EQ(SndRXDevice, 1);
  EXPECT_TRUE(DualChan);
  EXPECT_TRUE(TXRotate);
  EXPECT_TRUE(SCO);
  EXPECT_FALSE(DualPTT);
  EXPECT_TRUE(DispMode);
  EXPECT_TRUE(MinimizedOnStartup);
  EXPECT_TRUE(SwapPTTPins);
  EXPECT_FALSE(AGWServerEnabledSetting);
  EXPECT_TRUE(KISSServerEnabledSetting);
  EXPECT_EQ(TXSampleRate, 11025);
  EXPECT_EQ(RXSampleRate, 12100);
  EXPECT_EQ(TX_corr_PPM, -40);
  EXPECT_EQ(RX_corr_PPM, 60);
  EXPECT_EQ(AGWServerPortSetting, 8010);
  EXPECT_EQ(KISSServerPortSetting, 8110);
  EXPECT_EQ(PTT, "LPT2");
  EXPECT_EQ(Priority, 1);
  // 12100 + 12100 × 60·10⁻⁶ = 12100.726, and for TX 11025 − 0.441 = 11024.559.
  EXPECT_FLOAT_EQ(RXSampleRateCorr, 12100 + 12100 * 60e-6f);
  EXPECT_FLOAT_EQ(TXSampleRateCorr, 11025 - 11025 * 40e-6f);
  // The running servers keep what they were started with.
  EXPECT_EQ(AGWServerPort, 8000);
  EXPECT_TRUE(AGWServerEnabled);
  EXPECT_EQ(KISSServerPort, 8100);
  EXPECT_FALSE(KISSServerEnabled);

  ASSERT_TRUE(IniWritten());
  // The settings are reset and read back from the file OK wrote. `LoadSettings` also sets the
  // running server values, so those four are taken from `applied` before the whole snapshot is
  // compared.
  ResetSettingsVariables();
  ProgramFolder = dir.string() + "/";
  LoadSettings();
  TSnapshot loaded;
  // At start-up the servers take the saved settings.
  EXPECT_EQ(AGWServerPort, 8010);
  EXPECT_FALSE(AGWServerEnabled);
  EXPECT_EQ(KISSServerPort, 8110);
  EXPECT_TRUE(KISSServerEnabled);
  loaded.RunAgwPort = applied.RunAgwPort;
  loaded.RunAgwOn = applied.RunAgwOn;
  loaded.RunKissPort = applied.RunKissPort;
  loaded.RunKissOn = applied.RunKissOn;
  EXPECT_TRUE(loaded == applied);
}

TEST_F(SettingsDialog, OkRestartsTheSoundAndReopensThePttInOrder) {
  // Two outputs are marked keyed, and the expected order shows exactly those two closed by the
  // restart.
  TXState[2] = 2;
  TXState[4] = 2;
  PTT = "COM1";
  const float oldRate = RXSampleRateCorr;
  const TCoefTable oldLpf1 = Lpf1Coefs[2];
  // What each step sees of the settings.
  SettingsCalls.CloseSoundInput = [&] {
    calls.push_back("CloseSoundInput");
    EXPECT_EQ(RXSampleRate, 12000);
    EXPECT_EQ(RXSampleRateCorr, oldRate);
  };
  SettingsCalls.DrawRuler = [&] {
    calls.push_back("DrawRuler");
    EXPECT_EQ(RXSampleRate, 11500);
    // 11500 × (1 + 100·10⁻⁶) = 11501.15.
    EXPECT_FLOAT_EQ(RXSampleRateCorr, 11500 + 11500 * 100e-6f);
    // The filters are designed for the new rate before the ruler and the input.
    EXPECT_FALSE(Lpf1Coefs[2] == oldLpf1);
  };
  SettingsCalls.CloseComPtt = [&] {
    calls.push_back("CloseComPtt");
    // Closing still sees the old port. The open below sees the typed "  COM9 " stored without its
    // blanks.
    EXPECT_EQ(PTT, "COM1");
  };
  SettingsCalls.OpenComPtt = [&] {
    calls.push_back("OpenComPtt");
    EXPECT_EQ(PTT, "COM9");
  };
  SettingsCalls.ApplyPriority = [&] {
    calls.push_back("ApplyPriority");
    EXPECT_EQ(Priority, 0);
  };
  MessageSink = [&](TMessageKind, std::string_view t) {
    calls.push_back(std::string(t));
    // Both the notice and the caption update check the settings file, which shows the file is
    // saved between them.
    EXPECT_FALSE(IniWritten()); // the notice comes before saving
  };
  SettingsCalls.UpdateCaption = [&] {
    calls.push_back("UpdateCaption");
    EXPECT_TRUE(IniWritten());
  };
  form->LoadDeviceLists();
  form->Edit[2]->setText("11500");
  form->Edit[4]->setText("100");
  form->CheckBox[1]->setChecked(true); // "Dual channel": restarted and noticed
  TypePtt("  COM9 ");
  form->ComboBox[4]->setCurrentIndex(0);
  ClickOk();
  // The order is: sound restart (input closed, both channels unkeyed, keyed outputs closed, ruler
  // drawn, input opened), then the PTT port cycle, then priority, notice and caption.
  const std::vector<std::string> expected = {
      "CloseSoundInput",    "PttOff 1",      "PttOff 2",       "CloseSoundOutput 2",
      "CloseSoundOutput 4", "DrawRuler",     "OpenSoundInput", "PttOff 1",
      "PttOff 2",           "CloseComPtt",   "CloseLptPtt",    "OpenComPtt",
      "OpenLptPtt",         "ApplyPriority", RestartNotice,    "UpdateCaption"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(form->result(), QDialog::Accepted);
  // The filters of both channels are those of the new rate.
  for (uint8_t ch : {1, 2}) {
    const TCoefTable keep1 = Lpf1Coefs[ch], keep2 = Lpf2Coefs[ch], keepTx = TxLpfCoefs[ch];
    DesignLpf1(ch, LPFA[ch]);
    DesignLpf2(ch, LPFB[ch]);
    DesignTxLpf(ch, TXLPF[ch]);
    EXPECT_TRUE(keep1 == Lpf1Coefs[ch]) << int(ch);
    EXPECT_TRUE(keep2 == Lpf2Coefs[ch]) << int(ch);
    EXPECT_TRUE(keepTx == TxLpfCoefs[ch]) << int(ch);
  }
}

TEST_F(SettingsDialog, EachSoundSettingAloneRestartsTheInput) {
  struct TCase {
    const char* Name;
    std::function<void(TForm3&)> Change;
    bool Notice;
  };
  const std::vector<TCase> cases = {
      {"input device", [](TForm3& f) { f.ComboBox[2]->setCurrentIndex(1); }, false},
      {"output device", [](TForm3& f) { f.ComboBox[1]->setCurrentIndex(1); }, false},
      {"swap pins", [](TForm3& f) { f.CheckBox[7]->toggle(); }, false},
      {"single channel output", [](TForm3& f) { f.CheckBox[3]->toggle(); }, false},
      {"dual PTT", [](TForm3& f) { f.CheckBox[4]->toggle(); }, false},
      {"TX rotation", [](TForm3& f) { f.CheckBox[2]->toggle(); }, false},
      {"dual channel", [](TForm3& f) { f.CheckBox[1]->toggle(); }, true},
      {"TX rate", [](TForm3& f) { f.Edit[1]->setText("11025"); }, false},
      {"RX rate", [](TForm3& f) { f.Edit[2]->setText("12001"); }, false},
      {"TX correction", [](TForm3& f) { f.Edit[3]->setText("1"); }, false},
      {"RX correction", [](TForm3& f) { f.Edit[4]->setText("-1"); }, false},
  };
  // The PTT port is unchanged, so none of these cases includes the close and open of the port.
  const std::vector<std::string> restart = {"CloseSoundInput", "PttOff 1",       "PttOff 2",
                                            "DrawRuler",       "OpenSoundInput", "UpdateCaption"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the reset settings, so exactly one setting differs when OK is clicked.
    ResetSettingsVariables();
    ProgramFolder = dir.string() + "/";
    calls.clear();
    messages.clear();
    form->LoadDeviceLists();
    c.Change(*form);
    ClickOk();
    EXPECT_EQ(calls, restart);
    EXPECT_EQ(Texts(),
              c.Notice ? std::vector<std::string>{RestartNotice} : std::vector<std::string>{});
    // Shown again, the dialog holds the new value.
    form->LoadDeviceLists();
    calls.clear();
    ClickOk();
    EXPECT_EQ(calls, std::vector<std::string>{"UpdateCaption"});
  }
}

TEST_F(SettingsDialog, OkWithoutASoundChangeNeitherRestartsNorReopens) {
  struct TCase {
    const char* Name;
    std::function<void()> Before;
    std::function<void(TForm3&)> Change;
    std::vector<std::string> Calls;
    bool Notice;
  };
  const std::vector<TCase> cases = {
      {"nothing", [] {}, [](TForm3&) {}, {"UpdateCaption"}, false},
      {"colour waterfall",
       [] {},
       [](TForm3& f) { f.CheckBox[5]->toggle(); },
       {"UpdateCaption"},
       false},
      {"minimized", [] {}, [](TForm3& f) { f.CheckBox[6]->toggle(); }, {"UpdateCaption"}, false},
      {"priority",
       [] {},
       [](TForm3& f) { f.ComboBox[4]->setCurrentIndex(3); },
       {"ApplyPriority", "UpdateCaption"},
       false},
      {"KISS port", [] {}, [](TForm3& f) { f.Edit[6]->setText("8101"); }, {"UpdateCaption"}, true},
      {"KISS server", [] {}, [](TForm3& f) { f.CheckBox[9]->toggle(); }, {"UpdateCaption"}, true},
      {"AGWPE port", [] {}, [](TForm3& f) { f.Edit[5]->setText("8002"); }, {"UpdateCaption"}, true},
      {"AGWPE server", [] {}, [](TForm3& f) { f.CheckBox[8]->toggle(); }, {"UpdateCaption"}, true},
      // A server setting saved by an earlier OK still differs from the running server.
      {"earlier server change",
       [] { KISSServerPortSetting = 9000; },
       [](TForm3&) {},
       {"UpdateCaption"},
       true},
      // The edited value back to the running one.
      {"server change undone",
       [] { AGWServerPortSetting = 9000; },
       [](TForm3& f) { f.Edit[5]->setText("8000"); },
       {"UpdateCaption"},
       false},
      {"PTT port",
       [] {},
       [](TForm3& f) { f.ComboBox[3]->setCurrentIndex(16); },
       {"PttOff 1", "PttOff 2", "CloseComPtt", "CloseLptPtt", "OpenComPtt", "OpenLptPtt",
        "UpdateCaption"},
       false},
      {"PTT port typed",
       [] { PTT = "COM2"; },
       [this](TForm3&) { TypePtt("COM2 "); },
       {"PttOff 1", "PttOff 2", "CloseComPtt", "CloseLptPtt", "OpenComPtt", "OpenLptPtt",
        "UpdateCaption"},
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSettingsVariables();
    ProgramFolder = dir.string() + "/";
    c.Before();
    // The file is removed, so `IniWritten` proves this OK saved it.
    fs::remove(dir / "tessavim.ini");
    calls.clear();
    messages.clear();
    form->LoadDeviceLists();
    c.Change(*form);
    ClickOk();
    EXPECT_EQ(calls, c.Calls);
    EXPECT_EQ(Texts(),
              c.Notice ? std::vector<std::string>{RestartNotice} : std::vector<std::string>{});
    EXPECT_TRUE(IniWritten());
    EXPECT_EQ(form->result(), QDialog::Accepted);
    // None of the cases changes the running servers.
    EXPECT_EQ(KISSServerPort, 8100);
    EXPECT_EQ(AGWServerPort, 8000);
  }
}

TEST_F(SettingsDialog, ColorWaterfallAndMinimizedAreStoredAndSaved) {
  for (bool on : {true, false}) {
    form->LoadDeviceLists();
    form->CheckBox[5]->setChecked(on);
    form->CheckBox[6]->setChecked(!on);
    ClickOk();
    EXPECT_EQ(DispMode, on);
    EXPECT_EQ(MinimizedOnStartup, !on);
    // The globals are flipped, so `LoadSettings` must bring back the saved values from the file.
    DispMode = !on;
    MinimizedOnStartup = on;
    LoadSettings();
    EXPECT_EQ(DispMode, on);
    EXPECT_EQ(MinimizedOnStartup, !on);
    form->LoadDeviceLists();
    EXPECT_EQ(form->CheckBox[5]->isChecked(), on);
  }
}

TEST_F(SettingsDialog, TheTypedPortIsOpenedWithoutItsBlanks) {
  struct TCase {
    QString Typed;
    std::string Stored;
    std::vector<std::string> Opened;
    std::vector<std::string> Messages;
  };
  // "COM20" opens /dev/ttyS19, since the number counts from 1 and the device from 0. A bare "COM"
  // becomes /dev/COM, and a bare "LPT" opens nothing and is reported.
  const std::vector<TCase> cases = {
      {" COM7 ", "COM7", {"/dev/ttyS6"}, {}},
      {"COM12", "COM12", {"/dev/ttyS11"}, {}},
      {"COM20", "COM20", {"/dev/ttyS19"}, {}},
      // Not completed to a longer name of the list.
      {"COM", "COM", {"/dev/COM"}, {}},
      {"LPT", "LPT", {}, {"Cannot open port: LPT"}},
      // Lower case matches no kind of port and opens nothing.
      {"com1", "com1", {}, {}},
      {"NONE", "NONE", {}, {}},
  };
  // The real PTT routines, with the serial device behind a fake.
  SettingsCalls.PttOff = {};
  SettingsCalls.CloseComPtt = {};
  SettingsCalls.CloseLptPtt = {};
  SettingsCalls.OpenComPtt = {};
  SettingsCalls.OpenLptPtt = {};
  // Starting from "LPT3" makes every typed case a change from the stored port.
  PTT = "LPT3";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Typed.toStdString());
    opened.clear();
    messages.clear();
    form->LoadDeviceLists();
    TypePtt(c.Typed);
    // Return in an editable combo box can add its text as an item under Qt's default insert
    // policy. The count check below shows it did not.
    QTest::keyClick(form->ComboBox[3]->lineEdit(), Qt::Key_Return);
    ClickOk();
    EXPECT_EQ(PTT, c.Stored);
    EXPECT_EQ(opened, c.Opened);
    EXPECT_EQ(Texts(), c.Messages);
    // The fake always opens, so the port is open exactly when a device name reached it.
    EXPECT_EQ(PttPortOpen, !c.Opened.empty());
    // The list itself is unchanged.
    EXPECT_EQ(form->ComboBox[3]->count(), 19);
    CloseComPtt();
    CloseLptPtt();
    PTT = "LPT3"; // so that the next case is a change again
  }
}

TEST_F(SettingsDialog, ATypedPortStaysAcrossShowingsAndOkWithoutChangeKeepsItOpen) {
  // The real PTT routines, with the serial device behind a fake.
  SettingsCalls.PttOff = {};
  SettingsCalls.CloseComPtt = {};
  SettingsCalls.CloseLptPtt = {};
  SettingsCalls.OpenComPtt = {};
  SettingsCalls.OpenLptPtt = {};
  form->LoadDeviceLists();
  TypePtt("COM20");
  ClickOk();
  ASSERT_EQ(PTT, "COM20");
  ASSERT_EQ(opened, std::vector<std::string>{"/dev/ttyS19"});
  ASSERT_TRUE(PttPortOpen);
  for (int showing = 1; showing <= 2; ++showing) {
    SCOPED_TRACE(showing);
    form->LoadDeviceLists();
    EXPECT_EQ(form->ComboBox[3]->currentText(), "COM20");
    ClickOk();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(PTT, "COM20");
    EXPECT_TRUE(PttPortOpen);
    // Only the first OK opened the device. The later OKs left the same port open.
    EXPECT_EQ(opened.size(), 1u) << "the port was not closed and opened again";
  }
  // As saved, and as a file edited by hand gives it.
  ResetSettingsVariables();
  ProgramFolder = dir.string() + "/";
  LoadSettings();
  EXPECT_EQ(PTT, "COM20");
  form->LoadDeviceLists();
  EXPECT_EQ(form->ComboBox[3]->currentText(), "COM20");
}

TEST_F(SettingsDialog, CancelEscapeAndClosingChangeNothing) {
  const std::vector<std::function<void(TForm3&)>> ends = {
      [](TForm3& f) { QTest::mouseClick(f.Button2, Qt::LeftButton); },
      [](TForm3& f) { QTest::keyClick(&f, Qt::Key_Escape); },
      [](TForm3& f) { f.close(); },
  };
  // A keyed output here means a restart would record calls, which the empty call list rules out.
  TXState[1] = 2;
  const TSnapshot before;
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    // `i` is captured by value, so the queued action uses this round's way of ending.
    const int result = RunDialog([&, i] {
      for (int n = 1; n <= 6; ++n)
        form->Edit[n]->setText("12345");
      for (int b = 1; b <= 9; ++b)
        form->CheckBox[b]->toggle();
      form->ComboBox[1]->setCurrentIndex(1);
      form->ComboBox[2]->setCurrentIndex(1);
      form->ComboBox[3]->setCurrentText("COM4");
      form->ComboBox[4]->setCurrentIndex(0);
      ends[i](*form);
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(TSnapshot{} == before);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(IniWritten());
    // The next showing starts from the settings again.
    form->LoadDeviceLists();
    EXPECT_EQ(form->Edit[1]->text(), QString::number(TXSampleRate));
    EXPECT_EQ(form->ComboBox[3]->currentText(), QString::fromStdString(PTT));
  }
}

TEST_F(SettingsDialog, ASettingsFileThatCannotBeWrittenKeepsTheDialogOpen) {
  // The folder does not exist, so saving fails. The error names the full path, and the dialog is
  // not accepted.
  ProgramFolder = (dir / "missing" / "folder").string() + "/";
  form->LoadDeviceLists();
  form->CheckBox[5]->setChecked(true);
  ClickOk();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Kind, TMessageKind::Error);
  EXPECT_EQ(messages[0].Text, "Unable to write to " + ProgramFolder + "tessavim.ini");
  EXPECT_TRUE(calls.empty()); // no caption update
  EXPECT_NE(form->result(), QDialog::Accepted);
}

TEST_F(SettingsDialog, ShowSettingsDialogMakesTheDialogOnceAndFillsItEachTime) {
  form.reset();
  ASSERT_EQ(Form3, nullptr);
  TXSampleRate = 11111;
  // The reject is queued before `ShowSettingsDialog` enters the dialog's loop, so it runs while
  // the dialog is shown.
  QTimer::singleShot(0, [] { Form3->reject(); });
  EXPECT_EQ(ShowSettingsDialog(), QDialog::Rejected);
  ASSERT_NE(Form3, nullptr);
  TForm3* first = Form3;
  EXPECT_EQ(first->Edit[1]->text(), "11111");
  TXSampleRate = 12222;
  QTimer::singleShot(0, [] { QTest::mouseClick(Form3->Button1, Qt::LeftButton); });
  EXPECT_EQ(ShowSettingsDialog(), QDialog::Accepted);
  EXPECT_EQ(Form3, first);
  EXPECT_EQ(first->Edit[1]->text(), "12222");
  // A dialog deleted with its parent leaves no dangling pointer.
  auto* parent = new QWidget;
  // The dialog is remade as a child of `parent`. Deleting the parent deletes the dialog, and
  // `Form3` must then read null.
  FreeForm3();
  CreateForm3(parent);
  EXPECT_EQ(Form3->parentWidget(), parent);
  delete parent;
  EXPECT_EQ(Form3, nullptr);
}

TEST_F(SettingsDialog, TheDevicesCommandShowsTheDialogAndItsOkReachesTheWindow) {
  form.reset();
  // The window fills its own steps.
  SettingsCalls.ApplyPriority = {};
  SettingsCalls.UpdateCaption = {};
  std::vector<int> priorities;
  {
    TForm1 window;
    window.SetThreadPriority = [&](int p) { priorities.push_back(p); };
    window.setWindowTitle("before");
    DualChan = true;
    bool shown = false;
    QTimer::singleShot(0, [&] {
      ASSERT_NE(Form3, nullptr);
      shown = Form3->isVisible();
      EXPECT_EQ(Form3->parentWidget(), &window);
      EXPECT_EQ(Form3->Edit[2]->text(), "12000");
      Form3->Edit[2]->setText("11800");
      Form3->ComboBox[4]->setCurrentIndex(1);
      QTest::mouseClick(Form3->Button1, Qt::LeftButton);
    });
    window.Devices1->trigger();
    EXPECT_TRUE(shown);
    EXPECT_EQ(Form3->result(), QDialog::Accepted);
    EXPECT_EQ(priorities, std::vector<int>{1});
    EXPECT_EQ(window.windowTitle().toStdString(), ModeCaption());
    // Only the sound restart is recorded here. Priority and caption now go through the window, and
    // the PTT port is unchanged.
    EXPECT_EQ(calls, (std::vector<std::string>{"CloseSoundInput", "PttOff 1", "PttOff 2",
                                               "DrawRuler", "OpenSoundInput"}));
    EXPECT_EQ(RXSampleRate, 11800);
    EXPECT_TRUE(IniWritten());
  }
  // The dialog went with the window, and so did the window's hooks.
  EXPECT_EQ(Form3, nullptr);
  EXPECT_FALSE(SettingsCalls.UpdateCaption);
  EXPECT_FALSE(SettingsCalls.ApplyPriority);
}

TEST_F(SettingsDialog, OkReopensTheRealSoundInputOnTheChosenDevice) {
  // With these hooks empty, the dialog lists, closes and opens the real ALSA input configured in
  // `SetUpTestSuite`.
  SettingsCalls.SoundDeviceNames = {};
  SettingsCalls.CloseSoundInput = {};
  SettingsCalls.OpenSoundInput = {};
  InitMainLoop(1);
  int blocks = 0;
  MainLoopCalls.DemodulateBlock = [&](uint8_t, uint8_t, std::span<float>, bool) { ++blocks; };
  RXBufNumber = 4;
  // Events are processed for up to 20 seconds until `done` holds, and `done` is returned, so a
  // failure is a false rather than a hang.
  auto runUntil = [](const std::function<bool()>& done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  };
  OpenSoundInput();
  ASSERT_TRUE(InputOpen);
  ASSERT_TRUE(runUntil([&] { return blocks > 0; }));

  // A card that has gone since the list was made: its device cannot open.
  SoundEnumeration.CardPcms = [] { return std::vector<TCardPcm>{{5, "Gone", 0, true, true}}; };
  form->LoadDeviceLists();
  const std::vector<std::string> names = Items(form->ComboBox[2]);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "default");
  // Only devices that can record: not the "broken" name of the configuration.
  EXPECT_EQ(std::find(names.begin(), names.end(), "broken"), names.end());
  const auto gone = std::find(names.begin(), names.end(), "plughw:CARD=Gone,DEV=0");
  ASSERT_NE(gone, names.end());
  form->ComboBox[2]->setCurrentIndex(static_cast<int>(gone - names.begin()));
  ClickOk();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Kind, TMessageKind::Error);
  // `rfind` from position 0 returns 0 only if the text starts with the prefix.
  EXPECT_EQ(messages[0].Text.rfind("Error opening wave input device (", 0), 0u) << messages[0].Text;
  EXPECT_FALSE(InputOpen);
  // A failed open still accepts the dialog. Only the input stays closed.
  EXPECT_EQ(form->result(), QDialog::Accepted);

  // Back on the working device at another rate: recording again.
  messages.clear();
  form->LoadDeviceLists();
  form->ComboBox[2]->setCurrentIndex(0);
  form->Edit[2]->setText("11025");
  ClickOk();
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(InputOpen);
  EXPECT_EQ(SndRXDevice, 0);
  EXPECT_EQ(RXSampleRate, 11025);
  blocks = 0;
  EXPECT_TRUE(runUntil([&] { return blocks > 0; }));
}

// A card unplugged while the dialog is open: OK opens the device the list showed, not
// the one that has its number since; shown again while it is away, it is listed after the
// devices there and OK keeps it, with its number.
TEST_F(SettingsDialog, OkOpensTheInputTheListShowedAndKeepsOneThatIsAway) {
  SettingsCalls.SoundDeviceNames = {};
  SettingsCalls.CloseSoundInput = {};
  SettingsCalls.OpenSoundInput = {};
  bool firstThere = true;
  SoundEnumeration.CardPcms = [&] {
    std::vector<TCardPcm> cards{{6, "Second", 0, true, true}};
    // "First" is listed only while `firstThere` holds. Clearing it after the list is made moves
    // "Second" to index 1 before OK.
    if (firstThere) cards.insert(cards.begin(), {5, "First", 0, true, true});
    return cards;
  };
  const std::string first = "plughw:CARD=First,DEV=0", second = "plughw:CARD=Second,DEV=0";
  form->LoadDeviceLists();
  ASSERT_EQ(Items(form->ComboBox[2]), (std::vector<std::string>{"default", first, second}));
  form->ComboBox[2]->setCurrentIndex(1);
  firstThere = false;
  ClickOk();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text.rfind("Error opening wave input device (", 0), 0u);
  // The name shown at index 1 is what is opened. The open fails, and `SndRXDevice` keeps 1.
  EXPECT_EQ(SoundInputDeviceName(), first) << "another device was opened in its place";
  EXPECT_EQ(SndRXDevice, 1);

  messages.clear();
  form->LoadDeviceLists();
  // The absent device is listed after the present ones and stays selected. OK then tries it again,
  // giving one error.
  EXPECT_EQ(Items(form->ComboBox[2]), (std::vector<std::string>{"default", second, first}));
  EXPECT_EQ(form->ComboBox[2]->currentText().toStdString(), first);
  form->Edit[2]->setText("11025");
  ClickOk();
  EXPECT_EQ(SoundInputDeviceName(), first);
  EXPECT_EQ(SndRXDevice, 1);
  EXPECT_EQ(RXSampleRate, 11025);
  EXPECT_EQ(messages.size(), 1u) << "its opening is tried";
}

} // namespace
