// The main window's display panels on Qt's offscreen platform, started from a prepared
// program folder and fed sound buffers through the input handler: the waterfalls and
// their ruler as drawn on the paint boxes, the View items and the panel arrangement, and
// the status table. Screenshots go to screenshots/ beside the test programs' folder.
#include "AX25_set.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "ax25_status.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundin.h"
#include "kv_waterfall.h"
#include "started_window.h"
#include "testsignal.h"

#include "../host/agw_client.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTableWidget>
#include <QTcpServer>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

constexpr QRgb Black = 0xFF000000u;
constexpr QRgb White = 0xFFFFFFFFu;
constexpr QRgb Red = 0xFFFF0000u;

// Interleaved stereo as the sound card delivers it.
std::vector<uint8_t> Bytes(std::span<const int16_t> stereo) {
  std::vector<uint8_t> b;
  b.reserve(stereo.size() * 2);
  for (int16_t v : stereo) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return b;
}

// A full-scale sine centred on waterfall bin `bin` (0 for none), sample n.
int16_t ToneSample(int bin, long n) {
  if (bin == 0) return 0;
  return static_cast<int16_t>(std::lrint(32767 * std::sin(2 * M_PI * bin * (n % 2048) / 2048.0)));
}

class PanelsTest : public TStartedWindowTest {
protected:
  static void SetUpTestSuite() {
    TStartedWindowTest::SetUpTestSuite();
    Shots = QDir(QCoreApplication::applicationDirPath() + "/../screenshots").absolutePath();
    QDir().mkpath(Shots);
  }

  // Starts the window from a settings file; the test then plays the sound card itself,
  // one buffer at a time, with the ticks it chooses.
  void Create(const std::string& init, const std::string& window = "") {
    AgwPort = FreePort();
    WriteIni("[Init]\n" + init + "[AGWHost]\nPort=" + std::to_string(AgwPort) +
             "\n[Window]\nLeft=0\nTop=0\nWidth=764\nHeight=550\n" + window);
    StartWindow();
    ASSERT_TRUE(Messages.empty()) << Messages.front();
    CloseSoundInput();
    StopTimer();
    InputOpen = true;
    TimerEvent = 4;
  }

  // One buffer of tones centred on the given bins (0: silence) on the left and right.
  void FeedTones(int binA, int binB, int buffers) {
    for (int b = 0; b < buffers; ++b) {
      std::vector<int16_t> stereo;
      for (int i = 0; i < InputFrames; ++i, ++Sample) {
        stereo.push_back(ToneSample(binA, Sample));
        stereo.push_back(ToneSample(binB, Sample));
      }
      ASSERT_TRUE(MMWimData(Bytes(stereo)));
    }
  }

  // The modem running on a generated signal: beacons on channel A and a slow sweep on B,
  // about ten seconds, played again from its start when it runs out.
  static const std::vector<int16_t>& Signal() {
    static const std::vector<int16_t> stereo = [] {
      TTestSignal o;
      o.EbN0dB = 25;
      o.TrailSeconds = 3;
      std::vector<std::string> beacons;
      for (int n = 1; n <= 6; ++n)
        beacons.push_back(ZureVerBeacon(n));
      std::vector<int16_t> s = MakeZureVerSignal(beacons, o);
      double phase = 0;
      for (std::size_t i = 1; i < s.size(); i += 2) {
        const double t = double(i / 2) / o.SampleRate;
        phase += 2 * M_PI * (300 + 400 * t) / o.SampleRate;
        s[i] = static_cast<int16_t>(std::lrint(6000 * std::sin(phase)));
      }
      return s;
    }();
    return stereo;
  }
  // The next `buffers` buffers of the signal; a pending tick before each when `ticks`.
  void FeedSignal(int buffers, bool ticks) {
    const auto& s = Signal();
    for (int b = 0; b < buffers; ++b) {
      if (SignalAt + 2 * InputFrames > s.size()) SignalAt = 0;
      if (ticks) TimerEvent = 3;
      ASSERT_TRUE(MMWimData(Bytes(std::span(s).subspan(SignalAt, 2 * InputFrames))));
      SignalAt += 2 * InputFrames;
    }
  }
  static int SignalBuffers() { return static_cast<int>(Signal().size() / (2 * InputFrames)); }

