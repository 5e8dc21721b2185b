// Runs a fuzz entry point over seed inputs under the normal compiler, so that the entry
// points build, link and run in every build. Each line of the file named on the command
// line is one input in hexadecimal (spaces between bytes allowed); empty lines and lines
// that begin with # are skipped. The empty input runs first.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ParseHexLine(const std::string& line, std::vector<uint8_t>& out) {
  std::string digits;
  for (const char c : line) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS.hex\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> inputs(1);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<uint8_t> input;
    if (!ParseHexLine(line, input)) {
      std::fprintf(stderr, "%s:%d: not hexadecimal bytes\n", argv[1], number);
      return 2;
    }
    inputs.push_back(std::move(input));
  }
  if (inputs.size() < 2) {
    std::fprintf(stderr, "%s: no seed inputs in %s\n", argv[0], argv[1]);
    return 2;
  }
  // libFuzzer never passes a null pointer, not even with the empty input.
  static const uint8_t none = 0;
  for (const std::vector<uint8_t>& input : inputs)
    LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
  std::printf("%zu inputs run\n", inputs.size());
  return 0;
}
