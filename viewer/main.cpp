// tlmview: shows the telemetry beacons that the modem's KISS server delivers.
#include "main_window.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TMainWindow w(QCoreApplication::applicationDirPath());
  w.show();
  return app.exec();
}