  void Show() {
    Window->show();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }

  void Screenshot(const QString& name) {
    Show();
    EXPECT_TRUE(Window->grab().save(Shots + "/" + name)) << name.toStdString();
  }

  QRgb BoxPixel(const TPaintBox* box, int x, int y) { return box->Picture().pixel(x, y); }

  static inline QString Shots;
  long Sample = 0;
  std::size_t SignalAt = 0;
  uint16_t AgwPort = 0;
};

// ---- Waterfall lines ----

struct TToneCase {
  const char* Name;
  bool Colour;
  QRgb Peak;
};

TEST_F(PanelsTest, EachChannelsToneShowsAtItsBinOnItsOwnPaintBox) {
  for (const TToneCase& c : {TToneCase{"grey", false, White}, TToneCase{"colour", true, Red}}) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Create(std::string("DualChan=1\nDispMode=") + (c.Colour ? "1" : "0") + "\n", "Waterfall2=1\n");
    // 1500 Hz on channel A, 3515.6 Hz on channel B, at 12000 samples per second.
    constexpr int binA = 256, binB = 600;
    FeedTones(binA, binB, 12);
    for (auto [box, own, other] :
         {std::tuple{Window->PaintBox1, binA, binB}, std::tuple{Window->PaintBox3, binB, binA}}) {
      // Row 20 is the newest line, drawn from four full buffers of the tone.
      EXPECT_EQ(BoxPixel(box, own, 20), c.Peak);
      EXPECT_EQ(BoxPixel(box, other, 20), Black) << "the other channel's tone";
      EXPECT_EQ(BoxPixel(box, own + 40, 20), Black);
      // Four lines so far: row 23 is the first, row 24 still the picture's start.
      EXPECT_EQ(BoxPixel(box, own, 23), c.Peak);
      EXPECT_EQ(BoxPixel(box, own, 24), Black);
    }
  }
}

TEST_F(PanelsTest, ShownPictureFollowsTheLevelsOfTheNewestLine) {
  Create("DispMode=0\n");
  // A tone of 1/64 of full scale, below the level where the scale saturates.
  for (int b = 0; b < 6; ++b) {
    std::vector<int16_t> stereo;
    for (int i = 0; i < InputFrames; ++i, ++Sample) {
      stereo.push_back(static_cast<int16_t>(ToneSample(300, Sample) / 64));
      stereo.push_back(0);
    }
    ASSERT_TRUE(MMWimData(Bytes(stereo)));
  }
  // |X| = A * 2048 / 4 for the windowed tone, and level = 22 log2(|X| * 4.2e-7) + 255.
  const double level = 22 * std::log2(32767.0 / 64 * 512 * 4.2e-7) + 255;
  const QColor grey = QColor::fromRgb(BoxPixel(Window->PaintBox1, 300, 20));
  EXPECT_NEAR(grey.red(), level, 1);
  EXPECT_EQ(grey.red(), grey.green());
  EXPECT_EQ(grey.red(), grey.blue());
}

struct TViewCase {
  bool First, Second, Dual;
  int LinesA, LinesB; // over nine buffers
};

TEST_F(PanelsTest, ALineEveryThirdBufferOnlyWhileTheViewItemIsTicked) {
  const std::vector<TViewCase> cases = {
      {true, true, true, 3, 3},   {true, false, true, 3, 0}, {false, true, true, 0, 3},
      {false, false, true, 0, 0}, {true, true, false, 3, 0},
  };
  for (const TViewCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.First << c.Second << c.Dual);
    TearDown();
    SetUp();
    Create(std::string("DualChan=") + (c.Dual ? "1" : "0") + "\n",
           std::string("Waterfall1=") + (c.First ? "1" : "0") +
               "\nWaterfall2=" + (c.Second ? "1" : "0") + "\n");
    std::vector<std::pair<int, uint8_t>> lines; // buffer number, channel
    int buffer = 0;
    const auto draw = MainLoopCalls.DrawWaterfallLine;
    MainLoopCalls.DrawWaterfallLine = [&](uint8_t ch) {
      lines.emplace_back(buffer, ch);
      draw(ch);
    };
    for (buffer = 1; buffer <= 9; ++buffer)
      FeedTones(100, 200, 1);
    int a = 0, b = 0;
    for (auto [n, ch] : lines) {
      EXPECT_EQ(n % 3, 0) << "line at buffer " << n;
      (ch == 1 ? a : b) += 1;
    }
    EXPECT_EQ(a, c.LinesA);
    EXPECT_EQ(b, c.LinesB);
    // What the paint boxes show: a channel without lines keeps its black picture.
    EXPECT_EQ(BoxPixel(Window->PaintBox1, 100, 20), c.LinesA ? White : Black);
    EXPECT_EQ(BoxPixel(Window->PaintBox3, 200, 20), c.LinesB ? White : Black);
  }
}

