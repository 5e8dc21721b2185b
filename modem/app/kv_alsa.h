// What sound input and output share of ALSA: a device of the settings' list opened for
// the program's wave format (16-bit stereo) at a sample rate exactly, with a ring of
// whole buffers, and its poll descriptors watched on the event loop.
#pragma once

#include <QSocketNotifier>
#include <alsa/asoundlib.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

// One PCM device of a sound card, as the card's control interface reports it.
struct TCardPcm {
  int Card = 0;       // the card's number
  std::string CardId; // its id, as in CARD=ID
  int Device = 0;
  bool Capture = false;
  bool Playback = false;
};

// What the device list is made from. An empty member asks the system; tests put their own
// enumeration in.
struct TSoundEnumeration {
  // The PCM names that the ALSA configuration offers for the direction (its device hints).
  std::function<std::vector<std::string>(bool capture)> ConfiguredNames;
  // Whether the sound server behind the plugin of that name ("pulse", "pipewire") answers.
  std::function<bool(std::string_view plugin)> ServerAnswers;
  // The PCM devices of every card.
  std::function<std::vector<TCardPcm>()> CardPcms;
};
extern TSoundEnumeration SoundEnumeration;

// The devices that can record (or play): "default" first, then the sound server's device
// where one runs, then each card's PCM devices of that direction as plughw:CARD=ID,DEV=N,
// by card and device number. The settings' device numbers index this list. No device is
// opened to make it.
std::vector<std::string> SoundDeviceList(bool capture);

struct TPcmSetup {
  snd_pcm_stream_t Stream = SND_PCM_STREAM_CAPTURE;
  int32_t Device = 0; // number in SoundDeviceList of the stream's direction
  unsigned Rate = 0;
  // One buffer: the period asked for, the ring's unit, and the room (or data) that wakes
  // the program.
  snd_pcm_uframes_t BufferFrames = 0;
  unsigned Buffers = 0; // the ring's size asked for, in buffers
  // The start threshold at the boundary, so only snd_pcm_start starts the stream.
  bool StartByHand = false;
  // A device name to open instead of the number: reopening a lost device must not take
  // whatever device has moved into its place in the list.
  std::string Name = {};
};

struct TPcmOpening {
  snd_pcm_t* Pcm = nullptr;         // null when the opening failed
  snd_pcm_uframes_t RingFrames = 0; // the ring's size as the device granted it
  int PollCount = 0;                // poll descriptors of the device, at least 1
  std::string Error;                // why it failed, for the error box
  std::string Name;                 // the device name that was opened
  // The failure says the device is not there: it is not in the list, it cannot be opened,
  // or it went while being set up. A device that opened and then refused its set-up (a
  // rate it cannot record) is there.
  bool Absent = false;
  // The device is there but not free now (another program holds it with other parameters,
  // or it asks to be tried again): a later opening may take it.
  bool Busy = false;
};

// Opens the device non-blocking and sets it up; a device that cannot be set up is closed
// again.
TPcmOpening OpenPcm(const TPcmSetup& setup);

// Whether an error of a device that had opened says it has gone since.
bool DeviceGoneError(int err);
// Whether an error says the device is there but not free now.
bool DeviceBusyError(int err);

// While one lives, ALSA prints none of its own error lines: a device that has gone away
// would print one for every call made on it, and the program says so once in its own words.
class TAlsaQuiet {
public:
  TAlsaQuiet();
  ~TAlsaQuiet();
  TAlsaQuiet(const TAlsaQuiet&) = delete;
  TAlsaQuiet& operator=(const TAlsaQuiet&) = delete;

private:
  snd_lib_error_handler_t Saved;
};

// Fills `fds` with the device's poll descriptors and adds a notifier for each, which
// calls onReady when the descriptor is ready.
void WatchPcm(snd_pcm_t* pcm, int count, std::vector<pollfd>& fds,
              std::vector<std::unique_ptr<QSocketNotifier>>& notifiers,
              const std::function<void()>& onReady);
