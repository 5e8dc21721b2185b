// The CSV and TLM exports, the screenshot's names and its conversion to PNG.
#pragma once

#include <QImage>
#include <QString>

#include <array>
#include <string>
#include <string_view>

inline constexpr std::string_view ProductName = "Pyxtel";
inline constexpr std::string_view ExportDefaultBase = "vexlo";
// Why a write was refused: the name reaches a file that was read in.
inline constexpr std::string_view ReadInRefusal = "it is a file that was read in";

// `path` with the extension of its file name replaced by `ext` (".csv"), or `ext` appended
// when the file name has none.
QString ReplaceExtension(const QString& path, const QString& ext);
// Names an export after the file last loaded; with none, the name becomes the default base
// with `ext` in the working folder, and later exports and screenshots follow it.
QString ExportTarget(const QString& ext);
// How many names the search beside a file read in tries before it gives up.
inline constexpr int FreeNameTries = 9999;
// Why no name beside a file read in was taken when every one the search tried is there.
inline constexpr std::string_view AllNamesTaken = "it is taken, as are the names before it";
// `imagePath` and the loaded file's name with the extension "bmp".
QString ScreenshotName(const QString& imagePath);

// A name to write, or the name that could not be taken and why.
struct TChosenName {
  QString Name;
  QString Error; // empty when `Name` may be written
};
// `target`, or when that is a file that was read in, the first free name beside it:
// name-export.ext, then name-export-2.ext, name-export-3.ext and so on, up to FreeNameTries of
// them. Where such a name would be longer than its folder takes, the rest of the file name is
// cut, between characters, so that it fits. The search stops at the first name the system
// answers for with anything but "there is such a file" or "there is none".
TChosenName ExportNameBesideLoaded(const QString& target);
// The screenshot's BMP as ScreenshotName names it, searched for as beside a file read in when
// that name is there already or its PNG would replace a file read in; beside one, its PNG's
// name must be free too.
TChosenName ScreenshotBmpName(const QString& imagePath);

// Every stored record, semicolon-separated, lines ended by CR LF, one byte per character.
std::string CsvText();

// One cell of the value panel: the selector's caption, the value box and the unit label.
struct TTlmField {
  std::string Name, Value, Unit;
};
std::string TlmText(const std::array<TTlmField, 8>& panel);

// Written to a temporary of a short name of its own beside `path` and moved over it, so a
// failed write leaves an earlier export whole; where the folder takes no new file, an
// existing writable `path` is written in place, and a failure there puts back what it
// overwrote. A name that reaches a file read in is refused, checked again right before the
// file is written. Gives the system's error text (or `ReadInRefusal`), and where the earlier
// content could not be put back, that the file is damaged and why; empty when the file was
// written.
QString WriteExportFile(const QString& path, std::string_view data);
// The picture as a BMP file made new under `path`: a name already there, a link among them,
// is an error and stays as it is. A BMP written only part way is removed again.
QString WriteBmpFile(const QString& path, const QImage& image);

// An image of at most 256 colours with a palette of its own colours: the most used 256 keep
// their exact colour, any further colour takes the nearest of them (no dithering).
QImage ReduceTo256Colours(const QImage& image);

// The PNG the converter makes beside a BMP: same name, extension "png".
QString PngNameFor(const QString& bmpPath);
// Reduces the BMP to 256 colours, writes it as PNG beside it (as the exports are written) and
// deletes the BMP, while its name still reaches the file converted. A BMP reached through a
// link is not read. The BMP stays when anything fails. Gives why it failed, empty when done.
QString ConvertToPng(const QString& bmpPath);
