/*
 * Turns NET/ROM information fields into monitor text. DecodeNetRom chooses a layout from the first
 * byte, the frame type and the length. One of three private decoders then reads the fields with
 * Take or At and shows each address through NodeCallText. Fields that match no layout come back
 * unchanged.
 */
#include "ax25_netrom.h"

#include "ax25.h"

namespace {

const std::string LineEnd = "\r\n";

// 1-based: At(info, 15) reads info[14].
uint8_t At(std::string_view s, std::size_t p) {
  return static_cast<uint8_t>(s[p - 1]);
}

// The next n bytes, cut short at the end.
std::string_view Take(std::string_view& rest, std::size_t n) {
  const std::string_view part = rest.substr(0, n);
  rest.remove_prefix(part.size());
  return part;
}

// Indexed by the low three bits of the opcode byte, so every value 0 to 7 has a name.
const char* const OpcodeNames[8] = {"PE",       "CON REQ", "CON ACK",  "DISC REQ",
                                    "DISQ ACK", "INFO",    "INFO ACK", "RST"};

// After the 6-byte sender alias come 21-byte entries: destination, alias, neighbour and quality.
// More than 20 bytes must remain for an entry, so 50 bytes give two entries and the last 8 are
// skipped.
std::string NodesBroadcast(std::string_view rest) {
  std::string text = "NODES broadcast from " + std::string(Take(rest, 6)) + LineEnd;
  while (rest.size() > 20) {
    const std::string_view dest = Take(rest, 7);
    const std::string_view alias = Take(rest, 6);
    const std::string_view neighbour = Take(rest, 7);
    const uint8_t quality = static_cast<uint8_t>(Take(rest, 1)[0]);
    text += "  " + std::string(alias) + ":" + NodeCallText(dest) + " via " +
            NodeCallText(neighbour) + " Q=" + std::to_string(quality) + LineEnd;
  }
  return text;
}

// Each entry is a 7-byte call, a hop count and a big-endian round-trip time (0x01 0x2C gives 300),
// followed by length-led options ended by a zero byte.
std::string Inp3Rif(std::string_view rest) {
  std::string text = "[INP3 RIF]" + LineEnd;
  while (rest.size() > 10) {
    const std::string call = NodeCallText(Take(rest, 7));
    const uint8_t hops = static_cast<uint8_t>(Take(rest, 1)[0]);
    const std::string_view rttBytes = Take(rest, 2);
    const unsigned rtt =
        static_cast<uint8_t>(rttBytes[0]) * 256u + static_cast<uint8_t>(rttBytes[1]);
    std::string name = call;
    bool first = true;
    // Only a first option whose second byte is 0 names an alias, taken from the bytes after its
    // length and type bytes. Each step is clipped at the end of the buffer.
    while (!rest.empty()) {
      const std::size_t len = static_cast<uint8_t>(rest[0]);
      if (len == 0) break;
      if (first && rest.size() >= 2 && rest[1] == 0) {
        const std::string_view option = rest.substr(0, len);
        const std::string_view alias = option.size() > 2 ? option.substr(2) : std::string_view{};
        name = std::string(alias) + ":" + call;
      }
      first = false;
      rest.remove_prefix(len < rest.size() ? len : rest.size());
    }
    Take(rest, 1);
    text += name + " hops=" + std::to_string(hops) + " rtt=" + std::to_string(rtt) + LineEnd;
  }
  return text;
}

// Needs 20 bytes: two addresses, TTL, circuit index and id, send and receive sequence, and the
// opcode at info[19]; the payload follows.
std::string NetworkHeader(std::string_view info) {
  const std::string origin = NodeCallText(info.substr(0, 7));
  const std::string dest = NodeCallText(info.substr(7, 7));
  const uint8_t ttl = At(info, 15);
  const uint8_t cctIndex = At(info, 16), cctId = At(info, 17);
  const uint8_t txSeq = At(info, 18), rxSeq = At(info, 19);
  const uint8_t opByte = At(info, 20);
  const std::string_view payload = info.substr(20);
  const std::string name = OpcodeNames[opByte & 0x07];

  const std::string head = "  [NETROM] " + origin + " to " + dest + " ttl=" + std::to_string(ttl) +
                           " cct=" + ByteToHex(cctIndex) + ByteToHex(cctId);
  const std::string seq = " S" + std::to_string(txSeq) + " R" + std::to_string(rxSeq);
  std::string flags;
  if (opByte & 0x80) flags += " C";
  if (opByte & 0x40) flags += " N";

  switch (opByte & 0x07) {
  case 0:
  case 7:
    return head + " <" + name + seq + ">" + LineEnd + std::string(payload);
  case 1: {
    std::string t = head + " <" + name + ">";
    // The window at payload[0] and two 7-byte calls need 15 bytes; a 16th byte adds the timeout.
    if (payload.size() > 14) {
      t += " w=" + std::to_string(At(payload, 1)) + " " + NodeCallText(payload.substr(1, 7)) +
           " at " + NodeCallText(payload.substr(8, 7));
      if (payload.size() > 15) t += " t/o " + std::to_string(At(payload, 16));
    }
    return t;
  }
  case 2: {
    std::string t = head + " <" + name + ">";
    if (!payload.empty()) t += " w=" + std::to_string(At(payload, 1));
    return t + " my cct=" + ByteToHex(txSeq) + ByteToHex(rxSeq);
  }
  case 3:
  case 4:
    return head + " <" + name + ">";
  case 5:
    return head + " <" + name + seq + ">:" + LineEnd + std::string(payload);
  default:
    return head + " <" + name + " R" + std::to_string(rxSeq) + ">" + flags;
  }
}

} // namespace

// Each call byte is shifted right one bit (0x82 gives 'A') and surrounding spaces are trimmed; an
// all-space call gives an empty text.
std::string NodeCallText(std::string_view address) {
  if (address.size() < 7) return {};
  std::string call;
  for (std::size_t i = 0; i < 6; ++i)
    call += static_cast<char>(static_cast<uint8_t>(address[i]) >> 1);
  const auto last = call.find_last_not_of(' ');
  const auto firstNs = call.find_first_not_of(' ');
  call = last == std::string::npos ? std::string() : call.substr(firstNs, last - firstNs + 1);
  // Bits 1 to 4 of the seventh byte: 0x64 gives -2, and SSID 0 is omitted.
  const unsigned ssid = (static_cast<uint8_t>(address[6]) >> 1) & 0x0F;
  return ssid == 0 ? call : call + "-" + std::to_string(ssid);
}

std::string DecodeNetRom(std::string_view info, uint8_t frameType) {
  if (info.empty()) return {};
  if (static_cast<uint8_t>(info[0]) == 0xFF) {
    const std::string_view rest = info.substr(1);
    if (frameType == 3 && rest.size() > 5) return NodesBroadcast(rest);
    if (frameType == 0 && rest.size() > 10) return Inp3Rif(rest);
    return std::string(info);
  }
  if (info.size() > 19) return NetworkHeader(info);
  return std::string(info);
}
