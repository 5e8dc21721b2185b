// Writes a ZureVer-1 test signal as 16-bit stereo sound (raw or WAV).
#include "option_values.h"
#include "testsignal.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zv1gen [options] OUTPUT(.raw|.wav)\n"
               "  --frame HEX      data bytes of one frame (repeatable)\n"
               "  --text TEXT      data of one frame as text (repeatable)\n"
               "  --beacons N      N beacon frames numbered 1..N, 1 to 32767 (1 if no frame\n"
               "                   is given)\n"
               "  --rate HZ        sample rate, 1000 to 192000 (12000)\n"
               "  --ebn0 DB        white noise at this Eb/N0 (none)\n"
               "  --ppm N          sample clock offset in ppm, -100000 to 100000 (0)\n"
               "  --dc N           DC offset, -32768 to 32767 (0)\n"
               "  --amplitude N    signal level, 0 to 32767 (8000)\n"
               "  --invert         inverted polarity\n"
               "  --channel A|B|both  (A)\n"
               "  --preamble N     alternating bytes before the first frame, 0 to 65535 (16)\n"
               "  --gap N          alternating bytes between frames, 0 to 65535 (4)\n"
               "  --lead S         seconds of no signal before and after, 0 to 60 (0.05)\n"
               "  --seed N         noise seed, 0 to 4294967295 (1)\n");
}

// Spaces and colons are dropped first, so "0a:1B" and "0a 1b" both give two bytes; an odd number
// of digits or any other character refuses the whole argument. Bytes are appended to out.
bool ParseHex(const std::string& hex, std::string& out) {
  std::string digits;
  for (char c : hex)
    if (c != ' ' && c != ':') digits += c;
  // strtol alone would take a sign or "0x" in a pair as a digit.
  if (digits.size() % 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  TTestSignal o;
  std::vector<std::string> frames;
  int beacons = 0;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Checked before value() is called, so value() never reads past argv; every option but
    // --invert that ends the command line is a usage error.
    const bool hasValue = i + 1 < argc;
    auto value = [&]() { return std::string(argv[++i]); };
    if (a == "--invert") {
      o.Inverted = true;
    } else if (a.rfind("--", 0) == 0 && !hasValue) {
      Usage();
      return 2;
    } else if (a == "--frame") {
      std::string f;
      if (!ParseHex(value(), f)) {
        std::fprintf(stderr, "zv1gen: bad hex frame\n");
        return 2;
      }
      frames.push_back(f);
    } else if (a == "--text") {
      frames.push_back(value());
    } else if (a == "--beacons") {
      // beacons stays 0 unless this option is given.
      if (!Whole("zv1gen", a, value(), 1, 32767, beacons)) return 2;
    } else if (a == "--rate") {
      if (!Number("zv1gen", a, value(), 1000, 192000, o.SampleRate)) return 2;
    } else if (a == "--ebn0") {
      // The infinite minimum drops the range from Number's message; Number still refuses a
      // non-finite value, so no noise is had only by leaving the option out.
      if (!Number("zv1gen", a, value(), -HUGE_VAL, HUGE_VAL, o.EbN0dB)) return 2;
    } else if (a == "--ppm") {
      if (!Number("zv1gen", a, value(), -100000, 100000, o.ClockPpm)) return 2;
    } else if (a == "--dc") {
      if (!Number("zv1gen", a, value(), -32768, 32767, o.DcOffset)) return 2;
    } else if (a == "--amplitude") {
      if (!Number("zv1gen", a, value(), 0, 32767, o.Amplitude)) return 2;
    } else if (a == "--channel") {
      const std::string c = value();
      if (c != "A" && c != "B" && c != "both") {
        Refused("zv1gen", a, c, "A, B or both");
        return 2;
      }
      o.Channel =
          c == "B" ? TSignalChannel::B : (c == "both" ? TSignalChannel::Both : TSignalChannel::A);
    } else if (a == "--preamble") {
      if (!Whole("zv1gen", a, value(), 0, 65535, o.PreambleBytes)) return 2;
    } else if (a == "--gap") {
      if (!Whole("zv1gen", a, value(), 0, 65535, o.GapBytes)) return 2;
    } else if (a == "--lead") {
      if (!Number("zv1gen", a, value(), 0, 60, o.LeadSeconds)) return 2;
      // One option sets the silence both before and after the signal.
      o.TrailSeconds = o.LeadSeconds;
    } else if (a == "--seed") {
      if (!Whole("zv1gen", a, value(), 0, 4294967295LL, o.Seed)) return 2;
    } else if (a.rfind("--", 0) == 0) {
      Usage();
      return 2;
    } else {
      // A word not starting with "--" is the output path; a later one replaces an earlier one.
      output = a;
    }
  }
  if (output.empty()) {
    Usage();
    return 2;
  }
  // Beacons are appended after any given frames; with no frames and no --beacons, a single beacon
  // is made.
  if (frames.empty() && beacons == 0) beacons = 1;
  for (int n = 1; n <= beacons; ++n)
    frames.push_back(ZureVerBeacon(n));
  for (const auto& f : frames)
    if (f.empty() || f.size() > 251) {
      std::fprintf(stderr, "zv1gen: a frame holds 1 to 251 data bytes\n");
      return 2;
    }

  const std::vector<int16_t> sound = MakeZureVerSignal(frames, o);
  // Only a name longer than four characters that ends in lowercase ".wav" gets a header; a file
  // named just ".wav" is written raw.
  const bool wav = output.size() > 4 && output.compare(output.size() - 4, 4, ".wav") == 0;
  const bool ok =
      wav ? WriteWav(output, sound, static_cast<uint32_t>(o.SampleRate)) : WriteRaw(output, sound);
  if (!ok) {
    std::fprintf(stderr, "zv1gen: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("%s: %zu frame(s), %.2f s at %.0f Hz\n", output.c_str(), frames.size(),
              sound.size() / 2 / o.SampleRate, o.SampleRate);
  return 0;
}
