// ZureVer-1 receive chain figures: (a) throughput of DemodulateBlock for one channel in
// the one mode, as seconds of 12000 Hz input per second of CPU time; (b) the share of
// beacon frames decoded against Eb/N0, beside the rate that ideal antipodal NRZ with a
// matched filter would reach for frames of the same length.
//
// usage: zv1bench [frames per point (200)] [seconds of CPU for the throughput (3)]
#include "ax25_demod.h"
#include "kv_settings.h"
#include "outcalls.h"
#include "testsignal.h"
#include "zv1receiver.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void Throughput(double minCpu) {
  ResetSettingsVariables();
  InitDemodulators();
  ModemOutCalls = {};
  SetupZureVerReceiver(1, 12000);
  TTestSignal o;
  o.Amplitude = 2000;
  o.EbN0dB = 10;
  std::vector<std::string> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(ZureVerBeacon(i));
  const std::vector<int16_t> sound = MakeZureVerSignal(frames, o);
  std::size_t blocks = 0;
  const double start = CpuSeconds();
  double used = 0;
  do {
    blocks += FeedStereo(sound);
    used = CpuSeconds() - start;
  } while (used < minCpu);
  const double seconds = blocks * double{RxBlockLength} / 12000;
  std::printf("Throughput, one channel, mode 0 at 12000 Hz (LPF1 128, LPF2 32, "
              "interpolation 16 taps):\n");
  std::printf("  %.0f s of input in %.2f s of CPU: %.0f s of input per CPU second "
              "(%.1f us per 512-sample block)\n\n",
              seconds, used, seconds / used, used / blocks * 1e6);
}

void Sensitivity(int framesPerPoint) {
  // Length byte, header check, sync word, 22 data bytes and frame check.
  const int frameBits = (1 + 2 + 4 + 22 + 2) * 8;
  std::printf("Sensitivity: %d beacon frames (L = 26, %d bits on air) per point, 12000 Hz,\n"
              "NRZ at 500 baud, white Gaussian noise, frames 4 bytes apart:\n\n",
              framesPerPoint, frameBits);
  std::printf("  Eb/N0 dB | decoded | decode rate | ideal antipodal NRZ, matched filter\n");
  std::printf("  ---------|---------|-------------|------------------------------------\n");
  for (int db = 4; db <= 14; ++db) {
    ResetSettingsVariables();
    InitDemodulators();
    ModemOutCalls = {};
    std::set<std::string> sent, got;
    std::vector<std::string> frames;
    for (int i = 0; i < framesPerPoint; ++i) {
      frames.push_back(ZureVerBeacon(i));
      sent.insert(ZureVerDeliveredFrame(frames.back()));
    }
    int wrong = 0;
    ModemOutCalls.SendKissFrameToClients = [&](uint8_t, const std::string& f) {
      const std::string frame = f.substr(0, f.size() - 2);
      if (sent.count(frame))
        got.insert(frame);
      else
        ++wrong;
    };
    KISSServerEnabled = true;
    SetupZureVerReceiver(1, 12000);
    TTestSignal o;
    o.Amplitude = 2000; // the noise peaks stay inside 16 bits
    o.EbN0dB = db;
    o.Seed = 1000 + db;
    FeedStereo(MakeZureVerSignal(frames, o));
    const double rate = double(got.size()) / framesPerPoint;
    std::printf("  %8d | %3zu/%-3d |      %5.3f | %.3f%s\n", db, got.size(), framesPerPoint, rate,
                1 - AntipodalFrameErrorRate(db, frameBits),
                wrong ? "  (false frames!)" : "");
  }
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const double cpu = argc > 2 ? std::atof(argv[2]) : 3;
  Throughput(cpu);
  Sensitivity(frames);
  return 0;
}
