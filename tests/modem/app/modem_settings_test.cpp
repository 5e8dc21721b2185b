// The Modem settings dialog driven offscreen: number checks, Ok applying and saving,
// the Default boxes, the Show buttons and Cancel.
#include "AX25_modem_set.h"
#include "RSUnit.h"
#include "ax25_demod.h"
#include "ax25_filter.h"
#include "kv_config.h"
#include "kv_message.h"
#include "kv_modes.h"
#include "kv_settings.h"
#include "kv_shellcalls.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every setting the dialog can change.
struct TSnapshot {
  // The default initialisers copy the globals when a snapshot is built. Comparing a later
  // TSnapshot{} with an earlier one therefore shows whether any setting the dialog covers has
  // changed.
  TPerChannel<uint16_t> Lpfa = LPFA, LpfaTap = LPFATap, Lpfb = LPFB, LpfbTap = LPFBTap,
                        TxLpf = TXLPF, Delay = TxDelay, Tail = TxTail;
  TPerChannel<int32_t> Mode = ModemType;
  TPerChannel<bool> Def = Default, NonAx25 = NonAX25Frm, Kiss = KISSOptimization,
                    Duplex = FullDuplex;
  bool operator==(const TSnapshot&) const = default;
};

struct TMessage {
  TMessageKind Kind;
  std::string Text;
};

class ModemSettings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "modem_settings_test";
    static char* argv[] = {name, nullptr};
    // Creates the application only when none exists in the process. It is never deleted.
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  void SetUp() override {
    dir = fs::temp_directory_path() / ("modem_settings_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ResetSettingsVariables();
    ResetShellState();
    InitDemodulators();
    FreeFecDll();
    ShellOutCalls = {};
    // The ini file is written into the test directory, where IniWritten looks for it.
    ProgramFolder = dir.string() + "/";
    // A channel set-up with its own filters, so that stored values are those of mode 0.
    Default[1] = Default[2] = false;
    ModemType[1] = ModemType[2] = 0;
    LPFA[2] = 600;
    LPFB[2] = 300;
    TxDelay[2] = 250;
    // The filters are built from the values just set, so the coefficient tables in use match them.
    SetupChannel(1);
    SetupChannel(2);
    MessageSink = [this](TMessageKind k, std::string_view t) {
      messages.push_back({k, std::string(t)});
    };
    ModemSetCalls = {};
    // Records the pair of mode indexes handed back to the main window. The response window is
    // captured as an image instead of being shown.
    ModemSetCalls.SetMainModeIndexes = [this](int a, int b) { mainIndexes = {a, b}; };
    ModemSetCalls.ShowResponseWindow = [this](TForm4& w) { shown.push_back(w.Picture()); };
    form = std::make_unique<TForm5>();
  }
  void TearDown() override {
    // The dialog goes before the sinks are cleared, since their lambdas capture this fixture.
    form.reset();
    MessageSink = {};
    ModemSetCalls = {};
    ShellOutCalls = {};
    FreeDemodulators();
    fs::remove_all(dir);
  }
  bool IniWritten() const { return fs::exists(dir / "tessavim.ini"); }
  // Runs the dialog modally; `act` works on it once it is shown.
  int RunDialog(const std::function<void()>& act) {
    // ShowModemSettings blocks in the dialog's own loop, so a zero-delay timer runs act once that
    // loop is going. The return value is the dialog's result.
    QTimer::singleShot(0, form.get(), [this, act] {
      act();
      // A dialog still open (a refused Ok) is closed as from its title bar.
      if (form->isVisible()) form->close();
    });
    return form->ShowModemSettings();
  }
  QString Text(int n) const { return form->Edit[n]->text(); }

  fs::path dir;
  std::vector<TMessage> messages;
  std::pair<int, int> mainIndexes{-2, -2};
  std::vector<QImage> shown;
  std::unique_ptr<TForm5> form;
};

