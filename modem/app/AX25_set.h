// The Settings dialog: sound card, PTT port, display, start-up and server settings.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// The main-window steps of the dialog, and the sound and PTT routines it calls. An empty
// main-window hook (DrawRuler, ApplyPriority, UpdateCaption) is skipped; an empty sound or
// PTT hook calls the real routine, so tests can record the order of the calls.
struct TSettingsCalls {
  std::function<void()> DrawRuler;
  std::function<void()> ApplyPriority;
  std::function<void()> UpdateCaption;
  std::function<std::vector<std::string>(bool capture)> SoundDeviceNames;
  std::function<void()> CloseSoundInput;
  std::function<void()> OpenSoundInput;
  std::function<void(uint8_t ch)> CloseSoundOutput;
  std::function<void(uint8_t ch)> PttOff;
  std::function<void()> CloseComPtt;
  std::function<void()> CloseLptPtt;
  std::function<void()> OpenComPtt;
  std::function<void()> OpenLptPtt;
};
extern TSettingsCalls SettingsCalls;

class TForm3 : public QDialog {
public:
  explicit TForm3(QWidget* parent = nullptr);
  ~TForm3() override;

  // Fills the controls from the settings and the system's sound devices.
  void LoadDeviceLists();
  void Button1Click(); // "OK"

  QComboBox* ComboBox[5] = {};  // ComboBox1..ComboBox4 (index = number)
  QCheckBox* CheckBox[10] = {}; // CheckBox1..CheckBox9
  QLineEdit* Edit[7] = {};      // Edit1..Edit6
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

private:
  // The input devices as listed, by their full names, and the entry added after them for
  // the device in use when it is not among them (lost meanwhile); -1 when there is none.
  std::vector<std::string> InputNames;
  int UnlistedInput = -1;
};

extern TForm3* Form3;

// Form3 is made once and reused; a parent that is deleted takes it along.
void CreateForm3(QWidget* parent);
void FreeForm3();
// What the main menu's "Settings" > "Devices" calls: fills the dialog and shows it
// modally; the dialog's result.
int ShowSettingsDialog();
