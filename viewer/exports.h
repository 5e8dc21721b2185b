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
// `imagePath` and the loaded file's name with the extension "bmp".
QString ScreenshotName(const QString& imagePath);
// `target`, or when that is a file that was read in, the first free name beside it:
// name-export.ext, then name-export-2.ext, name-export-3.ext and so on. With `pairedExt`
// (".png" for a screenshot's BMP) the name with that extension must be free too.
QString ExportNameBesideLoaded(const QString& target, const QString& pairedExt = {});

// Every stored record, semicolon-separated, lines ended by CR LF, one byte per character.
std::string CsvText();

// One cell of the value panel: the selector's caption, the value box and the unit label.
struct TTlmField {
  std::string Name, Value, Unit;
};
std::string TlmText(const std::array<TTlmField, 8>& panel);

// Written to a temporary beside `path` and moved over it, so a failed write leaves an
// earlier export whole; where the folder takes no new file, an existing writable `path` is
// written in place, and a failure there leaves it as it was too. A name that reaches a file
// read in is refused, checked again right before the file is written. Gives the system's
// error text (or `ReadInRefusal`), empty when the file was written.
QString WriteExportFile(const QString& path, std::string_view data);
// The picture as a BMP file, written as the exports are.
QString WriteBmpFile(const QString& path, const QImage& image);

// An image of at most 256 colours with a palette of its own colours: the most used 256 keep
// their exact colour, any further colour takes the nearest of them (no dithering).
QImage ReduceTo256Colours(const QImage& image);

// The PNG the converter makes beside a BMP: same name, extension "png".
QString PngNameFor(const QString& bmpPath);
// Reduces the BMP to 256 colours, writes it as PNG beside it (as the exports are written) and
// deletes the BMP. The BMP stays when anything fails. Gives why it failed, empty when done.
QString ConvertToPng(const QString& bmpPath);
