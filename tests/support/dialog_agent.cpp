// Preloaded into the modem program by its tests, this works the program's own Settings
// dialog as a user does. When the file named by TV_DIALOG_AGENT appears, it is taken
// away, Settings > Devices is chosen in the main window, each check box whose caption is
// a line of the file is clicked, each line LABEL=TEXT puts TEXT into the field of that
// label, and OK is pressed; once the dialog has closed, the
// file's name with ".done" is written. Every message box the program shows, from its
// start on, is answered with OK and its text appended to the file's name with ".boxes".
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

enum class TStep { Waiting, Opening, Pressed };

struct TAgent {
  QString Path;
  TStep Step = TStep::Waiting;
  QStringList Boxes; // captions of the check boxes to click
  QDialog* Dialog = nullptr;
};
TAgent Agent;

void Append(const QString& suffix, const QString& line) {
  QFile f(Agent.Path + suffix);
  if (f.open(QIODevice::Append | QIODevice::Text)) f.write((line + "\n").toUtf8());
}

template <typename T, typename F> T* FindChild(QWidget* in, F match) {
  for (T* c : in->findChildren<T*>())
    if (match(c)) return c;
  return nullptr;
}

void AnswerBoxes() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
      Append(".boxes", box->text());
      box->done(QMessageBox::Ok);
    }
}

// Runs from the event loop, nested ones included; what may show a box or a dialog is
// queued, so that this never waits inside one.
void Poll() {
  AnswerBoxes();
  switch (Agent.Step) {
  case TStep::Waiting: {
    QFile f(Agent.Path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    Agent.Boxes = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    f.close();
    f.remove();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (QAction* devices =
              FindChild<QAction>(w, [](QAction* a) { return a->text() == "Devices"; })) {
        QTimer::singleShot(0, devices, &QAction::trigger);
        Agent.Step = TStep::Opening;
        return;
      }
    Append(".done", "no Devices command");
    return;
  }
  case TStep::Opening:
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (!dialog || !dialog->isVisible() || dialog->windowTitle() != "Settings") continue;
      for (const QString& line : Agent.Boxes) {
        if (const qsizetype eq = line.indexOf('='); eq > 0) {
          const QString label = line.left(eq);
          if (QLabel* l = FindChild<QLabel>(dialog, [&](QLabel* c) { return c->text() == label; }))
            if (auto* edit = qobject_cast<QLineEdit*>(l->buddy())) edit->setText(line.mid(eq + 1));
          continue;
        }
        if (QCheckBox* box =
                FindChild<QCheckBox>(dialog, [&](QCheckBox* c) { return c->text() == line; }))
          box->click();
      }
      QPushButton* ok =
          FindChild<QPushButton>(dialog, [](QPushButton* b) { return b->text() == "OK"; });
      if (!ok) return;
      Agent.Dialog = dialog;
      QTimer::singleShot(0, ok, &QPushButton::click);
      Agent.Step = TStep::Pressed;
      return;
    }
    return;
  case TStep::Pressed:
    if (Agent.Dialog->isVisible()) return;
    Agent.Step = TStep::Waiting;
    Append(".done", "closed");
    return;
  }
}

void StartAgent() {
  Agent.Path = qEnvironmentVariable("TV_DIALOG_AGENT");
  if (Agent.Path.isEmpty()) return;
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, [] { Poll(); });
  timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartAgent)
