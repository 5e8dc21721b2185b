// Monitor texts of received and transmitted AX.25 frames, as a monitoring client on
// loopback receives them, at a fixed time of day.
#include "agw_client.h"

#include "ax25.h"
#include "ax25_frame.h"
#include "ax25_ip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using agwtest::Bytes;
using agwtest::Request;

// 12:00:05 UTC.
constexpr std::time_t Noon = 1699963205;

// Setting TZ and then calling tzset makes later local-time conversions follow that zone.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Each test starts with one client, Watcher, that has switched monitoring on with an 'm' request,
// and with the clock pinned to Noon.
class AgwMonitor : public agwtest::ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    SetZone("UTC");
    // Replacing the clock makes every monitor line carry the fixed time [12:00:05] in UTC.
    AgwNow = [] { return Noon; };
    Watcher = NewClient();
    Watcher->Send(Request(0, 'm'));
    // This proves the 'm' request itself got no answer, so the first frame read in a test is a
    // monitor frame.
    Watcher->ExpectNothingBeforeSentinel();
  }
  void TearDown() override {
    // The clock hook is cleared so that later tests see the real time again.
    AgwNow = nullptr;
    ServerFixture::TearDown();
  }

  std::unique_ptr<agwtest::Client> Watcher;
};

std::string Frame(std::string_view info, std::string_view address, uint8_t pid, uint8_t nr,
                  uint8_t ns, uint8_t cls, uint8_t type, uint8_t pf, uint8_t cmd) {
  return BuildFrame(info, address, pid, nr, ns, cls, type, pf, cmd);
}

// Marks the first digipeater as repeated (its H bit) and renews the check sequence.
std::string Repeated(std::string frame) {
  // The address field holds the destination in bytes 0 to 6, the source in bytes 7 to 13 and the
  // first digipeater in bytes 14 to 20. Byte 20 is that digipeater's SSID byte, whose top bit is
  // H. The old two-byte check sequence is dropped and a new one is appended.
  frame[20] = static_cast<char>(static_cast<uint8_t>(frame[20]) | 0x80);
  frame.resize(frame.size() - 2);
  AppendFCS(frame);
  return frame;
}

std::string Header(uint8_t port, char kind, std::string_view from, std::string_view to,
                   std::size_t len) {
  // Builds the expected 36-byte header. Calls are padded to ten bytes, and the length fills only
  // its two low bytes, so texts must stay under 65536 bytes.
  std::string h = Bytes({port, 0, 0, 0, kind, 0, 0, 0});
  h += std::string(from) + std::string(10 - from.size(), '\0');
  h += std::string(to) + std::string(10 - to.size(), '\0');
  h += Bytes({static_cast<int>(len & 0xFF), static_cast<int>(len >> 8), 0, 0, 0, 0, 0, 0});
  return h;
}

