// A ZureVer-1 receiver for the tools, benchmarks and tests: the channel's filters set up
// as the one mode's defaults give them, and stereo sound fed to it block by block.
#pragma once

#include <cstdint>
#include <span>

// Mode 0 ("ZureVer-1 500bd") on channel `ch` at corrected input rate `rate`: kind 251,
// LPF1 400 Hz / 128 taps, LPF2 500 Hz / 32 taps, transmit low-pass 500 Hz, interpolation
// by two. Designs the filters; resets no receiver state.
void SetupZureVerReceiver(uint8_t ch, float rate);

// Feeds the complete 512-frame blocks of interleaved stereo to receiver 0: the left
// channel as channel 1, and the right one as channel 2 when `both` is set. Returns the
// number of blocks fed per channel.
std::size_t FeedStereo(std::span<const int16_t> stereo, bool both = false);
