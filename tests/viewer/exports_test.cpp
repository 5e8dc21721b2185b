// The file commands, the exports, the screenshot and the Info window, driven through the
// main window's menus and button on the offscreen platform, with every file read back.
#include "viewer_app.h"

#include "exports.h"
#include "file_readers.h"
#include "info_window.h"
#include "kiss_intake.h"
#include "main_window.h"
#include "module1.h"
#include "module2.h"
#include "module5.h"
#include "open_folder.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace viewer_test;

namespace {

std::string TimeRecord(const char* text) {
  return Bytes({0xC0, 0x09}) + text + "\xC0";
}

// Packet Type n, COM Temperature -3, voltage 4100 mV, current -250, 25 C, 12, n resets.
std::string Sample(int n, uint8_t antenna = 1) {
  const auto v = static_cast<int16_t>(n);
  return Beacon(0x00, "DZR001", {v, -3, 410, -250, 25, 12, v}, antenna);
}

// Three beacons as the SatNOGS database exports them: no header, newest first, LF line ends.
std::string SatnogsExport() {
  std::string s;
  for (int n = 3; n >= 1; --n)
    s += "2021-03-31 23:18:2" + std::to_string(n) + "|" + Hex(Sample(n).substr(1)) + "\n";
  return s;
}

class CommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    QLocale::setDefault(QLocale::c());
    StoreInit();
    ClockInit();
    WriteConf(Dir, "SCREENSHOT=YES\r\nIMAGE_PATH=" + Dir.path().toUtf8() + "/shots/\r\n");
    QDir(Dir.path()).mkpath("shots");
    W = std::make_unique<TMainWindow>(Dir.path());
    RealDialog = W->ChooseFiles;
    W->ChooseFiles = [this](const QString& filter) {
      Filters << filter;
      return Chosen;
    };
    W->ShowMessage = [this](const QString& title, const QString& text) {
      Messages << title + ": " + text;
    };
    W->show();
    Before = QDir::currentPath();
  }
  void TearDown() override {
    W.reset();
    QDir::setCurrent(Before);
    QLocale::setDefault(QLocale::c());
  }
  QString Path(const QString& name) const { return QDir(Dir.path()).filePath(name); }
  QString Write(const QString& name, const std::string& bytes) {
    QFile f(Path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return Path(name);
  }
  // A day's log of three beacons, as the live intake writes it.
  QString DayLog(const QString& name = "2022-02-13_dazarar.kss") {
    return Write(name, TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(1)) +
                           TimeRecord("2022-02-13 16:24:53.000 UTC") + KissFrame(Sample(2, 0)) +
                           KissFrame(Sample(3)));
  }

  // Answers the next open dialog of the window's own with `path`, as a user choosing the file
  // would; a dialog that does not take the answer is cancelled.
  void ChooseInDialog(const QString& path) {
    auto* timer = new QTimer(W.get());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, path] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      timer->stop();
      timer->deleteLater();
      // Typed into the name box, as the folder's listing may not be there yet.
      if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
      static_cast<QDialog*>(dialog)->accept();
      if (dialog->isVisible()) dialog->reject();
    });
    timer->start();
  }

  QTemporaryDir Dir;
  std::unique_ptr<TMainWindow> W;
  std::function<std::optional<QStringList>(const QString&)> RealDialog;
  std::optional<QStringList> Chosen;
  QStringList Filters, Messages;
  QString Before;
};

TEST_F(CommandTest, TheMenusAreWired) {
  for (QAction* a :
       {W->MnuOpenKISSFile, W->MnuOpenServerLog, W->WriteCSVFile, W->WriteTLMFile, W->MnuInfo})
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  W->MnuOpenKISSFile->trigger();
  W->MnuOpenServerLog->trigger();
  EXPECT_EQ(Filters,
            QStringList({"KISS Files (*.kss);;All Files (*)", "Log Files (*.csv);;All Files (*)"}));
}

TEST_F(CommandTest, OpeningAKissFileResetsLoadsAndShows) {
  DecodeBeacon(Sample(77), "live");
  KissIntake.FrameLog = "old line\r\n";
  W->Option1_Click(3);
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(ViewerStore.RecordCount, 3);
  EXPECT_EQ(FileReadState.LoadedPath, Path("2022-02-13_dazarar.kss"));
  EXPECT_EQ(W->Text4->text(), Path("2022-02-13_dazarar.kss"));
  EXPECT_EQ(KissIntake.FrameLog.substr(0, 15), "kiss frames: 10");
  // Value 0 is charted and the slider's record shown.
  EXPECT_EQ(W->SelectedValue, 0);
  EXPECT_TRUE(W->Option1[0]->isChecked());
  EXPECT_EQ(W->SliderMax(), 3);
  EXPECT_EQ(W->Text2->text(), QString("#%1 / 3").arg(W->SliderPosition()));
  EXPECT_EQ(W->Label4->text(),
            QString("RX Timestamp: ") + ViewerStore.Records[W->SliderPosition()].time.c_str());
  EXPECT_EQ(ViewerStore.Records[3].time, "2022-02-13 16:24:53");
}

TEST_F(CommandTest, SeveralFilesAreReadInSortedOrderAndCancelReadsThemAgain) {
  const QString c =
      Write("c.kss", TimeRecord("2022-02-13 10:00:00.000 UTC") + KissFrame(Sample(3)));
  const QString a =
      Write("A.kss", TimeRecord("2022-02-13 08:00:00.000 UTC") + KissFrame(Sample(1)));
  const QString b =
      Write("b.kss", TimeRecord("2022-02-13 09:00:00.000 UTC") + KissFrame(Sample(2)));
  Chosen = QStringList{c, a, b};
  W->MnuOpenKISSFile->trigger();
  ASSERT_EQ(ViewerStore.RecordCount, 3);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ViewerStore.Records[i].values[0], i);
  EXPECT_EQ(FileReadState.List3, QStringList({a, b, c}));
  EXPECT_EQ(FileReadState.LoadedPath, c);

  // Cancelled: the same three files again, after the reset, by this command's reader.
  Chosen.reset();
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(ViewerStore.RecordCount, 3);
  W->MnuOpenServerLog->trigger();
  EXPECT_EQ(ViewerStore.RecordCount, 0);
  EXPECT_NE(KissIntake.FrameLog.find("records from SatNOGS: 0"), std::string::npos);
}

TEST_F(CommandTest, TooManyFilesForTheDialogsBuffer) {
  DecodeBeacon(Sample(1), "");
  QStringList many;
  for (int i = 0; i < 200; ++i)
    many << Path(QString("file-with-a-long-name-%1.kss").arg(i));
  Chosen = many;
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(Messages, QStringList({QString("Pyxtel (Quenrow): ") +
                                   QString::fromUtf8("Es wurden zu viele Dateien ausgewählt!")}));
  EXPECT_EQ(ViewerStore.RecordCount, 0);
  EXPECT_TRUE(FileReadState.List3.isEmpty());
  EXPECT_EQ(DialogAnswerLength({"/d/a.kss"}), 9);
  EXPECT_EQ(DialogAnswerLength({"/d/a.kss", "/d/bb.kss"}), 2 + 1 + 6 + 7 + 1);
}

TEST_F(CommandTest, ASecondOpenCommandDuringALoadIsRefused) {
  std::string csv = "header\r\n";
  for (int i = 1; i <= 150; ++i)
    csv += "2022-02-13 16:00:01," + Hex(Sample(i).substr(1)) + "\r\n";
  Chosen = QStringList{Write("long.csv", csv)};
  // A click on the other command while the load lets window events run.
  int pauses = 0;
  FileReadHooks.LetEventsRun = [&] {
    ++pauses;
    W->MnuOpenKISSFile->trigger();
  };
  W->MnuOpenServerLog->trigger();
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(Filters.size(), 1);
  EXPECT_EQ(ViewerStore.RecordCount, 150);
  EXPECT_EQ(ViewerStore.Records[1].values[0], 150);
  // Once the load has ended, the next command runs.
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(Filters.size(), 2);
}

TEST_F(CommandTest, BeaconsBeyondTheStoreAreReportedInTheStatusLine) {
  std::string kiss;
  for (int i = 1; i <= MaxRecords + 3; ++i)
    kiss += KissFrame(Sample(i));
  Chosen = QStringList{Write("big.kss", kiss)};
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(ViewerStore.RecordCount, MaxRecords);
  EXPECT_EQ(W->Text4->text(), Path("big.kss") + ": the store is full, 3 beacons were not stored");
  // A load that fits says nothing more than its path.
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  EXPECT_EQ(W->Text4->text(), Path("2022-02-13_dazarar.kss"));
}

