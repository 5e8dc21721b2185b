// Frames the AGWPE server sends without being asked: connection notices and connected
// data to a link's owner, raw copies and monitor texts of frames to the clients that
// asked for them.
#include "ax25_agw.h"

#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_ip.h"
#include "ax25_netrom.h"
#include "kv_settings.h"

#include <algorithm>
#include <ctime>

namespace {

// DataLen has 16 bits: longer data cannot be framed and is not sent at all.
std::string Frame(uint8_t port, uint8_t kind, uint8_t pid, std::string_view from,
                  std::string_view to, std::string_view data) {
  // A payload of 65,536 bytes or more gives an empty result, and AgwMonitorText checks for that
  // before sending anything.
  if (data.size() > 0xFFFF) return {};
  // The size fits in 16 bits here because of the check above.
  std::string f = BuildAgwHeader(port, kind, pid, from, to, static_cast<uint16_t>(data.size()));
  f.append(data);
  return f;
}

// Both calls of one link, taken from the link layer's address text and passed through
// NormalizeCall.
struct TLinkCalls {
  std::string Remote;
  std::string Own;
};

// The link layer names the remote call first and the own call second.
TLinkCalls SplitLinkCalls(std::string_view address) {
  const TAddressPair pair = SplitAddressPair(address);
  return {NormalizeCall(pair.First), NormalizeCall(pair.Second)};
}

// Channels count from 1 and AGW ports from 0, so channel 2 becomes port 1. AgwSendRawFrame and
// AgwMonitorText return early on channel 0, which would wrap to 255 here.
uint8_t PortOf(uint8_t ch) {
  return static_cast<uint8_t>(ch - 1);
}

void Notify(int32_t handle, uint8_t ch, bool connected, std::string_view text,
            std::string_view address) {
  // The notice text is the given words, then the remote call without a zero SSID, then CR and a
  // closing NUL. The frame goes from the remote call to the own call.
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
  // The handles are copied before any send. A client removed by f then cannot upset the walk,
  // because each handle is looked up again and skipped once its row is gone.
  std::vector<int32_t> handles;
  for (const TAgwClient& c : AgwClients)
    handles.push_back(c.Handle);
  for (const int32_t handle : handles) {
    const int row = AgwFindClient(handle);
    if (row >= 0) f(handle, AgwClients[row]);
  }
}

// "[hh:mm:ss]" of the local time of day, or of UTC when so set.
std::string MonitorTime() {
  // AgwNow lets the clock be replaced; when it is unset, the system time is used.
  const std::time_t now = AgwNow ? AgwNow() : std::time(nullptr);
  if (UTCTime) return "[" + UtcTimeStrAt(now) + "]";
  std::tm tm{};
  // localtime_r fills the local tm rather than shared static storage.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string("[") + buf + "]";
}

// Printable bytes, tabs and single carriage returns; none at the very end.
std::string CleanMonitorInfo(std::string_view info) {
  std::string out;
  for (char c : info) {
    const auto b = static_cast<uint8_t>(c);
    // A run of carriage returns shrinks to one, so "a\r\r\rb" keeps "a\rb". Bytes above 0x1F and
    // tabs pass unchanged, and every other control byte is removed.
    if (b == 0x0D) {
      if (out.empty() || out.back() != '\x0D') out.push_back(c);
    } else if (b > 0x1F || b == 0x09) {
      out.push_back(c);
    }
  }
  // A final CR is removed because AgwMonitorText adds its own CRs after the body.
  if (!out.empty() && out.back() == '\x0D') out.pop_back();
  return out;
}

// Returns the poll/final mark only when pf is set. I, SABM and DISC get " P" as commands. RR, RNR
// and REJ get " P/F" either way. DM and UA get " F " as responses.
const char* TypeFlag(uint8_t type, bool command, bool pf) {
  if (!pf) return "";
  switch (type) {
  case FrameI:
  case FrameSABM:
  case FrameDISC:
    return command ? " P" : "";
  case FrameRR:
  case FrameRNR:
  case FrameREJ:
    return " P/F";
  case FrameDM:
  case FrameUA:
    return command ? "" : " F ";
  default:
    return "";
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
  // Only the first byte of pidText becomes the PID; an empty text gives 0, which is what
  // AgwMonitorText passes.
  const uint8_t pid = pidText.empty() ? 0 : static_cast<uint8_t>(pidText[0]);
  return Frame(port, 'T', pid, callFrom, callTo, data);
}

std::string AgwRawFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                        std::string_view data) {
  return Frame(port, 'K', 0, callFrom, callTo, data);
}

void AgwNotifyConnected(int32_t handle, uint8_t ch, uint8_t value, std::string_view address) {
  // A value of 1 selects the "To" wording; any other value selects "With".
  Notify(handle, ch, true, value == 1 ? "*** CONNECTED To Station " : "*** CONNECTED With Station ",
         address);
}

void AgwNotifyDisconnected(int32_t handle, uint8_t ch, uint8_t, std::string_view address) {
  Notify(handle, ch, false, "*** DISCONNECTED From Station ", address);
}

void AgwSendConnectedData(int32_t handle, uint8_t ch, uint8_t pid, std::string_view address,
                          std::string_view data) {
  // Data frames are addressed from the remote call to the own call, the same order the notices
  // use.
  const TLinkCalls calls = SplitLinkCalls(address);
  // At least one frame, so that empty data still reaches the client.
  std::size_t pos = 0;
  // Data is cut into 250-byte pieces, so 600 bytes go out as 250, 250 and 100.
  do {
    const std::string_view piece = data.substr(pos, 250);
    AgwSendToClient(handle, AgwDataFrame(PortOf(ch), pid, calls.Remote, calls.Own, piece));
    pos += 250;
  } while (pos < data.size());
}

void AgwSendRawFrame(uint8_t ch, const std::string& frame) {
  if (ch < 1) return;
  // The first data byte carries the port in its high nibble, so channel 2 gives 0x10. The frame
  // follows without its last two bytes, as KissEncodeFrame also drops them.
  std::string data(1, static_cast<char>(PortOf(ch) << 4));
  if (frame.size() >= 2) data.append(frame, 0, frame.size() - 2);
  // One frame with empty calls is built once and the same copy goes to every client with Raw set.
  const std::string out = AgwRawFrame(PortOf(ch), "", "", data);
  ForEachClient([&](int32_t handle, const TAgwClient& c) {
    if (c.Raw) AgwSendToClient(handle, out);
  });
}

void AgwMonitorFrame(uint8_t ch, uint8_t direction, const std::string& frame) {
  const TParsedFrame f = ParseFrame(frame);
  // Only frames the codec could read are shown; the rest has no addresses to name.
  if (f.Fault != TFrameFault::None) return;
  AgwMonitorText(ch, f.AddrText, f.Info, direction, f.Cmd, f.PF, f.Type, f.Class, f.NS, f.NR,
                 f.PID);
}

void AgwMonitorText(uint8_t ch, std::string_view addrText, std::string_view info, uint8_t direction,
                    uint8_t command, uint8_t pf, uint8_t type, uint8_t cls, uint8_t ns, uint8_t nr,
                    uint8_t pid) {
  if (ch < 1) return;
  // The length shown is that of the information field as received, before decoding.
  const uint16_t length = static_cast<uint16_t>(info.size());
  std::string decoded;
  // PIDs 0xCF, 0xCC and 0xCD go to the NET/ROM, IP and ARP decoders; any other PID shows the info
  // bytes as they are.
  if (pid == 0xCF)
    decoded = DecodeNetRom(info, type);
  else if (pid == 0xCC)
    decoded = DecodeIP(info);
  else if (pid == 0xCD)
    decoded = DecodeARP(info);
  else
    decoded = std::string(info);
  const std::string body = CleanMonitorInfo(decoded);
  const TDecodedAddress calls = DecodeAddressText(addrText);
  const std::string flag = TypeFlag(type, command == 1, pf == 1);
  const std::string time = MonitorTime();

  // The header reads " <channel>:Fm <src> To <dest>", with " Via <digis>" only when there are
  // digipeaters, then " <" and the type name.
  std::string text = " " + std::to_string(ch) + ":Fm " + calls.Src + " To " + calls.Dest;
  if (!calls.Digis.empty()) text += " Via " + calls.Digis;
  text += " <";
  text += FrameTypeName(type);
  const std::string pidLen = " pid=" + ByteToHex(pid) + " Len=" + std::to_string(length) + " >";
  if (cls == ClassI) {
    text += flag + " R" + std::to_string(nr) + " S" + std::to_string(ns) + pidLen + time + "\x0D" +
            body + "\x0D\x0D";
  } else if (cls == ClassS) {
    text += flag + " R" + std::to_string(nr) + " >" + time + "\x0D";
  } else if (type == FrameUI || type == FrameFRMR) {
    text += pidLen + time + "\x0D" + body + "\x0D\x0D";
  } else {
    text += flag + ">" + time + "\x0D";
  }
  // The NUL ends the monitor text, as it ends the connection notices.
  text.push_back('\0');

  const uint8_t port = PortOf(ch);
  std::string out;
  if (direction == 0) {
    out = AgwMonitorTFrame(port, "", calls.Src, calls.Dest, text);
  } else if (type == FrameI) {
    out = AgwMonitorIFrame(port, calls.Src, calls.Dest, text);
  } else if (type == FrameUI) {
    out = AgwMonitorUFrame(port, calls.Src, calls.Dest, text);
  } else if (*FrameTypeName(type) != '\0') {
    out = AgwMonitorSFrame(port, calls.Src, calls.Dest, text);
  }
  // The output is also empty when the text was too long for Frame.
  if (out.empty()) return;
  ForEachClient([&](int32_t handle, const TAgwClient& c) {
    // Only clients with Monitor set receive the frame.
    if (c.Monitor) AgwSendToClient(handle, out);
  });
}
