// How long the viewer takes to take in one live beacon and redraw its chart with a full
// store of 10000 records, as bars and as a line. Run with QT_QPA_PLATFORM=offscreen.
#include "chart_widget.h"
#include "main_window.h"
#include "module1.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

std::string Beacon(int16_t v) {
  std::string f("\x00\xFF\xFF\x00\x00TEST01\x00", 12);
  for (int i = 0; i < 7; ++i) {
    f += static_cast<char>(v & 0xFF);
    f += static_cast<char>((v >> 8) & 0xFF);
  }
  return f + '\x01';
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  TMainWindow w(dir.path());
  w.show();
  StoreInit();
  for (int i = 0; i < MaxRecords - 1; ++i)
    DecodeBeacon(Beacon(static_cast<int16_t>(i % 4000)), "2022-02-13 16:24:51.123 UTC");

  // KISS frame of one beacon (its bytes need no escaping).
  const std::string frame = "\xC0" + Beacon(1234) + "\xC0";
  const QByteArray bytes(frame.data(), static_cast<qsizetype>(frame.size()));
  for (const bool bars : {true, false}) {
    w.Check1->setChecked(bars);
    constexpr int rounds = 50;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i) {
      w.DataArrival(bytes); // store full after the first: decode, log, panel and chart
      w.MSChart1->repaint();
    }
    const double ms = t.nsecsElapsed() / 1e6 / rounds;
    std::printf("%-5s %d records: %.2f ms per live frame (intake, daily log, chart rebuilt and "
                "painted)\n",
                bars ? "bars" : "line", ViewerStore.RecordCount, ms);
  }
  return 0;
}
