#include "kv_soundout.h"

#include "ax25_mod.h"
#include "ax25_ptt.h"
#include "kv_alsa.h"
#include "kv_message.h"

#include <QSocketNotifier>
#include <algorithm>
#include <alsa/asoundlib.h>
#include <array>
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
  snd_pcm_uframes_t BufferFrames = 0;
  uint64_t Written = 0; // buffers written since opening
  uint64_t Played = 0;  // buffers reported played since opening
  bool Draining = false;
  bool InHandler = false;
};
TPerChannel<TSoundOutput> Outputs;
std::array<float, 32768> TxSampleBuffer;

uint8_t Next(uint8_t index) {
  return index >= TXBufNumber ? 1 : static_cast<uint8_t>(index + 1);
}

bool WriteBuffer(uint8_t ch, uint8_t b) {
  TSoundOutput& o = Outputs[ch];
  snd_pcm_sframes_t n = snd_pcm_writei(o.WaveOut, o.OutputBuffers[b - 1].data(), OutputFrames);
  if (n == -EPIPE) { // ran dry: start again with this buffer
    snd_pcm_prepare(o.WaveOut);
    n = snd_pcm_writei(o.WaveOut, o.OutputBuffers[b - 1].data(), OutputFrames);
    snd_pcm_start(o.WaveOut);
  }
  if (n < 0) return false;
  ++o.Written;
  return true;
}

// Once the modulator has ended, wake only when everything written has played.
void WaitForDrain(uint8_t ch) {
  TSoundOutput& o = Outputs[ch];
  if (o.Draining) return;
  o.Draining = true;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(o.WaveOut, sw) >= 0 &&
      snd_pcm_sw_params_set_avail_min(o.WaveOut, sw, o.BufferFrames) >= 0)
    snd_pcm_sw_params(o.WaveOut, sw);
}

// The device's progress as buffer-done notices, in the order the buffers were written.
void OnOutputReady(uint8_t ch) {
  TSoundOutput& o = Outputs[ch];
  if (!o.WaveOut || o.InHandler) return;
  o.InHandler = true;
  for (auto& fd : o.Fds)
    fd.revents = 0;
  ::poll(o.Fds.data(), o.Fds.size(), 0);
  unsigned short revents = 0;
  snd_pcm_poll_descriptors_revents(o.WaveOut, o.Fds.data(), static_cast<unsigned>(o.Fds.size()),
                                   &revents);
  snd_pcm_sframes_t avail = snd_pcm_avail_update(o.WaveOut);
  uint64_t inFlight = 0;
  if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < o.BufferFrames) {
    const uint64_t queued = o.BufferFrames - static_cast<snd_pcm_uframes_t>(avail);
    inFlight = (queued + OutputFrames - 1) / OutputFrames;
  }
  // An underrun (negative avail, or more room than the ring) means all of it has played.
  // Buffers written by the refills below are not yet played.
  const uint64_t played = o.Written > inFlight ? o.Written - inFlight : 0;
  while (Outputs[ch].WaveOut && o.Played < played) {
    ++o.Played;
    MMWomDone(ch);
  }
  if (Outputs[ch].WaveOut) {
    if (TXMore[ch] == 0) WaitForDrain(ch);
    Outputs[ch].InHandler = false;
  }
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
  o.Draining = false;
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
    if (WriteBuffer(ch, static_cast<uint8_t>(b))) TXWriteIndex[ch] = static_cast<uint8_t>(b);
  }
  WatchPcm(pcm, opening.PollCount, o.Fds, o.Notifiers, [ch] { OnOutputReady(ch); });
  snd_pcm_start(pcm);
  if (TXMore[ch] == 0) WaitForDrain(ch);
}

void CloseSoundOutput(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels || TXState[ch] != 2) return;
  TSoundOutput& o = Outputs[ch];
  o.Notifiers.clear();
  o.Fds.clear();
  if (o.WaveOut) {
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
    if (WriteBuffer(ch, b)) TXWriteIndex[ch] = Next(TXWriteIndex[ch]);
  }
}
