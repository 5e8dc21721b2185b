// The main window on the offscreen platform: captions, the value panel, the chart and the
// slider as the user and the intake drive them.
#include "viewer_app.h"

#include "bounded_child.h"

#include "chart_widget.h"
#include "file_readers.h"
#include "kiss_intake.h"
#include "main_window.h"
#include "module1.h"
#include "module2.h"

#include <QAction>
#include <QCheckBox>
#include <QMenuBar>
#include <QStyleOptionFrame>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace viewer_test;

namespace {

class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    StoreInit();
    ClockInit();
  }
  void Open(const QByteArray& conf = "TCP_SERVER=localhost\r\nTCP_PORT=8100\r\n") {
    WriteConf(Dir, conf);
    W = std::make_unique<TMainWindow>(Dir.path());
    W->show();
  }
  // Record i has Packet Type i, temperatures 20+i and 30+i, voltage raw 400+i, antenna i%2.
  void Fill(int n, const char* day = "2022-02-13") {
    for (int i = 1; i <= n; ++i) {
      const auto v = static_cast<int16_t>(i);
      const std::string time =
          std::string(day) + " 16:" + (i < 10 ? "0" : "") + std::to_string(i % 60) + ":05.000 UTC";
      DecodeBeacon(Beacon(0, "TEST01",
                          {v, static_cast<int16_t>(20 + i), static_cast<int16_t>(400 + i), 300,
                           static_cast<int16_t>(30 + i), 12, 7},
                          static_cast<uint8_t>(i % 2)),
                   time);
    }
  }
  const TChartModel& Chart() const { return W->MSChart1->Model(); }

  QTemporaryDir Dir;
  std::unique_ptr<TMainWindow> W;
};

TEST_F(WindowTest, LayoutCaptionsAndMenus) {
  Open();
  EXPECT_EQ(W->windowTitle(), "Pyxtel (Quenrow)");
  EXPECT_EQ(W->centralWidget()->size(), QSize(695, 471));
  EXPECT_EQ(W->Check5->text(), "TCP client");
  EXPECT_FALSE(W->Check5->isChecked());
  EXPECT_TRUE(W->Check1->isChecked());
  EXPECT_EQ(W->Check1->text(), "B");
  EXPECT_EQ(W->Command1->text(), "S");
  EXPECT_TRUE(W->Command1->isVisible());
  EXPECT_EQ(W->MSChart1->toolTip(), "graphical value");
  EXPECT_EQ(W->Label2->text(), "[localhost:8100]");
  EXPECT_EQ(W->ImagePath, Dir.path() + "/");

  const char* names[8] = {"Packet Type",      "COM Temperature",     "Battery Voltage",
                          "Charging Current", "Battery Temperature", "Radiation",
                          "Number of Resets", "Antenna Deployed"};
  const QString units[8] = {"", "C", "mV", "mA", "C", QString::fromUtf8("µSv/hr"), "", ""};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(W->Option1[i]->text(), names[i]);
    EXPECT_EQ(W->Label1[i]->text(), units[i]);
  }

  QStringList menus;
  for (QAction* a : W->menuBar()->actions()) {
    QStringList entry{a->text()};
    if (a->menu())
      for (QAction* sub : a->menu()->actions())
        entry << sub->text();
    menus << entry.join('|');
  }
  EXPECT_EQ(menus, QStringList({"File|Open KISS File|Open SatNOGS CSV|Exit",
                                "TLM File|Write CSV File|Write TLM File", "Info"}));
}

