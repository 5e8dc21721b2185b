/*
 * Builds the main window, with its menus and tray icon: the mode lists, DCD lamps and threshold
 * slider on top, then the monitor, the status table and two waterfall panels. It connects the
 * window to the rest of the program through hook tables. FormCreate fills the hooks first, then
 * loads the settings, starts the servers and PTT ports, and opens sound input last. FormClose
 * stops these once and saves the settings, and the destructor empties the hooks that point at the
 * window. SIGTERM and SIGINT become a close that waits, through a socket pair and a retry timer,
 * until no box or sound buffer is busy.
 */
#include "kv_main.h"

#include "AX25_modem_set.h"
#include "AX25_set.h"
#include "RSUnit.h"
#include "accept_pause.h"
#include "ax25_about.h"
#include "ax25_agw.h"
#include "ax25_demod.h"
#include "ax25_filter.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "ax25_ptt.h"
#include "ax25_status.h"
#include "kiss_mode.h"
#include "kv_alsa.h"
#include "kv_combobox.h"
#include "kv_config.h"
#include "kv_modes.h"
#include "kv_waterfall.h"
#include "rgb_rad.h"
#include "status_grid.h"

#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_monitor.h"
#include "kv_settings.h"
#include "kv_soundin.h"
#include "kv_soundout.h"
#include "outcalls.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cctype>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

const char* const MainCaption = "High-Speed Kelvora by Zorvane - Ver 0.03b";

TForm1* Form1 = nullptr;
// Set from gettid in FormCreate and used as the target of the nice value; until then it is 0,
// which setpriority takes as the calling process.
int GuiThread = 0;

namespace {
QString Latin1(std::string_view s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The monitor shows a CR LF (or a lone CR) as one line break; the log keeps the bytes.
QString DisplayText(std::string_view text) {
  // Example: "a\r\nb\rc" becomes "a\nb\nc", each CR LF or lone CR turning into one LF.
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += text[i];
    }
  }
  return Latin1(s);
}

// The ALSA card named in a device name such as "hw:CARD=PCH,DEV=0"; empty when none is.
std::string CardOfDevice(std::string_view name) {
  const std::size_t at = name.find("CARD=");
  if (at == std::string_view::npos) return {};
  std::string card;
  for (std::size_t i = at + 5; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_') break;
    card += static_cast<char>(c);
  }
  return card;
}

QIcon MakeTrayIcon(const QColor& c) {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setBrush(c);
  g.setPen(Qt::black);
  g.drawEllipse(1, 1, 14, 14);
  return QIcon(p);
}

// A height of 0 leaves the height free, as for the monitor panel; the black panels hold the
// waterfalls.
QWidget* MakePanel(QWidget* parent, int height, bool black) {
  auto* w = new QWidget(parent);
  if (height > 0) w->setFixedHeight(height);
  if (black) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::black);
    w->setPalette(pal);
  }
  return w;
}

// Nice values for the four priority settings; a real-time class is never asked for.
void SetNiceForPriority(int priority) {
  static const int nice[] = {0, -5, -10, -15};
  // Priorities below 0 or above 3 leave the nice value as it is.
  if (priority < 0 || priority > 3) return;
  // Without the right to raise it the priority just stays as it was.
  setpriority(PRIO_PROCESS, static_cast<id_t>(GuiThread), nice[priority]);
}

// The close signals reach the event loop through a socket pair.
struct TCloseSignals {
  // The handler writes into Fds[1]; the notifier reads Fds[0] in the event loop.
  int Fds[2] = {-1, -1};
  QSocketNotifier* Notifier = nullptr;
  QTimer* Retry = nullptr;
  // Set when a signal byte arrives, cleared once the close starts.
  bool Pending = false;
  // How many ShowQtMessageBox boxes are open now; a pending close waits while any is.
  int BoxDepth = 0;
  // A close that a signal began: nobody may be there to answer a box (a service
  // manager's stop), so what a box would say goes to stderr and the close goes on.
  bool Closing = false;
};
TCloseSignals CloseSignals;

// Does nothing but write one byte; all the close work runs later in the event loop. A failed write
// is ignored.
void OnCloseSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(CloseSignals.Fds[1], &b, 1);
}

// Example: a signal arrives while an error box is open. The box is closed, and the 50 ms timer
// fires after its exec has returned and BoxDepth is 0 again; then the window closes. While the
// sound buffer stays busy, the timer simply repeats.
void TryPendingClose() {
  if (!CloseSignals.Pending || !Form1) return;
  if (SoundBufferBusy() || CloseSignals.BoxDepth > 0 || QApplication::activeModalWidget()) {
    // An open box is answered as if its OK was pressed; the box or the buffer that
    // raised it returns to the event loop first, then the window closes.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    CloseSignals.Retry->start(50);
    return;
  }
  CloseSignals.Pending = false;
  // Set before close, so boxes raised during FormClose, such as a failed save, go to stderr.
  CloseSignals.Closing = true;
  Form1->close();
}
} // namespace