TEST_F(CommandTest, ExportNames) {
  struct Case {
    QString path, ext, target;
  };
  for (const Case& c : std::vector<Case>{
           {"/logs/2022-02-13_dazarar.kss", ".csv", "/logs/2022-02-13_dazarar.csv"},
           {"/logs/2022-02-13_dazarar.kss", ".tlm", "/logs/2022-02-13_dazarar.tlm"},
           {"/my.data/day.kss", ".csv", "/my.data/day.csv"},
           {"/my.data/day", ".csv", "/my.data/day.csv"},
           {"/d/a.b.kss", ".tlm", "/d/a.b.tlm"},
           {"vexlo.csv", ".tlm", "vexlo.tlm"},
       })
    EXPECT_EQ(ReplaceExtension(c.path, c.ext), c.target) << c.path.toStdString();

  struct Shot {
    QString loaded, imagePath, bmp;
  };
  for (const Shot& s : std::vector<Shot>{
           {"/prog/2022-02-13_dazarar.kss", "/prog/", "/prog/2022-02-13_dazarar.bmp"},
           {"/my.data/day", "/shots/", "/shots/day.bmp"},
           {"/a/b c.kss", "", "b c.bmp"},
           {"", "/shots/", "/shots/vexlo.bmp"},
       }) {
    FileReadState.LoadedPath = s.loaded;
    EXPECT_EQ(ScreenshotName(s.imagePath), s.bmp) << s.loaded.toStdString();
  }
  EXPECT_EQ(PngNameFor("/prog/2022-02-13_dazarar.bmp"), "/prog/2022-02-13_dazarar.png");
}

TEST_F(CommandTest, CsvExportReadsBackByteForByte) {
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  W->WriteCSVFile->trigger();
  const QString target = Path("2022-02-13_dazarar.csv");
  EXPECT_EQ(W->Text4->text(), target + " has been written");
  const std::string want =
      "obc_time;Packet Type;COM Temperature;Battery Voltage;Charging Current;"
      "Battery Temperature;Radiation;Number of Resets;Antenna Deployed;\r\n"
      "2022-02-13 16:24:51;1.00;-3.00;4100.00;-250.00;25.00;12.00;1.00;1.00;\r\n"
      "2022-02-13 16:24:53;2.00;-3.00;4100.00;-250.00;25.00;12.00;2.00;0.00;\r\n"
      "2022-02-13 16:24:53;3.00;-3.00;4100.00;-250.00;25.00;12.00;3.00;1.00;\r\n";
  EXPECT_EQ(ReadFile(target), want);

  // The system's decimal separator; no records writes the header alone.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_NE(CsvText().find(";4100,00;-250,00;"), std::string::npos);
  ViewerStore.RecordCount = 0;
  W->WriteCSVFile->trigger();
  EXPECT_EQ(ReadFile(target), want.substr(0, want.find("\r\n") + 2));
}

TEST_F(CommandTest, TlmExportOfTheRecordOnDisplay) {
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  W->HScroll1->setValue(2);
  W->Text1[0]->setText("1");
  W->Text1[1]->setText("23");
  W->WriteTLMFile->trigger();
  const QString target = Path("2022-02-13_dazarar.tlm");
  EXPECT_EQ(W->Text4->text(), target + " has been written");
  const std::string file = ReadFile(target);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = file.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.push_back(file.substr(start, end - start));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Pyxtel");
  EXPECT_EQ(lines[1], std::string(55, '='));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Packet Type         1            |  COM Temperature     23      C   ");
  EXPECT_EQ(lines[3].size(), 68u);
  EXPECT_EQ(lines[4], "Battery Voltage     4100    mV   |  Charging Current    -250    mA  ");
  // The unit is not cut: one byte for the micro sign, six places.
  EXPECT_EQ(lines[5], "Battery Temperature 25      C    |  Radiation           12      \xB5Sv/hr");
  EXPECT_EQ(lines[5].size(), 70u);
  EXPECT_EQ(lines[6], "Number of Resets    2            |  Antenna Deployed                ");
  EXPECT_EQ(file.size(), 6 + 55 + 68 + 68 + 70 + 68 + 7 * 2u);
}

TEST_F(CommandTest, WithNothingLoadedTheExportsGoToTheWorkingFolder) {
  ASSERT_TRUE(QDir::setCurrent(Dir.path()));
  FileReadersInit();
  DecodeBeacon(Sample(4), "t");
  W->WriteCSVFile->trigger();
  EXPECT_EQ(W->Text4->text(), "vexlo.csv has been written");
  EXPECT_EQ(FileReadState.LoadedPath, "vexlo.csv");
  W->WriteTLMFile->trigger();
  EXPECT_EQ(W->Text4->text(), "vexlo.tlm has been written");
  EXPECT_NE(ReadFile(Path("vexlo.csv")).find("t;4.00;"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("vexlo.tlm")).substr(0, 6), "Pyxtel");
}

TEST_F(CommandTest, AnExportOfAFileThatWasReadInGoesBesideIt) {
  // A SatNOGS export as the database sends it: no header, newest first, LF line ends.
  std::string satnogs;
  for (int n = 3; n >= 1; --n)
    satnogs += "2021-03-31 23:18:2" + std::to_string(n) + "|" + Hex(Sample(n).substr(1)) + "\n";
  Chosen = QStringList{Write("day.csv", satnogs)};
  W->MnuOpenServerLog->trigger();
  ASSERT_EQ(ViewerStore.RecordCount, 3);
  const std::string want =
      "obc_time;Packet Type;COM Temperature;Battery Voltage;Charging Current;"
      "Battery Temperature;Radiation;Number of Resets;Antenna Deployed;\r\n"
      "2021-03-31 23:18:21;1.00;-3.00;4100.00;-250.00;25.00;12.00;1.00;1.00;\r\n"
      "2021-03-31 23:18:22;2.00;-3.00;4100.00;-250.00;25.00;12.00;2.00;1.00;\r\n"
      "2021-03-31 23:18:23;3.00;-3.00;4100.00;-250.00;25.00;12.00;3.00;1.00;\r\n";
  // Each export takes the next free name; the file read in stays as it was.
  for (const char* name : {"day-export.csv", "day-export-2.csv", "day-export-3.csv"}) {
    SCOPED_TRACE(name);
    W->WriteCSVFile->trigger();
    EXPECT_EQ(W->Text4->text().toStdString(), (Path(name) + " has been written").toStdString());
    EXPECT_EQ(ReadFile(Path(name)), want);
  }
  EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
  EXPECT_EQ(ReadFile(Path("day.csv")), satnogs);
  // The TLM export of the same load is a new file and keeps its plain name.
  W->WriteTLMFile->trigger();
  EXPECT_EQ(W->Text4->text().toStdString(), (Path("day.tlm") + " has been written").toStdString());

  // A .tlm file read as a KISS file: the TLM export goes beside it, the CSV keeps its name.
  const std::string kiss = TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(1));
  Chosen = QStringList{Write("pass.tlm", kiss)};
  W->MnuOpenKISSFile->trigger();
  ASSERT_EQ(ViewerStore.RecordCount, 1);
  W->WriteTLMFile->trigger();
  EXPECT_EQ(W->Text4->text().toStdString(),
            (Path("pass-export.tlm") + " has been written").toStdString());
  EXPECT_EQ(ReadFile(Path("pass-export.tlm")).substr(0, 8), "Pyxtel\r\n");
  EXPECT_EQ(ReadFile(Path("pass.tlm")), kiss);
  W->WriteCSVFile->trigger();
  EXPECT_EQ(W->Text4->text().toStdString(), (Path("pass.csv") + " has been written").toStdString());
  EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
}

