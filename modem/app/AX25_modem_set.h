// The Modem settings dialog: filter widths and taps, frame options, mode, TX delay and
// tail of channels A and B side by side.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TForm4;

// The main-window steps the dialog takes; empty hooks are skipped, so the dialog runs
// without a main window.
struct TModemSetCalls {
  // Selects these item indexes in the main window's two mode lists.
  std::function<void(int index1, int index2)> SetMainModeIndexes;
  // Shows the filter response window once it is drawn; empty: the window modally.
  std::function<void(TForm4& window)> ShowResponseWindow;
};
extern TModemSetCalls ModemSetCalls;

// The text of a number field without leading and trailing blanks and control characters.
QString TrimControls(const QString& text);
// True when the whole text is a decimal integer (optional sign) within 32 bits.
bool IntegerField(const QString& text, int32_t& value);

class TForm5 : public QDialog {
public:
  explicit TForm5(QWidget* parent = nullptr);
  ~TForm5() override;

  // Loads the controls from the settings, then shows the dialog modally.
  int ShowModemSettings();
  // The loading alone (what ShowModemSettings does before showing).
  void LoadControls();
  void RefreshFilterFields();

  void Button7Click();
  // The "Show" buttons 1 to 4.
  void ShowResponse(int button);

  // Filter fields Edit1..Edit10, TX delay and tail Edit11..Edit14 (index = number).
  QLineEdit* Edit[15] = {};
  // CheckBox1..CheckBox8 (index = number).
  QCheckBox* CheckBox[9] = {};
  QComboBox* ComboBox1 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  // Button1..Button4 "Show", Button7 "Ok", Button8 "Cancel".
  QPushButton* Button[9] = {};

private:
  void FormCreate();
  TForm4& ResponseWindow();
  // Used only when the program has created no Form4 of its own.
  std::unique_ptr<TForm4> OwnForm4;
};

extern TForm5* Form5;

// Form5 lives as long as the main window.
void CreateForm5(QWidget* parent);
void FreeForm5();
// What the main menu's "Settings" > "Modems" calls.
void ShowModemSettings();
