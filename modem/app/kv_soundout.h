// Sound output and transmission control: one opening of a channel's output device per
// transmission, fed buffer by buffer with the modulator's samples until its end, then the
// device closed and the PTT line released.
#pragma once

#include "kv_settings.h"

#include <cstdint>
#include <span>

constexpr int OutputFrames = 512;               // stereo frames a buffer
constexpr int OutputSamples = 2 * OutputFrames; // 16-bit samples a buffer

extern TPerChannel<uint8_t> TXMore;       // 1 while the modulator still delivers samples
extern TPerChannel<uint8_t> TXWriteIndex; // buffer written last, 1..TXBufNumber (0 at opening)
extern TPerChannel<uint8_t> TXDoneIndex;  // buffer played last, 1..TXBufNumber (0 at opening)

// Keys the channel and opens its output, unless it is transmitting already; a device that
// does not open releases the key again.
void StartTransmit(uint8_t ch);
// Closes the output and releases the key, once the last written buffer has played.
void StopTransmit(uint8_t ch);
void OpenSoundOutput(uint8_t ch);
void CloseSoundOutput(uint8_t ch);
// The next 512 modulator samples of the channel into one stereo buffer.
void FillOutputBuffer(uint8_t ch, std::span<int16_t, OutputSamples> buffer);
// Samples (-1..+1) to a stereo buffer: channel A on the left, B on the right, both sides
// with SCO; 1.0 is 12000.
void WriteOutputSamples(uint8_t ch, std::span<const float> samples,
                        std::span<int16_t, OutputSamples> buffer);
// One buffer of the channel has been played.
void MMWomDone(uint8_t ch);
