// The mode-list combo box on the offscreen platform, wired to the channel set-up as the
// main window wires it.
#include "kv_combobox.h"

#include "ax25_demod.h"
#include "kv_modes.h"
#include "kv_settings.h"
#include "kv_shellcalls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// Tests the mode combo box on a real Qt window drawn on the offscreen platform. Each test builds a
// window that holds the box and a line edit. The fixture connects the box's ModePicked signal to
// ModeListChange for channel 1, and counts caption updates as channel set-ups. Filling the list
// must select an entry without a set-up. A mouse pick of the entry that is already current must
// set the channel up again and leave no widget with focus. Keys or wheel events on the closed list
// must change nothing.
class ModeList : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // QApplication needs argc and argv to stay valid for its whole life, so they are static. The
    // instance is made once for the suite and shared by every test.
    static int argc = 1;
    static char name[] = "combobox_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }
  void SetUp() override {
    ResetSettingsVariables();
    InitDemodulators();
    ShellOutCalls = {};
    // Each UpdateCaption call counts as one channel set-up. The tests expect setups to stay 0
    // after filling and to be exactly 1 after a pick.
    ShellOutCalls.UpdateCaption = [this] { ++setups; };
    window.resize(300, 100);
    other = new QLineEdit(&window);
    other->move(0, 50);
    combo = new TComboBox(&window);
    QObject::connect(combo, &TComboBox::ModePicked,
                     [](const QString& text) { ModeListChange(1, text.toStdString()); });
    combo->FillModes({"ZureVer-1 500bd"}, "ZureVer-1 500bd");
    window.show();
    // Mouse and key events only reach a window that is exposed, so every test waits for that
    // before it starts.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    ShellOutCalls = {};
    FreeDemodulators();
  }

  QWidget window;
  QLineEdit* other = nullptr;
  TComboBox* combo = nullptr;
  int setups = 0;
};

TEST_F(ModeList, FillingSelectsWithoutSettingTheChannelUp) {
  EXPECT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->currentText(), "ZureVer-1 500bd");
  EXPECT_FALSE(combo->isEditable());
  // The entries come back sorted: b, a, c are listed as a, b, c, and c is current at index 2.
  // Filling still causes no set-up.
  combo->FillModes({"b", "a", "c"}, "c");
  EXPECT_EQ(combo->itemText(0), "a");
  EXPECT_EQ(combo->itemText(2), "c");
  EXPECT_EQ(combo->currentIndex(), 2);
  EXPECT_EQ(setups, 0);
}

TEST_F(ModeList, PickingTheSelectedEntrySetsTheChannelUpAgainAndLeavesNoFocus) {
  // These values differ from the mode's own, so the set-up shows by putting them back: LPFA to 400
  // and the slice level to 0.
  LPFA[1] = 9000;
  Detectors[0].SliceLevel[1] = 0.5f;
  combo->setFocus();
  combo->showPopup();
  QAbstractItemView* v = combo->view();
  ASSERT_TRUE(v->isVisible());
  const QRect r = v->visualRect(v->model()->index(0, 0));
  // This clicks the only row, which is already current, so the index does not change. The set-up
  // count shows that the pick is reported anyway.
  QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, r.center());
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(LPFA[1], 400);
  EXPECT_EQ(Detectors[0].SliceLevel[1], 0.0f);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

TEST_F(ModeList, KeysAndTheWheelOverTheClosedListChangeNothing) {
  combo->FillModes({"a", "b", "c"}, "b");
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Home, Qt::Key_End, Qt::Key_C, Qt::Key_Space,
                      Qt::Key_Return}) {
    combo->setFocus();
    QTest::keyClick(combo, key);
    EXPECT_EQ(combo->currentIndex(), 1) << key;
    EXPECT_FALSE(combo->hasFocus()) << key;
  }
  for (int delta : {120, -120, 480}) {
    // Wheel deltas of one notch up, one notch down and four notches. The box accepts each event,
    // so none goes on to the parent, and the selection stays.
    QWheelEvent wheel(QPointF(5, 5), combo->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &wheel);
    EXPECT_TRUE(wheel.isAccepted());
    EXPECT_EQ(combo->currentIndex(), 1) << delta;
  }
  EXPECT_EQ(setups, 0);
  EXPECT_FALSE(combo->view()->isVisible());
}

} // namespace
