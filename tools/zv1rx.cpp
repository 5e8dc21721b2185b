// Runs 16-bit stereo sound (raw or WAV) through the ZureVer-1 receive chain and prints
// the monitor texts of the frames it decodes.
#include "ax25_demod.h"
#include "kv_settings.h"
#include "option_values.h"
#include "outcalls.h"
#include "zv1receiver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Little-endian 32-bit value of the four bytes from `at`, all of which must lie inside `b`; bytes
// 10 00 00 00 give 16.
uint32_t Le32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The sample bytes of a PCM WAV file (16-bit stereo only), or all bytes of a raw file.
bool SampleBytes(const std::string& file, std::string& pcm, double& rate) {
  // A file too short for a RIFF header, or not tagged RIFF and WAVE, is taken whole as raw samples
  // and leaves `rate` as given.
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
    pcm = file;
    return true;
  }
  bool fmtOk = false;
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::string id = file.substr(at, 4);
    const uint32_t len = Le32(file, at + 4);
    const std::size_t body = at + 8;
    // A chunk that claims more bytes than remain rejects the file; the loop condition keeps body
    // within the size, so the subtraction cannot wrap.
    if (len > file.size() - body) return false;
    if (id == "fmt " && len >= 16) {
      // The fmt body's first word holds the format tag in its low half and the channel count in
      // its high half; the word at offset 12 holds the bits per sample in its high half.
      const uint16_t format = static_cast<uint16_t>(Le32(file, body) & 0xFFFF);
      const uint16_t channels = static_cast<uint16_t>(Le32(file, body) >> 16);
      const uint16_t bits = static_cast<uint16_t>(Le32(file, body + 12) >> 16);
      if (format != 1 || channels != 2 || bits != 16) return false;
      rate = Le32(file, body + 4);
      fmtOk = true;
    } else if (id == "data" && fmtOk) {
      // Only the first data chunk after an accepted fmt chunk is taken; a data chunk before it is
      // passed over.
      pcm = file.substr(body, len);
      return true;
    }
    // An odd chunk length carries a pad byte: a 5-byte chunk at 12 puts the next header at 12 + 8
    // + 5 + 1 = 26.
    at = body + len + (len & 1);
  }
  return false;
}

// The whole of a file, or false with errno's cause: a folder opens as a file does and only
// its reads fail, and a pipe or device is read to its end as a file is.
bool ReadWhole(const std::string& path, std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char b[65536];
  std::size_t n;
  bool failed = false;
  int error = 0;
  try {
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
      data.append(b, n);
    failed = std::ferror(f);
    // Saved before fclose, which may change errno, and restored after it for the caller's message.
    error = errno;
  } catch (const std::bad_alloc&) {
    // Larger than memory, or a device that never ends.
    data.clear();
    data.shrink_to_fit();
    failed = true;
    error = ENOMEM;
  }
  std::fclose(f);
  errno = error;
  return !failed;
}

const char Usage[] =
    "usage: zv1rx [--rate HZ] [--both] FILE(.raw|.wav)\n"
    "  Decodes ZureVer-1 frames from 16-bit stereo sound and prints their monitor texts.\n"
    "  --rate HZ  sample rate of a raw file, 8000 to 48000 (default 12000); a WAV file's\n"
    "             header gives its own rate, which wins over --rate\n"
    "  --both     decode channel B (right) as well as channel A (left)\n";

} // namespace

int Run(int argc, char** argv) {
  std::string path;
  double rate = 12000;
  bool rateGiven = false;
  bool both = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (a == "--rate") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zv1rx: --rate needs a value\n%s", Usage);
        return 2;
      }
      if (!Number("zv1rx", a, argv[++i], 8000, 48000, rate)) return 2;
      rateGiven = true;
    } else if (a == "--both") {
      both = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "zv1rx: unknown option %s\n%s", a.c_str(), Usage);
      return 2;
    } else {
      path = a;
    }
  }
  if (path.empty()) {
    std::fputs(Usage, stderr);
    return 2;
  }
  std::string file;
  if (!ReadWhole(path, file)) {
    std::fprintf(stderr, "zv1rx: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string pcm;
  // Kept to tell whether a WAV header overrode an explicit --rate.
  const double givenRate = rate;
  const bool ok = SampleBytes(file, pcm, rate);
  if (ok && rateGiven && rate != givenRate)
    std::fprintf(stderr, "zv1rx: %s: the WAV header's rate %.0f Hz is used, not --rate %g\n",
                 path.c_str(), rate, givenRate);
  // A WAV header's rate never passed the --rate bounds, so it is checked here.
  if (!ok || !(rate >= 8000 && rate <= 48000)) {
    std::fprintf(stderr, "zv1rx: %s is not 16-bit stereo sound at 8000 to 48000 Hz\n",
                 path.c_str());
    return 1;
  }
  if (pcm.size() < 4) {
    std::fprintf(stderr, "zv1rx: cannot read %s: it holds no sound\n", path.c_str());
    return 1;
  }
  // Samples are little-endian, left and right interleaved; an odd last byte is dropped, and bytes
  // 34 12 give 0x1234.
  std::vector<int16_t> stereo(pcm.size() / 2);
  for (std::size_t i = 0; i < stereo.size(); ++i)
    stereo[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                     (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));

  ResetSettingsVariables();
  InitDemodulators();
  int frames = 0;
  // Each monitor text counts as one decoded frame and goes to stdout as it arrives.
  ModemOutCalls.MonitorInsertText = [&](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    ++frames;
  };
  SetupZureVerReceiver(1, static_cast<float>(rate));
  if (both) SetupZureVerReceiver(2, static_cast<float>(rate));
  const std::size_t blocks = FeedStereo(stereo, both);
  // Only whole blocks fed are counted, so a tail shorter than a block is left out of the seconds
  // printed.
  std::printf("%d frame(s) decoded from %.2f s of sound at %.0f Hz\n", frames,
              blocks * double{RxBlockLength} / rate, rate);
  FreeDemodulators();
  return 0;
}

// An allocation failure anywhere in Run ends with ENOMEM's message and status 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zv1rx: %s\n", std::strerror(ENOMEM));
    return 1;
  }
}