const char* const VolumeNeedsTerminal =
    "The mixer alsamixer runs in a terminal, and no terminal program was found "
    "(x-terminal-emulator or xterm).";

// pavucontrol is preferred, opened at tab 4 for input and tab 3 for output; otherwise alsamixer
// runs in the first terminal found. Example: input on "hw:CARD=PCH,DEV=0", with only alsamixer and
// xterm present, gives xterm -e <alsamixer path> -V capture -c PCH.
std::optional<TProgramCall>
VolumeCommand(bool input, std::string_view deviceName,
              const std::function<std::string(std::string_view)>& find) {
  if (std::string p = find("pavucontrol"); !p.empty())
    return TProgramCall{p, {input ? "--tab=4" : "--tab=3"}};
  const std::string mixer = find("alsamixer");
  if (mixer.empty()) return std::nullopt;
  for (const char* terminal : {"x-terminal-emulator", "xterm"}) {
    const std::string t = find(terminal);
    if (t.empty()) continue;
    TProgramCall call{t, {"-e", mixer, "-V", input ? "capture" : "playback"}};
    if (const std::string card = CardOfDevice(deviceName); !card.empty()) {
      call.Args.push_back("-c");
      call.Args.push_back(card);
    }
    return call;
  }
  return std::nullopt;
}

// A 10 by 10 lamp, dark red until SetBrushColor changes it.
TShape::TShape(QWidget* parent) : QWidget(parent), Color(128, 0, 0) {
  setFixedSize(10, 10);
}

void TShape::SetBrushColor(const QColor& c) {
  Color = c;
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Color);
  p.setPen(Qt::black);
  p.drawEllipse(0, 0, width() - 1, height() - 1);
}

TForm1::TForm1() {
  resize(764, 550);
  BuildMenus();
  BuildPanels();
  // Index 0 gray, 1 green, 2 red, as ShowTrayIcon picks them.
  TrayIcons = {MakeTrayIcon(QColor(128, 128, 128)), MakeTrayIcon(QColor(0, 192, 0)),
               MakeTrayIcon(QColor(224, 0, 0))};
  CoolTrayIcon1 = new QSystemTrayIcon(this);
  CoolTrayIcon1->setToolTip("AX.25 kelvora");
  connect(CoolTrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
              CoolTrayIcon1Click();
          });
  ShowTrayIcon(0);
  // Without a system tray the icon is made but never shown.
  if (QSystemTrayIcon::isSystemTrayAvailable()) CoolTrayIcon1->show();
}

TForm1::~TForm1() {
  // Dialogs are deleted only when this window is their parent; the hooks that capture this window
  // are emptied so they no longer hold its pointer.
  if (Form1 == this) Form1 = nullptr;
  // The dialogs made for this window go with it.
  if (Form2 && Form2->parent() == this) {
    delete Form2;
    Form2 = nullptr;
  }
  if (Form3 && Form3->parent() == this) FreeForm3();
  if (Form4 && Form4->parent() == this) {
    delete Form4;
    Form4 = nullptr;
  }
  if (Form5 && Form5->parent() == this) FreeForm5();
  ModemSetCalls.SetMainModeIndexes = nullptr;
  // The link layer's monitor line points at this window.
  LinkOutCalls.AddMonitorFrame = nullptr;
  SettingsCalls.ApplyPriority = nullptr;
  SettingsCalls.UpdateCaption = nullptr;
  SettingsCalls.DrawRuler = nullptr;
  SoundInputCalls = {};
}

