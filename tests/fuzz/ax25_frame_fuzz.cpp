// Radio frames and client frames are outside input: the parser and the routines that
// read its address text must stay inside their strings for any bytes at all.
#include "ax25.h"
#include "ax25_frame_queue.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string frame(reinterpret_cast<const char*>(data), size);
  const TParsedFrame p = ParseFrame(frame);
  if (p.AddrText.size() > 70) std::abort();
  if (size >= 2 && p.AddrText.size() + p.Info.size() > size - 2) std::abort();
  if (p.Fault == TFrameFault::None && (p.AddrText.size() % 7 != 0 || p.AddrText.size() < 14))
    std::abort();

  const TDecodedAddress d = DecodeAddressText(p.AddrText);
  (void)d;
  (void)IsValidAddress(p.AddrText);
  (void)PathFullyRepeated(p.AddrText);
  (void)GetDestCall(p.AddrText);
  (void)MatchDigiPath("", p.AddrText);
  const std::string reply = ReplyAddress(p.AddrText);
  const std::string calls = AddressTextToCalls(p.AddrText);

  // Address strings built back from received texts, and the raw bytes as one.
  TFrameFault fault;
  (void)BuildFrame(p.Info, reply, p.PID, p.NR, p.NS, p.Class, p.Type, p.PF, p.Cmd, &fault);
  (void)BuildAddressField(calls, 1, &fault);
  (void)BuildAddressField(frame, 0, &fault);
  (void)NormalizeCall(frame);
  (void)NormalizePath(frame);
  (void)CountDigis(frame);

  TFrameQueue list = {frame, frame.substr(0, size / 2)};
  (void)KissOptimize(1, frame + "\x01\x02", list);
  return 0;
}