TEST_F(PanelsTest, UntickedWaterfallStandsStillUntilTickedAgain) {
  Create("", "Waterfall1=1\n");
  FeedTones(100, 0, 3);
  ASSERT_EQ(BoxPixel(Window->PaintBox1, 100, 20), White);
  Window->Firstwaterfall1->trigger(); // unticks
  const QImage before = Window->PaintBox1->Picture().copy();
  FeedTones(400, 0, 6);
  EXPECT_EQ(Window->PaintBox1->Picture(), before);
  Window->Firstwaterfall1->trigger();
  FeedTones(400, 0, 3);
  EXPECT_EQ(BoxPixel(Window->PaintBox1, 400, 20), White);
  // The previous line moved down by one row only: none were drawn while unticked.
  EXPECT_EQ(BoxPixel(Window->PaintBox1, 100, 21), White);
  EXPECT_EQ(BoxPixel(Window->PaintBox1, 100, 22), Black);
}

TEST_F(PanelsTest, DisabledWaterfallDrawsNoLine) {
  Create("DisableUnit=2\n");
  const QImage before = Window->PaintBox1->Picture().copy();
  FeedTones(100, 0, 9);
  EXPECT_EQ(Window->PaintBox1->Picture(), before);
}

// ---- The ruler ----

struct TRulerCase {
  float Rate;
  int Marks;   // marks from 0 Hz
  int Visible; // those left of x = 1024
};

TEST_F(PanelsTest, RulerMarksAndLabelsAtTheirPixels) {
  // 12000: 61 marks, the last at x = 1024 just off the picture; 11025: 56 marks, the
  // last at 1022.
  for (const TRulerCase& c :
       {TRulerCase{12000, 61, 60}, TRulerCase{11025, 56, 56}, TRulerCase{8000, 41, 40}}) {
    SCOPED_TRACE(c.Rate);
    TearDown();
    SetUp();
    Create("");
    RXSampleRateCorr = c.Rate;
    // As the Settings dialog does after a change of the input rate.
    ASSERT_TRUE(SettingsCalls.DrawRuler);
    SettingsCalls.DrawRuler();
    FeedTones(0, 0, 3); // the next line brings the new ruler onto the paint box
    const QImage& shown = Window->PaintBox1->Picture();
    const float P = 2048.0f * 100.0f / c.Rate;
    int drawn = 0;
    for (int i = 0; i < c.Marks; ++i) {
      const long x = std::lrint(double(i) * P);
      if (x >= shown.width()) continue;
      SCOPED_TRACE(::testing::Message() << "mark " << i << " at " << x);
      const bool longMark = i % 5 == 0;
      EXPECT_EQ(shown.pixel(x, 19), White);
      EXPECT_EQ(shown.pixel(x, 17), White);
      EXPECT_EQ(shown.pixel(x, 16), longMark ? White : Black);
      EXPECT_EQ(shown.pixel(x, 14), longMark ? White : Black);
      EXPECT_EQ(shown.pixel(x, 13), Black);
      ++drawn;
      // Black between the marks.
      if (x + 5 < shown.width()) {
        for (int y = 13; y < 20; ++y)
          EXPECT_EQ(shown.pixel(x + 5, y), Black) << y;
      }
      // Labels every 1000 Hz above their marks (the one of 0 Hz falls off the left).
      if (i % 10 == 0 && i > 0 && x + 14 <= shown.width()) {
        bool text = false;
        for (int y = 1; y < 13; ++y)
          for (int tx = x - 12; tx < x + 14; ++tx)
            text = text || shown.pixel(tx, y) == White;
        EXPECT_TRUE(text) << "label " << i * 100;
      }
      // Nothing over the marks of 500 Hz.
      if (i % 10 == 5) {
        for (int y = 0; y < 13; ++y)
          for (int tx = x - 4; tx <= std::min<long>(x + 4, shown.width() - 1); ++tx)
            ASSERT_EQ(shown.pixel(tx, y), Black) << tx << "," << y;
      }
    }
    EXPECT_EQ(drawn, c.Visible);
  }
}

