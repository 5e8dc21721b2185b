// The main loop body: one captured sound buffer at a time, and the 100 ms tick service.
//
// The sound card drives the program. Each full buffer of 512 stereo frames is split
// into channel A (left) and channel B (right), given to the receive chain, and then the
// pending timer tick, if any, is serviced. Nothing here knows about the sound device or
// the windows: what the loop calls outside itself goes through MainLoopCalls.
#pragma once

#include "rgb_rad.h" // HistoryLength, shared with the waterfall

#include <cstdint>
#include <functional>
#include <random>
#include <span>

constexpr int InputFrames = 512;
constexpr int SoundChannels = 2;
constexpr int SoundBits = 16;
constexpr int WaterfallEvery = 3;
constexpr uint32_t InputBufferBytes = InputFrames * SoundChannels * SoundBits / 8;

// DisableUnit bits.
constexpr uint8_t DisableTimer = 1;
constexpr uint8_t DisableWaterfall = 2;
constexpr uint8_t DisableDemod = 4;
constexpr uint8_t DisableSound = 8;

struct TMainLoopCalls {
  // The receive chain of one channel; samples holds InputFrames values.
  std::function<void(uint8_t ch, uint8_t receiver, std::span<float> samples, bool deliver)>
      DemodulateBlock;
  // True when the View menu shows the waterfall of the channel.
  std::function<bool(uint8_t ch)> WaterfallShown;
  std::function<void(uint8_t ch)> DrawWaterfallLine;
  // The link layer's tick; it stores 4 into TimerEvent before it runs the link timers.
  std::function<void()> AX25TimerTick;
  std::function<void()> UpdateStatusTable;
  // Shows tray icon 0 (idle), 1 (frame received) or 2 (transmitting).
  std::function<void(int icon)> ShowTrayIcon;
};

extern TMainLoopCalls MainLoopCalls;

// Channels 1 and 2 are used; index 0 is unused. Raw sample values, not scaled.
extern float SampleBlock[3][2048];
// Last HistoryLength samples of each channel, oldest first.
extern int16_t SampleHistory[3][HistoryLength];

extern bool InputOpen;
extern uint8_t WaterfallCount;
// 0 idle, 1 while TimerTick runs, 2 once shut-down has begun.
extern uint8_t TickGuard;
extern uint8_t LastIconState;
extern uint8_t IconHoldCount;

// Resets every variable above (the hooks included) and seeds the silence generator.
void InitMainLoop(uint32_t seed = 1);

// One buffer-done notice: `recorded` holds the bytes the device filled (S16LE, left
// sample first). Returns false when the input is closed, so the buffer is not queued
// again. A gap in a channel's sound (a short buffer, which is not processed, or the
// channel's own transmission without full duplex) drops the frame its framers collect.
bool MMWimData(std::span<const uint8_t> recorded);

// Replaces a block of digital silence (every value 0) by random zeros and ones; any
// other block, a constant one included, is left as it is.
void FillSilence(std::span<float> values);

// The GUI-thread work of one serviced tick, after AX25TimerTick.
void TimerTick();

// The timer's whole work: flags a tick for the next buffer.
void TimerCallback();
