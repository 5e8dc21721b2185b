// Runs a piece of a test in a child process that may hang or run out of memory without taking
// the test program with it: the child is ended by an alarm, and its address space can be held
// a little above what it uses already, so that "larger than memory" is reached at once
// whatever the machine's memory and its overcommit setting.
#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace viewer_test {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator ends the program on a request it cannot meet instead of throwing.
constexpr bool AllocationFailuresThrow = false;
#else
constexpr bool AllocationFailuresThrow = true;
#endif

struct TChildOutcome {
  // The child's status as waitpid gives it, and the text its function returned.
  int Status = 0;
  std::string Text;
  bool Ended() const { return WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }
  std::string How() const {
    if (WIFSIGNALED(Status))
      return WTERMSIG(Status) == SIGALRM ? "hung"
                                         : "killed by signal " + std::to_string(WTERMSIG(Status));
    if (WIFEXITED(Status) && WEXITSTATUS(Status) == 4) return "threw";
    return "exit status " + std::to_string(WEXITSTATUS(Status));
  }
};

// The address space the process holds now, in bytes.
inline std::size_t AddressSpaceInUse() {
  std::size_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// `headroom` 0 leaves the address space unbounded.
inline TChildOutcome InBoundedChild(const std::function<std::string()>& f, unsigned seconds,
                                    std::size_t headroom = 0) {
  int out[2];
  if (pipe(out) != 0) return {-1, "no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    alarm(seconds);
    if (headroom > 0) {
      const rlim_t limit = AddressSpaceInUse() + headroom;
      const rlimit r{limit, limit};
      if (setrlimit(RLIMIT_AS, &r) != 0) _exit(2);
    }
    std::string text;
    try {
      text = f();
    } catch (...) {
      _exit(4);
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) _exit(3);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  TChildOutcome r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.Text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  while (waitpid(pid, &r.Status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

} // namespace viewer_test