TEST_F(CommandTest, NoExportReplacesAFileThatAnEarlierDialogReadIn) {
  // A SatNOGS export, then a KISS file of the same pass from the same folder, each chosen in
  // the window's own open dialog; the CSV export is named after the KISS file, which is the
  // SatNOGS file's name.
  std::string satnogs;
  for (int n = 3; n >= 1; --n)
    satnogs += "2021-03-31 23:18:2" + std::to_string(n) + "|" + Hex(Sample(n).substr(1)) + "\n";
  const std::string header =
      "obc_time;Packet Type;COM Temperature;Battery Voltage;Charging Current;"
      "Battery Temperature;Radiation;Number of Resets;Antenna Deployed;\r\n";
  struct Case {
    const char* what;
    std::string kiss;
    int records;
    std::string csv;
  };
  const std::vector<Case> cases = {
      {"the KISS file holds beacons",
       TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(7)) + KissFrame(Sample(8)), 2,
       header + "2022-02-13 16:24:51;7.00;-3.00;4100.00;-250.00;25.00;12.00;7.00;1.00;\r\n" +
           "2022-02-13 16:24:51;8.00;-3.00;4100.00;-250.00;25.00;12.00;8.00;1.00;\r\n"},
      {"the KISS file holds no beacon", TimeRecord("2022-02-13 16:24:51.123 UTC"), 0, header},
  };
  W->ChooseFiles = RealDialog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case in a folder of its own.
    const QString folder = QString::fromLatin1(c.what).replace(' ', '-') + "/";
    ASSERT_TRUE(QDir().mkpath(Path(folder)));
    FileReadersInit();
    const QString csv = Write(folder + "pass.csv", satnogs),
                  kss = Write(folder + "pass.kss", c.kiss);
    ChooseInDialog(csv);
    W->MnuOpenServerLog->trigger();
    ASSERT_EQ(ViewerStore.RecordCount, 3);
    ChooseInDialog(kss);
    W->MnuOpenKISSFile->trigger();
    ASSERT_EQ(FileReadState.LoadedPath, kss);
    EXPECT_EQ(ViewerStore.RecordCount, c.records);
    W->WriteCSVFile->trigger();
    EXPECT_EQ(ReadFile(csv), satnogs);
    EXPECT_EQ(W->Text4->text().toStdString(),
              (Path(folder + "pass-export.csv") + " has been written").toStdString());
    EXPECT_EQ(ReadFile(Path(folder + "pass-export.csv")), c.csv);
    EXPECT_EQ(ReadFile(kss), c.kiss);
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
  }
}

TEST_F(CommandTest, AScreenshotGoesBesideAFileThatWasReadIn) {
  W->ImagePath = Dir.path() + "/";
  struct Case {
    const char* what;
    QStringList readIn; // read as KISS files, the last names the picture; each must stay
    QString earlier;    // a picture already there
    QString png;
  };
  for (const Case& c : std::vector<Case>{
           {"the picture's own name", {"picture.bmp"}, "", "picture-export.png"},
           {"the name of the PNG made from it", {"shot.png"}, "", "shot-export.png"},
           {"both, beside an earlier picture",
            {"day.bmp", "day.png"},
            "day-export.bmp",
            "day-export-2.png"},
       }) {
    SCOPED_TRACE(c.what);
    Messages.clear();
    FileReadersInit();
    if (!c.earlier.isEmpty()) Write(c.earlier, "an earlier picture");
    for (const QString& name : c.readIn) {
      Chosen = QStringList{Write(name, "not a picture")};
      W->MnuOpenKISSFile->trigger();
    }
    W->Command1->click();
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
    EXPECT_EQ(W->Text4->text().toStdString(), (Path(c.png) + " converted and saved").toStdString());
    EXPECT_FALSE(QImage(Path(c.png)).isNull());
    for (const QString& name : c.readIn)
      EXPECT_EQ(ReadFile(Path(name)), "not a picture") << name.toStdString();
    if (!c.earlier.isEmpty()) {
      EXPECT_EQ(ReadFile(Path(c.earlier)), "an earlier picture");
    }
  }
}

// Whether the file at `path` still holds `want`; if not, its size and first bytes.
::testing::AssertionResult Holds(const QString& path, const std::string& want) {
  const std::string now = ReadFile(path);
  if (now == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path.toStdString() << " holds " << now.size() << " bytes (wanted " << want.size()
         << "), beginning \"" << now.substr(0, 24) << "\"";
}

// What `f` gives, run in a child process as the user nobody (this process runs as root on the
// test machines) or, for an ordinary user, as that user. `asRoot` runs in the child before the
// user changes; a text it gives ends the child and comes back as the reason to skip. A child
// that hangs is ended after a minute, one that throws ends with status 4.
struct TChildResult {
  std::string Text, Skip;
};
constexpr unsigned ChildSeconds = 60;
TChildResult InChildAsNobody(const std::function<std::string()>& f,
                             const std::function<std::string()>& asRoot = {}) {
  int out[2];
  if (pipe(out) != 0) return {{}, "no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    alarm(ChildSeconds);
    auto send = [&](char kind, const std::string& text) {
      const std::string all = kind + text;
      for (std::size_t at = 0; at < all.size();) {
        const ssize_t n = write(out[1], all.data() + at, all.size() - at);
        if (n <= 0) _exit(3);
        at += static_cast<std::size_t>(n);
      }
      _exit(0);
    };
    if (asRoot)
      if (const std::string why = asRoot(); !why.empty()) send('S', why);
    constexpr uid_t nobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
      _exit(2);
    // An exception that leaves a command ends the program; here it must not reach the test.
    try {
      send('R', f());
    } catch (...) {
      _exit(4);
    }
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (got.empty()) return {};
  if (got[0] == 'S') return {{}, got.substr(1)};
  return {got.substr(1), {}};
}

bool AsOrdinaryUser(const std::function<bool()>& f) {
  return InChildAsNobody([&] { return std::string(f() ? "1" : "0"); }).Text == "1";
}

TEST_F(CommandTest, InAFolderThatTakesNoNewFileAWritableExportIsWrittenInPlace) {
  const QString folder = Path("closed");
  const QString target = folder + "/day.csv";
  struct Case {
    const char* what;
    bool exists;
    QFile::Permissions mode;
    bool written;
    bool folderTakesFiles = false;
  };
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  const auto writable = all | QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
  const auto open = all | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
  // The other user reaches the folder through the test's own.
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), open | QFile::WriteOwner));
  for (const Case& c : std::vector<Case>{
           {"an existing writable file", true, writable, true},
           {"an existing read-only file", true, all, false},
           {"no file yet", false, all, false},
           {"a read-only file in a folder that takes new files", true, all, false, true},
       }) {
    SCOPED_TRACE(c.what);
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    if (c.exists) {
      Write("closed/day.csv", "the earlier export");
      ASSERT_TRUE(QFile::setPermissions(target, c.mode));
    }
    ASSERT_TRUE(QFile::setPermissions(folder, c.folderTakesFiles ? open | writable : open));
    const bool written =
        AsOrdinaryUser([&] { return WriteExportFile(target, "new text").isEmpty(); });
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(ReadFile(target), c.written ? "new text" : c.exists ? "the earlier export" : "");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), c.exists ? 1 : 0);
    QFile::setPermissions(folder, open | QFile::WriteOwner);
  }
}

// What is made under both export names (the CSV's and the TLM's), in a folder that takes
// new files or not, before the other user exports.
struct TNoFileCase {
  const char* what;
  const char* kind; // "pipe", "device", "folder" or "link" (to a pipe elsewhere)
  mode_t mode;
  bool folderTakesFiles;
  bool reader = false;
};