void TForm1::BuildMenus() {
  QMenuBar* bar = menuBar();
  QMenu* settings = bar->addMenu("Settings");
  OutputVolume1 = settings->addAction("Output volume");
  InputVolume1 = settings->addAction("Input Volume");
  Devices1 = settings->addAction("Devices");
  Filters1 = settings->addAction("Modems");
  settings->addSeparator();
  Openmonitorlog1 = settings->addAction("Open monitor log file");
  CloseMonitorlog1 = settings->addAction("Close monitor log file");
  // UpdateLogMenu keeps this item and the open item opposite once a log is opened.
  CloseMonitorlog1->setEnabled(false);
  QMenu* view = bar->addMenu("View");
  Firstwaterfall1 = view->addAction("First waterfall");
  Secondwaterfall1 = view->addAction("Second waterfall");
  Statustable1 = view->addAction("Status table");
  Monitor1 = view->addAction("Monitor");
  for (QAction* a : {Firstwaterfall1, Secondwaterfall1, Statustable1, Monitor1}) {
    a->setCheckable(true);
    a->setChecked(true);
  }
  view->addSeparator();
  FontSettings1 = view->addAction("Font Settings");
  Clearmonitor1 = bar->addAction("Clear monitor");
  About1 = bar->addAction("About");

  // The Settings dialog reaches this window's caption and priority; its sound and PTT
  // hooks stay empty, so it calls the real routines. Start-up gives it the ruler.
  connect(Devices1, &QAction::triggered, this, [this] {
    // Set again at each opening of the dialog, so they name the window that opened it.
    SettingsCalls.ApplyPriority = [this] { ApplyPriority(); };
    SettingsCalls.UpdateCaption = [this] { UpdateCaption(); };
    CreateForm3(this);
    ShowSettingsDialog();
  });
  connect(OutputVolume1, &QAction::triggered, this, [this] { OutputVolume1Click(); });
  connect(InputVolume1, &QAction::triggered, this, [this] { InputVolume1Click(); });
  connect(Filters1, &QAction::triggered, this, [this] { Filters1Click(); });
  connect(About1, &QAction::triggered, this, [this] { ABout1Click(); });
  connect(Openmonitorlog1, &QAction::triggered, this, [this] { Openmonitorlog1Click(); });
  connect(CloseMonitorlog1, &QAction::triggered, this, [this] { CloseMonitorlog1Click(); });
  connect(FontSettings1, &QAction::triggered, this, [this] { Font1Click(); });
  connect(Clearmonitor1, &QAction::triggered, this, [this] { Clearmonitor1Click(); });
  // triggered comes after the check mark has toggled itself.
  connect(Secondwaterfall1, &QAction::triggered, this,
          [this] { ViewCommand(Secondwaterfall1, 0); });
  connect(Firstwaterfall1, &QAction::triggered, this, [this] { ViewCommand(Firstwaterfall1, 1); });
  connect(Statustable1, &QAction::triggered, this, [this] { ViewCommand(Statustable1, 2); });
  connect(Monitor1, &QAction::triggered, this, [this] { ViewCommand(Monitor1, 3); });
}

void TForm1::BuildPanels() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  Panel2 = MakePanel(central, 41, false);
  auto* top = new QHBoxLayout(Panel2);
  top->setContentsMargins(4, 2, 4, 2);
  ComboBox1 = new TComboBox(Panel2);
  ComboBox2 = new TComboBox(Panel2);
  for (TComboBox* c : {ComboBox1, ComboBox2}) {
    c->setMaxVisibleItems(16);
    c->setFixedWidth(153);
    c->setFocusPolicy(Qt::NoFocus);
  }
  connect(ComboBox1, &TComboBox::ModePicked, this,
          [](const QString& t) { ModeListChange(1, t.toStdString()); });
  connect(ComboBox2, &TComboBox::ModePicked, this,
          [](const QString& t) { ModeListChange(2, t.toStdString()); });
  Label3 = new QLabel("DCD A", Panel2);
  Shape1 = new TShape(Panel2);
  Shape1->setToolTip("DCD ch. A");
  Label4 = new QLabel("DCD B", Panel2);
  Shape2 = new TShape(Panel2);
  Shape2->setToolTip("DCD ch. B");
  Label2 = new QLabel("DCD threshold", Panel2);
  TrackBar1 = new QSlider(Qt::Horizontal, Panel2);
  // The position is taken straight as DCDThreshold: 50 at start, within 0 to 100.
  TrackBar1->setRange(0, 100);
  TrackBar1->setValue(50);
  TrackBar1->setTickPosition(QSlider::TicksBothSides);
  TrackBar1->setTickInterval(10);
  TrackBar1->setFocusPolicy(Qt::NoFocus);
  connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) { TrackBar1Change(v); });
  top->addWidget(ComboBox1);
  top->addWidget(ComboBox2);
  top->addSpacing(8);
  top->addWidget(Label3);
  top->addWidget(Shape1);
  top->addSpacing(8);
  top->addWidget(Label4);
  top->addWidget(Shape2);
  top->addSpacing(8);
  top->addWidget(Label2);
  top->addWidget(TrackBar1, 1);

  Panel4 = MakePanel(central, 0, false);
  auto* monitorBox = new QVBoxLayout(Panel4);
  monitorBox->setContentsMargins(0, 0, 0, 0);
  RxRichEdit1 = new QTextEdit(Panel4);
  RxRichEdit1->setReadOnly(true);
  RxRichEdit1->setAcceptRichText(false);
  RxRichEdit1->setUndoRedoEnabled(false);
  RxRichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  RxRichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  RxRichEdit1->setFocusPolicy(Qt::ClickFocus);
  RxRichEdit1->viewport()->setCursor(Qt::ArrowCursor);
  RxRichEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
  MemoPopupMenu1 = new QMenu(this);
  Copytext1 = MemoPopupMenu1->addAction("Copy text");
  connect(Copytext1, &QAction::triggered, this, [this] { Copytext1Click(); });
  connect(RxRichEdit1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { MemoPopupMenu1->popup(RxRichEdit1->mapToGlobal(at)); });
  monitorBox->addWidget(RxRichEdit1);

  Panel3 = MakePanel(central, 132, false);
  auto* gridBox = new QVBoxLayout(Panel3);
  gridBox->setContentsMargins(0, 0, 0, 0);
  StringGrid1 = new QTableWidget(Panel3);
  gridBox->addWidget(StringGrid1);
  Panel5 = MakePanel(central, 88, true);
  PaintBox1 = new TPaintBox(Panel5);
  Panel1 = MakePanel(central, 88, true);
  PaintBox3 = new TPaintBox(Panel1);

  // Top to bottom: top bar, monitor (stretch 1), the spare stretch, status table (132), first
  // waterfall (Panel5, 88), second waterfall (Panel1, 88).
  column->addWidget(Panel2);
  column->addWidget(Panel4, 1);
  // Takes the monitor's room while it is hidden, so the bottom panels stay at the bottom.
  column->addStretch(0);
  column->addWidget(Panel3);
  column->addWidget(Panel5);
  column->addWidget(Panel1);
  setCentralWidget(central);
}

