// A raw-frame client on loopback receives the ZureVer-1 frames that the receive chain
// decodes from generated sound, byte for byte.
#include "agw_client.h"

#include "ax25_demod.h"
#include "outcalls.h"
#include "testsignal.h"
#include "zv1receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::Request;

// Adds the receive chain to the server fixture: demodulators, and a ZureVer-1 receiver set up for
// channels 1 and 2, whose decoded frames reach the server only through the hook set in SetUp.
class AgwDecodedFrames : public agwtest::ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    InitDemodulators();
    ModemOutCalls = {};
    ModemOutCalls.LocalTimeOfDay = [] { return std::string("14:03:27"); };
    // Without this hook a decoded frame never reaches any AGW client.
    ModemOutCalls.AgwSendRawFrame = AgwSendRawFrame;
    SetupZureVerReceiver(1, 12000);
    SetupZureVerReceiver(2, 12000);
  }
  void TearDown() override {
    // The hooks are cleared before the server fixture is torn down, the reverse of SetUp.
    ModemOutCalls = {};
    ServerFixture::TearDown();
  }
};

TEST_F(AgwDecodedFrames, RawClientGetsEachDecodedFrame) {
  DualChan = true;
  auto raw = NewClient();
  auto plain = NewClient();
  // Only this client asks for raw frames with 'k'; the plain client must see nothing.
  raw->Send(Request(0, 'k'));
  raw->ExpectNothingBeforeSentinel();

  struct Case {
    TSignalChannel side;
    uint8_t port;
  };
  // Channel A is delivered on port 0 and channel B on port 1, which is why DualChan is on.
  const std::vector<Case> cases = {{TSignalChannel::A, 0}, {TSignalChannel::B, 1}};
  // Each case takes fresh sequence numbers (40 and 41, then 42 and 43), so the two cases' beacons
  // differ.
  int sequence = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.port));
    TTestSignal o;
    o.Channel = c.side;
    const std::vector<std::string> beacons = {ZureVerBeacon(sequence), ZureVerBeacon(sequence + 1)};
    sequence += 2;
    FeedStereo(MakeZureVerSignal(beacons, o), true);
    for (const auto& b : beacons) {
      const std::string delivered = ZureVerDeliveredFrame(b);
      ASSERT_EQ(delivered.substr(0, 4), Bytes({0xFF, 0xFF, 0x00, 0x00}));
      // The leading byte counts in DataLen: a delivered frame of 30 bytes gives 31.
      const std::size_t len = 1 + delivered.size();
      // Port, kind 'K', two empty call fields, DataLen, then a byte with the port in its high
      // nibble (0x00 for port 0, 0x10 for port 1) before the frame.
      const std::string expected = Bytes({c.port, 0, 0, 0, 'K', 0, 0, 0}) + std::string(20, '\0') +
                                   Bytes({static_cast<int>(len), 0, 0, 0, 0, 0, 0, 0}) +
                                   Bytes({c.port << 4}) + delivered;
      EXPECT_EQ(raw->ReadFrame(), expected);
    }
    raw->ExpectNothingBeforeSentinel();
    plain->ExpectNothingBeforeSentinel();
  }
}

} // namespace
