// A file the user names, read whole into memory without letting it hold or end the program.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <sys/types.h>

struct TWholeFile {
  std::string Data;
  // Why nothing was read (Data is then empty); empty when the file was read whole.
  QString Error;
  // The file the name reached, when it could be asked.
  bool HasInode = false;
  uint64_t Device = 0, Inode = 0;
};

// Empty for a regular file's mode, else why such a thing is no file to read or write.
QString NotRegular(mode_t mode);

// Only a regular file is opened: a named pipe without a writer would wait for one, and a device
// or a folder is no file of records. A file larger than the memory left gives "Cannot allocate
// memory" instead of ending the program.
TWholeFile ReadWholeRegularFile(const QString& path);
