// The real zv1gen program with values its options take and values they do not.
#include "testsignal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The outcome of one zv1gen run, as the tests compare it.
struct TResult {
  int Status = -1; // exit status, or 128 + signal
  std::string Errors;
};

// Runs zv1gen through the shell with the output path as its last argument, throws away its
// standard output and returns its exit status with everything it wrote to standard error. Each
// argument is put in single quotes, so an empty value or one with a leading space, such as " 5",
// still reaches the program as one argument of its own.
TResult RunZv1gen(const std::vector<std::string>& args, const fs::path& output) {
  // The program is looked up beside the test binary's own folder: from .../tests/zv1gen_test this
  // gives .../bin/zv1gen.
  const fs::path program =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "zv1gen";
  // The error text goes into a file next to the output, inside the test's folder, so TearDown
  // removes it along with everything else.
  const fs::path errors = output.string() + ".err";
  std::string cmd = "'" + program.string() + "'";
  for (const std::string& a : args)
    cmd += " '" + a + "'";
  cmd += " '" + output.string() + "' >/dev/null 2>'" + errors.string() + "'";
  // The shell reports a death by signal as 128 + its number.
  const int raw = std::system(cmd.c_str());
  TResult r;
  // When the shell itself did not exit normally, the status is -1, which no test expects.
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // If the error file cannot be opened, Errors stays empty.
  std::FILE* f = std::fopen(errors.c_str(), "r");
  if (f) {
    char b[512];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
      r.Errors.append(b, n);
    std::fclose(f);
  }
  return r;
}

class Zv1gen : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder is named by process id. It is emptied first so that a folder left over from an
    // earlier run with the same id cannot hold an old output file.
    Dir = fs::temp_directory_path() / ("zv1gen-test-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

// A refused value must give status 2 and exactly one line naming the option, the range it takes
// and the quoted value, and it must leave no output file behind.
TEST_F(Zv1gen, EveryNumericOptionRefusesWhatIsOutOfRangeOrNoNumber) {
  struct TCase {
    const char* Option;
    const char* Value;
    const char* Wanted;
  };
  const TCase cases[] = {
      {"--lead", "-1", "a number from 0 to 60"},
      {"--lead", "61", "a number from 0 to 60"},
      {"--lead", "nan", "a number from 0 to 60"},
      {"--beacons", "abc", "a whole number from 1 to 32767"},
      {"--beacons", "0", "a whole number from 1 to 32767"},
      {"--beacons", "-3", "a whole number from 1 to 32767"},
      {"--beacons", "2.5", "a whole number from 1 to 32767"},
      {"--beacons", "99999999999999999999", "a whole number from 1 to 32767"},
      {"--seed", "x", "a whole number from 0 to 4294967295"},
      {"--seed", "-1", "a whole number from 0 to 4294967295"},
      {"--seed", "4294967296", "a whole number from 0 to 4294967295"},
      {"--preamble", "-1", "a whole number from 0 to 65535"},
      {"--preamble", "16bytes", "a whole number from 0 to 65535"},
      {"--gap", "", "a whole number from 0 to 65535"},
      {"--gap", "1e3", "a whole number from 0 to 65535"},
      {"--rate", "12k", "a number from 1000 to 192000"},
      {"--rate", "999", "a number from 1000 to 192000"},
      {"--ebn0", "high", "a number"},
      {"--ebn0", "inf", "a number"},
      {"--ppm", "-1e6", "a number from -100000 to 100000"},
      {"--ppm", "1e400", "a number from -100000 to 100000"},
      {"--dc", " 5", "a number from -32768 to 32767"},
      {"--dc", "40000", "a number from -32768 to 32767"},
      {"--amplitude", "-1", "a number from 0 to 32767"},
      {"--amplitude", "8000x", "a number from 0 to 32767"},
      {"--channel", "C", "A, B or both"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Option) + " " + c.Value);
    const fs::path out = Dir / "out.raw";
    const TResult r = RunZv1gen({c.Option, c.Value}, out);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Errors, std::string("zv1gen: ") + c.Option + " takes " + c.Wanted + ", not \"" +
                            c.Value + "\"\n");
    // Since no output may exist, the refusal has to come before the output file is created.
    EXPECT_FALSE(fs::exists(out));
  }
}

// Both ends of every range are accepted, together with forms such as "1.5e1" and the leading zeros
// of "007".
TEST_F(Zv1gen, ValuesAtTheEndsOfTheRangesMakeTheSignal) {
  const std::vector<std::vector<std::string>> runs = {
      {"--lead", "0", "--beacons", "1", "--seed", "0"},
      {"--lead", "60", "--seed", "4294967295", "--preamble", "0", "--gap", "0"},
      {"--beacons", "3", "--rate", "1000", "--ebn0", "-3", "--ppm", "-100000", "--dc", "-32768",
       "--preamble", "65535"},
      {"--rate", "192000", "--ppm", "100000", "--dc", "32767", "--amplitude", "0", "--channel",
       "both"},
      {"--amplitude", "32767", "--ebn0", "1.5e1", "--channel", "B", "--gap", "007"},
  };
  for (const auto& args : runs) {
    std::string name;
    for (const auto& a : args)
      name += a + " ";
    SCOPED_TRACE(name);
    const fs::path out = Dir / "out.raw";
    // Removing the previous run's file makes the size check below judge only this run.
    fs::remove(out);
    const TResult r = RunZv1gen(args, out);
    EXPECT_EQ(r.Status, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    // A missing file counts as size 0, so the check fails instead of file_size throwing.
    EXPECT_GT(fs::exists(out) ? fs::file_size(out) : 0, 0u);
  }
}

TEST_F(Zv1gen, AFrameIsHexDigitsInPairs) {
  for (const char* bad : {"+1-1", "0x12", "1", "zz", "12 3"}) {
    SCOPED_TRACE(bad);
    const fs::path out = Dir / "out.raw";
    const TResult r = RunZv1gen({"--frame", bad}, out);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Errors, "zv1gen: bad hex frame\n");
    EXPECT_FALSE(fs::exists(out));
  }
  // Pairs may be separated by a colon or a space, and upper- and lower-case digits both pass.
  const TResult good = RunZv1gen({"--frame", "ff:00 A5"}, Dir / "out.raw");
  EXPECT_EQ(good.Status, 0) << good.Errors;
}

// The options' values reach the signal: the same options give what the library makes.
TEST_F(Zv1gen, TheSignalIsTheLibrarysForTheSameOptions) {
  const fs::path out = Dir / "out.raw";
  ASSERT_EQ(RunZv1gen({"--beacons", "2", "--lead", "0.25", "--seed", "7", "--ebn0", "12", "--gap",
                       "9", "--preamble", "20", "--channel", "both"},
                      out)
                .Status,
            0);
  TTestSignal o;
  // The one --lead value sets the silence at both ends of the library's signal.
  o.LeadSeconds = o.TrailSeconds = 0.25;
  o.Seed = 7;
  o.EbN0dB = 12;
  o.GapBytes = 9;
  o.PreambleBytes = 20;
  o.Channel = TSignalChannel::Both;
  // Two beacons on the command line match beacons 1 and 2 here.
  const std::vector<int16_t> expected = MakeZureVerSignal({ZureVerBeacon(1), ZureVerBeacon(2)}, o);
  // The output is read as 16-bit samples, so its size in bytes divided by 2 gives the sample
  // count.
  std::vector<int16_t> got(fs::file_size(out) / 2);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(got.data(), 2, got.size(), f), got.size());
  std::fclose(f);
  EXPECT_EQ(got, expected);
}

} // namespace
