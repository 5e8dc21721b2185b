// Preloaded into a test program, this stands in for a disk that refuses blocks part way through
// a write, as a full or copy-on-write file system can even after the room was reserved.
// TV_WRITE_FAULT is "BYTES:ERROR:FAILS:PATH": positioned writes into the file PATH (as the
// system resolves it) take its first BYTES bytes, a write that crosses that mark is cut short
// there, then the next FAILS writes (every later one when FAILS is 0) fail with ERROR
// ("ENOSPC", "EIO", "EDQUOT" or a number) and writes go through again after them. Writes into
// any other file are not touched.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct TFault {
  bool Set = false;
  long long Bytes = 0;
  int Error = 0;
  long long Fails = 0;
  std::string Path;
};

int ErrorNamed(const std::string& name) {
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EIO") return EIO;
  if (name == "EDQUOT") return EDQUOT;
  return std::atoi(name.c_str());
}

TFault& Fault() {
  static TFault f = [] {
    TFault r;
    const char* text = std::getenv("TV_WRITE_FAULT");
    if (!text) return r;
    const std::string s = text;
    const auto a = s.find(':'), b = s.find(':', a + 1), c = s.find(':', b + 1);
    if (c == std::string::npos) return r;
    r.Bytes = std::atoll(s.substr(0, a).c_str());
    r.Error = ErrorNamed(s.substr(a + 1, b - a - 1));
    r.Fails = std::atoll(s.substr(b + 1, c - b - 1).c_str());
    r.Path = s.substr(c + 1);
    r.Set = r.Error != 0 && !r.Path.empty();
    return r;
  }();
  return f;
}

bool IsFaultFile(int fd) {
  char link[64], path[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, PATH_MAX);
  return n > 0 && Fault().Path == std::string(path, static_cast<std::size_t>(n));
}

// How much of a write of `size` bytes may go through, or -1 when it fails.
long long Allowed(int fd, std::size_t size) {
  TFault& f = Fault();
  if (!f.Set || !IsFaultFile(fd)) return static_cast<long long>(size);
  if (f.Bytes > 0) {
    const long long n = std::min(f.Bytes, static_cast<long long>(size));
    f.Bytes -= n;
    return n;
  }
  if (f.Fails < 0) return static_cast<long long>(size);
  if (f.Fails > 0 && --f.Fails == 0) f.Fails = -1;
  errno = f.Error;
  return -1;
}

template <typename TWrite>
ssize_t Faulty(TWrite real, int fd, const void* buf, std::size_t size, off_t at) {
  const long long n = Allowed(fd, size);
  if (n < 0) return -1;
  return real(fd, buf, static_cast<std::size_t>(n), at);
}

using TPwrite = ssize_t (*)(int, const void*, std::size_t, off_t);

} // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t at) {
  static const auto real = reinterpret_cast<TPwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  return Faulty(real, fd, buf, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, std::size_t size, off_t at) {
  static const auto real = reinterpret_cast<TPwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
  return Faulty(real, fd, buf, size, at);
}
