/*
 * Builds and runs the main window: value selectors, value boxes, a chart, a record slider and a
 * status line, fed either by live KISS frames from the TCP client or by files read through the
 * File menu. Construction runs BuildWindow, which creates and wires every control, then FormLoad,
 * which fills the hooks that the decoder, the message code and the file readers call back into,
 * reads the configuration and starts the one-second state timer. Received data and finished file
 * reads both end by setting the slider, showing a record and redrawing the chart of the selected
 * value. The TLM menu writes exports named after the last file read, and the S button saves a
 * picture of the window.
 */
#include "main_window.h"

#include "chart_widget.h"
#include "exports.h"
#include "file_readers.h"
#include "info_window.h"
#include "kiss_intake.h"
#include "module1.h"
#include "module3.h"
#include "module5.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>

#include <cmath>
#include <csignal>

namespace {

// Window coordinates are laid out in twips, 15 to a pixel.
int Px(int twips) {
  // Rounds to the nearest pixel: 120 twips gives 8 pixels, 1815 gives 121.
  return static_cast<int>(std::nearbyint(twips / 15.0));
}
QRect Tw(int left, int top, int width, int height) {
  return QRect(Px(left), Px(top), Px(width), Px(height));
}

const QColor WindowColour{240, 240, 240};
// The window whose routines the decoder's hooks call.
const TMainWindow* HookOwner = nullptr;
const QColor SelectedBox{255, 255, 192};

QString Latin1(std::string_view s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// Up to 15 significant digits without trailing zeros: 3.5 stays "3.5", and 1e20 shows as "1e+20".
QString ValueText(double v) {
  return QString::number(v, 'g', 15);
}

void SetBoxColour(QLineEdit* box, const QColor& c) {
  QPalette pal = box->palette();
  pal.setColor(QPalette::Base, c);
  box->setPalette(pal);
}

} // namespace

void TValueSelector::mousePressEvent(QMouseEvent* e) {
  // The clicked signal is emitted inside the base release handler, before Buttons is reset, so
  // Option1_Click reads the state of this very click.
  Modifiers = e->modifiers();
  Buttons = e->buttons();
  QRadioButton::mousePressEvent(e);
}

void TValueSelector::mouseReleaseEvent(QMouseEvent* e) {
  Modifiers = e->modifiers();
  // At release, buttons() no longer lists the button just let go, so it is added from button().
  Buttons |= e->button();
  QRadioButton::mouseReleaseEvent(e);
  Buttons = {};
}

void TValueSelector::keyReleaseEvent(QKeyEvent* e) {
  Modifiers = e->modifiers();
  // A click made with the keyboard carries modifiers but no mouse buttons.
  Buttons = {};
  QRadioButton::keyReleaseEvent(e);
}

void TLamp::SetColour(const QColor& c) {
  Fill = c;
  update();
}

void TLamp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Fill);
  p.setPen(Qt::black);
  // The outline is inset one pixel on the right and bottom so that it stays inside rect().
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

TMainWindow::TMainWindow(const QString& programFolder, QWidget* parent)
    : QMainWindow(parent), ProgramFolder(programFolder) {
  BuildWindow();
  FormLoad();
}

TMainWindow::~TMainWindow() {
  // Only the window that filled the hooks empties them.
  if (HookOwner != this) return;
  HookOwner = nullptr;
  BeaconHooks = {};
  Module5Hooks = {};
  FileReadHooks = {};
}

