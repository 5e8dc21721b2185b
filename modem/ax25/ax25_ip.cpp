/*
 * Turns the information field of IPv4 and ARP frames into monitor text, one CRLF-ended line per
 * header. DecodeIP reads the fixed IPv4 header and writes the IP line. For an unfragmented packet
 * it then hands a view past the IP header to the ICMP, TCP or UDP helper, which appends its own
 * line and drops its header from that view; whatever bytes remain are appended raw. DecodeARP cuts
 * the sender and target addresses out by the lengths the packet declares. The UTC helpers format a
 * time of day.
 */
#include "ax25_ip.h"

#include "ax25.h"

#include <cstdint>
#include <cstdio>

namespace {

const std::string LineEnd = "\r\n";

// Byte at 1-based position p; the callers have checked the length.
uint8_t At(std::string_view s, std::size_t p) {
  return static_cast<uint8_t>(s[p - 1]);
}
unsigned Be16(std::string_view s, std::size_t p) {
  // Big-endian 16-bit value of bytes p and p+1: bytes 0x01 0xBB give 1*256+187 = 443.
  return At(s, p) * 256u + At(s, p + 1);
}

// Each of the n bytes from p goes through ByteToHex, joined with no separator; used for the TCP
// sequence and ack numbers.
std::string Hex(std::string_view s, std::size_t p, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i)
    r += ByteToHex(At(s, p + i));
  return r;
}

std::string Dotted(std::string_view s, std::size_t p) {
  return std::to_string(At(s, p)) + "." + std::to_string(At(s, p + 1)) + "." +
         std::to_string(At(s, p + 2)) + "." + std::to_string(At(s, p + 3));
}

// Drops n bytes from the front, never more than there are.
void DropFront(std::string_view& s, std::size_t n) {
  s.remove_prefix(n < s.size() ? n : s.size());
}

std::string IcmpLine(std::string_view& payload) {
  // Type, code and two checksum bytes make four; a shorter payload yields no line and is left
  // whole, so DecodeIP appends it raw.
  if (payload.size() <= 3) return {};
  std::string t = "  [ICMP] Type=" + std::to_string(At(payload, 1)) +
                  " Code=" + std::to_string(At(payload, 2)) + LineEnd;
  DropFront(payload, 4);
  return t;
}

std::string TcpLine(std::string_view& payload) {
  // A TCP header is at least 20 bytes; below that no line is written and the bytes stay in
  // payload.
  if (payload.size() <= 19) return {};
  // Data offset is the high nibble of byte 13, counted in 32-bit words: 0x50 gives 5*4 = 20 bytes.
  const std::size_t headerLen = static_cast<std::size_t>(At(payload, 13) >> 4) * 4;
  const uint8_t flags = At(payload, 14);
  // Signed, so a header length larger than the payload gives a negative count, which the check
  // below keeps off the line.
  const long dataLen = static_cast<long>(payload.size()) - static_cast<long>(headerLen);
  std::string t = "  [TCP] src_port:" + std::to_string(Be16(payload, 1)) +
                  " dest_port:" + std::to_string(Be16(payload, 3)) + " seq=" + Hex(payload, 5, 4);
  // The ack number is shown only when the ACK bit is set.
  if (flags & 0x10) t += " ack=" + Hex(payload, 9, 4);
  t += " wnd=" + std::to_string(Be16(payload, 15));
  if (dataLen > 0) t += " data=" + std::to_string(dataLen);
  t += " ";
  // Flags are printed in this order, each with its trailing space.
  static const struct {
    uint8_t bit;
    const char* name;
  } Flags[] = {{0x20, "URG "}, {0x10, "ACK "}, {0x08, "PSH "},
               {0x04, "RST "}, {0x02, "SYN "}, {0x01, "FIN "}};
  for (const auto& f : Flags)
    if (flags & f.bit) t += f.name;
  t += LineEnd;
  // Options go with the header, so only TCP data remains for DecodeIP to append.
  DropFront(payload, headerLen);
  return t;
}

std::string UdpLine(std::string_view& payload) {
  // The UDP header is 8 bytes; anything shorter yields no line.
  if (payload.size() <= 7) return {};
  const unsigned len = Be16(payload, 5);
  std::string t = "  [UDP] src_port:" + std::to_string(Be16(payload, 1)) +
                  " dest_port:" + std::to_string(Be16(payload, 3)) + " len=" + std::to_string(len);
  // len counts the 8-byte header too, so data is len minus 8: len 20 shows data=12. Both come from
  // the header field, not from the bytes present.
  if (len > 8) t += " data=" + std::to_string(len - 8);
  t += LineEnd;
  DropFront(payload, 8);
  return t;
}

