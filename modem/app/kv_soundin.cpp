#include "kv_soundin.h"

#include "kv_alsa.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"

#include <QSocketNotifier>
#include <QTimer>
#include <alsa/asoundlib.h>
#include <memory>
#include <poll.h>

namespace {
// Buffers read from the device in one readiness notice, so that an unpaced device (a
// file) cannot starve the rest of the event loop.
constexpr int BuffersPerNotice = 8;

struct TSoundInputState {
  snd_pcm_t* Pcm = nullptr;
  std::vector<pollfd> Fds;
  std::vector<std::unique_ptr<QSocketNotifier>> Notifiers;
  uint8_t Block[InputBufferBytes] = {};
  uint32_t Filled = 0; // bytes of Block already captured
  bool Busy = false;
  unsigned Generation = 0; // changes at every open and close
  std::unique_ptr<QTimer> Timer;
};
TSoundInputState S;

const char* const WaveErrors[] = {
    "unspecified error",
    "device ID out of range",
    "driver failed enable",
    "device already allocated",
    "device handle is invalid",
    "no device driver present",
    "memory allocation error, could be incorrect samplerate",
    "function isn't supported",
    "error value out of range",
    "invalid flag passed",
    "invalid parameter passed",
    "handle being used simultaneously on another thread (eg callback)",
    "specified alias not found",
    "bad registry database",
    "registry key not found",
    "registry read error",
    "registry write error",
    "registry delete error",
    "registry value not found",
    "driver does not call DriverCallback",
};

void EnableNotifiers(bool on) {
  for (auto& n : S.Notifiers)
    n->setEnabled(on);
}

void Deliver() {
  const unsigned generation = S.Generation;
  MMWimData(std::span<const uint8_t>(S.Block, InputBufferBytes));
  // The input may have been closed from inside the handler.
  if (generation == S.Generation) S.Filled = 0;
}

void Recover(int err) {
  S.Filled = 0; // the samples after an overrun do not continue the buffer
  if (snd_pcm_recover(S.Pcm, err, 1) >= 0) snd_pcm_start(S.Pcm);
}

void OnCaptureReady() {
  if (!S.Pcm || S.Busy) return;
  const unsigned generation = S.Generation;
  // No further notice may enter while this buffer is handled: a modal box raised deep
  // inside the receive chain runs a nested event loop.
  S.Busy = true;
  EnableNotifiers(false);
  for (auto& fd : S.Fds)
    fd.revents = 0;
  ::poll(S.Fds.data(), S.Fds.size(), 0);
  unsigned short revents = 0;
  snd_pcm_poll_descriptors_revents(S.Pcm, S.Fds.data(), static_cast<unsigned>(S.Fds.size()),
                                   &revents);
  if (revents & POLLERR) {
    snd_pcm_sframes_t st = snd_pcm_state(S.Pcm) == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE;
    Recover(static_cast<int>(st));
  }
  for (int n = 0; n < BuffersPerNotice && generation == S.Generation;) {
    const uint32_t frameBytes = SoundChannels * SoundBits / 8;
    snd_pcm_sframes_t got =
        snd_pcm_readi(S.Pcm, S.Block + S.Filled, (InputBufferBytes - S.Filled) / frameBytes);
    if (got == -EAGAIN || got == 0) break;
    if (got < 0) {
      Recover(static_cast<int>(got));
      break;
    }
    S.Filled += static_cast<uint32_t>(got) * frameBytes;
    if (S.Filled == InputBufferBytes) {
      Deliver();
      ++n;
    }
  }
  if (generation != S.Generation) return; // closed (and perhaps reopened) meanwhile
  S.Busy = false;
  EnableNotifiers(true);
}
} // namespace

std::vector<std::string> SoundDeviceNames(bool capture) {
  std::vector<std::string> names{"default"};
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    // No IOID means the device does both.
    const bool fits = !io || std::string_view(io) == (capture ? "Input" : "Output");
    if (name && fits && std::string_view(name) != "default") names.emplace_back(name);
    free(name);
    free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::string WaveErrorText(int code) {
  if (code >= 1 && code <= 20) return WaveErrors[code - 1];
  return "unknown error";
}

void OpenSoundInput() {
  InputOpen = true;
  auto fail = [](const std::string& why) {
    ShowMessageBox(TMessageKind::Error, "Error opening wave input device (" + why + ")");
    InputOpen = false;
  };
  const TPcmOpening opening = OpenPcm({.Stream = SND_PCM_STREAM_CAPTURE,
                                       .Device = SndRXDevice,
                                       .Rate = RXSampleRate,
                                       .BufferFrames = InputFrames,
                                       .Buffers = RXBufNumber});
  if (!opening.Pcm) return fail(opening.Error);
  snd_pcm_t* pcm = opening.Pcm;
  S.Pcm = pcm;
  S.Filled = 0;
  S.Busy = false;
  ++S.Generation;
  WatchPcm(pcm, opening.PollCount, S.Fds, S.Notifiers, [] { OnCaptureReady(); });
  const int err = snd_pcm_start(pcm);
  if (err < 0) {
    const std::string text = snd_strerror(err);
    CloseSoundInput();
    fail(text);
  }
}

void CloseSoundInput() {
  if (!InputOpen) return;
  S.Notifiers.clear();
  S.Fds.clear();
  if (S.Pcm) {
    snd_pcm_drop(S.Pcm);
    snd_pcm_close(S.Pcm);
    S.Pcm = nullptr;
  }
  S.Filled = 0;
  S.Busy = false;
  ++S.Generation;
  InputOpen = false;
}

bool SoundBufferBusy() {
  return S.Busy;
}

void StartTimer() {
  S.Timer = std::make_unique<QTimer>();
  S.Timer->setTimerType(Qt::PreciseTimer);
  S.Timer->setInterval(100);
  QObject::connect(S.Timer.get(), &QTimer::timeout, [] { TimerCallback(); });
  S.Timer->start();
}

void StopTimer() {
  S.Timer.reset();
}

bool TimerRunning() {
  return S.Timer != nullptr;
}
