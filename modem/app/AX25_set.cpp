#include "AX25_set.h"

#include "AX25_modem_set.h"
#include "ax25_demod.h"
#include "ax25_ptt.h"
#include "kv_alsa.h"
#include "kv_config.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundin.h"
#include "kv_soundout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

TSettingsCalls SettingsCalls;
TForm3* Form3 = nullptr;

namespace {

void Run(const std::function<void()>& hook) {
  if (hook) hook();
}

// The hook when one is set, else the routine itself.
template <typename... A>
void Call(const std::function<void(A...)>& hook, void (*routine)(A...), A... args) {
  if (hook)
    hook(args...);
  else
    routine(args...);
}

// A device's product name as the system reports it: at most 31 characters and its zero.
QString DeviceName(const std::string& name) {
  const std::string s = name.substr(0, std::min(name.find('\0'), size_t{31}));
  return QString::fromStdString(s);
}

} // namespace

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Settings");
  for (int i = 1; i <= 4; ++i)
    ComboBox[i] = new QComboBox(this);
  const char* boxTexts[] = {"",
                            "Dual channel",
                            "TX rotation",
                            "Single channel output",
                            "Dual PTT",
                            "Color waterfall",
                            "Minimized window on startup",
                            "Swap COM pins for PTT",
                            "Enabled",
                            "Enabled"};
  for (int i = 1; i <= 9; ++i)
    CheckBox[i] = new QCheckBox(boxTexts[i], this);
  for (int i = 1; i <= 6; ++i)
    Edit[i] = new QLineEdit(this);
  Button1 = new QPushButton("OK", this);
  Button2 = new QPushButton("Cancel", this);
  ComboBox[4]->addItems({"Normal", "Above Normal", "Highest", "Real Time"});
  ComboBox[3]->setEditable(true);
  // A typed port name is taken as typed: not completed from the list, not added to it.
  ComboBox[3]->setCompleter(nullptr);
  ComboBox[3]->setInsertPolicy(QComboBox::NoInsert);
  ComboBox[3]->addItem("NONE");
  for (int i = 1; i <= 15; ++i)
    ComboBox[3]->addItem(QString("COM%1").arg(i));
  for (int i = 1; i <= 3; ++i)
    ComboBox[3]->addItem(QString("LPT%1").arg(i));

  auto* sound = new QGroupBox("Sound Card", this);
  auto* sl = new QFormLayout(sound);
  sl->addRow("Output device", ComboBox[1]);
  sl->addRow("Input device", ComboBox[2]);
  for (int i : {1, 2, 3, 5, 6})
    sl->addRow(CheckBox[i]);
  sl->addRow("TX SampleRate", Edit[1]);
  sl->addRow("TX corr. PPM", Edit[3]);
  sl->addRow("RX SampleRate", Edit[2]);
  sl->addRow("RX corr. PPM", Edit[4]);
  sl->addRow("Priority", ComboBox[4]);
  auto* server = new QGroupBox("Server setup", this);
  auto* vl = new QFormLayout(server);
  vl->addRow("AGWPE Server Port", Edit[5]);
  vl->addRow(CheckBox[8]);
  vl->addRow("KISS Server Port", Edit[6]);
  vl->addRow(CheckBox[9]);
  auto* ptt = new QGroupBox("PTT Port", this);
  auto* pl = new QFormLayout(ptt);
  pl->addRow("Select PTT port", ComboBox[3]);
  pl->addRow(CheckBox[4]);
  pl->addRow(CheckBox[7]);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  auto* top = new QVBoxLayout(this);
  top->addWidget(sound);
  top->addWidget(server);
  top->addWidget(ptt);
  top->addLayout(buttons);
  setFixedSize(std::max(324, sizeHint().width()), std::max(418, sizeHint().height()));

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

TForm3::~TForm3() {
  if (Form3 == this) Form3 = nullptr;
}

