/*
 * Builds and runs the Modem settings dialog for channels A and B. The constructor lays out
 * fourteen number fields, eight boxes, two mode lists and the Show, Ok and Cancel buttons, then
 * fills the mode lists once through FormCreate. ShowModemSettings loads the controls from the
 * settings globals. RefreshFilterFields rewrites each channel's five filter fields from the stored
 * values or, when that channel's Default box is ticked, from the defaults of the mode its list
 * shows. Ok trims and checks every field, writes the globals, sets both channels up and saves; a
 * bad field stops it before anything is written.
 */
#include "AX25_modem_set.h"

#include "ax25_demod.h"
#include "ax25_filter.h"
#include "kv_config.h"
#include "kv_message.h"
#include "kv_modes.h"
#include "kv_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

TModemSetCalls ModemSetCalls;
TForm5* Form5 = nullptr;

namespace {

// Field numbers of one channel's filter values: LPF1 width, LPF1 taps, LPF2 width, LPF2 taps, TXLPF
// width.
struct TFilterFields {
  int Lpf1, Lpf1Tap, Lpf2, Lpf2Tap, TxLpf;
};
// The two channels' field numbers interleave, so A has 1, 2, 3, 5, 7 and B has 4, 6, 8, 10, 9; the
// layout, RefreshFilterFields and Button7Click find a channel's fields only through these.
constexpr TFilterFields FieldsA = {1, 2, 3, 5, 7};
constexpr TFilterFields FieldsB = {4, 6, 8, 10, 9};

QString Decimal(unsigned v) {
  return QString::number(v);
}

} // namespace

// Only characters with a code of 32 or less are dropped, and only at the two ends; an all-blank
// text becomes empty, which IntegerField then rejects.
QString TrimControls(const QString& text) {
  qsizetype b = 0, e = text.size();
  while (b < e && text[b].unicode() <= ' ')
    ++b;
  while (e > b && text[e - 1].unicode() <= ' ')
    --e;
  return text.mid(b, e - b);
}

// Digits are summed in 64 bits, and the sum is given up once it passes 2147483648, so a long digit
// string cannot overflow. That bound lets "-2147483648" through while "2147483648" fails the range
// check below. An empty text or a lone sign fails, and value is written only on success.
bool IntegerField(const QString& text, int32_t& value) {
  const std::string s = text.toStdString();
  size_t i = 0;
  bool negative = false;
  // A leading '+' is skipped and leaves the number positive.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
    if (n > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return false;
  value = static_cast<int32_t>(n);
  return true;
}

TForm5::TForm5(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Modem settings");
  for (int i = 1; i <= 14; ++i)
    Edit[i] = new QLineEdit(this);
  // Entry 0 is empty so that the index matches the box number; odd boxes belong to channel A and
  // even ones to channel B.
  const char* boxTexts[] = {"",
                            "Default settings",
                            "Default settings",
                            "non-AX25 filter",
                            "non-AX25 filter",
                            "KISS Optimization",
                            "KISS Optimization",
                            "Full-duplex mode",
                            "Full-duplex mode"};
  for (int i = 1; i <= 8; ++i)
    CheckBox[i] = new QCheckBox(boxTexts[i], this);
  for (int i : {1, 2, 3, 4})
    Button[i] = new QPushButton("Show", this);
  Button[7] = new QPushButton("Ok", this);
  // Enter in a field is Ok, not the first "Show".
  Button[7]->setDefault(true);
  Button[8] = new QPushButton("Cancel", this);
  ComboBox1 = new QComboBox(this);
  ComboBox2 = new QComboBox(this);

  // Puts the five labelled fields in rows 0 to 4, show1 beside LPF1 Width and show2 beside LPF2
  // Width, then every second box from box on the rows below: 1, 3, 5, 7 for A and 2, 4, 6, 8 for
  // B.
  auto filterGroup = [&](const char* title, const TFilterFields& f, int show1, int show2, int box) {
    auto* g = new QGroupBox(title, this);
    auto* l = new QGridLayout(g);
    const std::pair<const char*, int> rows[] = {{"LPF1 Width", f.Lpf1},
                                                {"LPF1 Taps", f.Lpf1Tap},
                                                {"LPF2 Width", f.Lpf2},
                                                {"LPF2 Taps", f.Lpf2Tap},
                                                {"TXLPF Width", f.TxLpf}};
    int r = 0;
    for (const auto& [text, n] : rows) {
      l->addWidget(new QLabel(text, g), r, 0);
      l->addWidget(Edit[n], r, 1);
      ++r;
    }
    l->addWidget(Button[show1], 0, 2);
    l->addWidget(Button[show2], 2, 2);
    for (int b = box; b <= 8; b += 2)
      l->addWidget(CheckBox[b], r++, 0, 1, 3);
    return g;
  };
  auto typeGroup = [&](const char* title, QComboBox* combo, int delay, int tail) {
    auto* g = new QGroupBox(title, this);
    auto* l = new QGridLayout(g);
    l->addWidget(new QLabel("Mode", g), 0, 0);
    l->addWidget(combo, 0, 1, 1, 2);
    l->addWidget(new QLabel("TXDelay", g), 1, 0);
    l->addWidget(Edit[delay], 1, 1);
    l->addWidget(new QLabel("msec", g), 1, 2);
    l->addWidget(new QLabel("TXTail", g), 2, 0);
    l->addWidget(Edit[tail], 2, 1);
    l->addWidget(new QLabel("msec", g), 2, 2);
    return g;
  };
  auto* grid = new QGridLayout;
  grid->addWidget(filterGroup("Modem filters ch: A", FieldsA, 1, 3, 1), 0, 0);
  grid->addWidget(filterGroup("Modem filters ch: B", FieldsB, 2, 4, 2), 0, 1);
  grid->addWidget(typeGroup("Modem type ch: A", ComboBox1, 11, 12), 1, 0);
  grid->addWidget(typeGroup("Modem type ch: B", ComboBox2, 13, 14), 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button[7]);
  buttons->addWidget(Button[8]);
  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);
  // The dialog is at least 454 by 382, or its size hint where that is larger.
  setFixedSize(std::max(454, sizeHint().width()), std::max(382, sizeHint().height()));

  // The lists must be filled here, before LoadControls looks up the stored mode by its text.
  FormCreate();

  // Every box and both mode lists refresh the filter fields.
  for (int i = 1; i <= 8; ++i)
    connect(CheckBox[i], &QCheckBox::toggled, this, [this] { RefreshFilterFields(); });
  // activated is emitted only for a choice the user makes, not for LoadControls' setCurrentIndex,
  // so LoadControls refreshes the fields itself at its end.
  for (QComboBox* c : {ComboBox1, ComboBox2})
    connect(c, &QComboBox::activated, this, [this] { RefreshFilterFields(); });
  for (int i : {1, 2, 3, 4})
    connect(Button[i], &QPushButton::clicked, this, [this, i] { ShowResponse(i); });
  connect(Button[7], &QPushButton::clicked, this, [this] { Button7Click(); });
  connect(Button[8], &QPushButton::clicked, this, &QDialog::reject);
}