TEST_F(PanelsTest, RulerWithoutAUsableRateIsBlack) {
  Create("");
  for (float rate : {0.0f, -100.0f}) {
    RXSampleRateCorr = rate;
    Window->DrawRuler();
    const QImage ruler = Window->CompositeBitmap.copy(0, 0, 1024, 20);
    QImage black(ruler.size(), ruler.format());
    black.fill(Qt::black);
    EXPECT_EQ(ruler, black) << rate;
  }
}

// ---- Panels ----

TEST_F(PanelsTest, EveryViewCombinationStacksThePanelsWithoutGaps) {
  Create("DualChan=1\n", "Waterfall1=1\nWaterfall2=1\nStatTable=1\nMonitor=1\n");
  FeedSignal(SignalBuffers(), true);
  ASSERT_NE(Window->RxRichEdit1->toPlainText().indexOf("ZUREVER"), -1)
      << Window->RxRichEdit1->toPlainText().toStdString();
  Show();
  // The window can be as narrow as its design size although the paint boxes are wider.
  EXPECT_LE(Window->minimumSizeHint().width(), 764);

  QAction* items[4] = {Window->Firstwaterfall1, Window->Secondwaterfall1, Window->Statustable1,
                       Window->Monitor1};
  for (int mask = 0; mask < 16; ++mask) {
    const bool first = mask & 1, second = mask & 2, table = mask & 4, monitor = mask & 8;
    SCOPED_TRACE(::testing::Message() << "first " << first << " second " << second << " table "
                                      << table << " monitor " << monitor);
    const bool want[4] = {first, second, table, monitor};
    for (int k = 0; k < 4; ++k)
      if (items[k]->isChecked() != want[k]) items[k]->trigger();
    Show();
    EXPECT_EQ(ViewFlags, (std::array<bool, 5>{second, first, table, monitor, true}));

    const QWidget* central = Window->centralWidget();
    const int W = central->width(), H = central->height();
    auto top = [&](QWidget* p) { return p->mapTo(central, QPoint(0, 0)).y(); };
    ASSERT_TRUE(Window->Panel2->isVisible());
    EXPECT_EQ(top(Window->Panel2), 0);
    EXPECT_EQ(Window->Panel2->height(), 41);
    // From the bottom up: Panel1, Panel5, Panel3, each right on the one below.
    int y = H;
    struct TBottom {
      QWidget* Panel;
      bool Shown;
      int Height;
    };
    for (const TBottom& b :
         {TBottom{Window->Panel1, second, 88}, TBottom{Window->Panel5, first, 88},
          TBottom{Window->Panel3, table, 132}}) {
      ASSERT_EQ(b.Panel->isVisible(), b.Shown);
      if (!b.Shown) continue;
      y -= b.Height;
      EXPECT_EQ(top(b.Panel), y);
      EXPECT_EQ(b.Panel->height(), b.Height);
      EXPECT_EQ(b.Panel->width(), W);
    }
    // The monitor takes all that is left between the top bar and the bottom panels.
    ASSERT_EQ(Window->Panel4->isVisible(), monitor);
    if (monitor) {
      EXPECT_EQ(top(Window->Panel4), 41);
      EXPECT_EQ(Window->Panel4->height(), y - 41);
    }
    // The paint boxes keep their size, clipped by their panels.
    EXPECT_EQ(Window->PaintBox1->size(), QSize(1024, 88));
    EXPECT_EQ(Window->PaintBox3->isVisible(), second);
    Screenshot(QString("tessavim_view_%1%2%3%4.png")
                   .arg(first ? "W1" : "")
                   .arg(second ? "W2" : "")
                   .arg(table ? "T" : "")
                   .arg(monitor ? "M" : "")
                   .replace("_.png", "_none.png"));
  }
}