TEST_F(AgwMonitor, TextAndKindOfEachFrame) {
  DualChan = true;
  struct Case {
    const char* name;
    uint8_t ch;
    uint8_t direction;
    std::string frame;
    char kind;
    const char* from;
    const char* to;
    std::string text; // without the closing 00
  };
  const std::vector<Case> cases = {
      {"UI", 1, 1, Frame("hello", "APRS,N0CALL-7", 0xF0, 0, 0, 2, 3, 0, 1), 'U', "N0CALL-7", "APRS",
       " 1:Fm N0CALL-7 To APRS <UI pid=F0 Len=5 >[12:00:05]\x0Dhello\x0D\x0D"},
      {"RR response F", 1, 1, Frame("", "FAR,ME-1", 0, 3, 0, 1, 1, 1, 0), 'S', "ME-1", "FAR",
       " 1:Fm ME-1 To FAR <RR P/F R3 >[12:00:05]\x0D"},
      {"RR without P/F", 1, 1, Frame("", "FAR,ME-1", 0, 3, 0, 1, 1, 0, 1), 'S', "ME-1", "FAR",
       " 1:Fm ME-1 To FAR <RR R3 >[12:00:05]\x0D"},
      {"REJ command P", 2, 1, Frame("", "FAR,ME", 0, 7, 0, 1, 9, 1, 1), 'S', "ME", "FAR",
       " 2:Fm ME To FAR <REJ P/F R7 >[12:00:05]\x0D"},
      {"SABM command P", 1, 1, Frame("", "FAR,ME", 0, 0, 0, 2, 47, 1, 1), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <SABM P>[12:00:05]\x0D"},
      {"DISC response F", 1, 1, Frame("", "FAR,ME", 0, 0, 0, 2, 67, 1, 0), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <DISC>[12:00:05]\x0D"},
      {"DM response F", 1, 1, Frame("", "FAR,ME", 0, 0, 0, 2, 15, 1, 0), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <DM F >[12:00:05]\x0D"},
      {"UA response F", 1, 1, Frame("", "FAR,ME", 0, 0, 0, 2, 99, 1, 0), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <UA F >[12:00:05]\x0D"},
      {"UA command P", 1, 1, Frame("", "FAR,ME", 0, 0, 0, 2, 99, 1, 1), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <UA>[12:00:05]\x0D"},
      {"FRMR", 1, 1, Frame("ab", "FAR,ME", 0xF0, 0, 0, 2, 135, 1, 1), 'S', "ME", "FAR",
       " 1:Fm ME To FAR <FRMR pid=F0 Len=2 >[12:00:05]\x0D"
       "ab\x0D\x0D"},
      {"I command P", 1, 1, Frame("hi", "FAR-2,ME-1", 0xF0, 2, 5, 0, 0, 1, 1), 'I', "ME-1", "FAR-2",
       " 1:Fm ME-1 To FAR-2 <I P R2 S5 pid=F0 Len=2 >[12:00:05]\x0Dhi\x0D\x0D"},
      {"carriage returns", 1, 1,
       Frame("\x41\x0D\x0D\x0D\x42\x0D", "APRS,N0CALL", 0xF0, 0, 0, 2, 3, 0, 1), 'U', "N0CALL",
       "APRS", " 1:Fm N0CALL To APRS <UI pid=F0 Len=6 >[12:00:05]\x0D\x41\x0D\x42\x0D\x0D"},
      {"control bytes dropped", 1, 1,
       Frame(std::string("a\x00\x01\tb\x7F\xE9", 7), "APRS,N0CALL", 0xF0, 0, 0, 2, 3, 0, 1), 'U',
       "N0CALL", "APRS",
       " 1:Fm N0CALL To APRS <UI pid=F0 Len=7 >[12:00:05]\x0D"
       "a\tb\x7F\xE9\x0D\x0D"},
      {"via", 1, 1, Repeated(Frame("x", "APRS,N0CALL-7,RELAY,WIDE2-2", 0xF0, 0, 0, 2, 3, 0, 1)),
       'U', "N0CALL-7", "APRS",
       " 1:Fm N0CALL-7 To APRS Via RELAY*,WIDE2-2 <UI pid=F0 Len=1 >[12:00:05]\x0Dx\x0D\x0D"},
      {"transmitted I", 2, 0, Frame("hi", "FAR,ME", 0xF0, 1, 0, 0, 0, 0, 1), 'T', "ME", "FAR",
       " 2:Fm ME To FAR <I R1 S0 pid=F0 Len=2 >[12:00:05]\x0Dhi\x0D\x0D"},
      {"transmitted SABM", 1, 0, Frame("", "FAR,ME", 0, 0, 0, 2, 47, 1, 1), 'T', "ME", "FAR",
       " 1:Fm ME To FAR <SABM P>[12:00:05]\x0D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgwMonitorFrame(c.ch, c.direction, c.frame);
    // Every monitor text ends with one zero byte, which counts in the header length.
    const std::string text = c.text + std::string(1, '\0');
    EXPECT_EQ(Watcher->ReadFrame(),
              Header(static_cast<uint8_t>(c.ch - 1), c.kind, c.from, c.to, text.size()) + text);
    // The sentinel shows that each AgwMonitorFrame call sent exactly one frame to the watcher.
    Watcher->ExpectNothingBeforeSentinel();
  }
}

// A received frame of a type without a name is not shown; sent, it is.
TEST_F(AgwMonitor, UnnamedTypeOnlyWhenTransmitted) {
  // Byte 14 is the control byte, right after the two 7-byte addresses. The value set there gives a
  // type the expected text shows with an empty name "<>". The check sequence is then renewed so
  // the frame stays valid.
  std::string frame = Frame("", "FAR,ME", 0, 0, 0, 2, 47, 0, 1);
  frame[14] = '\x0D';
  frame.resize(frame.size() - 2);
  AppendFCS(frame);
  AgwMonitorFrame(1, 1, frame);
  Watcher->ExpectNothingBeforeSentinel();
  AgwMonitorFrame(1, 0, frame);
  const std::string text = std::string(" 1:Fm ME To FAR <>[12:00:05]\x0D") + '\0';
  EXPECT_EQ(Watcher->ReadFrame(), Header(0, 'T', "ME", "FAR", text.size()) + text);
}

TEST_F(AgwMonitor, PayloadDecodedButLengthAsReceived) {
  // A 20-byte payload sent with PID 0xCC, which the monitor shows as DecodeIP's text.
  std::string ip = Bytes({0x45, 0x00, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01,
                          0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02});
  // The decoder's line, without the line end that the cleaning takes off.
  std::string decoded = DecodeIP(ip);
  // The decoded text is cut at its first CR or LF, as the monitor's cleaning cuts it.
  decoded = decoded.substr(0, decoded.find_first_of("\r\n"));
  ASSERT_GT(decoded.size(), 10u);
  AgwMonitorFrame(1, 1, Frame(ip, "QST,N0CALL", 0xCC, 0, 0, 2, 3, 0, 1));
  const auto f = Watcher->ReadFrame();
  ASSERT_TRUE(f.has_value());
  const std::string text = f->substr(36);
  // The text shows the decoded line, but Len stays 20, the count of payload bytes received.
  EXPECT_NE(text.find("<UI pid=CC Len=20 >[12:00:05]\x0D" + decoded + "\x0D\x0D"),
            std::string::npos)
      << text;
}

TEST_F(AgwMonitor, UtcOrLocalTime) {
  // EST5 is five hours behind UTC with no daylight saving, so Noon shows as 07:00:05 in local time
  // and 12:00:05 with UTCTime set.
  SetZone("EST5");
  const std::string ui = Frame("t", "APRS,N0CALL", 0xF0, 0, 0, 2, 3, 0, 1);
  for (const bool utc : {false, true}) {
    UTCTime = utc;
    AgwMonitorFrame(1, 1, ui);
    const auto f = Watcher->ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->find(utc ? ">[12:00:05]" : ">[07:00:05]"), std::string::npos) << *f;
  }
  // The zone goes back to UTC so later tests read 12:00:05.
  SetZone("UTC");
}

// Monitoring is per client and toggles with each m; frames the codec refuses never show.
TEST_F(AgwMonitor, OnlyClientsThatAskedAndOnlyWhileOn) {
  // This client never sent 'm', so it must get nothing from the monitor.
  auto quiet = NewClient();
  const std::string ui = Frame("hello", "APRS,N0CALL-7", 0xF0, 0, 0, 2, 3, 0, 1);
  AgwMonitorFrame(1, 1, ui);
  ASSERT_TRUE(Watcher->ReadFrame().has_value());
  quiet->ExpectNothingBeforeSentinel();

  // A second 'm' switches the watcher's monitoring off.
  Watcher->Send(Request(0, 'm'));
  Watcher->ExpectNothingBeforeSentinel();
  AgwMonitorFrame(1, 1, ui);
  Watcher->ExpectNothingBeforeSentinel();

  // A third 'm' switches it back on.
  Watcher->Send(Request(0, 'm'));
  Watcher->ExpectNothingBeforeSentinel();
  // Keeps the first seven bytes, which hold one address, and the two check bytes, so the frame has
  // a single call. Neither this frame nor the empty one shows.
  AgwMonitorFrame(1, 1, ui.substr(0, 7) + ui.substr(ui.size() - 2)); // one call only
  AgwMonitorFrame(1, 1, "");
  Watcher->ExpectNothingBeforeSentinel();
}

} // namespace
