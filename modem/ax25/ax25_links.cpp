/*
 * Holds the per-channel link table and queues, and the helpers that keep them: slot resets,
 * bounded TX and data queues, the registry of calls claimed by AGWPE clients, and the exclude and
 * digipeater lists parsed from settings text. Channels run from 1 to MaxChannels and slots from 0
 * to LinkSlots-1; ValidSlot guards the slot-level calls. Address texts are read in 7-character
 * groups, destination at 0, source at 7 and digipeaters from 14 on, and turned into CALL-SSID
 * strings to compare with the lists and registry.
 */
#include "ax25_links.h"

#include "ax25_frame.h"

#include <charconv>
#include <numeric>

TPerChannel<std::array<TAX25Port, LinkSlots>> AX25Port;
TPerChannel<TFrameQueue> TXQueue;
TPerChannel<std::vector<std::string>> ExcludeCallsignsList;
TPerChannel<std::vector<std::string>> ExcludeAPRSFrmTypeList;
TPerChannel<std::vector<std::string>> MyDigiCallList;
// Counts of frames and data items refused for lack of room, per channel.
TPerChannel<uint32_t> TXQueueRefused;
TPerChannel<uint32_t> DataQueueRefused;
std::vector<TRegisteredCall> CallRegistry;

namespace {

bool ValidSlot(uint8_t ch, int slot) {
  return ch >= 1 && ch <= MaxChannels && slot >= 0 && slot < LinkSlots;
}

// Every byte up to 0x20, control characters included, is trimmed from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 0x20)
    s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 0x20)
    s.remove_suffix(1);
  return s;
}