void TForm3::LoadDeviceLists() {
  ComboBox[1]->clear();
  ComboBox[2]->clear();
  InputNames.clear();
  UnlistedInput = -1;
  auto names = [](bool capture) {
    return SettingsCalls.SoundDeviceNames ? SettingsCalls.SoundDeviceNames(capture)
                                          : ::SoundDeviceList(capture);
  };
  const std::vector<std::string> outputs = names(false);
  if (outputs.empty()) {
    ShowMessageBox(TMessageKind::Plain, "Sound devices for output not found!");
    return;
  }
  for (const std::string& n : outputs)
    ComboBox[1]->addItem(DeviceName(n));
  const std::vector<std::string> inputs = names(true);
  if (inputs.empty()) {
    ShowMessageBox(TMessageKind::Plain, "Sound devices for input not found!");
    return;
  }
  for (const std::string& n : inputs)
    ComboBox[2]->addItem(DeviceName(n));
  InputNames = inputs;
  // A negative index is outside the list as well.
  auto select = [](QComboBox* c, int32_t index) {
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : 0);
  };
  select(ComboBox[2], SndRXDevice);
  // The device in use is shown by its name: the list's numbers move when a device comes or
  // goes. One that is away (lost meanwhile) is shown after the list and stays in use
  // unless another is chosen.
  if (const std::string inUse = SoundInputDeviceName(); !inUse.empty()) {
    const auto at = std::find(InputNames.begin(), InputNames.end(), inUse);
    if (at == InputNames.end()) {
      ComboBox[2]->addItem(DeviceName(inUse));
      UnlistedInput = ComboBox[2]->count() - 1;
    }
    ComboBox[2]->setCurrentIndex(
        at == InputNames.end() ? UnlistedInput : static_cast<int>(at - InputNames.begin()));
  }
  select(ComboBox[1], SndTXDevice);
  // The stored name as it is, also one typed earlier that the list does not hold: OK
  // without a change must not close the port and store another name.
  const QString ptt = QString::fromStdString(PTT);
  const int listed = ComboBox[3]->findText(ptt, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (listed >= 0)
    ComboBox[3]->setCurrentIndex(listed);
  else
    ComboBox[3]->setEditText(ptt);
  CheckBox[1]->setChecked(DualChan);
  CheckBox[2]->setChecked(TXRotate);
  CheckBox[3]->setChecked(SCO);
  CheckBox[4]->setChecked(DualPTT);
  CheckBox[5]->setChecked(DispMode);
  CheckBox[6]->setChecked(MinimizedOnStartup);
  CheckBox[7]->setChecked(SwapPTTPins);
  CheckBox[8]->setChecked(AGWServerEnabledSetting);
  CheckBox[9]->setChecked(KISSServerEnabledSetting);
  Edit[1]->setText(QString::number(TXSampleRate));
  Edit[2]->setText(QString::number(RXSampleRate));
  Edit[3]->setText(QString::number(TX_corr_PPM));
  Edit[4]->setText(QString::number(RX_corr_PPM));
  Edit[5]->setText(QString::number(AGWServerPortSetting));
  Edit[6]->setText(QString::number(KISSServerPortSetting));
  ComboBox[4]->setCurrentIndex(std::min<int>(Priority, 3));
}