void TForm1::ArrangePanels() {
  // The column keeps the stacking order; a hidden panel leaves no gap and the monitor
  // takes whatever the others leave.
  Panel1->setVisible(ViewFlags[0]);
  Panel5->setVisible(ViewFlags[1]);
  Panel3->setVisible(ViewFlags[2]);
  Panel4->setVisible(ViewFlags[3]);
  Panel2->setVisible(ViewFlags[4]);
}

// Flag indexes: second waterfall 0, first 1, status table 2, monitor 3; index 4, the top bar, has
// no menu item.
void TForm1::ViewCommand(QAction* item, int flag) {
  ViewFlags[flag] = item->isChecked();
  ArrangePanels();
}

void TForm1::MonitorInsertText(std::string_view text, const QColor& color) {
  if (RxRichEdit1->hasFocus()) RxRichEdit1->clearFocus();
  QTextDocument* doc = RxRichEdit1->document();
  // The document drops its first paragraphs itself once it holds more than the cap.
  if (doc->maximumBlockCount() != NRMonitorLines) doc->setMaximumBlockCount(NRMonitorLines);
  QTextCursor c(doc);
  c.movePosition(QTextCursor::End);
  QTextCharFormat f;
  f.setForeground(color);
  // Each call adds one paragraph, coloured through its character format; the view then jumps to
  // the end.
  c.insertText(DisplayText(text) + '\n', f);
  RxRichEdit1->moveCursor(QTextCursor::End);
  RxRichEdit1->ensureCursorVisible();
}

void TForm1::AddMonitorFrame(uint8_t ch, const std::string& frame, std::string_view kind,
                             uint8_t direction, bool highlight) {
  std::string line;
  // "NON-AX25" frames get only the short line from NonAX25Line; the others are prefixed with the
  // channel, as in "1:".
  if (kind == "NON-AX25")
    line = NonAX25Line(ch, frame.size());
  else
    line = std::to_string(ch) + ":" + FormatMonitorFrame(frame, kind, direction);
  // Dark red for direction 1, black otherwise; a highlight turns the line green. The log gets the
  // same text without colour.
  QColor color = direction == 1 ? QColor(128, 0, 0) : QColor(Qt::black);
  if (highlight) color = QColor(0, 128, 0);
  MonitorInsertText(line, color);
  AppendMonitorLog(line);
}

void TForm1::UpdateLogMenu() {
  // UpdateLogMenuState tells whether a log is open; the two items are kept opposite.
  const bool active = UpdateLogMenuState();
  Openmonitorlog1->setEnabled(!active);
  CloseMonitorlog1->setEnabled(active);
}

void TForm1::Clearmonitor1Click() {
  RxRichEdit1->clear();
}

void TForm1::Copytext1Click() {
  RxRichEdit1->copy();
}

