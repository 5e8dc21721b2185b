// A KISS client may send any bytes: the cutter and decoder must stay bounded and queue
// only frames that carry their check sequence.
#include "ax25.h"
#include "kiss_mode.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KissInit();
  DualChan = size > 0 && (data[0] & 1);
  KISSOptimization[1] = size > 0 && (data[0] & 2);
  KissClientConnect(1);
  // The first byte picks where the stream is cut into two reads.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size > 1 ? data[1] % size : 0;
  KissClientRead(1, all.substr(0, cut));
  KissClientRead(1, all.substr(cut));
  for (int ch = 1; ch <= MaxChannels; ++ch) {
    if (KissTxFrames[ch].size() > KissMaxQueuedFrames) std::abort();
    for (const std::string& f : KissTxFrames[ch])
      if (!CheckFCS(f) && f.size() != 2) std::abort();
    for (const TKissAck& a : KissAckPending[ch])
      if (a.Id.size() != 2 || a.Client != "1") std::abort();
    KissTakeTxFrames(static_cast<uint8_t>(ch));
    KissAckPendingToReady(static_cast<uint8_t>(ch));
    KissSendAckMode(static_cast<uint8_t>(ch));
  }
  for (const std::string& b : KissClientBuffers)
    if (b.size() > KissMaxPiece) std::abort();
  (void)KissEncodeFrame(1, all);
  KissDone();
  return 0;
}