// Exactly 7 bytes are read as an AX.25 address: each of the six call bytes is shifted right one
// bit, and only digits and capitals are kept, so padding drops out. The SSID comes from bits 1 to
// 4 of the seventh byte and is shown only when non-zero. Any other length prints as
// colon-separated hex.
std::string HardwareAddressText(std::string_view a) {
  std::string t;
  if (a.size() == 7) {
    for (std::size_t i = 0; i < 6; ++i) {
      const char c = static_cast<char>(static_cast<uint8_t>(a[i]) >> 1);
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) t += c;
    }
    const unsigned ssid = (static_cast<uint8_t>(a[6]) >> 1) & 0x0F;
    if (ssid != 0) t += "-" + std::to_string(ssid);
  } else {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) t += ":";
      t += ByteToHex(static_cast<uint8_t>(a[i]));
    }
  }
  // A trailing space lets the next field follow directly; an empty address adds nothing.
  if (!t.empty()) t += " ";
  return t;
}

// Protocol address bytes in decimal joined by dots, whatever the length.
std::string ProtocolAddressText(std::string_view a) {
  std::string t;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) t += ".";
    t += std::to_string(static_cast<uint8_t>(a[i]));
  }
  if (!t.empty()) t += " ";
  return t;
}

// The next n bytes of the address area, cut short at the end of the info.
std::string_view Take(std::string_view& rest, std::size_t n) {
  // substr clamps at the end, so a short info field gives a short or empty part instead of
  // failing.
  const std::string_view part = rest.substr(0, n);
  rest.remove_prefix(part.size());
  return part;
}

} // namespace

std::string DecodeIP(std::string_view info) {
  // Shorter than a minimal IPv4 header: returned unchanged.
  if (info.size() < 20) return std::string(info);
  // Header length is the low nibble of byte 1 in 32-bit words: 0x45 gives 20 bytes.
  const std::size_t headerLen = static_cast<std::size_t>(At(info, 1) & 0x0F) * 4;
  const unsigned totalLen = Be16(info, 3);
  // Fragment offset is the low 13 bits of bytes 7 and 8 in 8-byte units: 0x00B9 gives 185*8 =
  // 1480.
  const unsigned offset = (Be16(info, 7) & 0x1FFF) * 8;
  const uint8_t ttl = At(info, 9);
  const uint8_t protocol = At(info, 10);

  std::string_view payload = info;
  // A header length beyond the field leaves payload empty.
  DropFront(payload, headerLen);

  std::string text = "  [IP] Fm " + Dotted(info, 13) + " To " + Dotted(info, 17) + " prot=";
  switch (protocol) {
  case 1:
    text += "ICMP";
    break;
  case 6:
    text += "TCP";
    break;
  case 17:
    text += "UDP";
    break;
  default:
    text += "Type" + std::to_string(protocol);
    break;
  }
  text += " ttl=" + std::to_string(ttl) + " len=" + std::to_string(totalLen);
  if (offset != 0) text += " offset=" + std::to_string(offset);
  text += LineEnd;

  // Only the first fragment carries the transport header, so later fragments are appended raw.
  if (offset == 0) {
    if (protocol == 1)
      text += IcmpLine(payload);
    else if (protocol == 6)
      text += TcpLine(payload);
    else if (protocol == 17)
      text += UdpLine(payload);
  }
  // Whatever the helpers did not consume, transport data included, follows unchanged.
  text.append(payload);
  return text;
}

std::string DecodeARP(std::string_view info) {
  // Hardware type, protocol type, the two lengths and the operation fill the first 8 bytes.
  if (info.size() <= 7) return std::string(info);
  const std::size_t hwLen = At(info, 5);
  const std::size_t protoLen = At(info, 6);
  const unsigned op = Be16(info, 7);
  // Addresses start after the 8-byte header, in the order sender hardware, sender protocol, target
  // hardware, target protocol.
  std::string_view rest = info.substr(8);
  // Each Take clamps to what is left, so a truncated packet gives shorter or empty fields.
  const std::string_view senderHw = Take(rest, hwLen);
  const std::string_view senderProto = Take(rest, protoLen);
  const std::string_view targetHw = Take(rest, hwLen);
  const std::string_view targetProto = Take(rest, protoLen);

  std::string name;
  switch (op) {
  case 1:
    name = "ARP Request";
    break;
  case 2:
    name = "ARP Response";
    break;
  case 3:
    name = "RARP Request";
    break;
  case 4:
    name = "RARP Response";
    break;
  default:
    name = "ARP Operation " + std::to_string(op);
    break;
  }
  return "  [ARP] " + name + " from " + HardwareAddressText(senderHw) +
         ProtocolAddressText(senderProto) + "to " + HardwareAddressText(targetHw) +
         ProtocolAddressText(targetProto);
}

std::string UtcTimeStrAt(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's tm rather than a shared static one.
  gmtime_r(&t, &tm);
  // 16 bytes hold "hh:mm:ss" and its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string UtcTimeStr() {
  return UtcTimeStrAt(std::time(nullptr));
}