void TForm1::Font1Click() {
  std::optional<QFont> chosen;
  // A ChooseFont hook replaces the font dialog; no font means cancelled, and nothing changes.
  if (ChooseFont) {
    chosen = ChooseFont(RxRichEdit1->font());
  } else {
    bool ok = false;
    QFont f = QFontDialog::getFont(&ok, RxRichEdit1->font(), this);
    if (ok) chosen = f;
  }
  if (!chosen) return;
  // Only the face and the size are taken; style and colour stay as they are.
  QTextCharFormat f;
  // Merged into every character already shown, since each inserted paragraph carries its own
  // format; the widget font covers lines still to come. The choice is saved at once.
  f.setFontFamilies({chosen->family()});
  f.setFontPointSize(chosen->pointSizeF());
  QTextCursor all(RxRichEdit1->document());
  all.select(QTextCursor::Document);
  all.mergeCharFormat(f);
  QFont font = RxRichEdit1->font();
  font.setFamily(chosen->family());
  font.setPointSizeF(chosen->pointSizeF());
  RxRichEdit1->setFont(font);
  SaveSettings();
}

void TForm1::Openmonitorlog1Click() {
  const std::string proposed = ProposedMonitorLogName();
  std::optional<std::string> chosen;
  if (ChooseLogFile) {
    chosen = ChooseLogFile(proposed);
  } else {
    QFileDialog d(this);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setNameFilters({"Text file (*.txt)", "All files (*.*)"});
    d.setDefaultSuffix("txt");
    d.selectFile(QString::fromStdString(proposed));
    if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty())
      chosen = d.selectedFiles().front().toLocal8Bit().toStdString();
  }
  if (!chosen) return;
  MonitorLog = *chosen;
  // On failure the name is cleared, so the settings saved next hold no log name.
  if (!CreateMonitorLogFile(MonitorLog)) {
    ShowMessageBox(TMessageKind::Error, "Log file can not be created");
    MonitorLog.clear();
  }
  UpdateLogMenu();
  SaveSettings();
}

void TForm1::CloseMonitorlog1Click() {
  // Pending lines are flushed before the name goes.
  FlushMonitorLog();
  MonitorLog.clear();
  UpdateLogMenu();
  SaveSettings();
}

void TForm1::UpdateCaption() {
  setWindowTitle(QString::fromStdString(ModeCaption()));
}

void TForm1::ApplyPriority() {
  // Priorities above 3 are left alone; a SetThreadPriority hook replaces the nice value.
  if (Priority > 3) return;
  if (SetThreadPriority)
    SetThreadPriority(Priority);
  else
    SetNiceForPriority(Priority);
}

void TForm1::UpdateStatusTable() {
  // The table is kept up to date while its panel is hidden too.
  if (::UpdateStatusTable()) ShowStatusTable(StringGrid1);
}

void TForm1::TrackBar1Change(int position) {
  DCDThreshold = static_cast<uint16_t>(position);
}

void TForm1::ShowTrayIcon(int icon) {
  // Out-of-range numbers are ignored and the icon stays.
  if (icon < 0 || icon > 2) return;
  TrayIcon = icon;
  CoolTrayIcon1->setIcon(TrayIcons[static_cast<std::size_t>(icon)]);
}

void TForm1::StartVolumeControl(bool input) {
  const std::vector<std::string> devices = SoundDeviceList(input);
  const uint8_t index = input ? SndRXDevice : SndTXDevice;
  // An index past the list gives an empty name, so alsamixer then runs without -c.
  const std::string device = index < devices.size() ? devices[index] : std::string();
  auto find = [this](std::string_view name) {
    if (FindProgram) return FindProgram(name);
    // findExecutable searches PATH and gives an empty string when the program is not found, which
    // is the "not found" VolumeCommand expects.
    return QStandardPaths::findExecutable(
               QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())))
        .toStdString();
  };
  const std::optional<TProgramCall> call = VolumeCommand(input, device, find);
  // nullopt covers both no mixer at all and alsamixer without a terminal; only the second gets a
  // warning.
  if (!call) {
    // alsamixer shows only in a terminal; without one the user would see nothing happen.
    if (!find("alsamixer").empty()) ShowMessageBox(TMessageKind::Warning, VolumeNeedsTerminal);
    return;
  }
  if (StartProgram) {
    StartProgram(*call);
    return;
  }
  QStringList args;
  for (const std::string& a : call->Args)
    args << QString::fromLocal8Bit(a.data(), static_cast<qsizetype>(a.size()));
  // Not waited for; whether it started is not looked at.
  QProcess::startDetached(
      QString::fromLocal8Bit(call->Program.data(), static_cast<qsizetype>(call->Program.size())),
      args);
}

void TForm1::OutputVolume1Click() {
  StartVolumeControl(false);
}

void TForm1::InputVolume1Click() {
  StartVolumeControl(true);
}

void TForm1::Filters1Click() {
  CreateForm5(this);
  ShowModemSettings();
}

void TForm1::ABout1Click() {
  // Made once and kept; each time it is centred on the main window and shown modally.
  if (!Form2) Form2 = new TForm2(this);
  Form2->move(frameGeometry().center() - Form2->rect().center());
  Form2->exec();
}

