// Stored beacons read back: KISS files (the daily logs among them) and SatNOGS CSV exports.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the platform's open dialog hands back must fit this many characters.
inline constexpr qsizetype FileNameBufferSize = 2048;
inline constexpr std::string_view TooManyFilesMessage = "Es wurden zu viele Dateien ausgew\xE4hlt!";

// A file read in, known by what it is and not by the name it was given: its device and inode
// as the read found them, and its path as the system resolved it (links followed, ".." after
// them), for a file replaced under that name later.
struct TReadInFile {
  bool HasInode = false;
  uint64_t Device = 0, Inode = 0;
  QString ResolvedPath;
};

struct TFileReadState {
  // The file being read, and after a command the last file read; names the exports.
  QString LoadedPath;
  // The paths the last completed dialog returned, in the order they are read.
  QStringList List3;
  // Every file a reader was given since start, whichever dialog chose it: no export may
  // write into one, whatever name reaches it.
  std::vector<TReadInFile> ReadIn;
  // The frame handed to the decoder last.
  std::string FrameText;
  // Beacons of the last command that found the store full.
  int Dropped = 0;
  // Why the last file given to a reader was not read, or was read only in part (its own
  // sentence after the file's name); empty when it was read whole.
  QString ReadError;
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

// `path` as the system resolves it when opening: every link followed and each ".." taken after
// the link before it. For a name that does not exist yet, its folder resolved and the name.
QString ResolvedPath(const QString& path);
// True when `path` reaches a file that was read in since start, or names where one was; with
// `fd` (a descriptor open on the file `path` names) the open file itself is compared.
bool IsReadInFile(const QString& path, int fd = -1);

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
