// The modem program: the main window runs start-up when created and shut-down when
// closed; between the two the sound input drives everything through the event loop.
#include "kv_config.h"
#include "kv_main.h"
#include "kv_message.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("tessavim");
  // Closing the main window ends the program even while a dialog is hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  MessageSink = ShowQtMessageBox;
  InstallCloseSignals();
  Form1 = new TForm1;
  Form1->FormCreate(FindProgramFolder());
  // The About, Settings, Filter and Modem settings windows join here, created hidden.
  if (Form1->windowState() & Qt::WindowMinimized)
    Form1->showMinimized();
  else
    Form1->show();
  const int rc = QApplication::exec();
  delete Form1;
  return rc;
}