void TForm1::CoolTrayIcon1Click() {
  // Brings the window back after changeEvent has hidden it to the tray.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void TForm1::CoolTrayIcon1Cycle() {
  // Shows the red icon and clears CycleIcons.
  ShowTrayIcon(2);
  CycleIcons = false;
}

void TForm1::FormPaint() {
  if (!RxRichEdit1) return;
  RxRichEdit1->moveCursor(QTextCursor::End);
  RxRichEdit1->ensureCursorVisible();
}

void TForm1::WireOutCalls() {
  // What the signal path, the servers and the settings file reach in this window.
  ModemOutCalls.MonitorInsertText = [this](std::string_view t) { MonitorInsertText(t, Qt::black); };
  ModemOutCalls.AppendMonitorLog = [](std::string_view t) { AppendMonitorLog(t); };
  ModemOutCalls.AgwSendRawFrame = AgwSendRawFrame;
  ModemOutCalls.SendKissFrameToClients = SendKissFrameToClients;
  // Channel 1 lights Shape1 and channel 2 Shape2; any other channel is ignored. Bright red means
  // busy, dark red idle.
  ModemOutCalls.SetDcdLamp = [this](uint8_t ch, bool busy) {
    TShape* lamp = ch == 1 ? Shape1 : ch == 2 ? Shape2 : nullptr;
    if (lamp) lamp->SetBrushColor(busy ? QColor(255, 0, 0) : QColor(112, 0, 0));
  };
  MainLoopCalls.DemodulateBlock = [](uint8_t ch, uint8_t rcv, std::span<float> samples,
                                     bool deliver) { DemodulateBlock(ch, rcv, samples, deliver); };
  MainLoopCalls.WaterfallShown = [this](uint8_t ch) {
    // Any channel but 1 asks about the second waterfall.
    return (ch == 1 ? Firstwaterfall1 : Secondwaterfall1)->isChecked();
  };
  MainLoopCalls.DrawWaterfallLine = [this](uint8_t ch) { DrawWaterfallLine(ch); };
  // The Settings dialog redraws the ruler after a change of the input rate.
  SettingsCalls.DrawRuler = [this] { DrawRuler(); };
  MainLoopCalls.UpdateStatusTable = [this] { UpdateStatusTable(); };
  MainLoopCalls.ShowTrayIcon = [this](int icon) { ShowTrayIcon(icon); };
  // The channel service and the link layer reach the servers and the monitor.
  ModemOutCalls.KissTakeTxFrames = KissTakeTxFrames;
  ModemOutCalls.KissAckPendingToReady = KissAckPendingToReady;
  ModemOutCalls.AgwMonitorFrame = AgwMonitorFrame;
  MainLoopCalls.AX25TimerTick = AX25TimerTick;
  LinkOutCalls.AgwNotifyConnected = AgwNotifyConnected;
  LinkOutCalls.AgwNotifyDisconnected = AgwNotifyDisconnected;
  LinkOutCalls.AgwSendConnectedData = AgwSendConnectedData;
  LinkOutCalls.AgwSendRawFrame = AgwSendRawFrame;
  LinkOutCalls.SendKissFrameToClients = SendKissFrameToClients;
  LinkOutCalls.AgwMonitorFrame = AgwMonitorFrame;
  LinkOutCalls.KissSendAckMode = KissSendAckMode;
  LinkOutCalls.AddMonitorFrame = [this](uint8_t ch, const std::string& frame, std::string_view kind,
                                        uint8_t direction, bool highlight) {
    AddMonitorFrame(ch, frame, kind, direction, highlight);
  };
  ShellOutCalls.UpdateCaption = [this] { UpdateCaption(); };
  // The servers' notices (no descriptor left for a client) go to the monitor and its log.
  HostNotice = [this](std::string_view line) {
    MonitorInsertText(line, Qt::black);
    AppendMonitorLog(line);
  };
  // A lost sound device is told once in the monitor and its log, and shown in the tray's tip
  // until it records again.
  SoundInputCalls.Notice = [this](std::string_view line) {
    MonitorInsertText(line, Qt::black);
    AppendMonitorLog(line);
  };
  SoundInputCalls.LostChanged = [this](bool lost) {
    CoolTrayIcon1->setToolTip(lost ? "AX.25 kelvora - Sound input lost" : "AX.25 kelvora");
  };
  ShellOutCalls.MonitorAddLine = [this](std::string_view line) {
    QTextCursor c(RxRichEdit1->document());
    c.movePosition(QTextCursor::End);
    c.insertText(Latin1(line) + '\n', QTextCharFormat());
  };
  ShellOutCalls.ErrorBox = [](std::string_view t) { ShowMessageBox(TMessageKind::Error, t); };
  ShellOutCalls.SetDcdSlider = [this](uint16_t position) {
    // The blocker keeps valueChanged from firing, so TrackBar1Change does not run for a value that
    // came from the settings.
    const QSignalBlocker quiet(TrackBar1);
    TrackBar1->setValue(position);
  };
  ShellOutCalls.ScreenArea = [](int32_t left, int32_t top) -> std::optional<TScreenArea> {
    // The screen under the saved top-left corner, else the primary screen; nullopt only when there
    // is no screen at all.
    QScreen* screen = QGuiApplication::screenAt(QPoint(left, top));
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QRect a = screen->availableGeometry();
    return TScreenArea{a.left(), a.top(), a.width(), a.height()};
  };
  ShellOutCalls.MinimumWindowSize = [this](const TWindowSettings& w) {
    // The layout's least size with the panels these checks show; the panels are then put
    // back as they were, for ArrangePanels to show them.
    const std::array<std::pair<QWidget*, bool>, 4> panels = {{{Panel5, w.Waterfall1},
                                                              {Panel1, w.Waterfall2},
                                                              {Panel3, w.StatTable},
                                                              {Panel4, w.Monitor}}};
    std::array<bool, 4> hidden{};
    for (std::size_t i = 0; i < panels.size(); ++i) {
      // Example: with w.Monitor false, Panel4 is hidden just for the size hint, then shown again
      // if it was shown before.
      hidden[i] = panels[i].first->isHidden();
      panels[i].first->setHidden(!panels[i].second);
    }
    const QSize least = minimumSizeHint().expandedTo(minimumSize());
    for (std::size_t i = 0; i < panels.size(); ++i)
      panels[i].first->setHidden(hidden[i]);
    return TWindowSize{least.width(), least.height()};
  };
  ShellOutCalls.ApplyWindowSettings = [this](const TWindowSettings& w) {
    setGeometry(w.Left, w.Top, w.Width, w.Height);
    Firstwaterfall1->setChecked(w.Waterfall1);
    Secondwaterfall1->setChecked(w.Waterfall2);
    Statustable1->setChecked(w.StatTable);
    Monitor1->setChecked(w.Monitor);
    // Second waterfall first, to match ArrangePanels; the top bar is always on.
    ViewFlags = {w.Waterfall2, w.Waterfall1, w.StatTable, w.Monitor, true};
  };
  ShellOutCalls.CurrentWindowSettings = [this] {
    TWindowSettings w;
    const QRect g = geometry();
    w.Top = g.top();
    w.Left = g.left();
    w.Height = g.height();
    w.Width = g.width();
    w.Waterfall1 = Firstwaterfall1->isChecked();
    w.Waterfall2 = Secondwaterfall1->isChecked();
    w.StatTable = Statustable1->isChecked();
    w.Monitor = Monitor1->isChecked();
    return w;
  };
  ShellOutCalls.ApplyMonitorFont = [this](const TMonitorFont& f) {
    QFont font = RxRichEdit1->font();
    font.setFamily(QString::fromStdString(f.Name));
    // A size of 0 or less keeps the current point size.
    if (f.Size > 0) font.setPointSize(f.Size);
    RxRichEdit1->setFont(font);
  };
  ShellOutCalls.CurrentMonitorFont = [this] {
    TMonitorFont f;
    f.Name = RxRichEdit1->font().family().toStdString();
    // pointSize is -1 for a pixel-sized font, which ApplyMonitorFont then skips.
    f.Size = RxRichEdit1->font().pointSize();
    return f;
  };
  ShellOutCalls.FillModeList = [this](int list, const std::vector<std::string>& names,
                                      std::string_view selected) {
    (list == 1 ? ComboBox1 : ComboBox2)->FillModes(names, selected);
  };
  ShellOutCalls.UpdateLogMenu = [this] { UpdateLogMenu(); };
  ModemSetCalls.SetMainModeIndexes = [this](int index1, int index2) {
    // Set from code: the lists' own pick handler does not run.
    ComboBox1->setCurrentIndex(index1);
    ComboBox2->setCurrentIndex(index2);
  };
  KissShowWarning = [](std::string_view t) { ShowMessageBox(TMessageKind::Warning, t); };
  AgwMessageBox = [](std::string_view t) { ShowMessageBox(TMessageKind::Warning, t); };
  PttMessage = [](std::string_view t) { ShowMessageBox(TMessageKind::Information, t); };
}

