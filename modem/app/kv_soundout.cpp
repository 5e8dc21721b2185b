#include "kv_soundout.h"

#include "ax25_demod.h"
#include "ax25_mod.h"
#include "ax25_ptt.h"
#include "kv_alsa.h"
#include "kv_message.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <alsa/asoundlib.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <poll.h>
#include <vector>

TPerChannel<uint8_t> TXMore;
TPerChannel<uint8_t> TXWriteIndex;
TPerChannel<uint8_t> TXDoneIndex;

namespace {

// One channel's output: the device, its ring of buffers and what has been written to and
// played from it.
struct TSoundOutput {
  snd_pcm_t* WaveOut = nullptr;
  std::vector<std::array<int16_t, OutputSamples>> OutputBuffers; // [b - 1]
  std::vector<pollfd> Fds;
  std::vector<std::unique_ptr<QSocketNotifier>> Notifiers;
  // Once the modulator has ended: the device's state is looked at once a buffer until
  // everything written has played.
  std::unique_ptr<QTimer> DrainTimer;
  QElapsedTimer DrainClock;
  snd_pcm_uframes_t BufferFrames = 0;
  uint64_t Written = 0; // buffers written since opening
  uint64_t Played = 0;  // buffers reported played since opening
  int LostError = 0;    // the device failed for good (an ALSA error code)
  bool InHandler = false;
};
TPerChannel<TSoundOutput> Outputs;
std::array<float, 32768> TxSampleBuffer;

uint8_t Next(uint8_t index) {
  return index >= TXBufNumber ? 1 : static_cast<uint8_t>(index + 1);
}

// One buffer's time in milliseconds, at least 1.
int BufferMilliseconds() {
  return std::max(1, static_cast<int>(1000LL * OutputFrames / std::max<int>(1, TXSampleRate)));
}

// Writes one buffer; an error that starting again does not mend is kept in LostError.
int WriteBuffer(uint8_t ch, uint8_t b) {
  TSoundOutput& o = Outputs[ch];
  TAlsaQuiet quiet;
  snd_pcm_sframes_t n = snd_pcm_writei(o.WaveOut, o.OutputBuffers[b - 1].data(), OutputFrames);
  if (n == -EPIPE || n == -ESTRPIPE) { // ran dry (or slept): start again with this buffer
    const int err = snd_pcm_prepare(o.WaveOut);
    n = err < 0 ? err : snd_pcm_writei(o.WaveOut, o.OutputBuffers[b - 1].data(), OutputFrames);
    if (n >= 0) snd_pcm_start(o.WaveOut);
  }
  if (n < 0) {
    if (n != -EAGAIN) o.LostError = static_cast<int>(n);
    return static_cast<int>(n);
  }
  ++o.Written;
  return 0;
}

// Everything written has played: the device has stopped (drained, run dry), reports no
// delay left or its whole ring free, or has taken longer than its ring and two buffers to
// say so. Devices differ in which of these they show.
bool Drained(TSoundOutput& o, snd_pcm_state_t state, snd_pcm_sframes_t avail) {
  if (state != SND_PCM_STATE_RUNNING) return true;
  if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= o.BufferFrames) return true;
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(o.WaveOut, &delay) == 0 && delay <= 0) return true;
  const qint64 ring = 1000LL * static_cast<qint64>(o.BufferFrames) / std::max<int>(1, TXSampleRate);
  return o.DrainTimer && o.DrainClock.elapsed() > ring + 2 * BufferMilliseconds();
}

void OnOutputReady(uint8_t ch);

// No readiness notices while the last buffers play out (a device with room to spare is
// always ready); a timer looks at the device once a buffer instead.
void WaitForDrain(uint8_t ch) {
  TSoundOutput& o = Outputs[ch];
  if (o.DrainTimer) return;
  for (auto& n : o.Notifiers)
    n->setEnabled(false);
  o.DrainClock.start();
  o.DrainTimer = std::make_unique<QTimer>();
  o.DrainTimer->setInterval(BufferMilliseconds());
  QObject::connect(o.DrainTimer.get(), &QTimer::timeout, [ch] { OnOutputReady(ch); });
  o.DrainTimer->start();
}

