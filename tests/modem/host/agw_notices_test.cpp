// Frames the server sends unasked, as a real client on loopback receives them.
#include "agw_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::Request;

// Adds nothing to agwtest::ServerFixture; NewClient and the frame helpers used below come from it.
class AgwNotices : public agwtest::ServerFixture {};

TEST_F(AgwNotices, ConnectionNoticesGoToTheOwnerOnly) {
  auto owner = NewClient();
  auto other = NewClient();
  // Each case gives the channel, connect or disconnect, the value passed through, the
  // "remote,own,..." address string and the exact frame the owner should receive.
  struct Case {
    uint8_t ch;
    bool connected;
    uint8_t value;
    const char* address;
    std::string expected;
  };
  // The port byte is the channel less one. In the first case "N0CALL-0" loses its "-0" in the call
  // field, and "*** CONNECTED To Station N0CALL" plus 0D and 00 makes the 33-byte length. Value 1
  // gives "To" and 0 gives "With"; a blank after the comma and a third address are dropped.
  const std::vector<Case> cases = {
      {1, true, 1, "N0CALL-0,MYCALL-3",
       Bytes({0x00, 0, 0, 0, 'C', 0, 0, 0}) + "N0CALL" + std::string(4, '\0') + "MYCALL-3" +
           std::string(2, '\0') + Bytes({33, 0, 0, 0, 0, 0, 0, 0}) +
           "*** CONNECTED To Station N0CALL\x0D" + std::string(1, '\0')},
      {2, true, 0, "FAR-12, MYCALL",
       Bytes({0x01, 0, 0, 0, 'C', 0, 0, 0}) + "FAR-12" + std::string(4, '\0') + "MYCALL" +
           std::string(4, '\0') + Bytes({35, 0, 0, 0, 0, 0, 0, 0}) +
           "*** CONNECTED With Station FAR-12\x0D" + std::string(1, '\0')},
      {1, false, 0, "FAR-5,MYCALL-0,DIGI",
       Bytes({0x00, 0, 0, 0, 'd', 0, 0, 0}) + "FAR-5" + std::string(5, '\0') + "MYCALL" +
           std::string(4, '\0') + Bytes({37, 0, 0, 0, 0, 0, 0, 0}) +
           "*** DISCONNECTED From Station FAR-5\x0D" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.connected)
      AgwNotifyConnected(owner->Handle, c.ch, c.value, c.address);
    else
      AgwNotifyDisconnected(owner->Handle, c.ch, c.value, c.address);
    EXPECT_EQ(owner->ReadFrame(), c.expected);
    // The second client gets nothing, because a notice goes to one handle and is not broadcast.
    other->ExpectNothingBeforeSentinel();
  }
  // A client that has gone gets nothing, and nobody else gets it instead.
  const int32_t gone = other->Handle;
  other->Sock().abort();
  // Wait until the server has dropped the aborted client, so that the next notice names a handle
  // that no longer exists.
  ASSERT_TRUE(agwtest::PumpUntil([&] { return AgwFindClient(gone) < 0; }));
  AgwNotifyConnected(gone, 1, 1, "N0CALL-0,MYCALL-0");
  owner->ExpectNothingBeforeSentinel();
}

TEST_F(AgwNotices, ConnectedDataIn250BytePieces) {
  auto c = NewClient();
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  // Data is split into pieces of at most 250 bytes: 251 gives 250 then 1, and empty data still
  // gives one empty frame.
  const std::vector<Case> cases = {
      {600, {250, 250, 100}}, {0, {0}}, {250, {250}}, {251, {250, 1}}, {1, {1}}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.length);
    std::string data;
    for (std::size_t i = 0; i < t.length; ++i)
      data.push_back(static_cast<char>(i * 7));
    AgwSendConnectedData(c->Handle, 2, 0xCF, "FAR-1,MYCALL-0", data);
    std::size_t pos = 0;
    for (std::size_t piece : t.pieces) {
      const auto f = c->ReadFrame();
      ASSERT_TRUE(f.has_value());
      // Port byte 0x01 is channel 2, and the PID 0xCF sits in byte 6 of the header.
      EXPECT_EQ(f->substr(0, 8), Bytes({0x01, 0, 0, 0, 'D', 0, 0xCF, 0}));
      EXPECT_EQ(f->substr(8, 20), "FAR-1" + std::string(5, '\0') + "MYCALL" + std::string(4, '\0'));
      // The length is little-endian at offset 28; for example, 250 reads as {250, 0}.
      EXPECT_EQ(f->substr(28, 4), Bytes({static_cast<int>(piece & 0xFF), int(piece >> 8), 0, 0}));
      EXPECT_EQ(f->substr(36), data.substr(pos, piece));
      pos += piece;
    }
    // No frame follows the last piece.
    c->ExpectNothingBeforeSentinel();
  }
}

// Raw copies reach exactly the clients that switched them on, without the check sequence
// and behind the channel's port byte.
TEST_F(AgwNotices, RawFramesToRawClientsOnly) {
  auto raw1 = NewClient();
  auto plain = NewClient();
  auto raw2 = NewClient();
  // k turns raw copies on for the sender and gets no answer.
  raw1->Send(Request(0, 'k'));
  raw2->Send(Request(0, 'k'));
  raw1->ExpectNothingBeforeSentinel();
  raw2->ExpectNothingBeforeSentinel();

  std::string frame;
  for (int i = 0; i < 20; ++i)
    frame.push_back(static_cast<char>(0xA0 + i));
  struct Case {
    uint8_t ch;
    std::string frame;
    std::string expected;
  };
  // The 20-byte frame loses its last two bytes, and the port byte goes in front: 0x10 for channel
  // 2, 0x00 for channel 1. That gives the length 1 + 18 = 19. A one-byte frame leaves only the
  // port byte.
  const std::vector<Case> cases = {
      {2, frame,
       Bytes({0x01, 0, 0, 0, 'K', 0, 0, 0}) + std::string(20, '\0') +
           Bytes({19, 0, 0, 0, 0, 0, 0, 0, 0x10}) + frame.substr(0, 18)},
      {1, frame,
       Bytes({0x00, 0, 0, 0, 'K', 0, 0, 0}) + std::string(20, '\0') +
           Bytes({19, 0, 0, 0, 0, 0, 0, 0, 0x00}) + frame.substr(0, 18)},
      {1, "\x41",
       Bytes({0x00, 0, 0, 0, 'K', 0, 0, 0}) + std::string(20, '\0') +
           Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x00})},
  };
  for (const auto& t : cases) {
    AgwSendRawFrame(t.ch, t.frame);
    EXPECT_EQ(raw1->ReadFrame(), t.expected);
    EXPECT_EQ(raw2->ReadFrame(), t.expected);
    // A client that never sent k gets no raw copy.
    plain->ExpectNothingBeforeSentinel();
  }
  // A second k switches them off again.
  raw1->Send(Request(0, 'k'));
  // raw1 is now off. raw2 is still on, so it gets channel 1's copy exactly as in the second case.
  raw1->ExpectNothingBeforeSentinel();
  AgwSendRawFrame(1, frame);
  EXPECT_EQ(raw2->ReadFrame(), cases[1].expected);
  raw1->ExpectNothingBeforeSentinel();
}

} // namespace
