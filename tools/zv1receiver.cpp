/*
 * Designs one channel's filters for the 500-baud mode and feeds interleaved 16-bit stereo to the
 * demodulator block by block; the tool sets up each channel before feeding it.
 */
#include "zv1receiver.h"

#include "ax25_demod.h"
#include "kv_settings.h"

#include <array>

void SetupZureVerReceiver(uint8_t ch, float rate) {
  RXSampleRateCorr = rate;
  ModemType[ch] = 0;
  ModemKind[ch] = 251;
  ModemBaud[ch] = 500;
  LPFA[ch] = 400;
  LPFATap[ch] = 128;
  LPFB[ch] = 500;
  LPFBTap[ch] = 32;
  TXLPF[ch] = 500;
  DesignLpf1(ch, LPFA[ch]);
  DesignTxLpf(ch, TXLPF[ch]);
  DesignLpf2(ch, LPFB[ch]);
  DesignInterpolationFilter(ch);
}

std::size_t FeedStereo(std::span<const int16_t> stereo, bool both) {
  std::array<float, RxBlockLength> left, right;
  // A tail shorter than one block is never fed: 2.5 blocks' worth of frames feeds two.
  const std::size_t blocks = stereo.size() / (2 * RxBlockLength);
  for (std::size_t b = 0; b < blocks; ++b) {
    const int16_t* p = stereo.data() + b * 2 * RxBlockLength;
    for (std::size_t i = 0; i < RxBlockLength; ++i) {
      left[i] = p[2 * i];
      right[i] = p[2 * i + 1];
    }
    DemodulateBlock(1, 0, left, true);
    if (both) DemodulateBlock(2, 0, right, true);
  }
  return blocks;
}
