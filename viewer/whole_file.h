// A file the user names, read whole into memory without letting it hold or end the program.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

struct TWholeFile {
  std::string Data;
  // Why nothing was read (Data is then empty); empty when the file was read whole.
  QString Error;
  // The file the name reached, when it could be asked.
  bool HasInode = false;
  uint64_t Device = 0, Inode = 0;
};

// Only a regular file is opened: a named pipe without a writer would wait for one, and a device
// or a folder is no file of records. A file larger than the memory left gives "Cannot allocate
// memory" instead of ending the program.
TWholeFile ReadWholeRegularFile(const QString& path);
