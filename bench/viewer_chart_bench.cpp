// How long the viewer takes to redraw its chart with a full store of 10000 records, as bars
// and as a line, for data that changes slowly and for data that changes every row: one
// value after a live beacon, and the two temperatures after a Shift-click. Run with
// QT_QPA_PLATFORM=offscreen.
#include "chart_widget.h"
#include "main_window.h"
#include "module1.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

namespace {

std::string Beacon(const std::array<int16_t, 7>& v) {
  std::string f("\x00\xFF\xFF\x00\x00TEST01\x00", 12);
  for (const int16_t x : v) {
    f += static_cast<char>(x & 0xFF);
    f += static_cast<char>((x >> 8) & 0xFF);
  }
  return f + '\x01';
}

// Row i of a data set: values 0, 1 and 4 are the ones charted (one value, then the two
// temperatures).
struct TDataSet {
  const char* Name;
  std::function<std::array<int16_t, 7>(int i)> Row;
};

// Milliseconds per call of `redraw`, over enough rounds for a steady figure.
double Time(const std::function<void()>& redraw) {
  QElapsedTimer t;
  t.start();
  int rounds = 0;
  while (rounds < 3 || (rounds < 50 && t.elapsed() < 1500)) {
    redraw();
    ++rounds;
  }
  return t.nsecsElapsed() / 1e6 / rounds;
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  TMainWindow w(dir.path());
  w.show();
  // Until the window is exposed, a repaint paints nothing.
  while (!w.windowHandle() || !w.windowHandle()->isExposed())
    QApplication::processEvents();

  std::mt19937 random(19);
  std::uniform_int_distribution<int> any(-32768, 32767);
  auto same = [](int16_t a, int16_t b) { return std::array<int16_t, 7>{a, a, a, a, b, a, a}; };
  const TDataSet sets[] = {
      {"sawtooth", [&](int i) { return same(i % 4000, (i + 2000) % 4000); }},
      {"alternating", [&](int i) { return same(i % 2 ? 1 : 4, i % 2 ? 4 : 1); }},
      {"random",
       [&](int) {
         std::array<int16_t, 7> v;
         for (int16_t& x : v)
           x = static_cast<int16_t>(any(random));
         return v;
       }},
  };

  // KISS frame of one beacon (its bytes need no escaping); the store is full, so it is
  // logged and the chart redrawn, nothing stored.
  const std::string frame = "\xC0" + Beacon(same(1234, 1234)) + "\xC0";
  const QByteArray bytes(frame.data(), static_cast<qsizetype>(frame.size()));
  // A smaller store (the first argument) is charted with antialiasing.
  const int records = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, MaxRecords) : MaxRecords;
  std::printf("%d records, device pixel ratio %.2f, ms per redraw (chart rebuilt and painted)\n",
              records, w.devicePixelRatioF());
  std::printf("%-12s %12s %12s %12s %12s\n", "data", "1 bars", "1 line", "2 bars", "2 line");
  for (const TDataSet& set : sets) {
    StoreInit();
    for (int i = 0; i < records; ++i)
      DecodeBeacon(Beacon(set.Row(i)), "2022-02-13 16:24:51.123 UTC");
    double figures[4];
    int n = 0;
    for (const bool two : {false, true})
      for (const bool bars : {true, false}) {
        w.Check1->setChecked(bars);
        w.Option1_Click(1); // sets the chart type, which the two-value chart keeps
        figures[n++] = Time([&] {
          if (two)
            w.Option1_Click(1, Qt::ShiftModifier);
          else if (records == MaxRecords)
            w.DataArrival(bytes); // intake, daily log, panel and chart
          else
            w.Option1_Click(1);
          w.MSChart1->repaint();
        });
      }
    std::printf("%-12s %12.2f %12.2f %12.2f %12.2f\n", set.Name, figures[0], figures[1], figures[2],
                figures[3]);
  }
  return 0;
}
