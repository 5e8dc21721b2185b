// Child processes of the tests, and a user-mode PulseAudio server: a sound device that is
// paced like a real card, goes away when the server stops and comes back when it starts
// again on the same socket.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
