// The modem program's main window: its controls, the monitor, start-up and shut-down.
//
// Other units reach the window's controls through Form1. The constructor only builds the
// controls; start-up runs in FormCreate once Form1 points at the window, because the
// routines it calls reach the window through Form1.
#pragma once

#include "kv_message.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class TComboBox;
class QLabel;
class QMenu;
class QSlider;
class QSystemTrayIcon;
class QTableWidget;
class TPaintBox;
class QTextEdit;

extern const char* const MainCaption;

// A program to start and its arguments, never through a shell.
struct TProgramCall {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const TProgramCall&) const = default;
};

// The desktop's mixer for the output or the input volume: pavucontrol on its output or
// input devices page, else alsamixer in a terminal emulator, on the card of the chosen
// device when its name gives one. None when neither is found. `find` gives the full path
// of a program on PATH, empty when there is none.
std::optional<TProgramCall> VolumeCommand(bool input, std::string_view deviceName,
                                          const std::function<std::string(std::string_view)>& find);
// What the volume commands say when alsamixer is there but no terminal to run it in.
extern const char* const VolumeNeedsTerminal;

// A DCD lamp: a small filled circle.
class TShape : public QWidget {
  Q_OBJECT
public:
  explicit TShape(QWidget* parent = nullptr);
  void SetBrushColor(const QColor& c);
  QColor BrushColor() const { return Color; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QColor Color;
};

class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  TForm1();
  ~TForm1() override;

  // Start-up, in its fixed order; `programFolder` ends with a slash.
  void FormCreate(const std::string& programFolder);
  // Shut-down, in its fixed order. Runs once, from the window's close.
  void FormClose();

  // Monitor.
  void MonitorInsertText(std::string_view text, const QColor& color);
  void AddMonitorFrame(uint8_t ch, const std::string& frame, std::string_view kind,
                       uint8_t direction, bool highlight);
  void UpdateLogMenu();
  void Clearmonitor1Click();
  void Copytext1Click();
  void Font1Click();
  void Openmonitorlog1Click();
  void CloseMonitorlog1Click();

  void ArrangePanels();
  void UpdateCaption();
  void ApplyPriority();
  void TrackBar1Change(int position);
  void ShowTrayIcon(int icon);
  int TrayIconIndex() const { return TrayIcon; }
  const QIcon& TrayIconFrame(int icon) const { return TrayIcons[static_cast<std::size_t>(icon)]; }
  bool TrayIconCycling() const { return CycleIcons; }

  // Menu commands and the tray icon's events.
  void OutputVolume1Click();
  void InputVolume1Click();
  void Filters1Click();
  void ABout1Click();
  void CoolTrayIcon1Click();
  void CoolTrayIcon1Cycle();
  // Brings the end of the monitor into view, the caret there with an empty selection.
  void FormPaint();

  // Waterfalls (kv_waterfall.cpp): pictures sized from PaintBox1, a line of channel 1 or 2,
  // a channel's picture under the ruler onto its paint box, the ruler for RXSampleRateCorr.
  void CreateBitmaps();
  void DrawWaterfallLine(uint8_t ch);
  void PaintWaterfall(uint8_t ch);
  void DrawRuler();
  // The timer tick's call: the grid shows the table whenever the table refreshes.
  void UpdateStatusTable();

  // Dialog providers; tests put their own in place of the modal dialogs.
  std::function<std::optional<std::string>(const std::string& proposed)> ChooseLogFile;
  std::function<std::optional<QFont>(const QFont& current)> ChooseFont;
  // Sets the GUI thread's scheduling from a Priority value 0 to 3.
  std::function<void(int priority)> SetThreadPriority;
  // The full path of a program on PATH (empty: none), and its detached start; tests put
  // their own in place.
  std::function<std::string(std::string_view name)> FindProgram;
  std::function<void(const TProgramCall& call)> StartProgram;

  // Controls that other units reach.
  QWidget* Panel1;
  QWidget* Panel2;
  QWidget* Panel3;
  QWidget* Panel4;
  QWidget* Panel5;
  TComboBox* ComboBox1;
  TComboBox* ComboBox2;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  TShape* Shape1;
  TShape* Shape2;
  QSlider* TrackBar1;
  QTextEdit* RxRichEdit1 = nullptr;
  QMenu* MemoPopupMenu1;
  QAction* Copytext1;
  QAction* OutputVolume1;
  QAction* InputVolume1;
  QAction* Devices1;
  QAction* Filters1;
  QAction* Openmonitorlog1;
  QAction* CloseMonitorlog1;
  QAction* Firstwaterfall1;
  QAction* Secondwaterfall1;
  QAction* Statustable1;
  QAction* Monitor1;
  QAction* FontSettings1;
  QAction* Clearmonitor1;
  QAction* About1;
  QSystemTrayIcon* CoolTrayIcon1;
  TPaintBox* PaintBox1;
  TPaintBox* PaintBox3;
  QTableWidget* StringGrid1;
  // Rows 0 to 19 the ruler, below them the waterfall of the channel painted last.
  QImage CompositeBitmap;
  QImage RulerBitmap;

  bool Closed() const { return ShutDown; }

protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  void WireOutCalls();
  void BuildMenus();
  void BuildPanels();
  void ViewCommand(QAction* item, int flag);
  void StartVolumeControl(bool input);
  bool ShutDown = false;
  int TrayIcon = -1;
  bool CycleIcons = false;
  std::array<QIcon, 3> TrayIcons;
};

extern TForm1* Form1;
// The thread whose priority ApplyPriority sets.
extern int GuiThread;

// Closes the main window as its own close command does when the process gets SIGTERM
// or SIGINT. A close that arrives while a sound buffer or a message box is being handled
// waits until that has returned to the event loop.
void InstallCloseSignals();

// The standard modal box for ShowMessageBox.
void ShowQtMessageBox(TMessageKind kind, std::string_view text);
