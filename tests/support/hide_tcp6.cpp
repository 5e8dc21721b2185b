// Preloaded into a script and every program it starts, this stands in for a kernel booted
// without IPv6: the kernel's IPv6 socket table (/proc/net/tcp6, under any process's net
// folder) is not there for opening or for a look. Everything else is the system's own.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Matches only absolute paths that start with "/proc/" and end in "/net/tcp6", so
// "/proc/net/tcp6", "/proc/self/net/tcp6" and "/proc/42/net/tcp6" are all hidden, while a relative
// "net/tcp6" given to openat is not; a null path is passed through unchanged.
bool Hidden(const char* path) {
  if (!path || std::strncmp(path, "/proc/", 6) != 0) return false;
  // The length check keeps path + n - 9 inside the string, since a path like "/proc/ab" (8 chars)
  // passes the prefix test but is shorter than the suffix.
  const std::size_t n = std::strlen(path);
  return n >= 9 && std::strcmp(path + n - 9, "/net/tcp6") == 0;
}

// RTLD_NEXT finds the next definition after this library, so each wrapper reaches the system's
// function instead of calling itself; the lookup is repeated on every call.
template <typename T> T Real(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

// The mode argument exists only when O_CREAT or O_TMPFILE is set, so it is read only then; it is
// read as int because a variadic mode_t is promoted.
mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

// The hidden path fails with ENOENT, as a missing file would, and the comma expression sets errno
// before yielding -1. Otherwise the call is forwarded with mode 0 when no create flag was given.
#define TV_HIDE_OPEN(name)                                                                         \
  int name(const char* path, int flags, ...) {                                                     \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = ModeOf(flags, args);                                                       \
    va_end(args);                                                                                  \
    if (Hidden(path)) return errno = ENOENT, -1;                                                   \
    return Real<int (*)(const char*, int, ...)>(#name)(path, flags, mode);                         \
  }
// Both names are wrapped because callers may link against either.
TV_HIDE_OPEN(open)
TV_HIDE_OPEN(open64)

#define TV_HIDE_OPENAT(name)                                                                       \
  int name(int dir, const char* path, int flags, ...) {                                            \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = ModeOf(flags, args);                                                       \
    va_end(args);                                                                                  \
    if (Hidden(path)) return errno = ENOENT, -1;                                                   \
    return Real<int (*)(int, const char*, int, ...)>(#name)(dir, path, flags, mode);               \
  }
TV_HIDE_OPENAT(openat)
TV_HIDE_OPENAT(openat64)

#define TV_HIDE_FOPEN(name)                                                                        \
  FILE* name(const char* path, const char* how) {                                                  \
    if (Hidden(path)) return errno = ENOENT, nullptr;                                              \
    return Real<FILE* (*)(const char*, const char*)>(#name)(path, how);                            \
  }
TV_HIDE_FOPEN(fopen)
TV_HIDE_FOPEN(fopen64)

int access(const char* path, int how) {
  if (Hidden(path)) return errno = ENOENT, -1;
  return Real<int (*)(const char*, int)>("access")(path, how);
}

#define TV_HIDE_STAT(name, type)                                                                   \
  int name(const char* path, struct type* st) {                                                    \
    if (Hidden(path)) return errno = ENOENT, -1;                                                   \
    return Real<int (*)(const char*, struct type*)>(#name)(path, st);                              \
  }
// Both the stat and lstat forms are covered, so a look at the file reports it missing just as an
// open does.
TV_HIDE_STAT(stat, stat)
TV_HIDE_STAT(stat64, stat64)
TV_HIDE_STAT(lstat, stat)
TV_HIDE_STAT(lstat64, stat64)
}
