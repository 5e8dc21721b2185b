// AGWPE requests that reach the air: opening, feeding, closing and counting connected-mode
// links, and unconnected and raw frames for the transmit queue.
//
// Calls from a client go into address fields, so every one is checked first; a request
// that names a call the air cannot carry, or a link that is not the client's own, is
// dropped without an answer (only 'd' answers when it finds no link of its own).
#include "ax25_agw.h"

#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "kv_settings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t CallFieldSize = 10;
constexpr uint8_t MaxRequestDigis = 7;

uint8_t ChannelOf(uint8_t port) {
  return static_cast<uint8_t>(port + 1);
}

bool CallsAcceptable(const std::string& from, const std::string& to) {
  return AgwCallAcceptable(from) && AgwCallAcceptable(to);
}

// The client's own link between these calls; a link of another client is not found.
TSlotFound OwnLink(int32_t handle, uint8_t ch, const std::string& from, const std::string& to) {
  const TSlotFound found = FindConnection(ch, from, to);
  if (!found.Found || AX25Port[ch][found.Slot].Owner != handle) return {};
  return found;
}

// The digipeater calls of 10-byte call fields, joined by commas in order; empty fields are
// skipped. False when a field holds a call the air cannot carry.
bool CallFieldList(std::string_view fields, std::string& list) {
  list.clear();
  while (!fields.empty()) {
    const std::string field = AgwCallField(fields.substr(0, CallFieldSize));
    fields.remove_prefix(std::min(CallFieldSize, fields.size()));
    if (field.empty()) continue;
    const std::string call = NormalizeCall(field);
    if (!AgwCallAcceptable(call)) return false;
    if (!list.empty()) list += ',';
    list += call;
  }
  return true;
}

// Takes a free slot for the client's link and starts the connection.
void OpenLink(int32_t handle, uint8_t ch, const std::string& from, const std::string& to,
              const std::string& path) {
  // One link per pair of calls: a second one could never be told apart on the air.
  if (FindConnection(ch, from, to).Found) return;
  const TSlotFound free = FindFreeConnection(ch);
  if (!free.Found) return;
  TAX25Port& p = AX25Port[ch][free.Slot];
  p.OwnCall = NormalizeCall(from);
  p.RemoteCall = NormalizeCall(to);
  p.Path = path;
  ResetLinkTimers(ch, free.Slot);
  p.Direction = "Outgoing";
  p.Owner = handle;
  AX25Connect(ch, free.Slot, to + "," + from);
}

void QueueUI(uint8_t ch, uint8_t pid, std::string_view address, std::string_view info) {
  TFrameFault fault = TFrameFault::None;
  std::string frame = BuildFrame(info, address, pid, 0, 0, ClassU, FrameUI, 0, 1, &fault);
  if (fault == TFrameFault::None) AppendTXQueue(ch, std::move(frame));
}

} // namespace

void AgwOnConnect(int32_t handle, uint8_t port, const std::string& callFrom,
                  const std::string& callTo) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  OpenLink(handle, ChannelOf(port), callFrom, callTo, "");
}

void AgwOnConnectVia(int32_t handle, uint8_t port, const std::string& callFrom,
                     const std::string& callTo, const std::string& data) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  const uint8_t n = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
  const std::string_view fields = std::string_view(data).substr(data.empty() ? 0 : 1);
  if (n == 0 || n > MaxRequestDigis || fields.size() < CallFieldSize * n) return;
  // Every field is taken, not only n of them; the path keeps at most eight.
  std::string list;
  if (!CallFieldList(fields, list)) return;
  OpenLink(handle, ChannelOf(port), callFrom, callTo, NormalizePath(list));
}

void AgwOnSendData(int32_t handle, uint8_t port, const std::string& callFrom,
                   const std::string& callTo, const std::string& data) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  const uint8_t ch = ChannelOf(port);
  const TSlotFound link = OwnLink(handle, ch, callFrom, callTo);
  if (!link.Found) return;
  // A full queue refuses the data; the client paces itself by the queue counts.
  if (!AppendDataQueue(ch, link.Slot, data)) return;
  const TAX25Port& p = AX25Port[ch][link.Slot];
  std::string address = callTo + "," + callFrom;
  if (!p.Path.empty()) address += "," + NormalizePath(p.Path);
  // Outside Link this only leaves the data queued; it goes out once the link is up.
  AX25SendWindow(ch, link.Slot, address, p.VS);
}

void AgwOnDisconnect(int32_t handle, uint8_t port, const std::string& callFrom,
                     const std::string& callTo) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  const uint8_t ch = ChannelOf(port);
  const TSlotFound link = OwnLink(handle, ch, callFrom, callTo);
  if (link.Found) {
    ResetLinkTimers(ch, link.Slot);
    AX25Disconnect(handle, ch, link.Slot, callTo + "," + callFrom);
    return;
  }
  // Unlike the link layer's notices, this answer names the request's own call.
  std::string text = "*** DISCONNECTED From Station ";
  text += StripZeroSsid(callFrom);
  text += '\x0D';
  text += '\0';
  AgwSendToClient(handle, AgwDisconnectedFrame(port, callFrom, callTo, text));
}

void AgwOnLinkQueue(int32_t handle, uint8_t port, const std::string& callFrom,
                    const std::string& callTo) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  const uint8_t ch = ChannelOf(port);
  const TSlotFound link = OwnLink(handle, ch, callFrom, callTo);
  if (!link.Found) return;
  const TAX25Port& p = AX25Port[ch][link.Slot];
  const auto count = static_cast<uint16_t>(p.DataQueue.size() + p.Window.size());
  AgwSendToClient(handle, AgwLinkQueueReply(port, callFrom, callTo, count));
}

void AgwOnSendUI(uint8_t port, uint8_t pid, const std::string& callFrom, const std::string& callTo,
                 const std::string& data) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  QueueUI(ChannelOf(port), pid, callTo + "," + callFrom, data);
}

void AgwOnSendUIVia(uint8_t port, uint8_t pid, const std::string& callFrom,
                    const std::string& callTo, const std::string& data) {
  if (!CallsAcceptable(callFrom, callTo)) return;
  const uint8_t n = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
  std::string_view rest = std::string_view(data).substr(data.empty() ? 0 : 1);
  // Exactly n fields, and only when all n are there; otherwise the frame has no
  // digipeaters and the fields are part of the info.
  std::string digis;
  if (n >= 1 && n <= MaxRequestDigis && rest.size() >= CallFieldSize * n) {
    if (!CallFieldList(rest.substr(0, CallFieldSize * n), digis)) return;
    rest.remove_prefix(CallFieldSize * n);
  }
  // With no digipeaters the address ends in a comma, which the codec ignores.
  QueueUI(ChannelOf(port), pid, callTo + "," + callFrom + "," + digis, rest);
}

void AgwOnSendRaw(uint8_t port, const std::string& data) {
  const uint8_t ch = ChannelOf(port);
  // The first byte is the client's port and command byte, whatever it holds.
  std::string frame = data.empty() ? std::string() : data.substr(1);
  AppendFCS(frame);
  // A full queue refuses before the optimisation looks at it: a client that floods the
  // queue must not hold the event loop (and with it the sound input) at every frame. With
  // room for the frame, taking away superseded frames cannot make the append fail.
  if (!TXQueueHasRoom(ch, frame.size())) {
    ++TXQueueRefused[ch];
    return;
  }
  if (KISSOptimization[ch] && !KissOptimize(ch, frame, TXQueue[ch])) return;
  AppendTXQueue(ch, std::move(frame));
}
