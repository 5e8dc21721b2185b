// The settings file's text form: reading, writing in place, and replacing the file.
#include "kv_inifile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Tests the ini text layer on its own: the integer forms ParseIniInteger accepts, and TIniFile's
// case-insensitive lookup, first-key-wins rule, trimming and bool reading. TIniFile writes in
// place, keeping foreign lines, the file's line ends and a leading byte order mark.
// ReplaceFileAtomically and ReadWholeFile are tested on real files, covering links, modes, owners
// and paths that cannot be written. The permission and owner cases need root and run part of their
// work in a child process as user nobody.
TEST(IniInteger, ReadsSignedDecimalAndHexPatternsAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-1", -1},
      {"  12  ", 12},
      {"0x3", 3},
      {"0X1f", 31},
      {"0xCCCC0EF0", static_cast<int32_t>(0xCCCC0EF0u)},
      {"0xFFFFFFFF", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},  // does not fit
      {"-2147483649", std::nullopt}, // does not fit
      {"0x100000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"3.5", std::nullopt},
      {"--1", std::nullopt},
  };
  // Hex is read as 32 bits and reinterpreted, so 0xFFFFFFFF gives -1, while decimal past INT32_MAX
  // is refused. Trailing text, an inner space or a decimal point refuses the whole value.
  for (const auto& c : cases)
    EXPECT_EQ(ParseIniInteger(c.text), c.value) << "'" << c.text << "'";
}

TEST(IniFile, NamesIgnoreCaseValuesAreTrimmedAndFirstKeyWins) {
  TIniFile f;
  // [init] and [INIT] name the same section. PTT appears twice, and the first value wins, trimmed
  // to COM1.
  f.Parse("; comment=1\r\n[init]\r\n priority = 0x3 \r\nPTT=COM1 \r\nPTT=COM2\r\n"
          "[Other]\r\nPriority=9\r\n[INIT]\r\nName=later section\r\n");
  EXPECT_EQ(f.ReadInteger("Init", "Priority", 2), 3);
  EXPECT_EQ(f.ReadString("INIT", "ptt", ""), "COM1");
  EXPECT_EQ(f.ReadString("Init", "Missing", "dflt"), "dflt");
  EXPECT_EQ(f.ReadInteger("Other", "PRIORITY", 0), 9);
  EXPECT_FALSE(f.Find("Nowhere", "PTT"));
  // A comment line is not a key.
  EXPECT_FALSE(f.Find("", "; comment"));
}

TEST(IniFile, BoolsAreIntegersAndBadIntegersGiveTheDefault) {
  TIniFile f;
  // Bools are read as integers: any non-zero value is true and -0 is false. For x, which is not a
  // number, the default comes back, as the two reads with opposite defaults show.
  f.Parse("[S]\nA=2\nB=0\nC=x\nD=\nE=-0\n");
  EXPECT_TRUE(f.ReadBool("S", "A", false));
  EXPECT_FALSE(f.ReadBool("S", "B", true));
  EXPECT_TRUE(f.ReadBool("S", "C", true));
  EXPECT_FALSE(f.ReadBool("S", "C", false));
  EXPECT_EQ(f.ReadInteger("S", "D", 17), 17);
  EXPECT_FALSE(f.ReadBool("S", "E", true));
}

TEST(IniFile, WritesInPlaceKeepingForeignLinesAndTheLineEnd) {
  TIniFile f;
  // The input uses CRLF, so every added line also ends in \r\n.
  f.Parse("; my notes\r\n[Init]\r\nforeign=keep me\r\npriority=1\r\n\r\n[KISS]\r\nPort=1\r\n");
  f.WriteInteger("Init", "Priority", 3);         // replaced where it stands
  f.WriteString("Init", "PTT", "NONE");          // added after the last key of the section
  f.WriteBool("Window", "Monitor", true);        // a new section at the end
  f.WriteFloat("Modem", "AFC", 32.0f);           // whole numbers as plain integers
  f.WriteString("Init", "MonitorLog", "/tmp/ä"); // bytes pass unchanged
  EXPECT_EQ(f.Text(), "; my notes\r\n[Init]\r\nforeign=keep me\r\npriority=3\r\nPTT=NONE\r\n"
                      "MonitorLog=/tmp/ä\r\n\r\n[KISS]\r\nPort=1\r\n[Window]\r\nMonitor=1\r\n"
                      "[Modem]\r\nAFC=32\r\n");
}

TEST(IniFile, ANewFileHasLfLineEndsAndItsSectionsInWritingOrder) {
  TIniFile f;
  f.WriteInteger("B", "x", 1);
  f.WriteInteger("A", "y", -2);
  f.WriteInteger("B", "z", 3);
  // z joins [B] after x, even though [A] was written in between.
  EXPECT_EQ(f.Text(), "[B]\nx=1\nz=3\n[A]\ny=-2\n");
  TIniFile g;
  // Parsing the written text and printing it again gives it back unchanged.
  g.Parse(f.Text());
  EXPECT_EQ(g.Text(), f.Text());
}

