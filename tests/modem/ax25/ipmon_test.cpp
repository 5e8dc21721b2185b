/*
 * Checks the monitor text decoders for IP, ARP and time. DecodeIP turns an IPv4 packet into a
 * header line, then a line for ICMP, TCP or UDP, then the payload. DecodeARP gives one line per
 * ARP packet, and UtcTimeStrAt formats seconds as hh:mm:ss in UTC. Packets are built from byte
 * lists with fixed addresses so each case varies one field. The cases check where the decoders
 * stop, and where they return bytes raw when a length or header does not fit.
 */
#include "ax25_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each int is narrowed to one byte, so values above 127 such as 0xDE keep their low eight bits.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b)
    s.push_back(static_cast<char>(v));
  return s;
}

// A 20-byte IPv4 header from 44.1.2.3 to 44.1.2.4.
std::string IpHeader(int protocol, int totalLen, int fragWord = 0, int ttl = 64) {
  // 0x45 is version 4 with five 32-bit words of header, 20 bytes. totalLen and fragWord are
  // written high byte first, and the checksum bytes stay zero.
  return Bytes({0x45,
                0,
                totalLen >> 8,
                totalLen & 0xFF,
                0x12,
                0x34,
                fragWord >> 8,
                fragWord & 0xFF,
                ttl,
                protocol,
                0,
                0,
                44,
                1,
                2,
                3,
                44,
                1,
                2,
                4});
}

const std::string IpLineStart = "  [IP] Fm 44.1.2.3 To 44.1.2.4";