// The width a control needs to show `text` whole beside the width it has, and where in the
// control the text lies.
struct TFit {
  QString what;
  QWidget* control;
  int need, room;
  bool rightAligned = false;
};
TFit FitOf(QAbstractButton* b) {
  return {b->text(), b, b->sizeHint().width(), b->width()};
}
TFit FitOf(QPushButton* b) {
  // A push button's own size hint asks for a minimum width beyond its text.
  const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin);
  return {b->text(), b, b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin, b->width()};
}
TFit FitOf(QLabel* l, const QString& text) {
  l->setText(text);
  return {text, l, l->sizeHint().width(), l->width(), (l->alignment() & Qt::AlignRight) != 0};
}
TFit FitOf(QLineEdit* e, const QString& text) {
  QStyleOptionFrame opt;
  opt.initFrom(e);
  opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
  const QRect inner = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
  // The line edit keeps two pixels free at either side of its text.
  const QMargins m = e->textMargins();
  return {text, e, e->fontMetrics().horizontalAdvance(text) + 4,
          inner.width() - m.left() - m.right(), (e->alignment() & Qt::AlignRight) != 0};
}

TEST_F(WindowTest, EveryCaptionAndLabelFitsItsBox) {
  Open();
  std::vector<TFit> fits;
  for (int i = 0; i < 8; ++i) {
    fits.push_back(FitOf(W->Option1[i]));
    fits.push_back(FitOf(W->Label1[i], W->Label1[i]->text()));
    // The widest value each box can hold.
    fits.push_back(FitOf(W->Text1[i], i == 2 ? "-327680" : i == 7 ? "YES" : "-32768"));
    W->Option1_Click(i);
    W->Frame1->ensurePolished();
    fits.push_back({W->Frame1->title(), W->Frame1,
                    W->Frame1->fontMetrics().horizontalAdvance(W->Frame1->title()) + 16,
                    W->Frame1->width()});
  }
  fits.push_back(FitOf(W->Check5));
  fits.push_back(FitOf(W->Check1));
  fits.push_back(FitOf(W->Command1));
  for (const char* state :
       {"[LOCALHOST:8100]", "Connection pending", "Peer is closing the connection"})
    fits.push_back(FitOf(W->Label2, state));
  fits.push_back(FitOf(W->Label5, "WWWWWW"));
  fits.push_back(FitOf(W->Label4, "RX Timestamp: 2022-02-13 16:24:51.123 UTC"));
  fits.push_back(FitOf(W->Text2, "#10000 / 10000"));

  const QWidget* client = W->centralWidget();
  const QList<QWidget*> controls = client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (const TFit& f : fits) {
    SCOPED_TRACE(f.what.toStdString());
    EXPECT_LE(f.need, f.room);
    const QRect box = f.control->geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), f.control->parentWidget()->size()).contains(box));
    // The text itself is covered by no other control of its row.
    if (f.control->parentWidget() != client) continue;
    const QRect text(f.rightAligned ? box.right() + 1 - f.need : box.left(), box.top(), f.need,
                     box.height());
    for (const QWidget* other : controls) {
      if (other == f.control || !other->isVisible()) continue;
      const QRect o = other->geometry();
      const int common = std::min(o.bottom(), box.bottom()) - std::max(o.top(), box.top()) + 1;
      if (2 * common <= std::min(o.height(), box.height())) continue; // another row
      EXPECT_FALSE(text.intersects(o)) << other->metaObject()->className() << " at " << o.x();
    }
  }
}

TEST_F(WindowTest, ConfHidesScreenshotAndKeepsImagePath) {
  // Saved by an editor that writes a UTF-8 byte-order mark: the first key still counts.
  const QByteArray conf = "\xEF\xBB\xBFSCREENSHOT=no\r\nIMAGE_PATH=/tmp/Shots/\r\n";
  Open(conf);
  EXPECT_FALSE(W->Command1->isVisible());
  EXPECT_EQ(W->ImagePath, "/tmp/Shots/");
  EXPECT_EQ(W->Label2->text(), "");
  // Read, never written.
  EXPECT_EQ(ReadFile(QDir(Dir.path()).filePath("conf.ini")), conf.toStdString());
}

