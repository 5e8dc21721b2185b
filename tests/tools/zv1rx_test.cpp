// The real zv1rx program with values its --rate option takes and values it does not.
#include "open_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TResult {
  int Status = -1;
  std::string Output; // stdout
  std::string Errors;
};

std::string ReadFile(const fs::path& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char b[512];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
      text.append(b, n);
    std::fclose(f);
  }
  return text;
}

fs::path Built(const std::string& tool) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / tool;
}

// The tool's run, with its output in `dir`; `program` runs as user nobody where asked (by a
// root), so it must be where that user may reach it.
TResult RunTool(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
                bool asNobody = false, const std::string& wrapper = "") {
  std::string cmd = asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
  cmd += wrapper;
  cmd += "'" + program.string() + "'";
  for (const std::string& a : args)
    cmd += " '" + a + "'";
  cmd += " >'" + (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / "out.txt"),
          ReadFile(dir / "err.txt")};
}

TEST(Zv1rx, TheRateIsANumberInRangeOrRefusedWithItsName) {
  const fs::path dir = fs::temp_directory_path() / ("zv1rx-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string raw = (dir / "beacon.raw").string();
  ASSERT_EQ(RunTool(Built("zv1gen"), {"--rate", "16000", raw}, dir).Status, 0);

  for (const char* bad : {"abc", "16k", "16000x", "", "nan", "7999", "48001", "1e400"}) {
    SCOPED_TRACE(bad);
    const TResult r = RunTool(Built("zv1rx"), {"--rate", bad, raw}, dir);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Errors, std::string("zv1rx: --rate takes a number from 8000 to 48000, not \"") +
                            bad + "\"\n");
    EXPECT_EQ(r.Output, "");
  }
  const TResult good = RunTool(Built("zv1rx"), {"--rate", "16000", raw}, dir);
  EXPECT_EQ(good.Status, 0) << good.Errors;
  EXPECT_NE(good.Output.find("1 frame(s) decoded"), std::string::npos) << good.Output;
  fs::remove_all(dir);
}

// Whatever cannot be read as a recording is refused with its cause, as a missing file is,
// and never ends the program by an exception.
TEST(Zv1rx, AnythingThatIsNoRecordingIsRefusedWithItsCause) {
  // Root reads every file: user nobody tries it in root's stead, with a copy of the tool it
  // may run, in a folder it may enter.
  const bool root = ::geteuid() == 0;
  TOpenFolder open;
  const fs::path tool = root ? open.Copy(Built("zv1rx")) : Built("zv1rx");
  ASSERT_TRUE(open.Error.empty()) << open.Error;
  const fs::path& dir = open.Path();
  fs::create_directories(dir / "a folder");
  std::ofstream(dir / "empty.raw").close();
  // Not even its owner may read it.
  std::ofstream(dir / "secret.raw") << std::string(4800, 'x');
  fs::permissions(dir / "secret.raw", fs::perms::none);
  struct TCase {
    std::string Path;
    std::string Cause;
    bool AsNobody = false;
    std::string Wrapper = {}; // runs the tool, under a limit say
  };
  std::vector<TCase> cases = {
      {(dir / "missing.raw").string(), "No such file or directory"},
      {(dir / "a folder").string(), "Is a directory"},
      {".", "Is a directory"},
      {"/dev/null", "it holds no sound"},
      {(dir / "empty.raw").string(), "it holds no sound"},
      {(dir / "secret.raw").string(), "Permission denied", root},
  };
#ifndef __SANITIZE_ADDRESS__
  // A device that never ends fills whatever memory there is (here 512 MiB of address
  // space; the address sanitizer cannot run under such a limit).
  cases.push_back({"/dev/zero", "Cannot allocate memory", false, "prlimit --as=536870912 -- "});
#endif
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TResult r = RunTool(tool, {c.Path}, dir, c.AsNobody, c.Wrapper);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Errors, "zv1rx: cannot read " + c.Path + ": " + c.Cause + "\n");
    EXPECT_EQ(r.Output, "");
  }
}

} // namespace