TForm5::~TForm5() = default;

void TForm5::FormCreate() {
  // The lists are sorted; the main window's lists are too, so their indexes agree.
  std::vector<QString> names;
  for (std::string_view n : ModeNames)
    names.push_back(QString::fromLatin1(n.data(), static_cast<qsizetype>(n.size())));
  std::sort(names.begin(), names.end());
  for (QComboBox* c : {ComboBox1, ComboBox2}) {
    c->setEditable(false);
    for (const QString& n : names)
      c->addItem(n);
  }
}

void TForm5::LoadControls() {
  Edit[11]->setText(Decimal(TxDelay[1]));
  Edit[12]->setText(Decimal(TxTail[1]));
  Edit[13]->setText(Decimal(TxDelay[2]));
  Edit[14]->setText(Decimal(TxTail[2]));
  // A stored mode outside the table selects nothing; the empty text then reads as mode 0.
  for (auto [combo, ch] : {std::pair{ComboBox1, 1}, std::pair{ComboBox2, 2}}) {
    const std::string_view name = ModeName(ModemType[ch]);
    combo->setCurrentIndex(name.empty() ? -1
                                        : combo->findText(QString::fromLatin1(
                                              name.data(), static_cast<qsizetype>(name.size()))));
  }
  CheckBox[1]->setChecked(Default[1]);
  CheckBox[2]->setChecked(Default[2]);
  // Boxes 3 and 4 show the inverse of NonAX25Frm, and Button7Click inverts them back.
  CheckBox[3]->setChecked(!NonAX25Frm[1]);
  CheckBox[4]->setChecked(!NonAX25Frm[2]);
  CheckBox[5]->setChecked(KISSOptimization[1]);
  CheckBox[6]->setChecked(KISSOptimization[2]);
  CheckBox[7]->setChecked(FullDuplex[1]);
  CheckBox[8]->setChecked(FullDuplex[2]);
  RefreshFilterFields();
}

int TForm5::ShowModemSettings() {
  LoadControls();
  return exec();
}

void TForm5::RefreshFilterFields() {
  for (int ch : {1, 2}) {
    const TFilterFields& f = ch == 1 ? FieldsA : FieldsB;
    const bool useDefaults = CheckBox[ch]->isChecked();
    // The stored values are the start; with the Default box ticked, the chosen mode's defaults
    // replace all five. Note the argument order of GetModeDefaults, which differs from the field
    // order.
    uint16_t lpfa = LPFA[ch], lpfaTap = LPFATap[ch], lpfb = LPFB[ch], lpfbTap = LPFBTap[ch],
             txlpf = TXLPF[ch];
    if (useDefaults) {
      const QComboBox* combo = ch == 1 ? ComboBox1 : ComboBox2;
      const std::string name = combo->currentText().toStdString();
      GetModeDefaults(static_cast<uint8_t>(ModeIndexByName(name)), lpfa, txlpf, lpfaTap, lpfb,
                      lpfbTap);
    }
    const std::pair<int, uint16_t> values[] = {{f.Lpf1, lpfa},
                                               {f.Lpf1Tap, lpfaTap},
                                               {f.Lpf2, lpfb},
                                               {f.Lpf2Tap, lpfbTap},
                                               {f.TxLpf, txlpf}};
    for (auto [n, v] : values) {
      Edit[n]->setText(Decimal(v));
      // Fields showing defaults are greyed out, and Ok does not store them.
      Edit[n]->setEnabled(!useDefaults);
    }
  }
}