TEST_F(ModemSettings, TheFirstFieldThatIsNoIntegerIsNamedAndNothingIsApplied) {
  struct TCase {
    int Field;
    QString Text;
    bool DefaultsA; // the field is then disabled, and still checked
    const char* Message;
  };
  const std::vector<TCase> cases = {
      {11, "", false, "Check TXDelay value, must be integer number!"},
      {13, "", false, "Check TXDelay Taps value, must be integer number!"},
      {12, "12abc", false, "Check TXTail Taps value, must be integer number!"},
      {14, " \t ", false, "Check TXTail Taps value, must be integer number!"},
      {1, "4 00", false, "Check LPF value, must be integer number!"},
      {2, "1.5", false, "Check LPF Taps value, must be integer number!"},
      {4, "99999999999", false, "Check LPF value, must be integer number!"},
      {6, "-", false, "Check LPF Taps value, must be integer number!"},
      {3, "x", true, "Check LPF value, must be integer number!"},
      {5, "0x20", false, "Check LPF Taps value, must be integer number!"},
      {7, "500Hz", true, "Check TXLPF value, must be integer number!"},
      {8, "+", false, "Check LPF value, must be integer number!"},
      {9, "five", false, "Check TXLPF value, must be integer number!"},
      {10, "\x01", false, "Check LPF Taps value, must be integer number!"},
  };
  const TSnapshot before;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Field);
    messages.clear();
    mainIndexes = {-2, -2};
    // Each case starts from the stored settings. Fields 3 and 7 are checked even while ticking
    // channel A's Default box disables them.
    form->LoadControls();
    form->CheckBox[1]->setChecked(c.DefaultsA);
    // A later field that is bad too must not be the one reported.
    if (c.Field != 10) form->Edit[10]->setText("bad");
    form->Edit[c.Field]->setText(c.Text);
    // " 77 " is valid once trimmed. In case 11 the bad text goes into field 11 itself.
    form->Edit[11]->setText(c.Field == 11 ? c.Text : " 77 ");
    form->Button[7]->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Kind, TMessageKind::Warning);
    EXPECT_EQ(messages[0].Text, c.Message);
    // A refused Ok still leaves each field showing its text trimmed by TrimControls.
    EXPECT_EQ(Text(c.Field), TrimControls(c.Text));
    if (c.Field != 11) {
      EXPECT_EQ(Text(11), "77"); // trimmed, not stored
    }
    // Nothing was applied: no setting changed, no mode indexes were sent and no ini was written.
    EXPECT_TRUE(TSnapshot{} == before);
    EXPECT_EQ(mainIndexes, std::make_pair(-2, -2));
    EXPECT_FALSE(IniWritten());
  }
}