TEST(IniFile, ALeadingByteOrderMarkIsSkippedAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string end : {"\n", "\r\n"}) {
    SCOPED_TRACE(end.size());
    TIniFile f;
    f.Parse(bom + "[AGWHost]" + end + "Port=8123" + end + "[KISS]" + end + "Port=8101" + end);
    EXPECT_EQ(f.ReadInteger("AGWHost", "Port", 8000), 8123);
    EXPECT_EQ(f.ReadInteger("KISS", "Port", 8100), 8101);
    // The key is written where it stands, not into a second section.
    f.WriteInteger("AGWHost", "Port", 8124);
    f.WriteBool("AGWHost", "Server", true);
    EXPECT_EQ(f.Text(), bom + "[AGWHost]" + end + "Port=8124" + end + "Server=1" + end + "[KISS]" +
                            end + "Port=8101" + end);
  }
  // Only at the very start: elsewhere the bytes are text like any other.
  TIniFile g;
  g.Parse("[S]\n\xEF\xBB\xBFKey=1\n");
  // A mark after the first byte is part of the key name, so Key is not found, and the text is
  // still kept unchanged.
  EXPECT_FALSE(g.Find("S", "Key"));
  EXPECT_EQ(g.Text(), "[S]\n\xEF\xBB\xBFKey=1\n");
  TIniFile h;
  h.Parse(bom);
  h.WriteInteger("A", "b", 1);
  // A file that holds only the mark still starts with it once keys are added.
  EXPECT_EQ(h.Text(), bom + "[A]\nb=1\n");
}

class FileReplace : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and remove_all clears anything left from an
    // earlier run.
    dir = fs::temp_directory_path() / ("inifile_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(FileReplace, ReplacesTheTargetOfALinkAndKeepsItsMode) {
  const fs::path real = dir / "real.ini";
  const fs::path link = dir / "tessavim.ini";
  std::ofstream(real) << "old";
  chmod(real.c_str(), 0600);
  fs::create_symlink(real, link);
  // The link is followed: the target gets the new text and keeps its 0600 mode, and the link is
  // still a link.
  ASSERT_TRUE(ReplaceFileAtomically(link.string(), "new text"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(real), "new text");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile(link.string()), "new text");
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// Runs `f` in a child process under another user and group; its result.
template <typename F> bool RunAs(uid_t uid, gid_t gid, F f) {
  const pid_t pid = fork();
  if (pid == 0) {
    // setgid comes first because after setuid the process could no longer change its group. Exit
    // code 2 marks a failed switch, which the parent's check reports.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    // _exit leaves the child without running the parent's test teardown or flushing buffers it
    // shares with the parent.
    _exit(f() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr uid_t Nobody = 65534;

TEST_F(FileReplace, AFileThatMayNotBeWrittenIsLeftAsItWasThoughItsFolderMayBe) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the cases run as root and as user nobody, on files of each";
  // The folder is open to everyone, so only the file's own permission can refuse.
  chmod(dir.c_str(), 0777);
  const fs::path ini = dir / "tessavim.ini";
  struct TCase {
    const char* Name;
    mode_t Mode;
    uid_t Owner;
    uid_t RunAs; // 0: this (root) process
    bool Replaced;
  };
  // Root is refused the 0444 file yet may replace nobody's 0600 file. Nobody is refused root's
  // 0644 file but may replace the 0666 one.
  const TCase cases[] = {
      {"read-only, root", 0444, 0, 0, false},
      {"read-only, its owner", 0444, Nobody, Nobody, false},
      {"read-only for all but the owner, another user", 0644, 0, Nobody, false},
      {"the owner's write bit, root", 0600, Nobody, 0, true},
      {"writable by its owner", 0600, Nobody, Nobody, true},
      {"writable by all, another user", 0666, 0, Nobody, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(ini);
    std::ofstream(ini) << "old";
    ASSERT_EQ(chown(ini.c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(chmod(ini.c_str(), c.Mode), 0);
    auto replace = [&] { return ReplaceFileAtomically(ini.string(), "new"); };
    // Root cases run in this process; the others run in a child under the given user, with the
    // same number as group.
    const bool ok = c.RunAs == 0 ? replace() : RunAs(c.RunAs, c.RunAs, replace);
    EXPECT_EQ(ok, c.Replaced);
    EXPECT_EQ(Slurp(ini), c.Replaced ? "new" : "old");
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the whole mode must match.
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
    // Only the file remains: no temporary file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(FileReplace, TheReplacedFileKeepsItsModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file is given to user nobody (chown)";
  const fs::path ini = dir / "tessavim.ini";
  for (const mode_t mode : {0600, 0640, 0664, 0755}) {
    SCOPED_TRACE(mode);
    fs::remove(ini);
    std::ofstream(ini) << "old";
    // The file belongs to nobody while root replaces it, so the owner and group must carry over to
    // the new file.
    ASSERT_EQ(chown(ini.c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(chmod(ini.c_str(), mode), 0);
    ASSERT_TRUE(ReplaceFileAtomically(ini.string(), "new"));
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, Nobody);
    EXPECT_EQ(st.st_gid, Nobody);
    EXPECT_EQ(Slurp(ini), "new");
  }
}

TEST_F(FileReplace, FailsWithoutTouchingAnythingWhenTheTargetCannotBeReplaced) {
  // A folder where the file should be, and a file where the folder should be: root
  // cannot write either.
  const fs::path asDir = dir / "tessavim.ini";
  fs::create_directories(asDir / "inner");
  // The call is refused and the folder and its contents stay in place.
  EXPECT_FALSE(ReplaceFileAtomically(asDir.string(), "x"));
  EXPECT_TRUE(fs::is_directory(asDir / "inner"));
  // Reading a folder gives nullopt, just as the missing file below does.
  EXPECT_EQ(ReadWholeFile(asDir.string()), std::nullopt);

  const fs::path notAFolder = dir / "plain";
  std::ofstream(notAFolder) << "keep";
  EXPECT_FALSE(ReplaceFileAtomically((notAFolder / "tessavim.ini").string(), "x"));
  EXPECT_EQ(Slurp(notAFolder), "keep");
  // Only tessavim.ini and plain are present, so nothing else was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_EQ(ReadWholeFile((dir / "missing.ini").string()), std::nullopt);
}

} // namespace