void TMainWindow::BuildWindow() {
  setWindowTitle(QStringLiteral("Pyxtel (Quenrow)"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);

  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  MnuOpenKISSFile = file->addAction(QStringLiteral("Open KISS File"));
  MnuOpenServerLog = file->addAction(QStringLiteral("Open SatNOGS CSV"));
  MenuFileExit = file->addAction(QStringLiteral("Exit"));
  QMenu* tlm = menuBar()->addMenu(QStringLiteral("TLM File"));
  WriteCSVFile = tlm->addAction(QStringLiteral("Write CSV File"));
  WriteTLMFile = tlm->addAction(QStringLiteral("Write TLM File"));
  MnuInfo = menuBar()->addAction(QStringLiteral("Info"));
  connect(MnuOpenKISSFile, &QAction::triggered, this, [this] { MnuOpenKISSFile_Click(); });
  connect(MnuOpenServerLog, &QAction::triggered, this, [this] { MnuOpenServerLog_Click(); });
  connect(WriteCSVFile, &QAction::triggered, this, [this] { WriteCSVFile_Click(); });
  connect(WriteTLMFile, &QAction::triggered, this, [this] { WriteTLMFile_Click(); });
  connect(MnuInfo, &QAction::triggered, this, [this] { MnuInfo_Click(); });
  connect(MenuFileExit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

  auto* client = new QWidget(this);
  // 10425 by 7065 twips, that is 695 by 471 pixels.
  client->setFixedSize(Px(10425), Px(7065));
  client->setAutoFillBackground(true);
  QPalette pal = client->palette();
  pal.setColor(QPalette::Window, WindowColour);
  client->setPalette(pal);
  // The layout was made for a narrow 8-point face; a slightly condensed one keeps the
  // captions inside their places.
  QFont base = client->font();
  base.setPixelSize(11);
  base.setStretch(90);
  client->setFont(base);
  setCentralWidget(client);

  Check5 = new QCheckBox(QStringLiteral("TCP client"), client);
  Check5->setGeometry(Tw(120, 120, 1215, 255));
  Shape10 = new TLamp(client);
  Shape10->setGeometry(Tw(1560, 180, 255, 135));
  Label2 = new QLabel(client);
  Label2->setGeometry(Tw(1920, 120, 4215, 255));
  Label2->setTextFormat(Qt::PlainText);
  Label2->setStyleSheet(QStringLiteral("color: rgb(128,128,128)"));
  Label5 = new QLabel(client);
  Label5->setGeometry(Tw(6000, 120, 4215, 255));
  // Received bytes: never read as markup.
  Label5->setTextFormat(Qt::PlainText);
  Label5->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Label5->setStyleSheet(QStringLiteral("color: rgb(0,0,255); font-weight: bold"));

  // Three rows of three cells: index i goes to row i/3 and column i%3, so index 4 sits in the
  // middle of the second row.
  const int tops[3] = {600, 840, 1080};
  const int lefts[3] = {120, 3600, 7080};
  for (int i = 0; i < ValueCount; ++i) {
    const int top = tops[i / 3], left = lefts[i % 3];
    Option1[i] = new TValueSelector(client);
    Option1[i]->setGeometry(Tw(left, top, 1815, 255));
    Text1[i] = new QLineEdit(client);
    Text1[i]->setGeometry(Tw(left + 1920, top, 735, 285));
    SetBoxColour(Text1[i], Qt::white);
    Label1[i] = new QLabel(client);
    Label1[i]->setGeometry(Tw(left + 2760, top, 495, 255));
    Label1[i]->setTextFormat(Qt::PlainText);
    connect(Option1[i], &QRadioButton::clicked, this, [this, i] {
      Option1_Click(i, Option1[i]->ClickModifiers(), Option1[i]->ClickButtons());
    });
  }

  Label4 = new QLabel(client);
  // Right-aligned, so it grows to the left where wider faces need the room.
  Label4->setGeometry(Tw(4440, 1320, 5895, 255));
  Label4->setTextFormat(Qt::PlainText);
  Label4->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont bold = base;
  bold.setBold(true);
  Label4->setFont(bold);

  Frame1 = new QGroupBox(client);
  Frame1->setGeometry(Tw(120, 1560, 10215, 4935));
  Frame1->setStyleSheet(QStringLiteral("QGroupBox { font-weight: bold; font-size: 9.75pt; }"));
  MSChart1 = new TValueChart(Frame1);
  MSChart1->setGeometry(Tw(120, 240, 9975, 4575));
  MSChart1->setToolTip(QStringLiteral("graphical value"));
  MSChart1->setFont(base);
  Check1 = new QCheckBox(QStringLiteral("B"), Frame1);
  Check1->setGeometry(Tw(9720, 4560, 375, 255));
  Check1->setFont(base);
  // If the caption needs more room than its place, the box widens to the left, keeping its right
  // edge where it was.
  if (const int need = Check1->sizeHint().width(); need > Check1->width())
    Check1->setGeometry(Check1->geometry().adjusted(Check1->width() - need, 0, 0, 0));
  Check1->setChecked(true);
  Check1->raise();
  // Runs after any widening, so the chart is told the box's final area, in the chart's own
  // coordinates.
  MSChart1->SetCovered(QRectF(Check1->geometry().translated(-MSChart1->pos())));
  connect(Check1, &QCheckBox::clicked, this,
          [this] { DrawChart(ChartValue(SelectedValue, Check1->isChecked())); });

  Command1 = new QPushButton(QStringLiteral("S"), client);
  Command1->setGeometry(Tw(120, 6600, 495, 315));
  connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
  Text4 = new QLineEdit(client);
  Text4->setGeometry(Tw(720, 6600, 7095, 285));
  Text4->setReadOnly(true);
  Text4->setFrame(false);
  QPalette statusPal = Text4->palette();
  statusPal.setColor(QPalette::Base, WindowColour);
  statusPal.setColor(QPalette::Text, QColor(128, 128, 128));
  Text4->setPalette(statusPal);
  Text2 = new QLineEdit(client);
  Text2->setGeometry(Tw(7920, 6720, 975, 285));
  Text2->setReadOnly(true);
  Text2->setFrame(false);
  Text2->setAlignment(Qt::AlignRight);
  QPalette posPal = Text2->palette();
  posPal.setColor(QPalette::Base, WindowColour);
  Text2->setPalette(posPal);
  HScroll1 = new QScrollBar(Qt::Horizontal, client);
  HScroll1->setGeometry(Tw(9000, 6600, 1335, 375));
  // With no records the range is 1..1; SetSliderMax widens it.
  HScroll1->setRange(1, 1);
  HScroll1->setValue(1);
  connect(HScroll1, &QScrollBar::valueChanged, this, [this] { HScroll1_Change(); });

  connect(Check5, &QCheckBox::clicked, this, [this](bool on) { Check5_Click(on); });
  Timer1.setInterval(1000);
  // Each tick polls the connection state, and Winsock_State also recolours the lamp.
  connect(&Timer1, &QTimer::timeout, this, [this] { Label2->setText(Winsock_State()); });
  connect(&Winsock1, &TWinsock::DataArrival, this, &TMainWindow::DataArrival);

  // Fixes the window at its laid-out size, then centres it on the primary screen's available area.
  setFixedSize(sizeHint());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = frameGeometry();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
}

void TMainWindow::FormLoad() {
  // Beyond a file size limit a write then fails and is reported, instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // The hook lambdas capture this; HookOwner lets the destructor clear them only when they belong
  // to this window.
  HookOwner = this;
  BeaconHooks.SetSliderMax = [this](int max) { SetSliderMax(max); };
  BeaconHooks.ShowBeaconText = [this](std::string_view text) { Label5->setText(Latin1(text)); };
  Module5Hooks.ShowInformation = [this](std::string_view text) {
    QMessageBox::information(this, windowTitle(), Latin1(text));
  };
  FileReadHooks.ShowProgress = [this](int line) { Text2->setText(QString::number(line)); };
  FileReadHooks.LetEventsRun = [] { QCoreApplication::processEvents(); };
  // An empty answer counts as cancelled; OpenFiles then reads the previous list again.
  ChooseFiles = [this](const QString& filter) -> std::optional<QStringList> {
    const QStringList paths = QFileDialog::getOpenFileNames(this, {}, {}, filter);
    if (paths.isEmpty()) return std::nullopt;
    return paths;
  };
  ShowMessage = [this](const QString& title, const QString& text) {
    QMessageBox::information(this, title, text);
  };
  FileReadersInit();
  // Captions must be set before FitCaptions measures them.
  SetValueCaptions();
  FitCaptions();
  // Screenshots go to the program folder unless the configuration names another one.
  ImagePath = ProgramFolder + QLatin1Char('/');
  Conf = ReadConfFile(ProgramFolder);
  if (Conf.HasImagePath) ImagePath = Conf.ImagePath;
  Winsock1.SetRemote(Conf.TcpServer, Conf.TcpPort);
  if (!Conf.Label2.isEmpty()) Label2->setText(Conf.Label2);
  Command1->setVisible(Conf.ScreenshotVisible);
  KissIntakeInit(ProgramFolder);
  Timer1.start();
}

void TMainWindow::FitCaptions() {
  // The value names were laid out for a narrower face: the selectors' face is condensed
  // until the longest name fits beside its button.
  QFont names = Option1[0]->font();
  // Stretch steps down one percent at a time from the inherited face's (90 from BuildWindow); the
  // loop stops above 50, so 51 is the narrowest face tried, and it is kept even when nothing fits.
  for (int stretch = names.stretch(); stretch > 50; --stretch) {
    names.setStretch(stretch);
    bool fit = true;
    for (TValueSelector* o : Option1) {
      o->setFont(names);
      fit = fit && o->sizeHint().width() <= o->width();
    }
    if (fit) break;
  }
  // A unit grows to the right, into the gap before the next cell or the window's edge.
  for (QLabel* unit : Label1)
    if (const int need = unit->sizeHint().width(); need > unit->width())
      unit->resize(need, unit->height());
  // The record position grows to the left, into the status line, as it is right-aligned.
  const QString widest = QStringLiteral("#%1 / %1").arg(MaxRecords);
  // Four pixels of margin; when Text2 widens to the left, the status line is cut back so that it
  // ends before Text2 begins.
  if (const int need = Text2->fontMetrics().horizontalAdvance(widest) + 4; need > Text2->width()) {
    Text2->setGeometry(Text2->geometry().adjusted(Text2->width() - need, 0, 0, 0));
    if (const int right = Text2->x() - 4; Text4->geometry().right() >= right)
      Text4->resize(right - Text4->x(), Text4->height());
  }
}

void TMainWindow::SetValueCaptions() {
  for (int i = 0; i < ValueCount; ++i)
    Option1[i]->setText(Latin1(ValueTable[i].Name));
  // Units are set here only for values 1 to 5.
  for (int i = 1; i <= 5; ++i)
    Label1[i]->setText(Latin1(ValueTable[i].Unit));
}

void TMainWindow::ShowRecord(int n) {
  // Slider positions map straight onto store indices, from 1 to MaxRecords.
  if (n < 1 || n > MaxRecords) return;
  const TelemetryRecord& r = ViewerStore.Records[n];
  for (int i = 0; i < 7; ++i)
    Text1[i]->setText(ValueText(r.values[i]));
  // Value 7 shows YES only when it equals 1, and is blank otherwise.
  Text1[7]->setText(r.values[7] == 1 ? QStringLiteral("YES") : QString());
  Label4->setText(QStringLiteral("RX Timestamp: ") + Latin1(r.time));
}

void TMainWindow::ShowSliderText() {
  // Uses HScrollMax, not the slider's maximum, which stays at 1 or more; with no records the text
  // reads "#1 / 0".
  Text2->setText(QStringLiteral("#%1 / %2").arg(HScroll1->value()).arg(HScrollMax));
}

void TMainWindow::Option1_Click(int index, Qt::KeyboardModifiers modifiers,
                                Qt::MouseButtons buttons) {
  if (index < 0 || index >= ValueCount) return;
  SelectedValue = index;
  const TValueInfo& v = ValueTable[index];
  QString caption = Latin1(v.Name);
  if (!v.Unit.empty()) caption += QStringLiteral(" (") + Latin1(v.Unit) + QLatin1Char(')');
  Frame1->setTitle(caption);
  ShowSliderText();
  for (int i = 0; i < ValueCount; ++i)
    SetBoxColour(Text1[i], i == index ? SelectedBox : Qt::white);
  {
    // Checking the selector from code would otherwise emit a click and run this method again.
    const QSignalBlocker block(Option1[index]);
    Option1[index]->setChecked(true);
  }
  // Shift or the right button draws values 1 and 4 together, but only when one of those two was
  // chosen; for any other index the chart stays as it was.
  if ((modifiers & Qt::ShiftModifier) || (buttons & Qt::RightButton)) {
    if (index == 1 || index == 4) DrawChart(ChartTwoValues(1, 4));
  } else {
    DrawChart(ChartValue(index, Check1->isChecked()));
  }
}

void TMainWindow::DrawChart(const std::optional<TChartModel>& model) {
  // When there is no model, the chart and the boxes stay as they were; each new chart shows record
  // 1.
  if (!model) return;
  MSChart1->SetModel(*model);
  ShowRecord(1);
}

void TMainWindow::HScroll1_Change() {
  ShowSliderText();
  ShowRecord(HScroll1->value());
}

void TMainWindow::SetSliderMax(int max) {
  HScrollMax = max;
  // The range changes with signals blocked, and HScroll1_Change runs once by hand only if the
  // clamp moved the value, e.g. from 7 to 3 when the maximum drops to 3.
  const int before = HScroll1->value();
  {
    // The slider keeps its lower end at 1 even while there is no record.
    const QSignalBlocker block(HScroll1);
    HScroll1->setRange(1, std::max(1, max));
  }
  if (HScroll1->value() != before) HScroll1_Change();
}

QString TMainWindow::Winsock_State() {
  const int state = Winsock1.State();
  // A state without a colour leaves the lamp as it was.
  if (const auto c = WinsockStateColour(state)) Shape10->SetColour(*c);
  return WinsockStateText(state);
}

void TMainWindow::Check5_Click(bool checked) {
  if (checked) {
    // Bytes left from the previous connection are dropped so that they cannot join the first frame
    // of the new one.
    KissIntakeDropBuffer();
    Winsock1.Connect();
    Timer1.start();
  } else {
    Winsock1.Close();
    Label2->setText(Winsock_State());
    Timer1.stop();
  }
}

void TMainWindow::DataArrival(const QByteArray& data) {
  const TIntakeResult r =
      KissIntakeReceive(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
  if (!r.Status.isEmpty()) Text4->setText(r.Status);
  Text2->setText(QStringLiteral("#%1 / %2").arg(HScroll1->value()).arg(ViewerStore.RecordCount));
  SetSliderMax(ViewerStore.RecordCount);
  ShowRecord(ViewerStore.RecordCount);
  // Redraws the chart of the selected value so that it includes the new records.
  Option1_Click(SelectedValue);
}

void TMainWindow::MnuOpenKISSFile_Click() {
  OpenFiles(true);
}

void TMainWindow::MnuOpenServerLog_Click() {
  OpenFiles(false);
}

void TMainWindow::OpenFiles(bool kiss) {
  // Window events run during a load; a second command then would reset the store under
  // the running one.
  if (FileCommandRunning) return;
  FileCommandRunning = true;
  // TDone clears the flag on every return, including the early one after the too-many-files
  // message.
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{FileCommandRunning};

  SetValueCaptions();
  for (QLineEdit* box : Text1)
    box->clear();
  // The store and the frame log start empty, even when the dialog is cancelled.
  ViewerStore.RecordCount = 0;
  KissIntake.FrameLog.clear();
  FileReadState.Dropped = 0;

  const QString filter = kiss ? QStringLiteral("KISS Files (*.kss);;All Files (*)")
                              : QStringLiteral("Log Files (*.csv);;All Files (*)");
  if (const std::optional<QStringList> chosen = ChooseFiles(filter)) {
    // A selection too long for the platform's buffer ends the command with a message; List3 keeps
    // its earlier paths.
    if (DialogAnswerLength(*chosen) > FileNameBufferSize) {
      ShowMessage(windowTitle(), Latin1(TooManyFilesMessage));
      return;
    }
    // Sorted with case ignored, so daily logs named yyyy-MM-dd are read in date order.
    FileReadState.List3 = SortedPaths(*chosen);
  }
  // A cancelled dialog reads again what the last completed one chose.
  const QStringList paths = FileReadState.List3;
  QStringList notes;
  for (const QString& path : paths) {
    FileReadState.LoadedPath = path;
    Text4->setText(path);
    // KISS loads let pending events run before each file, while CSV loads show a wait cursor
    // instead.
    if (kiss) {
      QCoreApplication::processEvents();
      ReadKissFile(path);
    } else {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      ReadSatnogsCsv(path);
      QApplication::restoreOverrideCursor();
    }
    if (!FileReadState.ReadError.isEmpty())
      notes << path + QLatin1Char(' ') + FileReadState.ReadError;
    // Runs after each file, so the chart and the position follow the store as it grows.
    EndOfRead();
  }
  // Dropped is counted over all files of the command, but the note names only the last path.
  if (FileReadState.Dropped > 0)
    notes << QStringLiteral("%1: the store is full, %2 beacons were not stored")
                 .arg(FileReadState.LoadedPath)
                 .arg(FileReadState.Dropped);
  // The joined notes replace the path that the loop left in the status line.
  if (!notes.isEmpty()) Text4->setText(notes.join(QStringLiteral("; ")));
}

void TMainWindow::EndOfRead() {
  Option1_Click(0);
  HScroll1_Change();
}

void TMainWindow::ExportDone(const QString& target, const QString& error) {
  if (error.isEmpty())
    Text4->setText(target + QStringLiteral(" has been written"));
  else
    ShowMessage(QStringLiteral("Error"),
                target + QStringLiteral(" could not be written: ") + error);
}

void TMainWindow::WriteCSVFile_Click() {
  // An export never replaces a file that was read in; it goes beside it.
  const TChosenName target = ExportNameBesideLoaded(ExportTarget(QStringLiteral(".csv")));
  // A naming error skips the write and is reported as the write's own error.
  ExportDone(target.Name,
             target.Error.isEmpty() ? WriteExportFile(target.Name, CsvText()) : target.Error);
}

void TMainWindow::WriteTLMFile_Click() {
  const TChosenName target = ExportNameBesideLoaded(ExportTarget(QStringLiteral(".tlm")));
  if (!target.Error.isEmpty()) {
    ExportDone(target.Name, target.Error);
    return;
  }
  // The TLM text is built from what the panel shows: each selector's caption, box text and unit
  // label, taken as Latin-1.
  std::array<TTlmField, ValueCount> panel;
  for (int i = 0; i < ValueCount; ++i) {
    const QByteArray name = Option1[i]->text().toLatin1();
    const QByteArray value = Text1[i]->text().toLatin1();
    const QByteArray unit = Label1[i]->text().toLatin1();
    panel[i] = {name.toStdString(), value.toStdString(), unit.toStdString()};
  }
  ExportDone(target.Name, WriteExportFile(target.Name, TlmText(panel)));
}

void TMainWindow::Command1_Click() {
  // Keeps the S button hidden afterwards if the configuration had hidden it.
  const bool buttonShown = Command1->isVisible();
  // A hidden control hands its focus on, and the status line would take it with its text
  // selected: the picture shows the window as the user sees it, and the focus comes back.
  QWidget* const focus = QApplication::focusWidget();
  const bool moved = focus == Check1 || focus == Command1;
  if (moved) focus->clearFocus();
  Check1->hide();
  Command1->hide();
  // Lets the hides take effect before the grab.
  QCoreApplication::processEvents();
  // Only the central widget is grabbed, without the menu bar or the window frame.
  const QImage shot = centralWidget()->grab().toImage();
  // Neither the picture nor the PNG made from it takes the place of a file that was read in.
  const TChosenName chosen = ScreenshotBmpName(ImagePath);
  const QString& bmp = chosen.Name;
  const QString why = chosen.Error.isEmpty() ? WriteBmpFile(bmp, shot) : chosen.Error;
  const bool saved = why.isEmpty();
  if (saved) Text4->setText(bmp + QStringLiteral(" saved"));
  Check1->show();
  Command1->setVisible(buttonShown);
  if (moved && focus->isVisible()) focus->setFocus(Qt::OtherFocusReason);
  if (!saved) {
    ShowMessage(QStringLiteral("Error"), bmp + QStringLiteral(" could not be saved: ") + why);
    return;
  }
  // The PNG is made only from a BMP that was saved; a failed conversion is reported with the BMP's
  // name.
  if (const QString failed = ConvertToPng(bmp); failed.isEmpty())
    Text4->setText(PngNameFor(bmp) + QStringLiteral(" converted and saved"));
  else
    ShowMessage(QStringLiteral("Error"),
                bmp + QStringLiteral(" could not be converted to PNG: ") + failed);
}

void TMainWindow::MnuInfo_Click() {
  // Created on first use, then shown and raised again on every later click.
  if (!Info) Info = new TInfoWindow(this);
  Info->show();
  Info->raise();
  Info->activateWindow();
}

void TMainWindow::closeEvent(QCloseEvent* e) {
  e->accept();
  // Closing the main window ends the application, even while the Info window is open.
  QCoreApplication::quit();
}