void TForm1::FormCreate(const std::string& programFolder) {
  WireOutCalls();
  // Taken before ApplyPriority below, which needs it for the nice value.
  GuiThread = static_cast<int>(gettid());
  setWindowTitle(MainCaption);
  ProgramFolder = programFolder;
  LoadFecDll();
  MakeWaterfallWindow();
  InitDemodulators();
  KissInit();
  AgwInit();
  InitLinkTable();
  CreateBitmaps();
  // The settings set up both channels, and with them the caption.
  LoadSettings();
  FillModeLists();
  InitStatusHeader();
  SetUpStatusGrid(StringGrid1);
  ArrangePanels();
  PaintWaterfall(1);
  PaintWaterfall(2);
  DrawRuler();
  StartAgwServer();
  StartKissServer();
  OpenComPtt();
  OpenLptPtt();
  InitWaterfallPalette();
  ApplyPriority();
  if (MinimizedOnStartup) setWindowState(windowState() | Qt::WindowMinimized);
  // Everything the first buffer reaches exists by now.
  OpenSoundInput();
  TimerEvent = 4;
  // The timer starts only when the DisableTimer bit is clear in DisableUnit; FormClose checks the
  // same bit.
  if (!(DisableUnit & DisableTimer)) StartTimer();
}

void TForm1::FormClose() {
  // A second call, such as a later close event, does nothing.
  if (ShutDown) return;
  ShutDown = true;
  // Sound input closes first, before the tables its buffers reach are freed below.
  CloseSoundInput();
  // Channels count from 1 to MaxChannels; only those with TXState 2 have an output to close.
  for (uint8_t ch = 1; ch <= MaxChannels; ++ch)
    if (TXState[ch] == 2) CloseSoundOutput(ch);
  if (!(DisableUnit & DisableTimer)) StopTimer();
  TickGuard = 2;
  // A transmitter is never left keyed: the lines go off before their ports close.
  PttOff(1);
  PttOff(2);
  CloseComPtt();
  CloseLptPtt();
  // The servers stop and drop their clients before the tables their events use go.
  StopKissServer();
  if (ServerSocket1) ServerSocket1->Close();
  FreeLinkTable();
  AgwDone();
  KissDone();
  FreeDemodulators();
  FreeFecDll();
  // The settings are saved after the servers and tables are gone; the log is flushed last.
  SaveSettings();
  FlushMonitorLog();
}