// Each case's exports by the other user, in folders under `base`: refused with the cause,
// neither written into nor replaced, and never holding the window.
void ExpectNoFileRefused(TMainWindow& w, QStringList& messages, const QString& base,
                         const std::vector<TNoFileCase>& cases) {
  const QString folder = base + "/folder", elsewhere = base + "/elsewhere";
  const QString target = folder + "/day.csv", tlm = folder + "/day.tlm";
  const QByteArray name = QFile::encodeName(target), tlmName = QFile::encodeName(tlm);
  // Made open to this process, which is given the case's mode after it opened its readers.
  auto make = [&](const char* kind) {
    for (const QByteArray& n : {name, tlmName}) {
      int r = -1;
      if (kind == std::string("pipe")) r = mkfifo(n.constData(), 0666);
      if (kind == std::string("device")) r = mknod(n.constData(), S_IFCHR | 0666, makedev(1, 3));
      if (kind == std::string("folder")) r = mkdir(n.constData(), 0777);
      if (kind == std::string("link")) {
        const QByteArray pipe = QFile::encodeName(elsewhere) + n.mid(n.lastIndexOf('/'));
        r = mkfifo(pipe.constData(), 0666) == 0 ? symlink(pipe.constData(), n.constData()) : -1;
      }
      if (r != 0) return false;
    }
    return true;
  };
  for (const TNoFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const QString& f : {folder, elsewhere}) {
      QFile::setPermissions(f, QFile::Permissions(0x7777));
      QDir(f).removeRecursively();
      ASSERT_TRUE(QDir().mkpath(f));
      ASSERT_EQ(chmod(QFile::encodeName(f).constData(), 0777), 0);
    }
    if (!make(c.kind)) {
      ADD_FAILURE() << "could not make " << c.kind << ": " << std::strerror(errno);
      continue;
    }
    std::vector<int> readers;
    if (c.reader) {
      for (const QByteArray& n : {name, tlmName}) {
        readers.push_back(::open(n.constData(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(readers.back(), 0) << std::strerror(errno);
      }
    }
    // Through a link, the pipe it names.
    for (const QByteArray& n : {name, tlmName})
      ASSERT_EQ(chmod(n.constData(), c.mode), 0) << std::strerror(errno);
    if (!c.folderTakesFiles) {
      ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(name.constData(), &before), 0);
    FileReadState.LoadedPath = folder + "/day.kss";
    messages.clear();
    const TChildResult r = InChildAsNobody([&] {
      // A window held by the name is ended well before the child's own limit.
      alarm(10);
      w.WriteCSVFile->trigger();
      w.WriteTLMFile->trigger();
      return messages.join('\n').toStdString();
    });
    const QString why = c.kind == std::string("folder")
                            ? QString::fromLocal8Bit(std::strerror(EISDIR))
                            : QStringLiteral("not a regular file");
    EXPECT_EQ(r.Text, ("Error: " + target + " could not be written: " + why + "\n" +
                       "Error: " + tlm + " could not be written: " + why)
                          .toStdString());
    // Neither written into nor replaced.
    struct stat after {};
    EXPECT_EQ(stat(name.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    for (const int reader : readers) {
      char byte;
      EXPECT_LT(::read(reader, &byte, 1), 1) << "the export went into the pipe";
      ::close(reader);
    }
    chmod(QFile::encodeName(folder).constData(), 0777);
  }
}

TEST_F(CommandTest, AnExportNameThatIsNoFileIsRefusedAndNeverHoldsTheWindow) {
  const auto open = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther | QFile::ExeOwner |
                    QFile::ExeGroup | QFile::ExeOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), open | QFile::WriteOwner));
  ExpectNoFileRefused(
      *W, Messages, Dir.path(),
      {
          {"a pipe nobody reads that the user may only write, in a folder that takes no new file",
           "pipe", 0222, false},
          {"a pipe with a reader, in a folder that takes no new file", "pipe", 0222, false, true},
          {"a pipe in a folder that takes new files", "pipe", 0666, true},
          {"a folder", "folder", 0777, true},
          {"a link to a pipe in a folder that takes new files", "link", 0666, true},
      });
}

TEST_F(CommandTest, AnExportNameThatIsADeviceIsRefusedAndNeverHoldsTheWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root may make a device (mknod)";
  const auto open = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther | QFile::ExeOwner |
                    QFile::ExeGroup | QFile::ExeOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), open | QFile::WriteOwner));
  ExpectNoFileRefused(*W, Messages, Dir.path(),
                      {
                          {"a device in a folder that takes no new file", "device", 0666, false},
                          {"a device in a folder that takes new files", "device", 0666, true},
                      });
}

TEST_F(CommandTest, NoExportOrScreenshotReachesAFileReadInByAnotherName) {
  std::string satnogs;
  for (int n = 3; n >= 1; --n)
    satnogs += "2021-03-31 23:18:2" + std::to_string(n) + "|" + Hex(Sample(n).substr(1)) + "\n";
  const std::string kiss = TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(7));
  const std::string csv =
      "obc_time;Packet Type;COM Temperature;Battery Voltage;Charging Current;"
      "Battery Temperature;Radiation;Number of Resets;Antenna Deployed;\r\n"
      "2022-02-13 16:24:51;7.00;-3.00;4100.00;-250.00;25.00;12.00;7.00;1.00;\r\n";
  auto link = [](const QString& to, const QString& name) {
    ASSERT_EQ(::link(QFile::encodeName(to).constData(), QFile::encodeName(name).constData()), 0)
        << std::strerror(errno);
  };
  auto symlink = [](const char* to, const QString& name) {
    ASSERT_EQ(::symlink(to, QFile::encodeName(name).constData()), 0) << std::strerror(errno);
  };
  struct Case {
    const char* what;
    QString csvAt, kssAt;                        // where the files are
    QString csvTyped, kssTyped;                  // as typed in the open dialogs
    std::function<void(const QString&)> before;  // links made before the files are read
    std::function<void(const QString&)> between; // another program, after they were read
    char command;                                // 'c'sv, 't'lm or 's'creenshot
    QString keptAt;  // where the SatNOGS file read in is then, unchanged
    QString written; // what the command writes
  };
  const std::vector<Case> cases = {
      {"a typed path through a linked folder and ..",
       "real/pass.csv",
       "real/pass.kss",
       "dl/../pass.csv",
       "real/pass.kss",
       [&](const QString& d) {
         ASSERT_TRUE(QDir().mkpath(d + "real/deep"));
         symlink("real/deep", d + "dl");
       },
       {},
       'c',
       "real/pass.csv",
       "real/pass-export.csv"},
      {"a hard link under the export's name",
       "pass.csv",
       "day.kss",
       "pass.csv",
       "day.kss",
       [&](const QString& d) { link(d + "pass.csv", d + "day.csv"); },
       {},
       'c',
       "pass.csv",
       "day-export.csv"},
      {"a symbolic link under the export's name",
       "pass.csv",
       "day.kss",
       "pass.csv",
       "day.kss",
       [&](const QString& d) { symlink("pass.csv", d + "day.csv"); },
       {},
       'c',
       "pass.csv",
       "day-export.csv"},
      {"a hard link under the TLM's name",
       "pass.csv",
       "day.kss",
       "pass.csv",
       "day.kss",
       [&](const QString& d) { link(d + "pass.csv", d + "day.tlm"); },
       {},
       't',
       "pass.csv",
       "day-export.tlm"},
      {"renamed by another program to the export's name",
       "pass.csv",
       "day.kss",
       "pass.csv",
       "day.kss",
       {},
       [](const QString& d) { ASSERT_TRUE(QFile::rename(d + "pass.csv", d + "day.csv")); },
       'c',
       "day.csv",
       "day-export.csv"},
      {"a hard link under the screenshot's name",
       "pass.csv",
       "day.kss",
       "pass.csv",
       "day.kss",
       [&](const QString& d) { link(d + "pass.csv", d + "day.bmp"); },
       {},
       's',
       "pass.csv",
       "day-export.png"},
  };
  W->ChooseFiles = RealDialog;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString d = Path(QString("names-%1/").arg(++i));
    ASSERT_TRUE(QDir().mkpath(d));
    FileReadersInit();
    Messages.clear();
    W->ImagePath = d;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(d + c.csvAt).path()));
    Write(d + c.csvAt, satnogs);
    Write(d + c.kssAt, kiss);
    if (c.before) c.before(d);
    if (HasFatalFailure()) return;
    ChooseInDialog(d + c.csvTyped);
    W->MnuOpenServerLog->trigger();
    ASSERT_EQ(ViewerStore.RecordCount, 3);
    ChooseInDialog(d + c.kssTyped);
    W->MnuOpenKISSFile->trigger();
    ASSERT_EQ(ViewerStore.RecordCount, 1);
    if (c.between) c.between(d);
    if (HasFatalFailure()) return;
    if (c.command == 'c')
      W->WriteCSVFile->trigger();
    else if (c.command == 't')
      W->WriteTLMFile->trigger();
    else
      W->Command1->click();
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
    EXPECT_TRUE(Holds(d + c.keptAt, satnogs));
    const QString name = QFileInfo(c.written).fileName();
    const QString status = W->Text4->text();
    const std::string written = ReadFile(d + c.written);
    if (c.command == 's') {
      EXPECT_TRUE(status.endsWith("/" + name + " converted and saved")) << status.toStdString();
      EXPECT_FALSE(QImage(d + c.written).isNull());
    } else {
      EXPECT_TRUE(status.endsWith("/" + name + " has been written")) << status.toStdString();
      EXPECT_EQ(c.command == 'c' ? written : written.substr(0, 8),
                c.command == 'c' ? csv : "Pyxtel\r\n");
    }
    EXPECT_TRUE(Holds(d + c.kssAt, kiss));
  }
}

