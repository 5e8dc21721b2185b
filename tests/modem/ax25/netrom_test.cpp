/*
 * Checks that NodeCallText turns a seven-byte AX.25 address into call text, and that DecodeNetRom
 * renders NODES broadcasts, INP3 routing information and network-layer headers as text.
 * DecodeNetRom returns its input unchanged when the frame is too short or of the wrong type. The
 * helpers Bytes, Addr and Net build the raw frames byte by byte, so each expected line can be
 * traced back to the fields that produced it.
 */
#include "ax25_netrom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each int is cast to char, so values above 127, such as 0xFF, keep their bit pattern in the
// string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b)
    s.push_back(static_cast<char>(v));
  return s;
}

// AX.25 address coding of a call of up to six characters.
std::string Addr(const std::string& call, int ssid = 0) {
  std::string a;
  for (std::size_t i = 0; i < 6; ++i)
    a.push_back(static_cast<char>((i < call.size() ? call[i] : ' ') << 1));
  // The seventh byte holds the SSID in bits 1 to 4, with 0x60 set; SSID 15 gives 0x60 | 0x1E =
  // 0x7E.
  a.push_back(static_cast<char>(0x60 | (ssid << 1)));
  return a;
}

const std::string Ff = Bytes({0xFF});

TEST(NodeCallText, TrimsAndWritesTheSsid) {
  EXPECT_EQ(NodeCallText(Addr("N0CALL", 0)), "N0CALL");
  EXPECT_EQ(NodeCallText(Addr("AB1C", 15)), "AB1C-15");
  // Six bytes with no SSID byte are not a whole address, and the expected text is empty.
  EXPECT_EQ(NodeCallText(Addr("N0CALL").substr(0, 6)), "");
}

TEST(DecodeNetRom, NodesBroadcast) {
  // An entry is 21 bytes: destination address (7), six-character alias, neighbour address (7) and
  // one quality byte.
  const std::string entry1 = Addr("N1ABC", 2) + "BBS   " + Addr("N2XYZ") + Bytes({200});
  const std::string entry2 = Addr("K3DEF") + "NODE1 " + Addr("N2XYZ", 5) + Bytes({7});
  // The ten trailing bytes are fewer than one 21-byte entry, and the expected text has no line for
  // them.
  const std::string info = Ff + "MYNODE" + entry1 + entry2 + std::string(10, 'z');
  EXPECT_EQ(DecodeNetRom(info, 3), "NODES broadcast from MYNODE\r\n"
                                   "  BBS   :N1ABC-2 via N2XYZ Q=200\r\n"
                                   "  NODE1 :K3DEF via N2XYZ-5 Q=7\r\n");
  // Five bytes after the marker, or the wrong frame type: unchanged.
  EXPECT_EQ(DecodeNetRom(Ff + "ABCDE", 3), Ff + "ABCDE");
  // Type 0 with a single byte after the marker, and type 1 with a whole broadcast, both come back
  // as given.
  EXPECT_EQ(DecodeNetRom(Ff + "A", 0), Ff + "A");
  EXPECT_EQ(DecodeNetRom(info, 1), info);
  EXPECT_EQ(DecodeNetRom("", 3), "");
}

TEST(DecodeNetRom, Inp3RoutingInformation) {
  // An option is a length byte that counts itself and the type byte, then the type, then data: 2 +
  // 5 for the five alias characters, type 0.
  const std::string aliasOpt = Bytes({2 + 5, 0}) + "ALIAS";
  const std::string otherOpt = Bytes({4, 1, 9, 9});
  // First entry: address, hop count 3, a big-endian round-trip time 0x012C = 300, the options,
  // then 0 to close the option list.
  const std::string info = Ff + Addr("N1ABC", 1) + Bytes({3, 0x01, 0x2C}) + aliasOpt + Bytes({0}) +
                           Addr("K3DEF") + Bytes({1, 0, 10}) + otherOpt + aliasOpt + Bytes({0});
  // Read as INP3 for an I frame, never as NODES; only the first option names the entry.
  EXPECT_EQ(DecodeNetRom(info, 0), "[INP3 RIF]\r\nALIAS:N1ABC-1 hops=3 rtt=300\r\n"
                                   "K3DEF hops=1 rtt=10\r\n");
  // An option length running past the end is cut short.
  const std::string cut = Ff + Addr("N1ABC") + Bytes({3, 0, 1}) + Bytes({200, 0}) + "AB";
  // Length 200 claims far more than the two bytes left, so the alias is just "AB".
  EXPECT_EQ(DecodeNetRom(cut, 0), "[INP3 RIF]\r\nAB:N1ABC hops=3 rtt=1\r\n");
}

std::string Net(int opByte, const std::string& payload, int tx = 3, int rx = 4) {
  // After the two addresses come TTL 25, circuit bytes 0x0A 0xB1 (printed as 0AB1), the tx and rx
  // numbers, then the opcode byte: 20 bytes before the payload.
  return Addr("N1ABC", 1) + Addr("K3DEF") + Bytes({25, 0x0A, 0xB1, tx, rx, opByte}) + payload;
}

TEST(DecodeNetRom, NetworkHeaderByOpcode) {
  const std::string head = "  [NETROM] N1ABC-1 to K3DEF ttl=25 cct=0AB1";
  const std::string user = Addr("G4USR", 3) + Addr("N1ABC", 1);
  struct Case {
    const char* what;
    std::string info;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"PE", Net(0, "raw"), head + " <PE S3 R4>\r\nraw"},
      {"CON REQ of 15 bytes", Net(1, Bytes({4}) + user),
       head + " <CON REQ> w=4 G4USR-3 at N1ABC-1"},
      {"CON REQ with time-out", Net(1, Bytes({4}) + user + Bytes({120})),
       head + " <CON REQ> w=4 G4USR-3 at N1ABC-1 t/o 120"},
      {"CON REQ too short", Net(1, "abc"), head + " <CON REQ>"},
      {"CON ACK", Net(2, Bytes({7}), 0x12, 0x34), head + " <CON ACK> w=7 my cct=1234"},
      {"CON ACK empty", Net(2, "", 0x12, 0x34), head + " <CON ACK> my cct=1234"},
      {"DISC REQ", Net(3, "ignored"), head + " <DISC REQ>"},
      {"DISQ ACK", Net(4, ""), head + " <DISQ ACK>"},
      {"INFO of exactly 20 bytes", Net(5, ""), head + " <INFO S3 R4>:\r\n"},
      {"INFO", Net(0x05, "hello"), head + " <INFO S3 R4>:\r\nhello"},
      {"INFO ACK choke and NAK", Net(0x80 | 0x40 | 6, ""), head + " <INFO ACK R4> C N"},
      {"INFO ACK plain", Net(6, ""), head + " <INFO ACK R4>"},
      {"RST", Net(7, "x"), head + " <RST S3 R4>\r\nx"},
      {"19 bytes unchanged", Net(5, "").substr(0, 19), Net(5, "").substr(0, 19)},
  };
  // Every case uses frame type 0; the last shows that 19 bytes, one short of a header, come back
  // unchanged.
  for (const auto& c : cases)
    EXPECT_EQ(DecodeNetRom(c.info, 0), c.text) << c.what;
}

} // namespace