void TForm1::closeEvent(QCloseEvent* e) {
  FormClose();
  e->accept();
  // Hidden dialogs must not keep the program alive.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

void TForm1::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  if (e->type() != QEvent::WindowStateChange) return;
  // Minimising hides the window to the tray, where there is one; without a tray it
  // minimises as any window does, so it is never lost.
  if (windowState() & Qt::WindowMinimized) {
    // Hiding is left to the event loop, so the state change finishes first.
    if (QSystemTrayIcon::isSystemTrayAvailable()) QTimer::singleShot(0, this, [this] { hide(); });
  } else {
    FormPaint();
  }
}

// The monitor's end comes into view when the window is shown, resized or restored, not on
// every paint: between those the user can scroll back.
void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  FormPaint();
}

void TForm1::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  FormPaint();
}

void InstallCloseSignals() {
  // A second call does nothing. If socketpair fails, no handlers are installed and the signals
  // keep their default action.
  if (CloseSignals.Notifier) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, CloseSignals.Fds) != 0) return;
  CloseSignals.Notifier = new QSocketNotifier(CloseSignals.Fds[0], QSocketNotifier::Read, qApp);
  CloseSignals.Retry = new QTimer(qApp);
  CloseSignals.Retry->setSingleShot(true);
  QObject::connect(CloseSignals.Retry, &QTimer::timeout, [] { TryPendingClose(); });
  QObject::connect(CloseSignals.Notifier, &QSocketNotifier::activated, [] {
    char b[16];
    // One read takes up to 16 bytes, so several signals in a row give one close.
    [[maybe_unused]] ssize_t n = ::read(CloseSignals.Fds[0], b, sizeof b);
    CloseSignals.Pending = true;
    TryPendingClose();
  });
  struct sigaction sa {};
  sa.sa_handler = OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes system calls that the signal interrupted, instead of failing them with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ShowQtMessageBox(TMessageKind kind, std::string_view text) {
  // During a close that a signal began, the text goes to stderr as "name: text" and no box opens.
  if (CloseSignals.Closing) {
    const std::string line =
        QApplication::applicationName().toStdString() + ": " + std::string(text) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // Counting around exec lets TryPendingClose wait until this box has returned.
  ++CloseSignals.BoxDepth;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (kind) {
  case TMessageKind::Information:
    icon = QMessageBox::Information;
    break;
  case TMessageKind::Warning:
    icon = QMessageBox::Warning;
    break;
  case TMessageKind::Error:
    icon = QMessageBox::Critical;
    break;
  default:
    break;
  }
  // The box takes Form1 as parent, which may be null; an unknown kind shows no icon.
  QMessageBox box(icon, QApplication::applicationName(), Latin1(text), QMessageBox::Ok, Form1);
  box.exec();
  --CloseSignals.BoxDepth;
}