// The device has gone away (unplugged, sound server stopped): the transmitter is released
// first, the device closed, and the user told once.
void OutputLost(uint8_t ch, int err) {
  PttOff(ch);
  CloseSoundOutput(ch);
  PrintTelemetry(ch, "Sound output lost (" + std::string(snd_strerror(err)) + ")");
}

// The device's progress as buffer-done notices, in the order the buffers were written.
void OnOutputReady(uint8_t ch) {
  TSoundOutput& o = Outputs[ch];
  if (!o.WaveOut || o.InHandler) return;
  o.InHandler = true;
  TAlsaQuiet quiet;
  for (auto& fd : o.Fds)
    fd.revents = 0;
  ::poll(o.Fds.data(), o.Fds.size(), 0);
  unsigned short revents = 0;
  int lost = snd_pcm_poll_descriptors_revents(o.WaveOut, o.Fds.data(),
                                              static_cast<unsigned>(o.Fds.size()), &revents);
  lost = std::min(lost, 0);
  const snd_pcm_state_t state = snd_pcm_state(o.WaveOut);
  if (state == SND_PCM_STATE_DISCONNECTED) lost = -ENODEV;
  const snd_pcm_sframes_t avail = lost ? 0 : snd_pcm_avail_update(o.WaveOut);
  if (avail < 0 && avail != -EPIPE && avail != -ESTRPIPE && avail != -EAGAIN)
    lost = static_cast<int>(avail);
  if (lost == 0) {
    uint64_t inFlight = 0;
    if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < o.BufferFrames) {
      const uint64_t queued = o.BufferFrames - static_cast<snd_pcm_uframes_t>(avail);
      inFlight = (queued + OutputFrames - 1) / OutputFrames;
    }
    // An underrun (negative avail, or more room than the ring) means all of it has played.
    // Buffers written by the refills below are not yet played.
    uint64_t played = o.Written > inFlight ? o.Written - inFlight : 0;
    if (TXMore[ch] == 0 && Drained(o, state, avail)) played = o.Written;
    while (o.WaveOut && o.Played < played && o.LostError == 0) {
      ++o.Played;
      MMWomDone(ch);
    }
    lost = o.WaveOut ? o.LostError : 0;
  }
  if (!o.WaveOut) return; // the transmission ended inside
  if (lost != 0) return OutputLost(ch, lost);
  if (TXMore[ch] == 0) {
    // Every written buffer counted as played, yet the ring's indices disagree: still end.
    if (o.Played >= o.Written) return StopTransmit(ch);
    WaitForDrain(ch);
  }
  o.InHandler = false;
}

} // namespace

void WriteOutputSamples(uint8_t ch, std::span<const float> samples,
                        std::span<int16_t, OutputSamples> buffer) {
  if (ch != 1 && ch != 2) return;
  for (int i = 0; i < OutputFrames && i < static_cast<int>(samples.size()); ++i) {
    const double v = std::nearbyint(12000.0 * samples[i]);
    const int16_t s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    const int16_t other = SCO ? s : 0;
    buffer[2 * i] = ch == 1 ? s : other;
    buffer[2 * i + 1] = ch == 2 ? s : other;
  }
}

void FillOutputBuffer(uint8_t ch, std::span<int16_t, OutputSamples> buffer) {
  GetTxSamples(ch, TxSampleBuffer, OutputFrames);
  if (TxStates[ch].TxPhase == TxPhaseDone) TXMore[ch] = 0;
  WriteOutputSamples(ch, std::span<const float>(TxSampleBuffer.data(), OutputFrames), buffer);
}

