// Preloaded into the modem program, this stands in for a sound card that overruns or is
// suspended: while the file named by TV_READI_FAULT exists, the program's next capture
// read fails with the error the file names ("EPIPE", the default, or "ESTRPIPE") instead
// of reading, and the file is removed, so that the test knows the read has failed. The
// device itself goes on as it was and the program recovers it as it would a real one.
// With TV_REFUSED_RATE set to a rate, the device is there but cannot record at that rate:
// setting it fails as a card's hardware parameters refuse it. While the file named by
// TV_BUSY_SETUP exists, the device is there but held by another program: its set-up
// fails with EBUSY, as a shared device's does when another program records from it at
// other parameters.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {
using TReadi = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);

// The error to return now, or 0 when there is no fault to inject.
int PendingFault() {
  const char* path = std::getenv("TV_READI_FAULT");
  if (!path || ::access(path, F_OK) != 0) return 0;
  char text[32] = {};
  if (std::FILE* f = std::fopen(path, "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = '\0';
    std::fclose(f);
  }
  if (::unlink(path) != 0) return 0; // another read took it
  return std::strncmp(text, "ESTRPIPE", 8) == 0 ? ESTRPIPE : EPIPE;
}
} // namespace

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  static const auto real = reinterpret_cast<TReadi>(::dlsym(RTLD_NEXT, "snd_pcm_readi"));
  if (const int fault = PendingFault()) return -fault;
  return real(pcm, buffer, size);
}

extern "C" int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                          unsigned int val, int dir) {
  using TSetRate = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int, int);
  static const auto real =
      reinterpret_cast<TSetRate>(::dlsym(RTLD_NEXT, "snd_pcm_hw_params_set_rate"));
  const char* refused = std::getenv("TV_REFUSED_RATE");
  if (refused && std::strtoul(refused, nullptr, 10) == val) return -EINVAL;
  return real(pcm, params, val, dir);
}

extern "C" int snd_pcm_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  using THwParams = int (*)(snd_pcm_t*, snd_pcm_hw_params_t*);
  static const auto real = reinterpret_cast<THwParams>(::dlsym(RTLD_NEXT, "snd_pcm_hw_params"));
  const char* busy = std::getenv("TV_BUSY_SETUP");
  if (busy && ::access(busy, F_OK) == 0) return -EBUSY;
  return real(pcm, params);
}
