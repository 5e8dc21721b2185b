/*
 * Reads a named file into memory only if it is a regular file. The name is checked with stat,
 * opened without blocking, checked again with fstat on the descriptor, and then read in 64 KiB
 * pieces. Every failure leaves Data empty with the system's error text, and the device and inode
 * kept are those of the last check that succeeded.
 */
#include "whole_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Note(TWholeFile& f, const struct stat& st) {
  f.HasInode = true;
  f.Device = st.st_dev;
  f.Inode = st.st_ino;
}

} // namespace

QString NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return QString::fromLocal8Bit(std::strerror(EISDIR));
  return QStringLiteral("not a regular file");
}

TWholeFile ReadWholeRegularFile(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  TWholeFile f;
  auto failed = [&f](int e) {
    f.Error = QString::fromLocal8Bit(std::strerror(e));
    return std::move(f);
  };
  struct stat st {};
  if (::stat(name.constData(), &st) != 0) return failed(errno);
  Note(f, st);
  if (f.Error = NotRegular(st.st_mode); !f.Error.isEmpty()) return f;
  // Non-blocking, should a pipe have been put under the name since.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  // Checked again on the open descriptor, since the name may now reach a different file than stat
  // saw.
  if (fstat(fd, &st) != 0) return failed(errno);
  Note(f, st);
  if (f.Error = NotRegular(st.st_mode); !f.Error.isEmpty()) return f;
  try {
    // Taken at once, so a file larger than memory fails before any of it is read.
    f.Data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      // An interrupted read is retried, and a read of zero ends the loop at end of file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        f.Data = {};
        return failed(e);
      }
      f.Data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    f.Data = {};
    return failed(ENOMEM);
  } catch (const std::length_error&) {
    f.Data = {};
    return failed(ENOMEM);
  }
  return f;
}