TEST_F(CommandTest, NoWriteGoesIntoAFileReadInWhateverNameReachesIt) {
  // In a folder that takes a temporary file and in one that takes no new file (written in
  // place), a SatNOGS file read in, reached by a hard link and by a symbolic link; the other
  // user writes each name itself, and the window's export of a KISS file named as the link.
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  const auto writable = all | QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
  const auto open = all | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), open | QFile::WriteOwner));
  const std::string satnogs = "2021-03-31 23:18:21|" + Hex(Sample(1).substr(1)) +
                              "\n2021-03-31 23:18:22|" + Hex(Sample(2).substr(1)) + "\n";
  const std::string kiss = TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(7));
  const QStringList folders = {Path("takes-new-files"), Path("takes-no-new-file")};
  for (const QString& f : folders) {
    ASSERT_TRUE(QDir().mkpath(f));
    Write(f + "/pass.csv", satnogs);
    ASSERT_TRUE(QFile::setPermissions(f + "/pass.csv", writable));
    Write(f + "/hl.kss", kiss);
    ASSERT_EQ(::link(QFile::encodeName(f + "/pass.csv").constData(),
                     QFile::encodeName(f + "/hl.csv").constData()),
              0);
    ASSERT_TRUE(QFile::link("pass.csv", f + "/sl.csv"));
    Chosen = QStringList{f + "/pass.csv"};
    W->MnuOpenServerLog->trigger();
    ASSERT_EQ(ViewerStore.RecordCount, 2);
  }
  Chosen = QStringList{folders[1] + "/hl.kss"};
  W->MnuOpenKISSFile->trigger();
  ASSERT_EQ(ViewerStore.RecordCount, 1);
  ASSERT_TRUE(QFile::setPermissions(folders[0], open | writable));
  ASSERT_TRUE(QFile::setPermissions(folders[1], open));
  const TChildResult r = InChildAsNobody([&] {
    std::string report;
    for (const QString& f : folders)
      for (const char* name : {"/hl.csv", "/sl.csv"})
        report += (f + name).toStdString() + ": " +
                  WriteExportFile(f + name, "new text").toStdString() + "\n";
    W->WriteCSVFile->trigger();
    return report + Messages.join('\n').toStdString();
  });
  QFile::setPermissions(folders[1], open | QFile::WriteOwner);
  std::string want;
  for (const QString& f : folders)
    for (const char* name : {"/hl.csv", "/sl.csv"})
      want += (f + name).toStdString() + ": " + std::string(ReadInRefusal) + "\n";
  // The export goes beside the link, where this folder takes no file.
  want += "Error: " + (folders[1] + "/hl-export.csv").toStdString() +
          " could not be written: " + std::strerror(EACCES);
  EXPECT_EQ(r.Text, want);
  for (const QString& f : folders)
    EXPECT_TRUE(Holds(f + "/pass.csv", satnogs));
}

// An export of 3000 records over an earlier one, by the other user, in a folder that takes a
// temporary file and in one that takes no new file (written in place, also over an earlier
// export that user may write but not read), after `asRoot` prepared the failure in the child
// and `limit` set it as that user; what the child saw.
struct TFailedExport {
  const char* What;
  QString Target;
  std::string Message, Earlier, Files;
};
const std::string EarlierExport = "the earlier export\r\n";
std::vector<TFailedExport> FailExports(TMainWindow& w, QStringList& messages, const QString& base,
                                       const std::function<std::string(const QString&)>& asRoot,
                                       const std::function<void()>& limit, std::string& skip) {
  for (int n = 1; n <= 3000; ++n)
    DecodeBeacon(Sample(n), "2022-02-13 16:24:51");
  struct Case {
    const char* what;
    mode_t folderMode, fileMode;
  };
  std::vector<TFailedExport> seen;
  int i = 0;
  for (const Case& c : std::vector<Case>{{"beside", 0777, 0666},
                                         {"in place", 0555, 0666},
                                         {"in place, not readable", 0555, 0222}}) {
    const QString folder = base + QString::number(++i);
    EXPECT_TRUE(QDir().mkpath(folder));
    FileReadersInit();
    FileReadState.LoadedPath = folder + "/day.kss";
    const QString target = folder + "/day.csv";
    const QByteArray file = QFile::encodeName(target);
    messages.clear();
    const TChildResult r = InChildAsNobody(
        [&] {
          limit();
          w.WriteCSVFile->trigger();
          struct stat st {};
          std::string earlier = "gone";
          if (::stat(file.constData(), &st) == 0) {
            const bool same = c.fileMode & 0044 ? ReadFile(target) == EarlierExport
                                                : st.st_size == off_t(EarlierExport.size());
            earlier = same ? "kept" : "now " + std::to_string(st.st_size) + " bytes";
          }
          return messages.join('\n').toStdString() + '\0' + earlier + '\0' +
                 QDir(folder).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
        },
        [&]() -> std::string {
          if (const std::string why = asRoot(folder); !why.empty()) return why;
          QFile f(target);
          if (!f.open(QIODevice::WriteOnly) ||
              f.write(EarlierExport.data(), qint64(EarlierExport.size())) < 0)
            return "the earlier export cannot be written";
          f.close();
          chmod(file.constData(), c.fileMode);
          chmod(QFile::encodeName(folder).constData(), c.folderMode);
          return {};
        });
    chmod(QFile::encodeName(folder).constData(), 0755);
    // Readable again to the test, which may be its owner but not root.
    chmod(file.constData(), 0644);
    if (!r.Skip.empty()) {
      skip = r.Skip;
      return seen;
    }
    const auto a = r.Text.find('\0'), b = r.Text.find('\0', a + 1);
    seen.push_back({c.what, target, r.Text.substr(0, a), r.Text.substr(a + 1, b - a - 1),
                    r.Text.substr(b + 1)});
  }
  return seen;
}

TEST_F(CommandTest, AnExportBeyondTheFileSizeLimitKeepsTheEarlierOneAndSaysWhy) {
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther));
  std::string skip;
  const auto seen = FailExports(
      *W, Messages, Path("limited-"), [](const QString&) { return std::string(); },
      [] {
        const rlimit small{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &small);
      },
      skip);
  ASSERT_EQ(seen.size(), 3u) << skip;
  for (const TFailedExport& s : seen) {
    SCOPED_TRACE(s.What);
    EXPECT_EQ(s.Message, ("Error: " + s.Target + " could not be written: ").toStdString() +
                             std::strerror(EFBIG));
    EXPECT_EQ(s.Earlier, "kept");
    EXPECT_TRUE(Holds(s.Target, EarlierExport));
    EXPECT_EQ(s.Files, "day.csv");
  }
}

TEST_F(CommandTest, AnExportOnAFullFileSystemKeepsTheEarlierOneAndSaysWhy) {
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther));
  std::string skip;
  const auto seen = FailExports(
      *W, Messages, Path("full-"),
      [](const QString& folder) -> std::string {
        // A small file system of the child's own, gone with it.
        if (unshare(CLONE_NEWNS) != 0)
          return std::string("no mount namespace of its own: ") + std::strerror(errno);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return std::string("mounts cannot be made private: ") + std::strerror(errno);
        if (mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k") != 0)
          return std::string("no tmpfs can be mounted: ") + std::strerror(errno);
        return {};
      },
      [] {}, skip);
  if (!skip.empty()) GTEST_SKIP() << skip << ": needs root (CAP_SYS_ADMIN)";
  ASSERT_EQ(seen.size(), 3u);
  for (const TFailedExport& s : seen) {
    SCOPED_TRACE(s.What);
    EXPECT_EQ(s.Message, ("Error: " + s.Target + " could not be written: ").toStdString() +
                             std::strerror(ENOSPC));
    EXPECT_EQ(s.Earlier, "kept");
    EXPECT_EQ(s.Files, "day.csv");
  }
}

// What `f` gives, run in this process as the user nobody (this process runs as root on the
// test machines) so that permissions bite; a window in a child process of its own could not
// draw, as the threads that help it draw stay behind. A hang ends the test program after a
// minute.
template <typename TF> auto AsNobodyHere(TF f) {
  constexpr uid_t nobody = 65534;
  const bool root = geteuid() == 0;
  if (root) {
    EXPECT_TRUE(setegid(nobody) == 0 && seteuid(nobody) == 0) << std::strerror(errno);
  }
  alarm(ChildSeconds);
  auto r = f();
  alarm(0);
  if (root) {
    EXPECT_TRUE(seteuid(0) == 0 && setegid(0) == 0) << std::strerror(errno);
  }
  return r;
}

// What the window said and what the folder held after `command` ('c'sv, 't'lm or
// 's'creenshot) was given `times` times by the user nobody, the folder's mode set to
// `folderMode` for it.
struct TCommandRun {
  std::string Messages, Statuses, Files; // the folder's file names, sorted, one a line
};
TCommandRun RunAsNobody(TMainWindow& w, QStringList& messages, const QString& folder, char command,
                        int times, mode_t folderMode) {
  messages.clear();
  const QByteArray f = QFile::encodeName(folder);
  chmod(f.constData(), folderMode);
  const std::string statuses = AsNobodyHere([&] {
    std::string s;
    for (int i = 0; i < times; ++i) {
      w.Text4->setText("before");
      if (command == 'c')
        w.WriteCSVFile->trigger();
      else if (command == 't')
        w.WriteTLMFile->trigger();
      else
        w.Command1->click();
      s += w.Text4->text().toStdString() + "\n";
    }
    return s;
  });
  chmod(f.constData(), 0777);
  QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  names.sort();
  return {messages.join('\n').toStdString(), statuses, names.join('\n').toStdString()};
}