TEST_F(WindowTest, SelectingAValueCaptionsHighlightsAndCharts) {
  Open();
  Fill(3);
  struct Case {
    int index;
    QString caption;
  };
  for (const Case& c : std::vector<Case>{{2, "Battery Voltage (mV)"},
                                         {0, "Packet Type"},
                                         {5, QString::fromUtf8("Radiation (µSv/hr)")}}) {
    QTest::mouseClick(W->Option1[c.index], Qt::LeftButton);
    EXPECT_EQ(W->SelectedValue, c.index);
    EXPECT_EQ(W->Frame1->title(), c.caption);
    EXPECT_TRUE(W->Option1[c.index]->isChecked());
    for (int i = 0; i < 8; ++i) {
      const QColor want = i == c.index ? QColor(255, 255, 192) : QColor(Qt::white);
      EXPECT_EQ(W->Text1[i]->palette().color(QPalette::Base), want) << c.index << " box " << i;
      if (i != c.index) {
        EXPECT_FALSE(W->Option1[i]->isChecked());
      }
    }
    ASSERT_EQ(Chart().Rows, 3);
    ASSERT_EQ(Chart().Series.size(), 1u);
    EXPECT_EQ(Chart().Series[0].Name, QString(c.caption).section(" (", 0, 0));
    EXPECT_FALSE(Chart().Series[0].Colour.has_value());
  }
  // One point per record, the time of day as row label, and record 1 on show afterwards.
  QTest::mouseClick(W->Option1[2], Qt::LeftButton);
  EXPECT_EQ(Chart().Series[0].Values, std::vector<double>({4010, 4020, 4030}));
  EXPECT_EQ(Chart().Labels, std::vector<QString>({"16:01:05", "16:02:05", "16:03:05"}));
  EXPECT_EQ(W->Text1[2]->text(), "4010");
  EXPECT_EQ(W->Text1[1]->text(), "21");
  EXPECT_EQ(W->Text1[7]->text(), "YES");
  EXPECT_EQ(W->Label4->text(), "RX Timestamp: 2022-02-13 16:01:05.000 UTC");
  EXPECT_EQ(W->Text2->text(), "#1 / 3");
}

