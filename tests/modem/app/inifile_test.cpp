// The settings file's text form: reading, writing in place, and replacing the file.
#include "kv_inifile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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
  for (const auto& c : cases)
    EXPECT_EQ(ParseIniInteger(c.text), c.value) << "'" << c.text << "'";
}

TEST(IniFile, NamesIgnoreCaseValuesAreTrimmedAndFirstKeyWins) {
  TIniFile f;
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
  EXPECT_EQ(f.Text(), "[B]\nx=1\nz=3\n[A]\ny=-2\n");
  TIniFile g;
  g.Parse(f.Text());
  EXPECT_EQ(g.Text(), f.Text());
}

class FileReplace : public ::testing::Test {
protected:
  void SetUp() override {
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

TEST_F(FileReplace, FailsWithoutTouchingAnythingWhenTheTargetCannotBeReplaced) {
  // A folder where the file should be, and a file where the folder should be: root
  // cannot write either.
  const fs::path asDir = dir / "tessavim.ini";
  fs::create_directories(asDir / "inner");
  EXPECT_FALSE(ReplaceFileAtomically(asDir.string(), "x"));
  EXPECT_TRUE(fs::is_directory(asDir / "inner"));
  EXPECT_EQ(ReadWholeFile(asDir.string()), std::nullopt);

  const fs::path notAFolder = dir / "plain";
  std::ofstream(notAFolder) << "keep";
  EXPECT_FALSE(ReplaceFileAtomically((notAFolder / "tessavim.ini").string(), "x"));
  EXPECT_EQ(Slurp(notAFolder), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_EQ(ReadWholeFile((dir / "missing.ini").string()), std::nullopt);
}

} // namespace
