#include "kv_mainloop.h"

#include "ax25_demod.h"
#include "kv_settings.h"

#include <algorithm>
#include <cstring>
#include <utility>

TMainLoopCalls MainLoopCalls;
float SampleBlock[3][2048];
int16_t SampleHistory[3][HistoryLength];
bool InputOpen;
uint8_t WaterfallCount;
uint8_t TickGuard;
uint8_t LastIconState;
uint8_t IconHoldCount;

namespace {
// Any fair generator will do for the silence replacement; a seeded one keeps tests
// repeatable.
std::minstd_rand SilenceRandom;
// The receive chain takes its block by value: it gets this copy, so that the filters
// may work on it in place while SampleBlock keeps what was recorded.
float DemodBlock[2048];
// The channel was skipped while its sound output was open: its sound has a gap.
bool Deaf[3];

void ProcessChannel(uint8_t ch, bool waterfallTick) {
  std::span<float> block(SampleBlock[ch], InputFrames);
  FillSilence(block);
  int16_t* history = SampleHistory[ch];
  std::memmove(history, history + InputFrames, (HistoryLength - InputFrames) * sizeof(int16_t));
  for (int i = 0; i < InputFrames; ++i)
    history[HistoryLength - InputFrames + i] = static_cast<int16_t>(block[i]);
  if (!(DisableUnit & DisableWaterfall) && waterfallTick && MainLoopCalls.WaterfallShown &&
      MainLoopCalls.WaterfallShown(ch) && MainLoopCalls.DrawWaterfallLine)
    MainLoopCalls.DrawWaterfallLine(ch);
  if (!(DisableUnit & DisableDemod) && MainLoopCalls.DemodulateBlock) {
    std::copy(block.begin(), block.end(), DemodBlock);
    MainLoopCalls.DemodulateBlock(ch, 0, std::span<float>(DemodBlock, InputFrames), true);
  }
}

bool ChannelReceives(uint8_t ch) {
  return FullDuplex[ch] || TXState[ch] != 2;
}

void ReceiveChannel(uint8_t ch, bool waterfallTick) {
  if (!ChannelReceives(ch)) {
    Deaf[ch] = true;
    return;
  }
  // A frame that came in part before a transmission of this channel cannot be completed
  // after it.
  if (std::exchange(Deaf[ch], false)) ResetFramers(ch);
  ProcessChannel(ch, waterfallTick);
}

void ReceiveBuffer(std::span<const uint8_t> recorded) {
  bool waterfallTick = false;
  if (++WaterfallCount == WaterfallEvery) {
    waterfallTick = true;
    WaterfallCount = 0;
  }
  const uint8_t* p = recorded.data();
  for (int i = 0; i < InputFrames; ++i, p += 4) {
    SampleBlock[1][i] = static_cast<int16_t>(p[0] | (p[1] << 8));
    SampleBlock[2][i] = static_cast<int16_t>(p[2] | (p[3] << 8));
  }
  ReceiveChannel(1, waterfallTick);
  if (DualChan) ReceiveChannel(2, waterfallTick);
}
} // namespace

void InitMainLoop(uint32_t seed) {
  MainLoopCalls = {};
  std::memset(SampleBlock, 0, sizeof SampleBlock);
  std::memset(SampleHistory, 0, sizeof SampleHistory);
  std::memset(DemodBlock, 0, sizeof DemodBlock);
  std::memset(Deaf, 0, sizeof Deaf);
  InputOpen = false;
  WaterfallCount = 0;
  TickGuard = 0;
  LastIconState = 0;
  IconHoldCount = 0;
  SilenceRandom.seed(seed);
}

void FillSilence(std::span<float> values) {
  if (values.size() < 2) return;
  // Only digital silence: a block of one other value is a clean signal's run of equal
  // bits (a file through a loopback device, a digital audio path), and replacing it
  // would pull the level control off the signal and cost the frame.
  if (!std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) return;
  // One draw per value; the top bit of the generator's output is the fair one.
  for (float& v : values)
    v = static_cast<float>((SilenceRandom() - SilenceRandom.min()) >= (SilenceRandom.max() / 2));
}

bool MMWimData(std::span<const uint8_t> recorded) {
  if (!InputOpen) return false;
  if (!(DisableUnit & DisableSound)) {
    if (recorded.size() == InputBufferBytes)
      ReceiveBuffer(recorded);
    else
      ResetFramers(); // not processed: what it lacks cuts the frames being collected
  }
  if (TimerEvent == 3) {
    // The link layer's tick stores 4 itself as its first step; doing it here as well
    // keeps the flag honest while no link layer is attached.
    TimerEvent = 4;
    if (MainLoopCalls.AX25TimerTick) MainLoopCalls.AX25TimerTick();
    TimerTick();
  }
  return true;
}

void TimerTick() {
  if (TickGuard == 1 || TickGuard == 2 || (DisableUnit & DisableTimer)) return;
  TickGuard = 1;
  if (MainLoopCalls.UpdateStatusTable) MainLoopCalls.UpdateStatusTable();
  if (IconState == 3) ++IconHoldCount;
  if (IconHoldCount == 10) IconState = 0;
  if (IconState != 3 && IconState != LastIconState) {
    IconHoldCount = 0;
    int icon = -1;
    switch (IconState) {
    case 0:
      icon = 0;
      break;
    case 1:
      icon = 1;
      IconState = 3;
      break;
    case 2:
      icon = 2;
      break;
    default:
      break;
    }
    if (icon >= 0 && MainLoopCalls.ShowTrayIcon) MainLoopCalls.ShowTrayIcon(icon);
  }
  LastIconState = IconState;
  TickGuard = 0;
}

void TimerCallback() {
  TimerEvent = 3;
}
