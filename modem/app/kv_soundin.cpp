#include "kv_soundin.h"

#include "ax25_demod.h"
#include "kv_alsa.h"
#include "kv_mainloop.h"
#include "kv_message.h"
#include "kv_settings.h"

#include <QSocketNotifier>
#include <QTimer>
#include <alsa/asoundlib.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <utility>

TSoundInputCalls SoundInputCalls;

namespace {
// Buffers read from the device in one readiness notice, so that an unpaced device (a
// file) cannot starve the rest of the event loop.
constexpr int BuffersPerNotice = 8;
// How often a lost device is tried again.
constexpr int ReopenMs = 2000;

struct TSoundInputState {
  snd_pcm_t* Pcm = nullptr;
  std::vector<pollfd> Fds;
  std::vector<std::unique_ptr<QSocketNotifier>> Notifiers;
  uint8_t Block[InputBufferBytes] = {};
  uint32_t Filled = 0; // bytes of Block already captured
  bool Busy = false;
  unsigned Generation = 0; // changes at every open and close
  std::unique_ptr<QTimer> Timer;
  // The opening to repeat while the device is lost, by the name that was opened.
  TPcmSetup Setup;
  std::unique_ptr<QTimer> Reopen; // set while the device is lost
  // The last close ended the retrying of a lost device; the opening that follows (the
  // Settings dialog's restart) takes it up again if the device is still gone.
  bool ClosedLost = false;
  // The device the next opening takes by name, as the Settings dialog listed it.
  std::string ChosenName;
};
TSoundInputState S;

void Notice(const std::string& line) {
  if (SoundInputCalls.Notice) SoundInputCalls.Notice(line);
}

void LostChanged(bool lost) {
  if (SoundInputCalls.LostChanged) SoundInputCalls.LostChanged(lost);
}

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

void OnCaptureReady();
void TryReopen();

// The device as it is opened: its notifiers watch it and recording starts. The start's
// result: negative when it does not start.
int StartDevice(const TPcmOpening& opening) {
  // A frame that a break in the sound cut (a lost device, a reopen from the Settings
  // dialog) cannot be completed; collecting on would only keep the receiver from the
  // frames that come now.
  ResetFramers();
  S.Pcm = opening.Pcm;
  S.Filled = 0;
  S.Busy = false;
  ++S.Generation;
  WatchPcm(S.Pcm, opening.PollCount, S.Fds, S.Notifiers, [] { OnCaptureReady(); });
  return snd_pcm_start(S.Pcm);
}

void DropDevice() {
  // Deleted once the notice that may be running in one of them has returned.
  for (auto& n : S.Notifiers) {
    n->setEnabled(false);
    n.release()->deleteLater();
  }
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
}

void StopReopenTimer() {
  // It may be stopped from its own timeout.
  if (!S.Reopen) return;
  S.Reopen->stop();
  S.Reopen.release()->deleteLater();
}

void StartReopenTimer() {
  S.Reopen = std::make_unique<QTimer>();
  S.Reopen->setInterval(ReopenMs);
  QObject::connect(S.Reopen.get(), &QTimer::timeout, [] { TryReopen(); });
  S.Reopen->start();
}

// Recovery has failed: the device has gone (a card unplugged, a sound server stopped).
// Watching a dead device would fire at once for ever, so it is closed and tried again
// from a timer until it opens.
void LoseDevice(int err) {
  {
    const TAlsaQuiet quiet;
    DropDevice();
  }
  Notice("Sound input lost (" + std::string(snd_strerror(err)) + "); retrying");
  LostChanged(true);
  StartReopenTimer();
}

// The retrying of a device lost before, taken up again: the loss was told already.
void GoOnRetrying() {
  LostChanged(true);
  StartReopenTimer();
}

// Whether a failed opening of a lost device is retried: the device is not there, or it
// is there but held now (another program records from it at other parameters).
bool Retried(const TPcmOpening& opening) {
  return opening.Absent || opening.Busy;
}
bool Retried(int err) {
  return DeviceGoneError(err) || DeviceBusyError(err);
}

// The device is there again but refuses the set-up asked for (a rate changed while it
// was gone): said as an opening without a loss says it, and no longer tried. The monitor
// and its log, which said the device is retried, say that it no longer is.
void SayRefused(const std::string& why) {
  Notice("Sound input refused (" + why + "); no longer retried");
  ShowMessageBox(TMessageKind::Error, "Error opening wave input device (" + why + ")");
}
void Refused(const std::string& why) {
  InputOpen = false;
  LostChanged(false);
  SayRefused(why);
}

void TryReopen() {
  std::string refused;
  {
    const TAlsaQuiet quiet;
    const TPcmOpening opening = OpenPcm(S.Setup);
    if (!opening.Pcm && Retried(opening)) return;
    StopReopenTimer();
    if (!opening.Pcm) {
      refused = opening.Error;
    } else if (const int err = StartDevice(opening); err < 0) {
      refused = snd_strerror(err);
      DropDevice();
      if (Retried(err)) {
        // Opened but gone again, or taken, before recording: still lost.
        StartReopenTimer();
        return;
      }
    }
  }
  if (!refused.empty()) return Refused(refused);
  Notice("Sound input resumed");
  LostChanged(false);
}

// False when the device is lost.
bool Recover(int err) {
  // The samples after an overrun or a suspend do not continue the buffer, nor the frame
  // that the framers were collecting.
  S.Filled = 0;
  ResetFramers();
  int r = 0;
  {
    const TAlsaQuiet quiet;
    r = snd_pcm_recover(S.Pcm, err, 1);
    if (r >= 0 && snd_pcm_state(S.Pcm) != SND_PCM_STATE_RUNNING) r = snd_pcm_start(S.Pcm);
  }
  if (r >= 0) return true;
  LoseDevice(r);
  return false;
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
    const snd_pcm_state_t state = snd_pcm_state(S.Pcm);
    const int err = state == SND_PCM_STATE_XRUN           ? -EPIPE
                    : state == SND_PCM_STATE_DISCONNECTED ? -ENODEV
                                                          : -ESTRPIPE;
    if (!Recover(err)) return; // lost: the device and its notifiers are gone
  }
  for (int n = 0; n < BuffersPerNotice && generation == S.Generation;) {
    const uint32_t frameBytes = SoundChannels * SoundBits / 8;
    snd_pcm_sframes_t got =
        snd_pcm_readi(S.Pcm, S.Block + S.Filled, (InputBufferBytes - S.Filled) / frameBytes);
    if (got == -EAGAIN || got == 0) break;
    if (got < 0) {
      if (!Recover(static_cast<int>(got))) return;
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

std::string WaveErrorText(int code) {
  if (code >= 1 && code <= 20) return WaveErrors[code - 1];
  return "unknown error";
}

void NameSoundInput(std::string name) {
  S.ChosenName = std::move(name);
}

std::string SoundInputDeviceName() {
  return S.Setup.Name;
}

void OpenSoundInput() {
  InputOpen = true;
  // Reopened while the device is gone or held by another program, the input goes on as
  // the loss did: it is tried again every 2 seconds, and no box claims that it stays
  // closed. A device that is there and refuses the set-up is said at once, loss or not.
  const bool lost = std::exchange(S.ClosedLost, false);
  std::optional<TAlsaQuiet> quiet;
  if (lost) quiet.emplace();
  auto fail = [lost, &quiet](bool retried, const std::string& why) {
    if (lost && retried) return GoOnRetrying();
    quiet.reset();
    InputOpen = false;
    if (lost) return SayRefused(why);
    ShowMessageBox(TMessageKind::Error, "Error opening wave input device (" + why + ")");
  };
  S.Setup = {.Stream = SND_PCM_STREAM_CAPTURE,
             .Device = SndRXDevice,
             .Rate = RXSampleRate,
             .BufferFrames = InputFrames,
             .Buffers = RXBufNumber,
             .Name = std::exchange(S.ChosenName, {})};
  const TPcmOpening opening = OpenPcm(S.Setup);
  // A lost device is opened again by its name: the list's numbers may change while it is
  // gone.
  S.Setup.Name = opening.Name;
  if (!opening.Pcm) return fail(Retried(opening), opening.Error);
  const int err = StartDevice(opening);
  if (err < 0) {
    const std::string text = snd_strerror(err);
    DropDevice();
    return fail(Retried(err), text);
  }
  if (lost) Notice("Sound input resumed");
}

void CloseSoundInput() {
  if (!InputOpen) return;
  S.ClosedLost = S.Reopen != nullptr;
  if (S.Reopen) {
    StopReopenTimer();
    LostChanged(false);
  }
  DropDevice();
  InputOpen = false;
}

bool SoundInputLost() {
  return S.Reopen != nullptr;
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