uint8_t LowerAscii(char c) {
  const auto b = static_cast<uint8_t>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The registry's call form: the call trimmed, the SSID as given, "0" when there is none;
// text after a second "-" is dropped.
std::string RegistryCall(std::string_view text) {
  // Only the call is trimmed, the SSID is kept as given: "CALL" gives "CALL-0" and "CALL-12-X"
  // gives "CALL-12".
  const std::size_t dash = text.find('-');
  const std::string_view call = Trim(text.substr(0, dash));
  std::string_view ssid;
  if (dash != std::string_view::npos) {
    ssid = text.substr(dash + 1);
    ssid = ssid.substr(0, ssid.find('-'));
  }
  std::string out(call);
  out += '-';
  out += ssid.empty() ? std::string_view("0") : ssid;
  return out;
}

// CALL-SSID of the 7-character group of an address text starting at `pos`: the call
// characters trimmed, the SSID from the low four bits of the seventh (0 when missing).
std::string GroupCall(std::string_view text, std::size_t pos) {
  // A group past the end gives just "-0".
  if (pos >= text.size()) return "-0";
  const std::string_view group = text.substr(pos, 7);
  std::string out(Trim(group.substr(0, 6)));
  out += '-';
  // The SSID is the low four bits of the seventh character: 0x65 gives 5.
  out += std::to_string(group.size() >= 7 ? (static_cast<uint8_t>(group[6]) & 0x0F) : 0);
  return out;
}

std::size_t TotalBytes(const std::deque<std::string>& q) {
  return std::accumulate(q.begin(), q.end(), std::size_t{0},
                         [](std::size_t n, const std::string& s) { return n + s.size(); });
}

// Splits at "," and hands on every trimmed, non-empty piece.
template <typename F> void ForEachPiece(std::string_view text, F&& take) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = Trim(text.substr(0, comma));
    if (!piece.empty()) take(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// The link ends without a frame of its own; the I frames it had queued go with it, since
// their numbers mean nothing once the link is gone.
void ResetSlot(uint8_t ch, int slot) {
  ResetLinkTimers(ch, slot);
  ResetConnection(ch, slot);
  DropQueuedIFrames(ch, slot);
  // State goes to No link last, after the counters it guards are cleared.
  AX25Port[ch][slot].VA = 0;
  AX25Port[ch][slot].State = LinkNoLink;
}

} // namespace

void InitLinkTable() {
  for (auto& channel : AX25Port)
    for (auto& port : channel)
      port = TAX25Port{};
  for (auto& q : TXQueue)
    q.clear();
  for (auto& l : ExcludeCallsignsList)
    l.clear();
  for (auto& l : ExcludeAPRSFrmTypeList)
    l.clear();
  for (auto& l : MyDigiCallList)
    l.clear();
  TXQueueRefused.fill(0);
  DataQueueRefused.fill(0);
  CallRegistry.clear();
}

void FreeLinkTable() {
  InitLinkTable();
  // Clears as InitLinkTable does, then also returns the registry's memory.
  CallRegistry.shrink_to_fit();
}

void ResetLinkStats(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  p.TXPkt = p.TXByte = p.RXPkt = p.RXByte = p.FCPkt = 0;
  p.SessionBegin = p.SessionEnd = TLinkTime{};
  p.RXSnapshot = p.TXSnapshot = 0;
  p.CpsTX = p.CpsRX = 0;
}

void ClearInfoSlots(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  for (auto& s : AX25Port[ch][slot].InfoSlots)
    s.clear();
}

void ResetLinkTimers(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  p.RetryCount = 0;
  p.T1 = 0;
  p.T3 = 0;
}

void ResetConnection(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // The send mark, V(S) and V(R) start at 0 for the next link; V(A) is reset by the callers.
  p.SendMark = p.VS = p.VR = 0;
  p.PollResends = 0;
  p.Window.clear();
  p.DataQueue.clear();
  p.OutOfSeq.clear();
  ResetLinkStats(ch, slot);
  ClearInfoSlots(ch, slot);
}

void DropQueuedIFrames(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  std::erase_if(AX25Port[ch][slot].ReadyList, [](const std::string& f) {
    const TParsedFrame q = ParseFrame(f);
    return q.Fault == TFrameFault::None && q.Class == ClassI;
  });
}

bool TXQueueHasRoom(uint8_t ch, std::size_t frameBytes) {
  const TFrameQueue& q = TXQueue[ch];
  // Both the frame count and the byte total are limited; a frame that reaches the byte limit
  // exactly still fits.
  return q.size() < TXQueueMaxFrames && q.Bytes() + frameBytes <= TXQueueMaxBytes;
}

bool AppendTXQueue(uint8_t ch, std::string frame) {
  if (ch < 1 || ch > MaxChannels) return false;
  if (!TXQueueHasRoom(ch, frame.size())) {
    ++TXQueueRefused[ch];
    return false;
  }
  TXQueue[ch].push_back(std::move(frame));
  return true;
}

bool AppendDataQueue(uint8_t ch, int slot, std::string data) {
  if (!ValidSlot(ch, slot)) return false;
  auto& q = AX25Port[ch][slot].DataQueue;
  // Limits by item count and by total bytes, the total summed again on every call.
  if (q.size() >= DataQueueMaxItems || TotalBytes(q) + data.size() > DataQueueMaxBytes) {
    ++DataQueueRefused[ch];
    return false;
  }
  q.push_back(std::move(data));
  return true;
}

bool CallListContains(const std::vector<std::string>& list, std::string_view call) {
  for (const auto& entry : list)
    if (SameIgnoringCase(entry, call)) return true;
  return false;
}

bool RegisterCall(int32_t handle, std::string_view call) {
  std::string c = RegistryCall(call);
  // A call already held in its normalized form, by any handle and in any case, is refused.
  for (const auto& r : CallRegistry)
    if (SameIgnoringCase(r.Call, c)) return false;
  CallRegistry.push_back({std::move(c), handle});
  return true;
}

void UnregisterCall(int32_t handle, std::string_view call) {
  const std::string c = RegistryCall(call);
  // Only the entry of this handle is removed, so one client cannot drop another's call.
  std::erase_if(CallRegistry, [&](const TRegisteredCall& r) {
    return r.Handle == handle && SameIgnoringCase(r.Call, c);
  });
}

void AgwClientGone(int32_t handle) {
  // All of the client's calls go at once.
  std::erase_if(CallRegistry, [&](const TRegisteredCall& r) { return r.Handle == handle; });
  // Only the client's own links end; no frame is queued and nobody is told.
  for (uint8_t ch = 1; ch <= MaxChannels; ++ch)
    for (int slot = 0; slot < LinkSlots; ++slot)
      if (AX25Port[ch][slot].Owner == handle) ResetSlot(ch, slot);
}

int32_t FindRegisteredOwner(std::string_view call) {
  const std::string c = RegistryCall(call);
  for (const auto& r : CallRegistry)
    if (SameIgnoringCase(r.Call, c)) return r.Handle;
  // -1 means no client has claimed the call.
  return -1;
}

bool IsRegisteredDest(std::string_view addrText) {
  // The destination is the first group of the address text.
  const std::string dest = GroupCall(addrText, 0);
  for (const auto& r : CallRegistry)
    if (SameIgnoringCase(r.Call, dest)) return true;
  return false;
}

void ParseCallList(std::string_view text, std::vector<std::string>& list) {
  list.clear();
  ForEachPiece(text, [&](std::string_view piece) {
    std::string call(piece);
    // Pieces without an SSID get "-0" so they compare equal to GroupCall's output.
    if (call.find('-') == std::string::npos) call += "-0";
    list.push_back(std::move(call));
  });
}

void ParseByteList(std::string_view text, std::vector<std::string>& list) {
  list.clear();
  ForEachPiece(text, [&](std::string_view piece) {
    // from_chars does not take a leading plus, so it is removed first.
    if (piece.front() == '+') piece.remove_prefix(1);
    int value = -1;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A piece that is not a whole decimal number from 0 to 255 is skipped.
    if (ec != std::errc{} || end != piece.data() + piece.size() || value < 0 || value > 255) return;
    // Each value is stored as a one-character string, compared with the first info byte.
    list.emplace_back(1, static_cast<char>(value));
  });
}

bool IsExcludedCall(uint8_t ch, std::string_view addrText) {
  if (ch < 1 || ch > MaxChannels) return false;
  // Both destination and source groups, 14 characters, must be present to check the source.
  if (ExcludeCallsignsList[ch].empty() || addrText.size() < 14) return false;
  return CallListContains(ExcludeCallsignsList[ch], GroupCall(addrText, 7));
}

bool IsExcludedFrameType(uint8_t ch, uint8_t type, std::string_view info) {
  if (ch < 1 || ch > MaxChannels) return false;
  // Only type 3 frames with info are checked, by their first info byte.
  if (ExcludeAPRSFrmTypeList[ch].empty() || type != 3 || info.empty()) return false;
  for (const auto& b : ExcludeAPRSFrmTypeList[ch])
    if (b.size() == 1 && b[0] == info[0]) return true;
  return false;
}

void StoreRemoteCall(uint8_t ch, int slot, std::string_view addrText) {
  // The remote call is the source group of the received address.
  if (ValidSlot(ch, slot)) AX25Port[ch][slot].RemoteCall = GroupCall(addrText, 7);
}

void StoreOwnCall(uint8_t ch, int slot, std::string_view addrText) {
  // The own call is the destination group.
  if (ValidSlot(ch, slot)) AX25Port[ch][slot].OwnCall = GroupCall(addrText, 0);
}

void StoreDigiPath(uint8_t ch, int slot, std::string_view addrText) {
  if (!ValidSlot(ch, slot)) return;
  std::string path;
  // Digipeater groups from 14 on, 7 apart, joined by commas; a partial last group is still read.
  for (std::size_t pos = 14; pos < addrText.size(); pos += 7) {
    if (!path.empty()) path += ',';
    path += GroupCall(addrText, pos);
  }
  AX25Port[ch][slot].Path = std::move(path);
}