// A file read in through the window from a folder of its own: a SatNOGS export when its
// name ends in ".csv", else a KISS file; that folder is the image folder too.
QString ReadInAlone(TMainWindow& w, std::optional<QStringList>& chosen, const QString& folder,
                    const QString& name) {
  EXPECT_TRUE(QDir().mkpath(folder));
  chmod(QFile::encodeName(folder).constData(), 0777);
  const QString path = folder + "/" + name;
  const bool satnogs = name.endsWith(".csv");
  const std::string bytes =
      satnogs ? SatnogsExport() : TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(7));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes.data(), qint64(bytes.size()));
  file.close();
  FileReadersInit();
  chosen = QStringList{path};
  (satnogs ? w.MnuOpenServerLog : w.MnuOpenKISSFile)->trigger();
  EXPECT_EQ(ViewerStore.RecordCount, satnogs ? 3 : 1) << path.toStdString();
  w.ImagePath = folder + "/";
  return path;
}

TEST_F(CommandTest, NamesNearTheLengthLimitAreWrittenOrShortenedToFit) {
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), all | QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther | QFile::WriteOwner));
  auto a = [](int n) { return QString(n, 'a'); };
  const QString ae = QString(QChar(0xE4));
  struct Case {
    const char* what;
    QString readIn; // its length in bytes, as the file system counts them
    char command;
    QStringList written; // one command for each, in turn
  };
  const std::vector<Case> cases = {
      {"a SatNOGS file of 240 bytes", a(236) + ".csv", 'c', {a(236) + "-export.csv"}},
      {"248 bytes: the export's own name is 255", a(244) + ".csv", 'c', {a(244) + "-export.csv"}},
      {"249 bytes, exported twice",
       a(245) + ".csv",
       'c',
       {a(244) + "-export.csv", a(242) + "-export-2.csv"}},
      {"255 bytes", a(251) + ".csv", 'c', {a(244) + "-export.csv"}},
      {"255 bytes of two-byte letters, cut between letters",
       "a" + ae.repeated(125) + ".csv",
       'c',
       {"a" + ae.repeated(121) + "-export.csv"}},
      {"a KISS file of 255 bytes, its CSV's name as long", a(251) + ".kss", 'c', {a(251) + ".csv"}},
      {"a KISS file of 255 bytes named .tlm", a(251) + ".tlm", 't', {a(244) + "-export.tlm"}},
      {"a PNG of 240 bytes read in", a(236) + ".png", 's', {a(236) + "-export.png"}},
      {"a PNG of 248 bytes read in", a(244) + ".png", 's', {a(244) + "-export.png"}},
      {"a PNG of 249 bytes read in", a(245) + ".png", 's', {a(244) + "-export.png"}},
      {"a PNG of 255 bytes read in", a(251) + ".png", 's', {a(244) + "-export.png"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString folder = Path(QString("long-%1").arg(++i));
    const QString readIn = ReadInAlone(*W, Chosen, folder, c.readIn);
    const std::string before = ReadFile(readIn);
    const TCommandRun r =
        RunAsNobody(*W, Messages, folder, c.command, static_cast<int>(c.written.size()), 0777);
    EXPECT_EQ(r.Messages, "");
    std::string statuses;
    for (const QString& name : c.written)
      statuses += (folder + "/" + name).toStdString() +
                  (c.command == 's' ? " converted and saved\n" : " has been written\n");
    EXPECT_EQ(r.Statuses, statuses);
    QStringList files = c.written;
    files << c.readIn;
    files.sort();
    EXPECT_EQ(r.Files, files.join('\n').toStdString());
    for (const QString& name : c.written) {
      const std::string text = ReadFile(folder + "/" + name);
      if (c.command == 's')
        EXPECT_FALSE(QImage(folder + "/" + name).isNull());
      else
        EXPECT_EQ(text.substr(0, 9), c.command == 'c' ? "obc_time;" : "Pyxtel\r\n=");
    }
    EXPECT_EQ(ReadFile(readIn), before);
  }
}

TEST_F(CommandTest, TheSearchForAFreeNameEndsWhateverTheFolderAnswers) {
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), all | QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther | QFile::WriteOwner));
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* what;
    QString readIn;
    char command;
    mode_t folderMode; // after the read; searchable by no one but root
    int taken;         // names beside it there already: NAME-export.csv, NAME-export-2.csv ...
    QString name;      // named in the box
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the folder of a SatNOGS file read in, no longer searchable", "pass.csv", 'c', 0644, 0,
       "pass-export.csv", denied},
      {"its TLM export", "pass.csv", 't', 0644, 0, "pass.tlm", denied},
      {"a PNG read in, the image folder no longer searchable", "shot.png", 's', 0644, 0,
       "shot-export.bmp", denied},
      {"the image folder no longer searchable", "day.kss", 's', 0644, 0, "day.bmp", denied},
      {"every name beside it taken", "day.csv", 'c', 0777, FreeNameTries,
       QString("day-export-%1.csv").arg(FreeNameTries), "it is taken, as are the names before it"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString folder = Path(QString("search-%1").arg(++i));
    ReadInAlone(*W, Chosen, folder, c.readIn);
    QStringList files{c.readIn};
    for (int n = 1; n <= c.taken; ++n) {
      files << (n == 1 ? QString("day-export.csv") : QString("day-export-%1.csv").arg(n));
      QFile(folder + "/" + files.back()).open(QIODevice::WriteOnly);
    }
    files.sort();
    const TCommandRun r = RunAsNobody(*W, Messages, folder, c.command, 1, c.folderMode);
    EXPECT_EQ(r.Messages,
              "Error: " + (folder + "/" + c.name).toStdString() +
                  (c.command == 's' ? " could not be saved: " : " could not be written: ") + c.why);
    EXPECT_EQ(r.Statuses, "before\n");
    EXPECT_EQ(r.Files, files.join('\n').toStdString());
  }
}

// An export of 3000 records written in place over an earlier one (the folder takes no new
// file) by the other user, in this test program run again with the write fault preloaded.
// Run so, with TV_EXPORT_IN_PLACE naming the export and TV_EXPORT_REPORT where the window's
// messages go, the test is that program's part.
TEST_F(CommandTest, AnInPlaceExportThatFailsPartWaySaysWhatItLeft) {
  const auto ownName = [] {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(t->test_suite_name()) + "." + t->name();
  };
  if (const char* target = std::getenv("TV_EXPORT_IN_PLACE")) {
    FileReadState.LoadedPath = ReplaceExtension(QString::fromLocal8Bit(target), ".kss");
    for (int n = 1; n <= 3000; ++n)
      DecodeBeacon(Sample(n), "2022-02-13 16:24:51");
    W->WriteCSVFile->trigger();
    QFile report(QString::fromLocal8Bit(std::getenv("TV_EXPORT_REPORT")));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.write(Messages.join('\n').toUtf8());
    return;
  }
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), all | QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther | QFile::WriteOwner));
  std::string shortEarlier, longEarlier;
  for (int n = 0; shortEarlier.size() < 20000; ++n)
    shortEarlier += "an earlier export, line " + std::to_string(n) + "\r\n";
  for (int n = 0; longEarlier.size() < 400000; ++n)
    longEarlier += "a longer earlier export, line " + std::to_string(n) + "\r\n";
  const std::string nospc = std::strerror(ENOSPC), eio = std::strerror(EIO);
  auto lost = [](const std::string& why, int cause) {
    return why + "; the earlier content could not be put back (" + std::strerror(cause) +
           "): the file is damaged";
  };
  struct Case {
    const char* what;
    mode_t fileMode;
    const std::string& earlier;
    const char* fault; // BYTES:ERROR:FAILS, see write_fault.cpp
    std::string why;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the write fails part way, the earlier text is put back", 0666, shortEarlier,
       "8192:ENOSPC:1", nospc, true},
      {"the put-back fails too", 0666, shortEarlier, "8192:ENOSPC:0", lost(nospc, ENOSPC), false},
      {"a longer earlier file is put back", 0666, longEarlier, "8192:EIO:1", eio, true},
      {"a longer earlier file whose put-back fails", 0666, longEarlier, "8192:EIO:0",
       lost(eio, EIO), false},
      {"an earlier file that may not be read", 0222, shortEarlier, "8192:EIO:1", lost(eio, EACCES),
       false},
      {"one that may not be read, the first write fails", 0222, shortEarlier, "0:ENOSPC:0", nospc,
       true},
  };
  const QString reports = Path("reports");
  ASSERT_TRUE(QDir().mkpath(reports));
  chmod(QFile::encodeName(reports).constData(), 0777);
  // The other user may not reach the build folder.
  TOpenFolder open;
  const std::string shim = open.Copy(TV_WRITE_FAULT_SHIM).string();
  ASSERT_TRUE(open.Error.empty()) << open.Error;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString folder = Path(QString("in-place-%1").arg(++i));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + "/day.csv", report = reports + QString("/%1.txt").arg(i),
                  log = reports + QString("/%1.log").arg(i);
    QFile earlier(target);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write(c.earlier.data(), qint64(c.earlier.size()));
    earlier.close();
    chmod(QFile::encodeName(target).constData(), c.fileMode);
    chmod(QFile::encodeName(folder).constData(), 0555);
    const std::string fault = std::string(c.fault) + ":" + ResolvedPath(target).toStdString();
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
    const std::string filter = "--gtest_filter=" + ownName();
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(ChildSeconds);
      const int out = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT, 0666);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(3);
      constexpr uid_t nobody = 65534;
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
        _exit(2);
      setenv("HOME", QFile::encodeName(reports).constData(), 1);
      setenv("TV_EXPORT_IN_PLACE", QFile::encodeName(target).constData(), 1);
      setenv("TV_EXPORT_REPORT", QFile::encodeName(report).constData(), 1);
      setenv("TV_WRITE_FAULT", fault.c_str(), 1);
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      setenv("LD_PRELOAD", shim.c_str(), 1);
      execl("/proc/self/exe", "viewer_exports_test", filter.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(QFile::encodeName(folder).constData(), 0755);
    chmod(QFile::encodeName(target).constData(), 0644);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n"
                                                               << ReadFile(log);
    EXPECT_EQ(ReadFile(report),
              ("Error: " + target + " could not be written: ").toStdString() + c.why);
    if (c.kept)
      EXPECT_TRUE(Holds(target, c.earlier));
    else
      EXPECT_FALSE(Holds(target, c.earlier));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
              "day.csv");
  }
}