TEST_F(WindowTest, ShiftClickDrawsTheTwoTemperatures) {
  Open();
  Fill(4);
  QTest::mouseClick(W->Option1[2], Qt::LeftButton);
  QTest::mouseClick(W->Option1[4], Qt::LeftButton, Qt::ShiftModifier);
  ASSERT_EQ(Chart().Series.size(), 2u);
  EXPECT_EQ(Chart().Series[0].Name, "COM Temperature");
  EXPECT_EQ(Chart().Series[1].Name, "Battery Temperature");
  EXPECT_EQ(Chart().Series[0].Colour, QColor(70, 130, 180));
  EXPECT_EQ(Chart().Series[1].Colour, QColor(34, 139, 34));
  EXPECT_EQ(Chart().Series[0].Values, std::vector<double>({21, 22, 23, 24}));
  EXPECT_EQ(Chart().Series[1].Values, std::vector<double>({31, 32, 33, 34}));

  // Shift on a value that is no temperature: the chart stays, the rest follows the click.
  QTest::mouseClick(W->Option1[5], Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(Chart().Series.size(), 2u);
  EXPECT_EQ(W->SelectedValue, 5);
  EXPECT_EQ(W->Frame1->title(), QString::fromUtf8("Radiation (µSv/hr)"));
  EXPECT_EQ(W->Text1[5]->palette().color(QPalette::Base), QColor(255, 255, 192));

  // The next click without Shift charts one value again: Shift is the click's own.
  QTest::mouseClick(W->Option1[1], Qt::LeftButton);
  EXPECT_EQ(Chart().Series.size(), 1u);
  QTest::mouseClick(W->Option1[1], Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(Chart().Series.size(), 2u);
}

TEST_F(WindowTest, ThreeValueChartHasItsThirdColour) {
  EXPECT_FALSE(ChartThreeValues(1, 4, 5).has_value());
  Fill(3);
  const auto m = ChartThreeValues(1, 4, 5);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Series.size(), 3u);
  EXPECT_EQ(m->Series[2].Name, "Radiation");
  EXPECT_EQ(m->Series[0].Colour, QColor(70, 130, 180));
  EXPECT_EQ(m->Series[1].Colour, QColor(34, 139, 34));
  EXPECT_EQ(m->Series[2].Colour, QColor(176, 48, 96));
  EXPECT_EQ(m->Series[2].Values, std::vector<double>({12, 12, 12}));
  EXPECT_FALSE(m->Bars.has_value());
}

TEST_F(WindowTest, BarsOrLineFollowCheckBoxB) {
  Open();
  Fill(2);
  QTest::mouseClick(W->Option1[3], Qt::LeftButton);
  EXPECT_TRUE(W->MSChart1->Bars());
  W->Check1->click();
  EXPECT_FALSE(W->MSChart1->Bars());
  EXPECT_EQ(Chart().Series[0].Name, "Charging Current");
  // The two-value chart keeps the type it finds.
  QTest::mouseClick(W->Option1[1], Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(Chart().Series.size(), 2u);
  EXPECT_FALSE(W->MSChart1->Bars());
  W->Check1->click();
  EXPECT_TRUE(W->MSChart1->Bars());
  EXPECT_EQ(Chart().Series.size(), 1u);
}

TEST_F(WindowTest, LabelSpacingBeyondOneHundredRows) {
  struct Case {
    int rows, step;
  };
  for (const Case& c :
       std::vector<Case>{{1, 0}, {100, 0}, {101, 2}, {125, 2}, {175, 4}, {10000, 200}})
    EXPECT_EQ(LabelStepFor(c.rows), c.step) << c.rows;

  Open();
  Fill(100);
  W->Option1_Click(0);
  EXPECT_EQ(Chart().LabelStep, 0);
  EXPECT_GE(W->MSChart1->EffectiveLabelStep(), 1);
  Fill(1);
  W->Option1_Click(0);
  EXPECT_EQ(Chart().Rows, 101);
  EXPECT_EQ(Chart().LabelStep, 2);
  EXPECT_EQ(W->MSChart1->EffectiveLabelStep(), 2);
}

TEST_F(WindowTest, EveryChartTextFitsInsideTheChart) {
  Open();
  for (const int rows : {1, 3, 7, 20, 49, 97, 99, 100, 101, 150, 1000, 10000}) {
    StoreInit();
    for (int i = 0; i < rows; ++i) {
      const QString t = QDateTime(QDate(2022, 2, 13), QTime(0, 0))
                            .addSecs(i * 7)
                            .toString("yyyy-MM-dd HH:mm:ss.zzz UTC");
      DecodeBeacon(Beacon(0, "TEST01", {-32768, 20, 32767, 300, 30, 12, 7}, 1), t.toStdString());
    }
    for (const bool bars : {true, false}) {
      W->Check1->setChecked(bars);
      for (const bool two : {false, true}) {
        SCOPED_TRACE(std::to_string(rows) + (bars ? " rows, bars" : " rows, line") +
                     (two ? ", two temperatures" : ""));
        if (two)
          QTest::mouseClick(W->Option1[1], Qt::LeftButton, Qt::ShiftModifier);
        else
          W->Option1_Click(2);
        const std::vector<TChartText> texts = W->MSChart1->Texts();
        ASSERT_FALSE(texts.empty());
        const QFontMetrics fm(W->MSChart1->font());
        const QRectF chart(QPointF(0, 0), W->MSChart1->size());
        // The check box "B" sits over the chart's bottom right corner.
        const QRectF boxB(W->Check1->geometry().translated(-W->MSChart1->pos()));
        QRectF lastRowLabel;
        for (const TChartText& t : texts) {
          SCOPED_TRACE(t.Text.toStdString());
          const double need = fm.horizontalAdvance(t.Text);
          EXPECT_LE(need, t.Upright ? t.Box.height() : t.Box.width());
          EXPECT_TRUE(chart.contains(t.Box))
              << t.Box.left() << ".." << t.Box.right() << " of " << chart.width();
          if (t.RowLabel && !t.Upright) {
            EXPECT_FALSE(lastRowLabel.intersects(t.Box));
            lastRowLabel = t.Box;
          }
          // An upright label is drawn from the top of its box down.
          const QRectF ink =
              t.Upright ? QRectF(t.Box.topLeft(), QSizeF(t.Box.width(), need)) : t.Box;
          EXPECT_FALSE(ink.intersects(boxB))
              << ink.left() << "," << ink.top() << " " << ink.width() << "x" << ink.height();
        }
      }
    }
  }
}

TEST_F(WindowTest, PanelShowsEachRecordAndClearsYes) {
  Open();
  Fill(2); // record 1 has antenna 1, record 2 has 0
  W->ShowRecord(1);
  EXPECT_EQ(W->Text1[7]->text(), "YES");
  W->ShowRecord(2);
  EXPECT_EQ(W->Text1[7]->text(), "");
  EXPECT_EQ(W->Text1[0]->text(), "2");
  // Beyond the count the store's contents show; outside the store nothing changes.
  W->ShowRecord(3);
  EXPECT_EQ(W->Text1[0]->text(), "0");
  EXPECT_EQ(W->Label4->text(), "RX Timestamp: ");
  W->ShowRecord(2);
  W->ShowRecord(0);
  W->ShowRecord(MaxRecords + 1);
  EXPECT_EQ(W->Text1[0]->text(), "2");
}

TEST_F(WindowTest, NoRecordsDrawsNothing) {
  Open();
  QTest::mouseClick(W->Option1[1], Qt::LeftButton, Qt::ShiftModifier);
  QTest::mouseClick(W->Option1[2], Qt::LeftButton);
  W->Check1->click();
  EXPECT_EQ(Chart().Rows, 0);
  EXPECT_EQ(W->Text2->text(), "#1 / 0");
  EXPECT_EQ(W->SliderPosition(), 1);
  EXPECT_EQ(W->Text1[0]->text(), "");
}

TEST_F(WindowTest, SliderBrowsesTheRecords) {
  Open();
  Fill(5);
  EXPECT_EQ(W->SliderMax(), 5);
  EXPECT_EQ(W->HScroll1->maximum(), 5);
  EXPECT_EQ(W->HScroll1->minimum(), 1);
  W->HScroll1->setValue(4);
  EXPECT_EQ(W->Text2->text(), "#4 / 5");
  EXPECT_EQ(W->Text1[0]->text(), "4");
  EXPECT_EQ(W->Label4->text(), "RX Timestamp: 2022-02-13 16:04:05.000 UTC");
  // A chart drawing ends on record 1, whatever the slider says.
  W->Option1_Click(0);
  EXPECT_EQ(W->Text1[0]->text(), "1");
  EXPECT_EQ(W->Text2->text(), "#4 / 5");
}

TEST_F(WindowTest, ANewWindowKeepsTheDecoderReachingIt) {
  Open();
  auto second = std::make_unique<TMainWindow>(Dir.path());
  W.reset();
  Fill(2);
  EXPECT_EQ(second->Label5->text(), "TEST01");
  EXPECT_EQ(second->SliderMax(), 2);
}

TEST_F(WindowTest, BeaconTextIsShownRaw) {
  Open();
  DecodeBeacon(Beacon(0, "<b>x</", {}, 0), "");
  EXPECT_EQ(W->Label5->text(), "<b>x</");
  EXPECT_EQ(W->Label5->textFormat(), Qt::PlainText);
  DecodeBeacon(Beacon(0, std::string("\xB5\x01Z\xFF\x0D\x0A", 6), {}, 0), "");
  EXPECT_EQ(W->Label5->text(), QString::fromLatin1("\xB5\x01Z\xFF\x0D\x0A", 6));
}

TEST_F(WindowTest, ScreenshotOfAFilledWindow) {
  Open();
  Fill(120);
  W->Option1_Click(2);
  W->HScroll1->setValue(7);
  QApplication::processEvents();
  const QPixmap shot = W->grab();
  EXPECT_EQ(shot.size(), W->size());
  // Saved beside the test programs for a person to look at.
  EXPECT_TRUE(shot.save("viewer_main_window.png"));
  QImage img = shot.toImage();
  // Bars drawn in the chart's own colour somewhere in the chart area.
  const QRect chart(W->MSChart1->mapTo(W.get(), QPoint(0, 0)), W->MSChart1->size());
  bool bar = false;
  for (int x = chart.left(); x < chart.right() && !bar; ++x)
    for (int y = chart.top(); y < chart.bottom() && !bar; ++y)
      bar = img.pixelColor(x, y) == QColor(52, 101, 164);
  EXPECT_TRUE(bar);
}

// Both open commands given, among a good file, what a reader cannot hold or would wait on for
// good: the window reads the good file, says in its status line why each other one was not read,
// and lives on. Run in a child held to a little more address space than it uses, so that the
// sparse file is larger than its memory.
TEST_F(WindowTest, AFileThatCannotBeReadIsToldInTheStatusLine) {
  Open();
  const QDir dir(Dir.path());
  const QString folder = dir.filePath("a folder.kss"), pipe = dir.filePath("pipe.kss"),
                huge = dir.filePath("huge.kss"), good = dir.filePath("good.kss");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  QFile f(good);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // A beacon that is also a SatNOGS line of its own, so both readers store it.
  f.write(QByteArray::fromStdString("x\r\n2022-02-13 16:00:01," +
                                    Hex(Beacon(0, "TEST01", {}, 0).substr(1)) + "\r\n" +
                                    KissFrame(Beacon(0, "TEST01", {}, 0))));
  f.close();
  QStringList chosen{pipe, good, folder};
  QString want = folder + " could not be read: Is a directory; ";
  if (AllocationFailuresThrow) {
    QFile h(huge);
    ASSERT_TRUE(h.open(QIODevice::WriteOnly));
    ASSERT_TRUE(h.resize(qint64{1} << 40));
    chosen << huge;
    want += huge + " could not be read: Cannot allocate memory; ";
  }
  want += pipe + " could not be read: not a regular file";
  W->ChooseFiles = [&](const QString&) { return std::optional<QStringList>(chosen); };
  W->ShowMessage = [](const QString& title, const QString& text) {
    ADD_FAILURE() << title.toStdString() << ": " << text.toStdString();
  };
  // A forked child has none of the parent's threads, and painting waits on them.
  QApplication::processEvents();
  W->hide();
  for (QAction* command : {W->MnuOpenKISSFile, W->MnuOpenServerLog}) {
    const TChildOutcome r = InBoundedChild(
        [&] {
          command->trigger();
          QApplication::processEvents();
          return std::to_string(ViewerStore.RecordCount) + "|" + W->Text4->text().toStdString();
        },
        30, std::size_t{1} << 30);
    EXPECT_TRUE(r.Ended()) << command->text().toStdString() << ": " << r.How();
    EXPECT_EQ(r.Text, "1|" + want.toStdString()) << command->text().toStdString();
  }
  // A file read whole leaves the status line as it was: the path.
  W->show();
  chosen = QStringList{good};
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(W->Text4->text(), good);
  EXPECT_EQ(ViewerStore.RecordCount, 1);
}

// A pipe left under the settings file's name, with no writer, does not hold the start-up: the
// window comes up with the defaults. In a child, as the start-up may hang for good.
TEST_F(WindowTest, APipeAsTheSettingsFileDoesNotHoldTheStartUp) {
  ASSERT_EQ(mkfifo(QFile::encodeName(QDir(Dir.path()).filePath("conf.ini")).constData(), 0600), 0);
  const TChildOutcome r = InBoundedChild(
      [&] {
        TMainWindow w(Dir.path());
        return w.ImagePath.toStdString() + "|" + (w.Command1->isHidden() ? "hidden" : "shown");
      },
      30);
  EXPECT_TRUE(r.Ended()) << r.How();
  EXPECT_EQ(r.Text, Dir.path().toStdString() + "/|shown");
}

} // namespace
