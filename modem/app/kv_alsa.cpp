#include "kv_alsa.h"

#include "kv_mainloop.h"
#include "kv_soundin.h"

namespace {

std::string ConfigurePcm(snd_pcm_t* pcm, const TPcmSetup& setup, snd_pcm_uframes_t& size) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, SoundChannels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  // The rate exactly: the filters are designed for it, a near one would detune.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, setup.Rate, 0);
  if (err < 0) return snd_strerror(err);
  snd_pcm_uframes_t period = setup.BufferFrames;
  size = setup.BufferFrames * setup.Buffers;
  int dir = 0;
  // The ring's size is a wish; the hardware has the last word.
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &size);
  err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return snd_strerror(err);
  snd_pcm_hw_params_get_buffer_size(hw, &size);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  err = snd_pcm_sw_params_current(pcm, sw);
  if (setup.StartByHand) {
    snd_pcm_uframes_t boundary = 0;
    if (err >= 0) err = snd_pcm_sw_params_get_boundary(sw, &boundary);
    if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
  }
  if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, setup.BufferFrames);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  if (err < 0) return snd_strerror(err);
  return {};
}

void Silent(const char*, int, const char*, int, const char*, ...) {}

} // namespace

TAlsaQuiet::TAlsaQuiet() : Saved(snd_lib_error) {
  snd_lib_error_set_handler(Silent);
}

TAlsaQuiet::~TAlsaQuiet() {
  snd_lib_error_set_handler(Saved);
}

TPcmOpening OpenPcm(const TPcmSetup& setup) {
  TPcmOpening o;
  const std::vector<std::string> names = SoundDeviceNames(setup.Stream == SND_PCM_STREAM_CAPTURE);
  if (setup.Device < 0 || static_cast<std::size_t>(setup.Device) >= names.size()) {
    o.Error = WaveErrorText(2);
    return o;
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, names[setup.Device].c_str(), setup.Stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    o.Error = snd_strerror(err);
    return o;
  }
  std::string why = ConfigurePcm(pcm, setup, o.RingFrames);
  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (why.empty() && count <= 0) why = snd_strerror(count < 0 ? count : -EINVAL);
  if (!why.empty()) {
    snd_pcm_close(pcm);
    o.RingFrames = 0;
    o.Error = why;
    return o;
  }
  o.Pcm = pcm;
  o.PollCount = count;
  return o;
}

void WatchPcm(snd_pcm_t* pcm, int count, std::vector<pollfd>& fds,
              std::vector<std::unique_ptr<QSocketNotifier>>& notifiers,
              const std::function<void()>& onReady) {
  fds.assign(static_cast<std::size_t>(count), pollfd{});
  snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
  for (const pollfd& fd : fds) {
    const auto type = (fd.events & POLLOUT) ? QSocketNotifier::Write : QSocketNotifier::Read;
    auto n = std::make_unique<QSocketNotifier>(fd.fd, type);
    QObject::connect(n.get(), &QSocketNotifier::activated, onReady);
    notifiers.push_back(std::move(n));
  }
}
