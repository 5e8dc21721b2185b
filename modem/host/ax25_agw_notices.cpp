// Frames the AGWPE server sends without being asked: connection notices and connected
// data to a link's owner, raw copies of frames to the clients that asked for them.
#include "ax25_agw.h"

#include <algorithm>

namespace {

// DataLen has 16 bits: longer data cannot be framed and is not sent at all.
std::string Frame(uint8_t port, uint8_t kind, uint8_t pid, std::string_view from,
                  std::string_view to, std::string_view data) {
  if (data.size() > 0xFFFF) return {};
  std::string f = BuildAgwHeader(port, kind, pid, from, to, static_cast<uint16_t>(data.size()));
  f.append(data);
  return f;
}

struct TLinkCalls {
  std::string Remote;
  std::string Own;
};

// The link layer names the remote call first and the own call second.
TLinkCalls SplitLinkCalls(std::string_view address) {
  const std::size_t c1 = address.find(',');
  const std::string_view first = address.substr(0, c1);
  std::string_view second;
  if (c1 != std::string_view::npos) {
    second = address.substr(c1 + 1);
    second = second.substr(0, second.find(','));
  }
  return {AgwCallText(first), AgwCallText(second)};
}

uint8_t PortOf(uint8_t ch) {
  return static_cast<uint8_t>(ch - 1);
}

void Notify(int32_t handle, uint8_t ch, bool connected, std::string_view text,
            std::string_view address) {
  const TLinkCalls calls = SplitLinkCalls(address);
  std::string data(text);
  data += StripZeroSsid(calls.Remote);
  data += '\x0D';
  data += '\0';
  const uint8_t port = PortOf(ch);
  AgwSendToClient(handle, connected ? AgwConnectedFrame(port, calls.Remote, calls.Own, data)
                                    : AgwDisconnectedFrame(port, calls.Remote, calls.Own, data));
}

// Clients in connection order; a send may drop a client, so the walk goes by id.
template <typename F> void ForEachClient(F&& f) {
  std::vector<int32_t> handles;
  for (const TAgwClient& c : AgwClients)
    handles.push_back(c.Handle);
  for (const int32_t handle : handles) {
    const int row = AgwFindClient(handle);
    if (row >= 0) f(handle, AgwClients[row]);
  }
}

} // namespace

std::string AgwConnectedFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                              std::string_view data) {
  return Frame(port, 'C', 0, callFrom, callTo, data);
}

std::string AgwDisconnectedFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                                 std::string_view data) {
  return Frame(port, 'd', 0, callFrom, callTo, data);
}

std::string AgwDataFrame(uint8_t port, uint8_t pid, std::string_view callFrom,
                         std::string_view callTo, std::string_view data) {
  return Frame(port, 'D', pid, callFrom, callTo, data);
}

std::string AgwMonitorIFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data) {
  return Frame(port, 'I', 0, callFrom, callTo, data);
}

std::string AgwMonitorSFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data) {
  return Frame(port, 'S', 0, callFrom, callTo, data);
}

std::string AgwMonitorUFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data) {
  return Frame(port, 'U', 0, callFrom, callTo, data);
}

std::string AgwMonitorTFrame(uint8_t port, std::string_view pidText, std::string_view callFrom,
                             std::string_view callTo, std::string_view data) {
  const uint8_t pid = pidText.empty() ? 0 : static_cast<uint8_t>(pidText[0]);
  return Frame(port, 'T', pid, callFrom, callTo, data);
}

std::string AgwRawFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                        std::string_view data) {
  return Frame(port, 'K', 0, callFrom, callTo, data);
}

void AgwNotifyConnected(int32_t handle, uint8_t ch, uint8_t value, std::string_view address) {
  Notify(handle, ch, true, value == 1 ? "*** CONNECTED To Station " : "*** CONNECTED With Station ",
         address);
}

void AgwNotifyDisconnected(int32_t handle, uint8_t ch, uint8_t, std::string_view address) {
  Notify(handle, ch, false, "*** DISCONNECTED From Station ", address);
}

void AgwSendConnectedData(int32_t handle, uint8_t ch, uint8_t pid, std::string_view address,
                          std::string_view data) {
  const TLinkCalls calls = SplitLinkCalls(address);
  // At least one frame, so that empty data still reaches the client.
  std::size_t pos = 0;
  do {
    const std::string_view piece = data.substr(pos, 250);
    AgwSendToClient(handle, AgwDataFrame(PortOf(ch), pid, calls.Remote, calls.Own, piece));
    pos += 250;
  } while (pos < data.size());
}

void AgwSendRawFrame(uint8_t ch, const std::string& frame) {
  if (ch < 1) return;
  std::string data(1, static_cast<char>(PortOf(ch) << 4));
  if (frame.size() >= 2) data.append(frame, 0, frame.size() - 2);
  const std::string out = AgwRawFrame(PortOf(ch), "", "", data);
  ForEachClient([&](int32_t handle, const TAgwClient& c) {
    if (c.Raw) AgwSendToClient(handle, out);
  });
}
