// The modem program: the main window runs start-up when created and shut-down when
// closed; between the two the sound input drives everything through the event loop.
#include "AX25_modem_set.h"
#include "AX25_set.h"
#include "ax25_about.h"
#include "ax25_filter.h"
#include "kv_config.h"
#include "kv_main.h"
#include "kv_message.h"

#include <QApplication>
#include <csignal>

int main(int argc, char** argv) {
  // A write past the file size limit, or into a pipe whose reader has gone, fails as any
  // other write does (the monitor log holds its lines, the sound client does without its
  // shared memory) instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName("tessavim");
  // Closing the main window ends the program even while a dialog is hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  MessageSink = ShowQtMessageBox;
  InstallCloseSignals();
  Form1 = new TForm1;
  Form1->FormCreate(FindProgramFolder());
  // The dialogs are made once, hidden, and reused; they go with the main window.
  Form2 = new TForm2(Form1);
  CreateForm3(Form1);
  Form4 = new TForm4(Form1);
  CreateForm5(Form1);
  if (Form1->windowState() & Qt::WindowMinimized)
    Form1->showMinimized();
  else
    Form1->show();
  const int rc = QApplication::exec();
  delete Form1;
  return rc;
}
