// A folder every user may enter, for what a test runs as another user (nobody): the clone's
// own folders may be closed to that user (a root's home is mode 0700), so that user is given
// copies of the programs and libraries it runs, here. Made fresh in the temporary folder and
// removed, with all it holds, at its end.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

class TOpenFolder {
public:
  TOpenFolder() {
    std::error_code e;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(e);
    if (e) {
      const char* named = std::getenv("TMPDIR");
      Error = "no temporary folder (TMPDIR " + std::string(named ? named : "not set") +
              "): " + e.message();
      return;
    }
    std::string name = (temp / "tv-open-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      Error = "cannot make a folder in " + temp.string() + ": " + std::strerror(errno);
      return;
    }
    Dir = name;
    // mkdtemp makes it 0700, and a umask may close what it is made with.
    if (::chmod(name.c_str(), 0755) != 0) {
      Error = "cannot open " + name + " to every user: " + std::strerror(errno);
      return;
    }
  }
  ~TOpenFolder() {
    std::error_code e;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, e);
  }
  TOpenFolder(const TOpenFolder&) = delete;
  TOpenFolder& operator=(const TOpenFolder&) = delete;

  const std::filesystem::path& Path() const { return Dir; }

  // A copy of `file` here that every user may read and run; empty, with Error saying why,
  // where there is none.
  std::filesystem::path Copy(const std::filesystem::path& file) {
    if (!Error.empty() || !OpenAbove()) return {};
    const std::filesystem::path to = Dir / file.filename();
    std::error_code e;
    std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing, e);
    if (!e)
      std::filesystem::permissions(to, std::filesystem::perms(0755),
                                   std::filesystem::perm_options::replace, e);
    if (e) {
      Error = "cannot copy " + file.string() + " to " + Dir.string() + ": " + e.message();
      return {};
    }
    return to;
  }

  // Why there is no folder or copy; empty while all is well.
  std::string Error;

private:
  // Whether every folder above this one lets other users through.
  bool OpenAbove() {
    for (std::filesystem::path p = Dir.parent_path();; p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        Error = "cannot look at " + p.string() + ": " + std::strerror(errno);
        return false;
      }
      if (!(st.st_mode & S_IXOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        Error = p.string() + " is closed to other users (mode " + mode +
                "): set TMPDIR to a folder every user may enter";
        return false;
      }
      if (p == p.root_path()) return true;
    }
  }

  std::filesystem::path Dir;
};
