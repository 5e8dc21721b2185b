// The settings file's text form: sections in square brackets, one key=value per line,
// section and key names compared without regard to letter case.
//
// The document keeps every line it was read with (comments, foreign keys, blank lines),
// so a write changes only the lines of the keys written and adds new ones at the end of
// their section, or a new section at the end of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
public:
  // Takes the text of a file: CR LF or LF line ends, a UTF-8 byte-order mark skipped.
  void Parse(std::string_view text);
  // The whole file, with the line end (LF for a new one) and byte-order mark it was read with.
  std::string Text() const;

  // The trimmed value of the first such key of the first such section, if present.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Decimal with an optional sign, or hexadecimal after "0x"/"0X" (32-bit pattern); a
  // text that is not such a number, or does not fit in 32 bits, gives def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Read as an integer; anything but 0 is true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // The shortest decimal text that reads back as the same value.
  void WriteFloat(std::string_view section, std::string_view key, float value);

private:
  struct TLine {
    std::string Text;    // as read, without its line end
    std::string Section; // for a section line: its name; empty otherwise
    std::string Key;     // for a key line: its name, trimmed; empty otherwise
    bool IsSection = false;
  };
  int FindSection(std::string_view section) const;
  int FindKey(int sectionLine, std::string_view key) const;

  std::vector<TLine> Lines;
  std::string LineEnd = "\n";
  bool ByteOrderMark = false; // the file began with a UTF-8 byte-order mark
};

// Reads an integer as the settings file does; nullopt when it is not one.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// Reads a whole file as bytes; a missing or unreadable file (or a folder) gives nullopt.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Replaces the file at path by text, all or nothing: a temporary file beside the target
// (after symbolic links), flushed to disk, then renamed over it with the old file's mode
// and, where the process may, its owner. False on any failure, in which case the old file
// is left as it was; so is a file that the process may not write itself (or that has no
// write bit at all), even in a folder where it could be replaced.
bool ReplaceFileAtomically(const std::string& path, std::string_view text);