void TForm3::Button1Click() {
  for (int i = 1; i <= 6; ++i)
    Edit[i]->setText(TrimControls(Edit[i]->text()));
  static constexpr const char* Messages[] = {
      "",
      "Check TXSampleRate value must be integer number!",
      "Check RXSampleRate value must be integer number!",
      "Check TX correction PPM value must be integer number!",
      "Check RX correction PPM value must be integer number!",
      "AGWPE Server Port value must be integer number!",
      "KISS Server Port value must be integer number!",
  };
  int32_t v[7] = {};
  for (int i = 1; i <= 6; ++i)
    if (!IntegerField(Edit[i]->text(), v[i])) {
      ShowMessageBox(TMessageKind::Warning, Messages[i]);
      return;
    }
  if (v[1] < 11000 || v[1] > 13000) {
    ShowMessageBox(TMessageKind::Warning, "TXSampleRate value must be in range 11025-12000 hz!");
    return;
  }
  if (v[2] < 11000 || v[2] > 13000) {
    ShowMessageBox(TMessageKind::Warning, "RXSampleRate value must be in range 11025-12000 hz!");
    return;
  }
  const uint16_t txRate = static_cast<uint16_t>(v[1]), rxRate = static_cast<uint16_t>(v[2]);
  const uint16_t agwPort = static_cast<uint16_t>(v[5]), kissPort = static_cast<uint16_t>(v[6]);

  DispMode = CheckBox[5]->isChecked();
  MinimizedOnStartup = CheckBox[6]->isChecked();
  bool restartNotice = CheckBox[1]->isChecked() != DualChan;
  // The input device is the one in use, by its name, unless another entry is chosen; its
  // number follows it through a list that has changed since.
  const std::string inUse = SoundInputDeviceName();
  const int shown = ComboBox[2]->currentIndex();
  const bool inputKept = UnlistedInput >= 0 && shown == UnlistedInput;
  const std::string chosen = inputKept ? inUse
                             : shown >= 0 && static_cast<std::size_t>(shown) < InputNames.size()
                                 ? InputNames[static_cast<std::size_t>(shown)]
                                 : std::string();
  const int32_t rxDevice = inputKept ? SndRXDevice : shown;
  const bool inputChange =
      inUse.empty() || chosen.empty() ? rxDevice != SndRXDevice : chosen != inUse;
  if (!inputChange) SndRXDevice = rxDevice;
  const bool soundChange = inputChange || ComboBox[1]->currentIndex() != SndTXDevice ||
                           CheckBox[7]->isChecked() != SwapPTTPins ||
                           CheckBox[3]->isChecked() != SCO || CheckBox[4]->isChecked() != DualPTT ||
                           CheckBox[2]->isChecked() != TXRotate || restartNotice ||
                           txRate != TXSampleRate || rxRate != RXSampleRate ||
                           v[3] != TX_corr_PPM || v[4] != RX_corr_PPM;
  AGWServerPortSetting = agwPort;
  AGWServerEnabledSetting = CheckBox[8]->isChecked();
  KISSServerPortSetting = kissPort;
  KISSServerEnabledSetting = CheckBox[9]->isChecked();
  // The servers run with what they were started with until the next start.
  if (AGWServerPortSetting != AGWServerPort || AGWServerEnabledSetting != AGWServerEnabled ||
      KISSServerPortSetting != KISSServerPort || KISSServerEnabledSetting != KISSServerEnabled)
    restartNotice = true;

  if (soundChange) {
    Call(SettingsCalls.CloseSoundInput, ::CloseSoundInput);
    for (uint8_t ch : {1, 2})
      Call(SettingsCalls.PttOff, ::PttOff, ch);
    for (uint8_t ch = 1; ch <= 4; ++ch)
      if (TXState[ch] == 2) Call(SettingsCalls.CloseSoundOutput, ::CloseSoundOutput, ch);
    SndRXDevice = rxDevice;
    // Opened by the name the list showed, not by a number that may have moved since.
    if (!chosen.empty()) NameSoundInput(chosen);
    SndTXDevice = ComboBox[1]->currentIndex();
    TXRotate = CheckBox[2]->isChecked();
    DualChan = CheckBox[1]->isChecked();
    SCO = CheckBox[3]->isChecked();
    DualPTT = CheckBox[4]->isChecked();
    SwapPTTPins = CheckBox[7]->isChecked();
    TXSampleRate = txRate;
    RXSampleRate = rxRate;
    TX_corr_PPM = v[3];
    RX_corr_PPM = v[4];
    // As at start-up: a correction that would take a rate to zero or below is dropped.
    ComputeSampleRatesCorr();
    for (uint8_t ch : {1, 2}) {
      DesignLpf1(ch, LPFA[ch]);
      DesignTxLpf(ch, TXLPF[ch]);
      DesignLpf2(ch, LPFB[ch]);
    }
    Run(SettingsCalls.DrawRuler);
    Call(SettingsCalls.OpenSoundInput, ::OpenSoundInput);
  }
  // The text as it stands decides; the name is stored without its blanks.
  if (ComboBox[3]->currentText().toStdString() != PTT) {
    for (uint8_t ch : {1, 2})
      Call(SettingsCalls.PttOff, ::PttOff, ch);
    Call(SettingsCalls.CloseComPtt, ::CloseComPtt);
    Call(SettingsCalls.CloseLptPtt, ::CloseLptPtt);
    PTT = TrimControls(ComboBox[3]->currentText()).toStdString();
    Call(SettingsCalls.OpenComPtt, ::OpenComPtt);
    Call(SettingsCalls.OpenLptPtt, ::OpenLptPtt);
  }
  if (ComboBox[4]->currentIndex() != Priority) {
    Priority = static_cast<uint8_t>(std::max(ComboBox[4]->currentIndex(), 0));
    Run(SettingsCalls.ApplyPriority);
  }
  if (restartNotice)
    ShowMessageBox(TMessageKind::Warning,
                   "You must restart the program for the changes to take effect!");
  // A file that cannot be written has been reported; the dialog stays open.
  if (!SaveSettings()) return;
  Run(SettingsCalls.UpdateCaption);
  accept();
}

void CreateForm3(QWidget* parent) {
  if (!Form3) Form3 = new TForm3(parent);
}

void FreeForm3() {
  delete Form3;
  Form3 = nullptr;
}

int ShowSettingsDialog() {
  if (!Form3) CreateForm3(nullptr);
  Form3->LoadDeviceLists();
  return Form3->exec();
}