void OpenSoundOutput(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels || TXState[ch] != 0) return;
  auto fail = [](const std::string& why) {
    ShowMessageBox(TMessageKind::Error, "Error opening wave output device (" + why + ")");
  };
  const unsigned buffers = std::clamp<unsigned>(TXBufNumber, 2, 255);
  const TPcmOpening opening = OpenPcm({.Stream = SND_PCM_STREAM_PLAYBACK,
                                       .Device = SndTXDevice,
                                       .Rate = TXSampleRate,
                                       .BufferFrames = OutputFrames,
                                       .Buffers = buffers,
                                       // Once primed, however few buffers the transmission fills.
                                       .StartByHand = true});
  if (!opening.Pcm) return fail(opening.Error);
  snd_pcm_t* pcm = opening.Pcm;
  const snd_pcm_uframes_t size = opening.RingFrames;

  TSoundOutput& o = Outputs[ch];
  o.WaveOut = pcm;
  o.BufferFrames = size;
  o.Written = o.Played = 0;
  o.LostError = 0;
  o.InHandler = false;
  TXState[ch] = 2;
  TXMore[ch] = 1;
  TxStates[ch].TxPhase = TxPhaseNew;
  TXDoneIndex[ch] = 0;
  TXWriteIndex[ch] = 0;
  o.OutputBuffers.assign(buffers, {});
  // The ring may hold fewer buffers than asked for; never write more than it takes.
  const unsigned fit = std::max<unsigned>(1, static_cast<unsigned>(size / OutputFrames));
  for (unsigned b = 1; b <= buffers && b <= fit; ++b) {
    if (TXMore[ch] != 1) break;
    FillOutputBuffer(ch, o.OutputBuffers[b - 1]);
    const int err = WriteBuffer(ch, static_cast<uint8_t>(b));
    if (err < 0) {
      ShowMessageBox(TMessageKind::Error, "Error adding buffer " + std::to_string(b) + " device (" +
                                              snd_strerror(err) + ")");
      break; // the next would fail alike
    }
    TXWriteIndex[ch] = static_cast<uint8_t>(b);
  }
  WatchPcm(pcm, opening.PollCount, o.Fds, o.Notifiers, [ch] { OnOutputReady(ch); });
  // A transmission that cannot play would never end: the caller releases the key.
  const int err = o.Written == 0 ? -EIO : snd_pcm_start(pcm);
  if (err < 0) {
    CloseSoundOutput(ch);
    if (o.Written != 0) fail(snd_strerror(err));
    return;
  }
  if (TXMore[ch] == 0) WaitForDrain(ch);
}

void CloseSoundOutput(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels || TXState[ch] != 2) return;
  TSoundOutput& o = Outputs[ch];
  if (o.DrainTimer) { // this may run inside the timer's own timeout
    o.DrainTimer->stop();
    o.DrainTimer.release()->deleteLater();
  }
  o.Notifiers.clear();
  o.Fds.clear();
  if (o.WaveOut) {
    TAlsaQuiet quiet;
    snd_pcm_drop(o.WaveOut);
    snd_pcm_close(o.WaveOut);
  }
  o.WaveOut = nullptr;
  o.OutputBuffers.clear();
  o.OutputBuffers.shrink_to_fit();
  o.InHandler = false;
  TXState[ch] = 0;
}

void StartTransmit(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels || TXState[ch] != 0) return;
  PttOn(ch);
  OpenSoundOutput(ch);
  if (TXState[ch] == 0) PttOff(ch);
}

void StopTransmit(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels) return;
  if (TXState[ch] == 2) CloseSoundOutput(ch);
  if (TXState[ch] == 0) PttOff(ch);
}

void MMWomDone(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels || TXState[ch] != 2) return;
  TXDoneIndex[ch] = Next(TXDoneIndex[ch]);
  if (TXMore[ch] == 0 && TXDoneIndex[ch] == TXWriteIndex[ch]) {
    StopTransmit(ch);
    return;
  }
  if (TXMore[ch] == 1) {
    TSoundOutput& o = Outputs[ch];
    const uint8_t b = TXDoneIndex[ch];
    FillOutputBuffer(ch, o.OutputBuffers[b - 1]);
    if (WriteBuffer(ch, b) == 0) TXWriteIndex[ch] = Next(TXWriteIndex[ch]);
  }
}
