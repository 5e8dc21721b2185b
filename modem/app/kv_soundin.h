// Sound input through ALSA and the 100 ms timer.
//
// The capture device is read on the GUI thread whenever its poll descriptors are ready;
// what it returns is cut into buffers of exactly InputFrames stereo frames, and each
// full buffer goes to MMWimData. The settings' device numbers index the list of PCM
// devices that ALSA's own device hints name, "default" first, so any device defined in
// the user's ALSA configuration can be chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the sound input tells the window when the device goes away and comes back.
struct TSoundInputCalls {
  // One line for the monitor and the monitor log: "Sound input lost (TEXT); retrying"
  // once when recovery fails, "Sound input resumed" once when it opens again, or "Sound
  // input refused (TEXT); no longer retried" when it is back but refuses the set-up.
  std::function<void(std::string_view line)> Notice;
  // The device was lost (true) or records again or was closed (false).
  std::function<void(bool lost)> LostChanged;
};

extern TSoundInputCalls SoundInputCalls;

// Text of a waveform-style result code, as the error boxes show it.
std::string WaveErrorText(int code);

// Opens device number SndRXDevice (or the device NameSoundInput named) at RXSampleRate
// exactly, with a ring of RXBufNumber buffers, and starts recording. Failures are
// reported in an error box and leave the input closed; but an opening that follows the
// close of a lost device (the Settings dialog closes, changes the settings and opens
// again) goes on as the loss while the device is not there, or is there but held (busy):
// it is tried again every 2 seconds without a box, and success is told as the device's
// return. A device that is there and refuses the set-up gets the box, also when it
// refuses on its return; the monitor then says the retrying has ended.
void OpenSoundInput();
// The next OpenSoundInput opens this device name, SndRXDevice's entry in the list the
// Settings dialog showed, whatever number the device has by then.
void NameSoundInput(std::string name);
// The name of the device opened, refused or tried again last; empty before any.
std::string SoundInputDeviceName();
// Stops and closes the input; a partial buffer is dropped. Nothing while closed. A lost
// device is no longer tried again, unless the next call is OpenSoundInput.
void CloseSoundInput();
// True while the device is lost and tried again every 2 seconds. The input counts as
// open meanwhile: CloseSoundInput ends the retrying. Whenever recording starts, and
// wherever the device drops samples (an overrun, a suspend), the framers drop a frame
// that the break cut.
bool SoundInputLost();
// True while a captured buffer is being handled (a box raised inside it is open).
bool SoundBufferBusy();

// The periodic tick: a timer on the GUI thread that only flags TimerEvent.
void StartTimer();
void StopTimer();
bool TimerRunning();
