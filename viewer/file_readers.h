// Stored beacons read back: KISS files (the daily logs among them) and SatNOGS CSV exports.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the platform's open dialog hands back must fit this many characters.
inline constexpr qsizetype FileNameBufferSize = 2048;
inline constexpr std::string_view TooManyFilesMessage = "Es wurden zu viele Dateien ausgew\xE4hlt!";

struct TFileReadState {
  // The file being read, and after a command the last file read; names the exports.
  QString LoadedPath;
  // The paths the last completed dialog returned, in the order they are read.
  QStringList List3;
  // Every file a reader was given since start, whichever dialog chose it: no export may
  // replace one.
  QStringList ReadIn;
  // The frame handed to the decoder last.
  std::string FrameText;
  // Beacons of the last command that found the store full.
  int Dropped = 0;
};
extern TFileReadState FileReadState;

struct TFileReadHooks {
  // Load progress for Text2.
  std::function<void(int line)> ShowProgress;
  // Lets pending window events (live frames among them) run during a long load.
  std::function<void()> LetEventsRun;
};
// Filled by the main window; not touched by FileReadersInit.
extern TFileReadHooks FileReadHooks;

void FileReadersInit();

// The lines from `first` on (element 0, the header line, dropped by default), each run of equal
// consecutive lines kept once. Result is 0-based: element 0 is the first line kept.
std::vector<std::string> RemoveDuplicateLines(const std::vector<std::string>& lines,
                                              std::size_t first = 1);
// A SatNOGS line in the frame form: 19 characters of date and time (yyyy-MM-dd HH:mm:ss), one
// separator, then hexadecimal digits in pairs. Exports without a header line begin with one.
bool IsSatnogsFrameLine(std::string_view line);

// Sorted as the hidden list box sorts: letter case ignored.
QStringList SortedPaths(QStringList paths);
// The length of the platform dialog's answer for these paths (one folder, names after NULs).
qsizetype DialogAnswerLength(const QStringList& paths);

// Each reads one file into the record store and the frame log. A file that cannot be read
// counts as empty.
void ReadKissFile(const QString& path);
void ReadSatnogsCsv(const QString& path);
