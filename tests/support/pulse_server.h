// Child processes of the tests, and a user-mode PulseAudio server: a sound device that is
// paced like a real card, goes away when the server stops and comes back when it starts
// again on the same socket; with a pipe as its source, the test writes what is captured.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// Environment of a child: this process's, with the given variables in place of its own.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& set) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& s : set)
      replaced = replaced || v.substr(0, v.find('=') + 1) == s.substr(0, s.find('=') + 1);
    if (!replaced) env.emplace_back(v);
  }
  return env;
}

// Starts `argv` with that environment and its stderr (and stdout) in `output`.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::filesystem::path& output) {
  std::vector<char*> args, envp;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&files, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 2, 1);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// A folder that is one installation of the modem program: a copy of the built tessavim in
// prog/ (its settings file goes beside it) and in home/ a HOME of its own, for its ALSA
// set-up. Empty when the program has not been built.
inline std::filesystem::path PrepareProgramFolder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "prog");
  fs::create_directories(dir / "home");
  const fs::path program =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tessavim";
  if (!fs::exists(program)) return {};
  fs::copy_file(program, dir / "prog" / "tessavim");
  return dir;
}

// Starts the program of such a folder on the offscreen platform, its output in stderr.txt
// there.
inline pid_t StartModemProgram(const std::filesystem::path& dir) {
  return Spawn({(dir / "prog" / "tessavim").string()},
               ChildEnvironment({"HOME=" + (dir / "home").string(), "QT_QPA_PLATFORM=offscreen"}),
               dir / "stderr.txt");
}

// Ends a child with SIGTERM, and with SIGKILL when it does not go within the bound.
inline void EndChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) != pid)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// The server runs with `dir` as its HOME and `dir`/run as its runtime folder, so that no
// other server of this user is in the way; its output goes to `dir`/server.log.
class TPulseServer {
public:
  // `modules`: the lines of its start-up script after the one that opens `socket`.
  TPulseServer(std::filesystem::path dir, std::filesystem::path socket, std::string modules)
      : Dir(std::move(dir)), SocketPath(std::move(socket)), Modules(std::move(modules)) {}
  ~TPulseServer() { Stop(); }
  TPulseServer(const TPulseServer&) = delete;
  TPulseServer& operator=(const TPulseServer&) = delete;

  const std::filesystem::path& Socket() const { return SocketPath; }
  std::filesystem::path Log() const { return Dir / "server.log"; }
  std::string AlsaConfig() const {
    return "pcm.!default { type pulse; server \"unix:" + SocketPath.string() + "\" }\n";
  }

  // Starts the server (again) and waits until it takes clients.
  bool Start() {
    if (Pid > 0) return true;
    namespace fs = std::filesystem;
    fs::create_directories(Dir / "run");
    fs::permissions(Dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(SocketPath.parent_path());
    std::ofstream(Dir / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << SocketPath.string()
        << "\n"
        << Modules;
    fs::remove(SocketPath);
    Pid = Spawn(
        {"pulseaudio", "-n", "-F", (Dir / "server.pa").string(), "--daemonize=no",
         "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr"},
        ChildEnvironment({"HOME=" + Dir.string(), "XDG_RUNTIME_DIR=" + (Dir / "run").string()}),
        Log());
    if (Pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Reachable()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() { EndChild(Pid); }

  bool Reachable() const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", SocketPath.c_str());
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

protected:
  std::filesystem::path Dir;

private:
  std::filesystem::path SocketPath;
  std::string Modules;
  pid_t Pid = -1;
};

// A user-mode PulseAudio server whose default source is a pipe: what is written into the
// pipe is captured, at the pace it is written. Stopping the server is how a lost sound
// device looks to the program; starting it again on the same socket brings it back.
class TPipeServer : public TPulseServer {
public:
  explicit TPipeServer(const std::filesystem::path& dir)
      : TPulseServer(dir, dir / "native",
                     "load-module module-null-sink sink_name=quiet\n"
                     "load-module module-pipe-source source_name=pipe file=" +
                         (dir / "capture.fifo").string() +
                         " format=s16le rate=12000 channels=2\nset-default-source pipe\n"
                         "set-default-sink quiet\n") {}

  std::filesystem::path Fifo() const { return Dir / "capture.fifo"; }

  // Starts the server and waits until it takes clients and its pipe exists.
  bool Start() {
    std::filesystem::remove(Fifo()); // the pipe source makes its pipe itself
    if (!TPulseServer::Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(Fifo())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // True once some program records from the server (the capture device is open).
  bool Recording() const {
    const std::string cmd = "HOME='" + Dir.string() + "' pactl --server=unix:'" +
                            Socket().string() + "' list short source-outputs 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[256];
    bool any = false;
    while (std::fgets(line, sizeof line, p))
      any = any || line[0] != '\n';
    ::pclose(p);
    return any;
  }
  bool WaitRecording(std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
      if (Recording()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Writes the sound into the pipe at `speed` times real time (12000 frames a second);
  // false when the server stops taking it before the deadline.
  bool Play(std::span<const int16_t> sound, double speed,
            std::chrono::steady_clock::time_point deadline) const {
    const int fd = ::open(Fifo().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::size_t chunk = 2 * 240; // 20 ms of stereo
    const auto start = std::chrono::steady_clock::now();
    const char* p = reinterpret_cast<const char*>(sound.data());
    std::size_t done = 0;
    while (done < sound.size_bytes() && std::chrono::steady_clock::now() < deadline) {
      const std::size_t due = std::min(sound.size_bytes(), (done / (2 * chunk) + 1) * 2 * chunk);
      const ssize_t n = ::write(fd, p + done, due - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
      if (done < due) {
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      const double seconds = static_cast<double>(done) / 4 / 12000 / speed;
      std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    }
    ::close(fd);
    return done == sound.size_bytes();
  }
};