// ---- Status table ----

// Slots of a channel that carry a link.
int Links(uint8_t ch) {
  int n = 0;
  for (const TAX25Port& p : AX25Port[ch])
    n += p.State != LinkNoLink;
  return n;
}

TEST_F(PanelsTest, StatusTableShowsTheLinkAfterAConnectRequest) {
  Create("DualChan=1\n", "StatTable=1\nWaterfall2=1\n");
  QTableWidget* grid = Window->StringGrid1;
  ASSERT_EQ(grid->columnCount(), 11);
  const char* titles[] = {"MyCall",     "DestCall",  "Status",     "Sent pkts",
                          "Sent bytes", "Rcvd pkts", "Rcvd bytes", "Rcvd FC",
                          "CPS TX",     "CPS RX",    "Direction"};
  for (int c = 0; c < 11; ++c)
    EXPECT_EQ(grid->horizontalHeaderItem(c)->text(), titles[c]);
  ASSERT_EQ(grid->rowCount(), 1);

  // An AGWPE client asks for a link on the first port (channel A).
  agwtest::Client client(AgwPort);
  ASSERT_TRUE(client.Connected);
  client.Send(agwtest::Request(0, 'C', "N0CALL-1", "K1ABC-2"));
  ASSERT_TRUE(agwtest::PumpUntil([] { return Links(1) == 1; }));
  // Ten ticks leave the table as it was; the eleventh refreshes it.
  FeedSignal(10, true);
  EXPECT_EQ(grid->item(0, 0)->text(), "");
  FeedSignal(1, true);
  ASSERT_EQ(grid->rowCount(), 1);
  const QStringList want = {"N0CALL-1", "K1ABC-2", "Try link", "0", "0",       "0",
                            "0",        "0",       "0",        "0", "Outgoing"};
  for (int c = 0; c < 11; ++c)
    EXPECT_EQ(grid->item(0, c)->text(), want[c]) << c;

  // A second link on channel 2 and one on channel 1 come in channel, then slot order.
  client.Send(agwtest::Request(1, 'C', "N0CALL-1", "K3XYZ"));
  client.Send(agwtest::Request(0, 'C', "N0CALL-1", "K2DEF"));
  ASSERT_TRUE(agwtest::PumpUntil([] { return Links(1) == 2 && Links(2) == 1; }));
  // The rest of the signal, for the screenshot's waterfalls and monitor.
  FeedSignal(SignalBuffers() - 11, true);
  ASSERT_EQ(grid->rowCount(), 3);
  EXPECT_EQ(grid->item(1, 1)->text(), "K2DEF-0"); // the call form of SSID 0
  EXPECT_EQ(grid->item(2, 1)->text(), "K3XYZ-0");
  Screenshot("tessavim_status_table.png");

  // Hidden, the table still follows the links: all gone, one empty row.
  Window->Statustable1->trigger();
  client.Send(agwtest::Request(0, 'd', "N0CALL-1", "K1ABC-2"));
  client.Send(agwtest::Request(0, 'd', "N0CALL-1", "K2DEF"));
  client.Send(agwtest::Request(1, 'd', "N0CALL-1", "K3XYZ"));
  ASSERT_TRUE(agwtest::PumpUntil([] { return Links(1) == 0 && Links(2) == 0; }));
  FeedSignal(11, true);
  EXPECT_FALSE(Window->Panel3->isVisible());
  ASSERT_EQ(grid->rowCount(), 1);
  for (int c = 0; c < 11; ++c)
    EXPECT_EQ(grid->item(0, c)->text(), "") << c;
}

TEST_F(PanelsTest, StatusTableStandsStillWithoutTicks) {
  Create("", "StatTable=1\n");
  AX25Port[1][0].OwnCall = "N0CALL";
  AX25Port[1][0].RemoteCall = "K1ABC";
  AX25Connect(1, 0, "K1ABC,N0CALL");
  FeedSignal(30, false);
  EXPECT_EQ(Window->StringGrid1->rowCount(), 1);
  EXPECT_EQ(Window->StringGrid1->item(0, 0)->text(), "");
}

} // namespace