TEST_F(ModemSettings, IntegerFieldTakesWholeDecimalNumbersOnly) {
  struct TCase {
    const char* Text;
    bool Ok;
    int32_t Value;
  };
  // An optional sign and decimal digits within int32 are accepted. One past INT32_MAX, empty text,
  // a leading space, an exponent or a doubled sign are refused.
  const TCase cases[] = {{"0", true, 0},
                         {"-5", true, -5},
                         {"+12", true, 12},
                         {"2147483647", true, INT32_MAX},
                         {"-2147483648", true, INT32_MIN},
                         {"2147483648", false, 0},
                         {"", false, 0},
                         {" 1", false, 0},
                         {"1e3", false, 0},
                         {"--1", false, 0}};
  for (const TCase& c : cases) {
    // Starts at 12345, so a passing case must really have written the value.
    int32_t v = 12345;
    EXPECT_EQ(IntegerField(c.Text, v), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
  // Spaces, tabs and control characters go from both ends, so " \t\x02 42\r\n" becomes "42".
  EXPECT_EQ(TrimControls(QString(" \t\x02 42\r\n")), "42");
}

TEST_F(ModemSettings, OkAppliesSetsUpTheChannelsAndSavesTheFile) {
  const int result = RunDialog([this] {
    // Boxes first: each click puts the stored values back into the filter fields.
    form->CheckBox[3]->setChecked(true); // "non-AX25 filter" A
    form->CheckBox[4]->setChecked(false);
    form->CheckBox[6]->setChecked(true); // KISS B
    form->CheckBox[7]->setChecked(true); // full duplex A
    // Trimmed to 450 for LPFA[1] and 200 for LPFB[1].
    form->Edit[1]->setText(" 450 ");
    form->Edit[3]->setText("\t200");
    form->Edit[9]->setText("0"); // brought to 1 by the set-up
    // Fields 11 to 14 are TxDelay[1], TxTail[1], TxDelay[2] and TxTail[2]. A TxDelay of 0 is
    // stored as 1, like TXLPF.
    form->Edit[11]->setText("0");
    form->Edit[12]->setText("40");
    form->Edit[13]->setText("300");
    form->Edit[14]->setText("60");
    QTest::mouseClick(form->Button[7], Qt::LeftButton);
  });
  EXPECT_EQ(result, QDialog::Accepted);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Text(1), "450");
  EXPECT_EQ(LPFA[1], 450);
  EXPECT_EQ(LPFB[1], 200);
  EXPECT_EQ(TXLPF[2], 1);
  EXPECT_EQ(TxDelay[1], 1);
  EXPECT_EQ(TxDelay[2], 300);
  EXPECT_EQ(TxTail[1], 40);
  EXPECT_EQ(TxTail[2], 60);
  // Box 3 ticked gives NonAX25Frm[1] false, and box 4 cleared gives NonAX25Frm[2] true, so the
  // stored flag is the inverse of its box.
  EXPECT_FALSE(NonAX25Frm[1]);
  EXPECT_TRUE(NonAX25Frm[2]);
  EXPECT_TRUE(KISSOptimization[2]);
  EXPECT_FALSE(KISSOptimization[1]);
  EXPECT_TRUE(FullDuplex[1]);
  EXPECT_EQ(ModemType[1], 0);
  EXPECT_EQ(mainIndexes, std::make_pair(0, 0));
  // The filter in use is the new one.
  TCoefTable expect{};
  // Designing a low-pass with channel 1's tap count at 450 must reproduce the table the channel
  // now uses.
  DesignLowPass(LPFATap[1], expect, 450);
  EXPECT_EQ(Lpf1Coefs[1], expect);

  // What was saved comes back.
  ASSERT_TRUE(IniWritten());
  // Taken before the reset. After LoadSettings reads the ini back, the globals must equal it.
  const TSnapshot saved;
  ResetSettingsVariables();
  ProgramFolder = dir.string() + "/";
  LoadSettings();
  EXPECT_TRUE(TSnapshot{} == saved);
  EXPECT_EQ(LPFA[1], 450);
  EXPECT_FALSE(NonAX25Frm[1]);
}

TEST_F(ModemSettings, EnterInAFieldIsOk) {
  // A field of each kind and group: Enter applies the dialog as Ok does, and opens no
  // filter response window.
  for (const int n : {1, 4, 10, 11, 14}) {
    SCOPED_TRACE(n);
    messages.clear();
    shown.clear();
    const int result = RunDialog([this, n] {
      form->activateWindow();
      form->Edit[n]->setFocus();
      form->Edit[n]->setText("77");
      QTest::keyClick(form->Edit[n], Qt::Key_Return);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(messages.empty());
    // Ok is the default button, which is why Return in any line edit triggers it.
    EXPECT_TRUE(form->Button[7]->isDefault());
    EXPECT_TRUE(IniWritten());
  }
  // What the last cases left: field 1 sets LPFA[1], field 11 sets TxDelay[1] and field 14 sets
  // TxTail[2].
  EXPECT_EQ(LPFA[1], 77);
  EXPECT_EQ(TxDelay[1], 77);
  EXPECT_EQ(TxTail[2], 77);
}

TEST_F(ModemSettings, DefaultBoxShowsTheModeDefaultsDisabledAndOkStoresNoneOfThem) {
  uint16_t lpfa = 0, txlpf = 0, lpfaTap = 0, lpfb = 0, lpfbTap = 0;
  // Mode 0's defaults, which channel A's fields must show while its Default box is ticked.
  GetModeDefaults(0, lpfa, txlpf, lpfaTap, lpfb, lpfbTap);
  Default[1] = true;
  form->LoadControls();
  const std::vector<std::pair<int, uint16_t>> a = {
      {1, lpfa}, {2, lpfaTap}, {3, lpfb}, {5, lpfbTap}, {7, txlpf}};
  for (auto [n, v] : a) {
    EXPECT_EQ(Text(n), QString::number(v)) << n;
    EXPECT_FALSE(form->Edit[n]->isEnabled()) << n;
  }
  const std::vector<std::pair<int, uint16_t>> b = {
      {4, LPFA[2]}, {6, LPFATap[2]}, {8, LPFB[2]}, {10, LPFBTap[2]}, {9, TXLPF[2]}};
  for (auto [n, v] : b) {
    EXPECT_EQ(Text(n), QString::number(v)) << n;
    EXPECT_TRUE(form->Edit[n]->isEnabled()) << n;
  }
  // Fields 1 and 3 are disabled defaults, and text typed into them is not stored. Field 8 belongs
  // to channel B, so its 350 is stored in LPFB[2].
  form->Edit[1]->setText("777");
  form->Edit[3]->setText("111");
  form->Edit[8]->setText("350");
  form->Button[7]->click();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_TRUE(Default[1]);
  EXPECT_EQ(LPFA[1], lpfa);
  EXPECT_EQ(LPFB[1], lpfb);
  EXPECT_EQ(LPFB[2], 350);

  // Unticking brings the stored values back into the fields, enabled.
  form->CheckBox[1]->click();
  EXPECT_EQ(Text(1), QString::number(LPFA[1]));
  EXPECT_TRUE(form->Edit[1]->isEnabled());
}

TEST_F(ModemSettings, AnyBoxPutsTheStoredValuesBackIntoTheFields) {
  form->LoadControls();
  // Each of boxes 3 to 8 throws away the typed 999 and 888 and reloads fields 3 and 8 from LPFB.
  for (int box = 3; box <= 8; ++box) {
    form->Edit[3]->setText("999");
    form->Edit[8]->setText("888");
    form->CheckBox[box]->click();
    EXPECT_EQ(Text(3), QString::number(LPFB[1])) << box;
    EXPECT_EQ(Text(8), QString::number(LPFB[2])) << box;
  }
}

TEST_F(ModemSettings, ShowDrawsTheFilterInUseNotTheFields) {
  struct TCase {
    int Button;
    // Refers to the global tables, so each case sees the filter in use, not anything built from
    // the fields.
    const TCoefTable& Coefs;
    uint16_t Taps;
  };
  const std::vector<TCase> cases = {{1, Lpf1Coefs[1], LPFATap[1]},
                                    {2, Lpf1Coefs[2], LPFATap[2]},
                                    {3, Lpf2Coefs[1], LPFBTap[1]},
                                    {4, Lpf2Coefs[2], LPFBTap[2]}};
  form->LoadControls();
  for (int n = 1; n <= 10; ++n)
    form->Edit[n]->setText("60");
  std::vector<QImage> expected;
  for (const TCase& c : cases) {
    TForm4 reference;
    reference.ShowFilterResponse(c.Coefs, c.Taps);
    expected.push_back(reference.Picture());
    form->Button[c.Button]->click();
  }
  ASSERT_EQ(shown.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(shown[i] == expected[i]) << "button " << cases[i].Button;
  // The four filters differ, so each button drew its own.
  EXPECT_FALSE(shown[0] == shown[1]);
  EXPECT_FALSE(shown[0] == shown[2]);
  EXPECT_FALSE(shown[1] == shown[3]);
}

TEST_F(ModemSettings, CancelOrClosingChangesNothing) {
  const TSnapshot before;
  // Three ways out: the Cancel button (Button[8]), closing the window and Escape. Each follows
  // edits to every field and box.
  const std::vector<std::function<void(TForm5&)>> ends = {
      [](TForm5& f) { QTest::mouseClick(f.Button[8], Qt::LeftButton); },
      [](TForm5& f) { f.close(); },
      [](TForm5& f) { QTest::keyClick(&f, Qt::Key_Escape); },
  };
  for (size_t i = 0; i < ends.size(); ++i) {
    const int result = RunDialog([&, i] {
      for (int n = 1; n <= 14; ++n)
        form->Edit[n]->setText("123");
      for (int b = 1; b <= 8; ++b)
        form->CheckBox[b]->setChecked(!form->CheckBox[b]->isChecked());
      ends[i](*form);
    });
    EXPECT_EQ(result, QDialog::Rejected) << i;
    EXPECT_TRUE(TSnapshot{} == before) << i;
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(IniWritten());
    // The next showing starts from the settings again.
    form->LoadControls();
    EXPECT_EQ(Text(13), QString::number(TxDelay[2]));
    EXPECT_EQ(form->CheckBox[1]->isChecked(), Default[1]);
  }
}

TEST_F(ModemSettings, ListsHoldTheModeNamesAndAStoredModeOutsideTheTableReadsAsModeZero) {
  for (QComboBox* c : {form->ComboBox1, form->ComboBox2}) {
    // Each list holds the single mode name and cannot be edited.
    ASSERT_EQ(c->count(), 1);
    EXPECT_EQ(c->itemText(0), "ZureVer-1 500bd");
    EXPECT_FALSE(c->isEditable());
  }
  EXPECT_EQ(form->windowTitle(), "Modem settings");
  // Mode 7 is outside the list, so it shows as index 0, and Ok stores 0.
  ModemType[2] = 7;
  form->LoadControls();
  EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
  form->Button[7]->click();
  EXPECT_EQ(ModemType[2], 0);
}

} // namespace