TEST_F(CommandTest, AnInPlaceExportOverAnEarlierFileLargerThanMemory) {
  const auto all = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  ASSERT_TRUE(QFile::setPermissions(Dir.path(), all | QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther | QFile::WriteOwner));
  const QString folder = Path("closed"), target = folder + "/day.csv";
  ASSERT_TRUE(QDir().mkpath(folder));
  {
    QFile earlier(target);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    // A sparse terabyte: far beyond this machine's memory, and no room on its disk.
    if (!earlier.resize(qint64(1) << 40)) GTEST_SKIP() << "no file of a terabyte here";
  }
  chmod(QFile::encodeName(target).constData(), 0666);
  chmod(QFile::encodeName(folder).constData(), 0555);
  for (int n = 1; n <= 3000; ++n)
    DecodeBeacon(Sample(n), "2022-02-13 16:24:51");
  FileReadState.LoadedPath = folder + "/day.kss";
  const TChildResult r = InChildAsNobody([&] {
    W->WriteCSVFile->trigger();
    return Messages.join('\n').toStdString() + "|" + W->Text4->text().toStdString();
  });
  chmod(QFile::encodeName(folder).constData(), 0755);
  EXPECT_EQ(r.Text, "|" + target.toStdString() + " has been written");
  EXPECT_TRUE(Holds(target, CsvText()));
}

TEST_F(CommandTest, TheScreenshotsPassingPictureIsAFileOfItsOwn) {
  const std::string notes = "my notes, not a shot\n";
  const QString pics = Path("pics"), user = Path("notes.txt"), nowhere = Path("made-by-a-link");
  ASSERT_TRUE(QDir().mkpath(pics));
  ASSERT_TRUE(QDir().mkpath(Path("logs")));
  W->ImagePath = pics + "/";
  struct Case {
    const char* what;
    std::function<void(const QString& bmp)> before;
  };
  const std::vector<Case> cases = {
      {"a link to a file of the user's", [&](const QString& bmp) { QFile::link(user, bmp); }},
      {"a link to no file yet", [&](const QString& bmp) { QFile::link(nowhere, bmp); }},
      {"an earlier file", [&](const QString& bmp) { Write(bmp, "an earlier picture"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(pics).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(pics));
    Write(user, notes);
    const QString bmp = pics + "/pass.bmp";
    c.before(bmp);
    const QFileInfo was(bmp);
    const std::string earlier = was.isSymLink() ? std::string() : ReadFile(bmp);
    FileReadersInit();
    Messages.clear();
    Chosen = QStringList{
        Write("logs/pass.kss", TimeRecord("2022-02-13 16:24:51.123 UTC") + KissFrame(Sample(7)))};
    W->MnuOpenKISSFile->trigger();
    W->Command1->click();
    EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
    const QString png = pics + "/pass-export.png";
    EXPECT_EQ(W->Text4->text().toStdString(), (png + " converted and saved").toStdString());
    EXPECT_FALSE(QImage(png).isNull());
    // The name that was there stays as it was, and so does what it reaches.
    const QFileInfo now(bmp);
    EXPECT_EQ(now.isSymLink(), was.isSymLink());
    EXPECT_EQ(now.symLinkTarget(), was.symLinkTarget());
    if (!was.isSymLink()) {
      EXPECT_EQ(ReadFile(bmp), earlier);
    }
    EXPECT_TRUE(Holds(user, notes));
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_EQ(
        QDir(pics).entryList(QDir::Files | QDir::Hidden | QDir::System).join(' ').toStdString(),
        "pass-export.png pass.bmp");
  }
  // The picture is never written through a name already there, whoever put it there when.
  const QString link = pics + "/linked.bmp";
  ASSERT_TRUE(QFile::link(user, link));
  EXPECT_EQ(WriteBmpFile(link, W->centralWidget()->grab().toImage()).toStdString(),
            std::strerror(EEXIST));
  EXPECT_TRUE(Holds(user, notes));
  ASSERT_TRUE(QFile::remove(link));
  // A picture reached by a link is not converted, and neither the link nor the picture goes.
  const QString real = Path("real.bmp");
  ASSERT_TRUE(W->centralWidget()->grab().toImage().save(real, "BMP"));
  const std::string picture = ReadFile(real);
  ASSERT_TRUE(QFile::link(real, link));
  EXPECT_NE(ConvertToPng(link).toStdString(), "");
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(Holds(real, picture));
}

TEST_F(CommandTest, AFailedExportSaysWhyAndKeepsTheStatusLine) {
  W->Text4->setText("before");
  FileReadState.LoadedPath = Path("missing-folder/day.kss");
  W->WriteCSVFile->trigger();
  W->WriteTLMFile->trigger();
  EXPECT_EQ(W->Text4->text(), "before");
  ASSERT_EQ(Messages.size(), 2);
  // The system's own reason follows the name.
  for (const char* ext : {".csv", ".tlm"}) {
    const QString start = "Error: " + Path("missing-folder/day") + ext + " could not be written: ";
    const QString& m = Messages[ext == std::string(".csv") ? 0 : 1];
    EXPECT_EQ(m.toStdString(),
              (start + QString::fromLocal8Bit(std::strerror(ENOENT))).toStdString());
  }
  EXPECT_FALSE(QFile::exists(Path("missing-folder")));
}

TEST_F(CommandTest, TheScreenshotIsAPngOfTheWindowBesideNoLoadedFile) {
  const QString log = DayLog();
  const std::string logBytes = ReadFile(log);
  Chosen = QStringList{log};
  W->MnuOpenKISSFile->trigger();
  W->Command1->click();
  const QString bmp = Path("shots/2022-02-13_dazarar.bmp");
  const QString png = Path("shots/2022-02-13_dazarar.png");
  EXPECT_EQ(W->Text4->text(), png + " converted and saved");
  EXPECT_TRUE(Messages.isEmpty()) << Messages.join('\n').toStdString();
  EXPECT_FALSE(QFile::exists(bmp));
  QImageReader reader(png);
  EXPECT_EQ(reader.format(), "png");
  const QImage img = reader.read();
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), W->centralWidget()->size());
  EXPECT_LE(img.colorCount(), 256);
  EXPECT_GT(img.colorCount(), 0);
  // The controls hidden for the picture are back, and the log is untouched.
  EXPECT_TRUE(W->Check1->isVisible());
  EXPECT_TRUE(W->Command1->isVisible());
  EXPECT_EQ(ReadFile(log), logBytes);
  // Copied beside the test programs for a person to look at.
  QFile::remove("viewer_screenshot.png");
  QFile::copy(png, "viewer_screenshot.png");
}

