#include "kv_soundin.h"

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

std::string ConfigureCapture(snd_pcm_t* pcm, unsigned rate, unsigned buffers) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, SoundChannels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  // The rate exactly: the receive filters are designed for it, a near one would detune.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  if (err < 0) return snd_strerror(err);
  snd_pcm_uframes_t period = InputFrames;
  snd_pcm_uframes_t size = static_cast<snd_pcm_uframes_t>(InputFrames) * buffers;
  int dir = 0;
  // The ring's size is a wish; the hardware has the last word.
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &size);
  err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return snd_strerror(err);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, InputFrames);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  if (err < 0) return snd_strerror(err);
  return {};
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
  const std::vector<std::string> names = SoundDeviceNames(true);
  auto fail = [](const std::string& why) {
    ShowMessageBox(TMessageKind::Error, "Error opening wave input device (" + why + ")");
    InputOpen = false;
  };
  if (SndRXDevice < 0 || static_cast<std::size_t>(SndRXDevice) >= names.size())
    return fail(WaveErrorText(2));
  snd_pcm_t* pcm = nullptr;
  int err =
      snd_pcm_open(&pcm, names[SndRXDevice].c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return fail(snd_strerror(err));
  std::string why = ConfigureCapture(pcm, RXSampleRate, RXBufNumber);
  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (why.empty() && count <= 0) why = snd_strerror(count < 0 ? count : -EINVAL);
  if (!why.empty()) {
    snd_pcm_close(pcm);
    return fail(why);
  }
  S.Pcm = pcm;
  S.Filled = 0;
  S.Busy = false;
  ++S.Generation;
  S.Fds.assign(static_cast<std::size_t>(count), pollfd{});
  snd_pcm_poll_descriptors(pcm, S.Fds.data(), static_cast<unsigned>(count));
  for (const pollfd& fd : S.Fds) {
    const auto type = (fd.events & POLLOUT) ? QSocketNotifier::Write : QSocketNotifier::Read;
    auto n = std::make_unique<QSocketNotifier>(fd.fd, type);
    QObject::connect(n.get(), &QSocketNotifier::activated, [] { OnCaptureReady(); });
    S.Notifiers.push_back(std::move(n));
  }
  err = snd_pcm_start(pcm);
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
