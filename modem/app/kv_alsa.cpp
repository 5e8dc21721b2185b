#include "kv_alsa.h"

#include "kv_mainloop.h"
#include "kv_soundin.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

TSoundEnumeration SoundEnumeration;

namespace {

// The sound servers whose ALSA plugin is listed when the server runs, in list order.
constexpr std::string_view ServerPlugins[] = {"pulse", "pipewire"};

std::vector<std::string> HintedNames(bool capture) {
  std::vector<std::string> names;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    // No IOID means the device does both.
    if (name && (!io || std::string_view(io) == (capture ? "Input" : "Output")))
      names.emplace_back(name);
    free(name);
    free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A listening socket answers a non-blocking connect at once; a stale one refuses it.
bool SocketAnswers(const std::string& path) {
  sockaddr_un a{};
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ||
                  errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return ok;
}

std::string UserRuntimeDir() {
  const std::string dir = Env("XDG_RUNTIME_DIR");
  return dir.empty() ? "/run/user/" + std::to_string(::geteuid()) : dir;
}

// The sockets the sound server's client library looks for, asked without starting a
// server and without waiting.
bool SystemServerAnswers(std::string_view plugin) {
  std::vector<std::string> sockets;
  if (plugin == "pulse") {
    const std::string named = Env("PULSE_SERVER");
    if (!named.empty()) {
      std::istringstream list(named);
      for (std::string entry; list >> entry;) {
        if (entry.front() == '{') entry.erase(0, entry.find('}') + 1);
        if (entry.starts_with("unix:")) entry.erase(0, 5);
        // A server on another machine cannot be asked without waiting for the network;
        // naming it is taken as its being there.
        if (!entry.starts_with("/")) return true;
        sockets.push_back(entry);
      }
    } else {
      const std::string runtime = Env("PULSE_RUNTIME_PATH");
      sockets.push_back((runtime.empty() ? UserRuntimeDir() + "/pulse" : runtime) + "/native");
      sockets.push_back("/run/pulse/native"); // a system-wide server
    }
  } else if (plugin == "pipewire") {
    std::string remote = Env("PIPEWIRE_REMOTE");
    if (remote.empty()) remote = "pipewire-0";
    std::string dir = Env("PIPEWIRE_RUNTIME_DIR");
    if (dir.empty()) dir = UserRuntimeDir();
    sockets.push_back(remote.starts_with("/") ? remote : dir + "/" + remote);
  }
  for (const std::string& s : sockets)
    if (SocketAnswers(s)) return true;
  return false;
}

// The cards' control devices answer without any PCM device being opened.
std::vector<TCardPcm> SystemCardPcms() {
  std::vector<TCardPcm> pcms;
  snd_ctl_card_info_t* info;
  snd_ctl_card_info_alloca(&info);
  snd_pcm_info_t* pcmInfo;
  snd_pcm_info_alloca(&pcmInfo);
  for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) {
    snd_ctl_t* ctl = nullptr;
    const std::string hw = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, hw.c_str(), SND_CTL_NONBLOCK) < 0) continue;
    if (snd_ctl_card_info(ctl, info) >= 0) {
      const std::string id = snd_ctl_card_info_get_id(info);
      for (int dev = -1; snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0;) {
        TCardPcm p{card, id, dev};
        snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(dev));
        snd_pcm_info_set_subdevice(pcmInfo, 0);
        snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
        p.Capture = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
        snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
        p.Playback = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
        pcms.push_back(std::move(p));
      }
    }
    snd_ctl_close(ctl);
  }
  return pcms;
}

// Negative when the device refuses the set-up.
int ConfigurePcm(snd_pcm_t* pcm, const TPcmSetup& setup, snd_pcm_uframes_t& size) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, SoundChannels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  // The rate exactly: the filters are designed for it, a near one would detune.
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, setup.Rate, 0);
  if (err < 0) return err;
  snd_pcm_uframes_t period = setup.BufferFrames;
  size = setup.BufferFrames * setup.Buffers;
  int dir = 0;
  // The ring's size is a wish; the hardware has the last word.
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &size);
  err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return err;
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
  return err < 0 ? err : 0;
}

void Silent(const char*, int, const char*, int, const char*, ...) {}

} // namespace

std::vector<std::string> SoundDeviceList(bool capture) {
  const TSoundEnumeration& e = SoundEnumeration;
  std::vector<std::string> names{"default"};
  // Most plugins the configuration names (null, rate converters, mixers, other sound
  // systems) record or play nothing on their own; a server's plugin does while it runs.
  const std::vector<std::string> configured =
      e.ConfiguredNames ? e.ConfiguredNames(capture) : HintedNames(capture);
  for (std::string_view plugin : ServerPlugins) {
    if (std::find(configured.begin(), configured.end(), plugin) == configured.end()) continue;
    if (e.ServerAnswers ? e.ServerAnswers(plugin) : SystemServerAnswers(plugin))
      names.emplace_back(plugin);
  }
  std::vector<TCardPcm> pcms = e.CardPcms ? e.CardPcms() : SystemCardPcms();
  std::sort(pcms.begin(), pcms.end(), [](const TCardPcm& a, const TCardPcm& b) {
    return std::pair(a.Card, a.Device) < std::pair(b.Card, b.Device);
  });
  for (const TCardPcm& p : pcms)
    if (capture ? p.Capture : p.Playback)
      names.push_back("plughw:CARD=" + p.CardId + ",DEV=" + std::to_string(p.Device));
  return names;
}

TAlsaQuiet::TAlsaQuiet() : Saved(snd_lib_error) {
  snd_lib_error_set_handler(Silent);
}

TAlsaQuiet::~TAlsaQuiet() {
  snd_lib_error_set_handler(Saved);
}

TPcmOpening OpenPcm(const TPcmSetup& setup) {
  TPcmOpening o;
  o.Name = setup.Name;
  if (o.Name.empty()) {
    const std::vector<std::string> names = SoundDeviceList(setup.Stream == SND_PCM_STREAM_CAPTURE);
    if (setup.Device < 0 || static_cast<std::size_t>(setup.Device) >= names.size()) {
      o.Error = WaveErrorText(2);
      o.Absent = true;
      return o;
    }
    o.Name = names[static_cast<std::size_t>(setup.Device)];
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, o.Name.c_str(), setup.Stream, SND_PCM_NONBLOCK);
  if (err < 0) {
    o.Error = snd_strerror(err);
    o.Absent = true;
    return o;
  }
  err = ConfigurePcm(pcm, setup, o.RingFrames);
  const int count = snd_pcm_poll_descriptors_count(pcm);
  if (err >= 0 && count <= 0) err = count < 0 ? count : -EINVAL;
  if (err < 0) {
    snd_pcm_close(pcm);
    o.RingFrames = 0;
    o.Error = snd_strerror(err);
    o.Absent = DeviceGoneError(err);
    o.Busy = DeviceBusyError(err);
    return o;
  }
  o.Pcm = pcm;
  o.PollCount = count;
  return o;
}

bool DeviceGoneError(int err) {
  // A card unplugged says ENODEV; a sound server's stream whose server went says EIO, or
  // that its connection was refused or reset.
  switch (-err) {
  case ENODEV:
  case ENXIO:
  case ENOENT:
  case EIO:
  case ECONNREFUSED:
  case ECONNRESET:
    return true;
  default:
    return false;
  }
}

bool DeviceBusyError(int err) {
  return err == -EBUSY || err == -EAGAIN;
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