void TForm5::Button7Click() {
  for (int i = 1; i <= 14; ++i)
    Edit[i]->setText(TrimControls(Edit[i]->text()));

  struct TCheck {
    int Field;
    const char* Message;
  };
  // Each of the fourteen fields is checked once, in this order, so the first bad one in this order
  // decides the message.
  static constexpr TCheck Checks[] = {
      {11, "Check TXDelay value, must be integer number!"},
      {12, "Check TXTail Taps value, must be integer number!"},
      {13, "Check TXDelay Taps value, must be integer number!"},
      {14, "Check TXTail Taps value, must be integer number!"},
      {1, "Check LPF value, must be integer number!"},
      {2, "Check LPF Taps value, must be integer number!"},
      {4, "Check LPF value, must be integer number!"},
      {6, "Check LPF Taps value, must be integer number!"},
      {3, "Check LPF value, must be integer number!"},
      {5, "Check LPF Taps value, must be integer number!"},
      {7, "Check TXLPF value, must be integer number!"},
      {8, "Check LPF value, must be integer number!"},
      {9, "Check TXLPF value, must be integer number!"},
      {10, "Check LPF Taps value, must be integer number!"},
  };
  // Indexed by field number; index 0 stays unused.
  uint16_t v[15] = {};
  for (const TCheck& c : Checks) {
    int32_t n = 0;
    if (!IntegerField(Edit[c.Field]->text(), n)) {
      ShowMessageBox(TMessageKind::Warning, c.Message);
      return;
    }
    // Stored as 16-bit values; SetupChannel brings them into range.
    v[c.Field] = static_cast<uint16_t>(n);
  }

  for (int ch : {1, 2}) {
    // A channel on its defaults keeps its stored filter values, though its fields were still
    // checked above.
    if (CheckBox[ch]->isChecked()) continue;
    const TFilterFields& f = ch == 1 ? FieldsA : FieldsB;
    LPFA[ch] = v[f.Lpf1];
    LPFATap[ch] = v[f.Lpf1Tap];
    LPFB[ch] = v[f.Lpf2];
    LPFBTap[ch] = v[f.Lpf2Tap];
    TXLPF[ch] = v[f.TxLpf];
  }
  TxDelay[1] = v[11];
  TxDelay[2] = v[13];
  TxTail[1] = v[12];
  TxTail[2] = v[14];
  ModemType[1] = ModeIndexByName(ComboBox1->currentText().toStdString());
  ModemType[2] = ModeIndexByName(ComboBox2->currentText().toStdString());
  Default[1] = CheckBox[1]->isChecked();
  Default[2] = CheckBox[2]->isChecked();
  NonAX25Frm[1] = !CheckBox[3]->isChecked();
  NonAX25Frm[2] = !CheckBox[4]->isChecked();
  KISSOptimization[1] = CheckBox[5]->isChecked();
  KISSOptimization[2] = CheckBox[6]->isChecked();
  FullDuplex[1] = CheckBox[7]->isChecked();
  FullDuplex[2] = CheckBox[8]->isChecked();
  // Both channels are set up only after every global above is written.
  SetupChannel(1);
  SetupChannel(2);
  if (ModemSetCalls.SetMainModeIndexes)
    ModemSetCalls.SetMainModeIndexes(ComboBox1->currentIndex(), ComboBox2->currentIndex());
  SaveSettings();
  accept();
}

// The program's own Form4 is used when there is one; otherwise one owned by this dialog is made on
// first use and reused afterwards.
TForm4& TForm5::ResponseWindow() {
  if (Form4) return *Form4;
  if (!OwnForm4) OwnForm4 = std::make_unique<TForm4>(this);
  return *OwnForm4;
}

void TForm5::ShowResponse(int button) {
  // The filter in use since the last set-up, not what the fields hold now.
  const int ch = button == 1 || button == 3 ? 1 : 2;
  const bool lpf1 = button <= 2;
  TForm4& window = ResponseWindow();
  window.ShowFilterResponse(lpf1 ? Lpf1Coefs[ch] : Lpf2Coefs[ch], lpf1 ? LPFATap[ch] : LPFBTap[ch]);
  if (ModemSetCalls.ShowResponseWindow)
    ModemSetCalls.ShowResponseWindow(window);
  else
    window.exec();
}

// A second call leaves the existing dialog and its parent as they are.
void CreateForm5(QWidget* parent) {
  if (!Form5) Form5 = new TForm5(parent);
}

// Form5 is set to null again, so a later ShowModemSettings builds a new dialog.
void FreeForm5() {
  delete Form5;
  Form5 = nullptr;
}

void ShowModemSettings() {
  // Without an earlier CreateForm5, the dialog is made with no parent.
  if (!Form5) CreateForm5(nullptr);
  Form5->ShowModemSettings();
}
