// The viewer's main window: connection controls, the value panel, the chart and the slider.
#pragma once

#include "conf_ini.h"
#include "module3.h"
#include "winsock.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>

class QAction;
class QCheckBox;
class TValueChart;
class TInfoWindow;

// A value selector that keeps the modifiers and buttons of the click that chose it, so the
// click handler sees what the user held during that very click.
class TValueSelector : public QRadioButton {
  Q_OBJECT
public:
  using QRadioButton::QRadioButton;
  Qt::KeyboardModifiers ClickModifiers() const { return Modifiers; }
  Qt::MouseButtons ClickButtons() const { return Buttons; }

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

private:
  Qt::KeyboardModifiers Modifiers;
  Qt::MouseButtons Buttons;
};

// The connection lamp: a solid rectangle.
class TLamp : public QWidget {
  Q_OBJECT
public:
  using QWidget::QWidget;
  void SetColour(const QColor& c);
  QColor Colour() const { return Fill; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QColor Fill{192, 192, 192};
};

class TMainWindow : public QMainWindow {
  Q_OBJECT
public:
  // conf.ini is read from, and the daily KISS logs are written to, `programFolder`.
  explicit TMainWindow(const QString& programFolder, QWidget* parent = nullptr);
  ~TMainWindow() override;

  void SetValueCaptions();
  void ShowRecord(int n);
  // `modifiers` and `buttons` are those of a user's click; the other callers pass none.
  void Option1_Click(int index, Qt::KeyboardModifiers modifiers = {},
                     Qt::MouseButtons buttons = {});
  void HScroll1_Change();
  void SetSliderMax(int max);
  int SliderPosition() const { return HScroll1->value(); }
  int SliderMax() const { return HScrollMax; }
  // The state text of the client; sets the lamp's colour.
  QString Winsock_State();
  void DataArrival(const QByteArray& data);

  // File > "Open KISS File" and "Open SatNOGS CSV".
  void MnuOpenKISSFile_Click();
  void MnuOpenServerLog_Click();
  // TLM File > "Write CSV File" and "Write TLM File"; the button "S"; "Info".
  void WriteCSVFile_Click();
  void WriteTLMFile_Click();
  void Command1_Click();
  void MnuInfo_Click();

  // The open dialog: the chosen full paths, or nothing when cancelled. Tests replace it.
  std::function<std::optional<QStringList>(const QString& filter)> ChooseFiles;
  // A message box with the information icon. Tests replace it.
  std::function<void(const QString& title, const QString& text)> ShowMessage;

  int SelectedValue = 0;
  QString ImagePath;
  QString ProgramFolder;
  TViewerConf Conf;

  QCheckBox* Check5;
  TLamp* Shape10;
  QLabel* Label2;
  QLabel* Label5;
  std::array<TValueSelector*, 8> Option1;
  std::array<QLineEdit*, 8> Text1;
  std::array<QLabel*, 8> Label1;
  QLabel* Label4;
  QGroupBox* Frame1;
  TValueChart* MSChart1;
  QCheckBox* Check1;
  QPushButton* Command1;
  QLineEdit* Text4;
  QLineEdit* Text2;
  QScrollBar* HScroll1;
  QTimer Timer1;
  TWinsock Winsock1;

  // Menu commands; those of the file readers, the exports and the Info window attach here.
  QAction* MnuOpenKISSFile;
  QAction* MnuOpenServerLog;
  QAction* MenuFileExit;
  QAction* WriteCSVFile;
  QAction* WriteTLMFile;
  QAction* MnuInfo;
  // Created by the first "Info" command; closes with the main window.
  TInfoWindow* Info = nullptr;

protected:
  void closeEvent(QCloseEvent* e) override;

private:
  void FormLoad();
  void BuildWindow();
  // Makes room for the captions' and labels' widest texts in the faces at hand.
  void FitCaptions();
  void Check5_Click(bool checked);
  void DrawChart(const std::optional<TChartModel>& model);
  void ShowSliderText();
  // The steps both open commands share; `kiss` picks the reader.
  void OpenFiles(bool kiss);
  void EndOfRead();
  // `error` is the system's text of a failed write, empty when the file was written.
  void ExportDone(const QString& target, const QString& error);
  bool FileCommandRunning = false;
  int HScrollMax = 0;
};