TEST_F(CommandTest, TheScreenshotShowsTheWindowAsTheUserSeesIt) {
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  W->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
  struct Case {
    const char* what;
    bool key; // the space bar on the focused button, else a click
  };
  for (const Case& c : std::vector<Case>{{"a click on S", false}, {"the space bar on S", true}}) {
    SCOPED_TRACE(c.what);
    if (c.key) {
      W->Command1->setFocus(Qt::TabFocusReason);
      QTest::keyClick(W->Command1, Qt::Key_Space);
    } else {
      QTest::mouseClick(W->Command1, Qt::LeftButton);
    }
    const QString png = Path("shots/2022-02-13_dazarar.png");
    ASSERT_EQ(W->Text4->text().toStdString(), (png + " converted and saved").toStdString());
    // Hiding the focused button must not hand the focus on: the status line would show its
    // text selected in the picture.
    const QImage shot(png);
    ASSERT_FALSE(shot.isNull());
    const QColor highlight = W->Text4->palette().color(QPalette::Highlight);
    int selected = 0;
    const QRect line = W->Text4->geometry();
    for (int y = line.top(); y <= line.bottom(); ++y)
      for (int x = line.left(); x <= line.right(); ++x)
        selected += (shot.pixel(x, y) | 0xFF000000u) == (highlight.rgb() | 0xFF000000u);
    EXPECT_EQ(selected, 0);
    EXPECT_FALSE(W->Text4->hasSelectedText());
    // The focus is where the user left it.
    EXPECT_EQ(QApplication::focusWidget(), W->Command1);
  }
}

// Colours of an image by how many pixels have them, the most used first.
std::vector<std::pair<QRgb, int>> ColoursByUse(const QImage& img) {
  std::map<QRgb, int> count;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      ++count[img.pixel(x, y) | 0xFF000000u];
  std::vector<std::pair<QRgb, int>> v(count.begin(), count.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return v;
}

TEST_F(CommandTest, TheScreenshotKeepsTheWindowsColours) {
  Chosen = QStringList{DayLog()};
  W->MnuOpenKISSFile->trigger();
  // The window as the shot sees it, without "B" and "S".
  W->Check1->hide();
  W->Command1->hide();
  QApplication::processEvents();
  const QImage grab = W->centralWidget()->grab().toImage();
  W->Check1->show();
  W->Command1->show();
  W->Command1->click();
  const QString png = Path("shots/2022-02-13_dazarar.png");
  ASSERT_EQ(W->Text4->text().toStdString(), (png + " converted and saved").toStdString());
  const QImage shot(png);
  ASSERT_EQ(shot.size(), grab.size());
  EXPECT_LE(shot.colorCount(), 256);

  const auto byUse = ColoursByUse(grab);
  // Antialiased text gives the grab some 370 colours in the faces of this machine; with
  // fewer, every pixel must keep its colour.
  std::set<QRgb> kept;
  for (std::size_t i = 0; i < std::min<std::size_t>(256, byUse.size()); ++i)
    kept.insert(byUse[i].first);
  // The background and the bars are among the colours kept, and every pixel of a kept
  // colour keeps it exactly.
  EXPECT_TRUE(kept.count(qRgb(240, 240, 240)));
  EXPECT_TRUE(kept.count(qRgb(52, 101, 164)));
  int changed = 0;
  for (int y = 0; y < grab.height(); ++y)
    for (int x = 0; x < grab.width(); ++x)
      if (kept.count(grab.pixel(x, y) | 0xFF000000u) &&
          (shot.pixel(x, y) | 0xFF000000u) != (grab.pixel(x, y) | 0xFF000000u))
        ++changed;
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(shot.pixel(1, 1) | 0xFF000000u, qRgb(240, 240, 240));
}

TEST_F(CommandTest, TheReductionTo256ColoursKeepsTheMostUsedExactly) {
  struct Case {
    const char* what;
    int common, rare; // colours on many pixels, colours on one pixel each
  };
  for (const Case& c : std::vector<Case>{
           {"200 colours", 200, 0}, {"256 colours", 255, 1}, {"384 colours", 256, 128}}) {
    SCOPED_TRACE(c.what);
    // Common colour i fills a 4 x 4 square; rare colours sit one pixel each, a step away from
    // a common colour.
    const int side = 32;
    QImage img(side * 4, (c.common + side - 1) / side * 4 + 1, QImage::Format_RGB32);
    auto common = [](int i) { return qRgb(i % 16 * 16, i / 16 * 16, 200); };
    img.fill(common(0));
    for (int i = 0; i < c.common; ++i)
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 4; ++dx)
          img.setPixel(i % side * 4 + dx, i / side * 4 + dy, common(i));
    const int last = img.height() - 1;
    for (int j = 0; j < c.rare; ++j)
      img.setPixel(j, last, qRgb(j % 16 * 16 + 3, j / 16 * 16 + 1, 202));
    const QString bmp = Path("reduce.bmp");
    ASSERT_TRUE(img.save(bmp, "BMP"));
    ASSERT_EQ(ConvertToPng(bmp).toStdString(), "");
    EXPECT_FALSE(QFile::exists(bmp));
    const QImage out(Path("reduce.png"));
    ASSERT_EQ(out.size(), img.size());
    EXPECT_EQ(out.format(), QImage::Format_Indexed8);
    for (int y = 0; y < last; ++y)
      for (int x = 0; x < img.width(); ++x)
        ASSERT_EQ(out.pixel(x, y) | 0xFF000000u, img.pixel(x, y)) << x << "," << y;
    // A rare colour beyond the 256 takes the nearest colour kept; below 256 it stays.
    for (int j = 0; j < c.rare; ++j) {
      const QRgb want = c.common + c.rare > 256 ? common(j) : img.pixel(j, last);
      EXPECT_EQ(out.pixel(j, last) | 0xFF000000u, want) << j;
    }
  }
}

TEST_F(CommandTest, AScreenshotThatCannotBeSavedShowsTheControlsAgain) {
  struct Case {
    const char* what;
    QString imagePath;
    QString loaded; // written before, must stay
  };
  for (const Case& c : std::vector<Case>{
           {"a folder that does not exist", Path("nowhere/"), ""},
           {"a folder where a file is", Path("plain/"), "plain"},
       }) {
    SCOPED_TRACE(c.what);
    Messages.clear();
    W->ImagePath = c.imagePath;
    FileReadersInit();
    if (!c.loaded.isEmpty()) {
      Chosen = QStringList{Write(c.loaded, "not a picture")};
      W->MnuOpenKISSFile->trigger();
    }
    W->Text4->setText("before");
    W->Command1->click();
    EXPECT_EQ(W->Text4->text(), "before");
    EXPECT_EQ(Messages.size(), 1);
    EXPECT_TRUE(W->Check1->isVisible());
    EXPECT_TRUE(W->Command1->isVisible());
    if (!c.loaded.isEmpty()) {
      EXPECT_EQ(ReadFile(Path(c.loaded)), "not a picture");
    }
  }
}

TEST_F(CommandTest, TheInfoWindowOpensAndOpensAgain) {
  EXPECT_EQ(W->Info, nullptr);
  W->MnuInfo->trigger();
  ASSERT_NE(W->Info, nullptr);
  TInfoWindow* info = W->Info;
  EXPECT_TRUE(info->isVisible());
  EXPECT_FALSE(info->isModal());
  EXPECT_EQ(info->windowTitle(), "Info");
  EXPECT_EQ(info->Title->text(), "Pyxtel");
  ASSERT_FALSE(info->Picture->pixmap().isNull());
  // A picture, not a blank: more than a handful of colours.
  const QImage pic = info->Picture->pixmap().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < pic.height(); y += 4)
    for (int x = 0; x < pic.width(); x += 4)
      colours.insert(pic.pixel(x, y));
  EXPECT_GT(colours.size(), 4u);
  EXPECT_TRUE(info->grab().save("viewer_info_window.png"));

  QTest::mouseClick(info->OK, Qt::LeftButton);
  EXPECT_FALSE(info->isVisible());
  W->MnuInfo->trigger();
  EXPECT_EQ(W->Info, info);
  EXPECT_TRUE(info->isVisible());
  // The main window still works while it is open.
  W->Option1_Click(2);
  EXPECT_EQ(W->SelectedValue, 2);
}

} // namespace