TEST(DecodeIP, HeaderLinesAndPayload) {
  struct Case {
    const char* what;
    std::string info;
    std::string text;
  };
  // Data offset 0x50 gives a 20-byte TCP header, flags 0x18 are ACK and PSH, and window 0x1000
  // prints as 4096. The ten bytes that follow give data=10.
  const std::string tcpAckPsh = Bytes({0x04, 0x00, 0x00, 0x17, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02,
                                       0x03, 0x04, 0x50, 0x18, 0x10, 0x00, 0,    0,    0,    0}) +
                                "0123456789";
  // Flags 0x02 alone is SYN, so no ack field is printed, and window 0x0080 prints as 128.
  const std::string tcpSyn =
      Bytes({0x04, 0x00, 0x00, 0x17, 0, 0, 0, 1, 9, 9, 9, 9, 0x50, 0x02, 0x00, 0x80, 0, 0, 0, 0});
  // Worked values: fragWord 0x0003 is offset 3 in 8-byte units, printed as 24. UDP length 13 less
  // its 8-byte header leaves data=5. Three ICMP bytes, fewer than type, code and checksum, stay
  // raw. Under 20 bytes the input comes back unchanged.
  const std::vector<Case> cases = {
      {"19 bytes stay as they are", IpHeader(6, 19).substr(0, 19), IpHeader(6, 19).substr(0, 19)},
      {"TCP header too short for its line", IpHeader(6, 20),
       IpLineStart + " prot=TCP ttl=64 len=20\r\n"},
      {"unknown protocol", IpHeader(47, 24) + "GRE!",
       IpLineStart + " prot=Type47 ttl=64 len=24\r\nGRE!"},
      {"fragment keeps its payload raw", IpHeader(6, 40, 0x0003) + std::string(20, 'x'),
       IpLineStart + " prot=TCP ttl=64 len=40 offset=24\r\n" + std::string(20, 'x')},
      {"ICMP echo", IpHeader(1, 28, 0, 255) + Bytes({8, 0, 0xF7, 0xFF}) + "ping",
       IpLineStart + " prot=ICMP ttl=255 len=28\r\n  [ICMP] Type=8 Code=0\r\nping"},
      {"ICMP of three bytes keeps them", IpHeader(1, 23) + "abc",
       IpLineStart + " prot=ICMP ttl=64 len=23\r\nabc"},
      {"TCP with ACK, PSH and data", IpHeader(6, 50) + tcpAckPsh,
       IpLineStart + " prot=TCP ttl=64 len=50\r\n  [TCP] src_port:1024 dest_port:23 seq=DEADBEEF"
                     " ack=01020304 wnd=4096 data=10 ACK PSH \r\n0123456789"},
      {"TCP SYN has no ack and no data", IpHeader(6, 40) + tcpSyn,
       IpLineStart + " prot=TCP ttl=64 len=40\r\n  [TCP] src_port:1024 dest_port:23"
                     " seq=00000001 wnd=128 SYN \r\n"},
      {"UDP with data",
       IpHeader(17, 33) + Bytes({0x00, 0x35, 0x04, 0x00, 0x00, 0x0D, 0, 0}) + "hello",
       IpLineStart + " prot=UDP ttl=64 len=33\r\n  [UDP] src_port:53 dest_port:1024 len=13"
                     " data=5\r\nhello"},
      {"UDP of length 8", IpHeader(17, 28) + Bytes({0, 7, 0, 7, 0, 8, 0, 0}),
       IpLineStart + " prot=UDP ttl=64 len=28\r\n  [UDP] src_port:7 dest_port:7 len=8\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeIP(c.info), c.text) << c.what;
}

TEST(DecodeIP, LengthsBeyondThePacketAreCutShort) {
  // Header length 60 in a 24-byte packet, TCP data offset 60 in a 20-byte segment.
  std::string info = IpHeader(6, 24);
  // 0x4F keeps version 4 but claims 15 words, 60 bytes, in a 24-byte packet. Only the IP line is
  // printed and the trailing abcd is dropped.
  info[0] = static_cast<char>(0x4F);
  EXPECT_EQ(DecodeIP(info + "abcd"), IpLineStart + " prot=TCP ttl=64 len=24\r\n");
  // Data offset 0xF0 is 15 words, 60 bytes, in a 20-byte segment. Window 0x0001 prints as 1, and
  // no data count appears.
  const std::string seg = Bytes({0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x00, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(DecodeIP(IpHeader(6, 40) + seg),
            IpLineStart + " prot=TCP ttl=64 len=40\r\n  [TCP] src_port:1 dest_port:2 seq=00000000"
                          " wnd=1 \r\n");
}

TEST(DecodeARP, OperationsAndAddresses) {
  // N0CALL-1 as an AX.25 address: characters shifted left, SSID in bits 1-4.
  const std::string n0call1 =
      Bytes({'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, 'L' << 1, 0x60 | (1 << 1)});
  const std::string zero7(7, '\0');
  // Builds an ARP header of hardware type 3 and protocol 0x0800, with address lengths taken from
  // the strings and the operation high byte first. The four addresses follow with no padding.
  auto arp = [](int op, const std::string& sha, const std::string& spa, const std::string& tha,
                const std::string& tpa) {
    return Bytes({0, 3, 0x08, 0x00, static_cast<int>(sha.size()), static_cast<int>(spa.size()),
                  op >> 8, op & 0xFF}) +
           sha + spa + tha + tpa;
  };
  // A seven-byte hardware address prints as a call, while the six-byte one below prints as
  // colon-separated hex.
  EXPECT_EQ(DecodeARP(arp(1, n0call1, Bytes({44, 1, 2, 3}), zero7, Bytes({44, 1, 2, 4}))),
            "  [ARP] ARP Request from N0CALL-1 44.1.2.3 to 44.1.2.4 ");
  const std::string mac = Bytes({0x00, 0x1A, 0x2B, 0xFF, 0x00, 0x01});
  EXPECT_EQ(DecodeARP(arp(2, mac, Bytes({10, 0, 0, 1}), mac, Bytes({10, 0, 0, 2})) + "trailer"),
            "  [ARP] ARP Response from 00:1A:2B:FF:00:01 10.0.0.1 to 00:1A:2B:FF:00:01 10.0.0.2 ");
  // Operations 3 and 4 give the RARP names. With zero-length addresses the words of the line stay,
  // with nothing between them.
  EXPECT_EQ(DecodeARP(arp(4, "", "", "", "")), "  [ARP] RARP Response from to ");
  EXPECT_EQ(DecodeARP(arp(3, "", "", "", "")), "  [ARP] RARP Request from to ");
  // Addresses cut short at the end of the info: four bytes of a call are no AX.25 address.
  EXPECT_EQ(DecodeARP(arp(1, n0call1, Bytes({44, 1, 2, 3}), "", "").substr(0, 12)),
            "  [ARP] ARP Request from 9C:60:86:82 to ");
  // Seven bytes, fewer than the eight-byte ARP header, come back unchanged.
  EXPECT_EQ(DecodeARP(Bytes({1, 2, 3, 4, 5, 6, 7})), Bytes({1, 2, 3, 4, 5, 6, 7}));
}

TEST(UtcTimeStr, TwoDigitFieldsInUtc) {
  // A zone away from UTC makes any local-time conversion show. TZ stays set for the rest of the
  // test process.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(UtcTimeStrAt(9 * 3600 + 5 * 60 + 3), "09:05:03");
  // 86400 seconds is one day, so the date is dropped and the result is the time within the next
  // day.
  EXPECT_EQ(UtcTimeStrAt(86400 + 23 * 3600 + 59 * 60 + 59), "23:59:59");
  EXPECT_EQ(UtcTimeStr().size(), 8u);
}

} // namespace
