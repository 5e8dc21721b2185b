#include "LPTIO.h"
#include "ax25_ptt.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "started_window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct TLines {
  std::string Device;
  bool Open = false, Rts = true, Dtr = true;
  bool FailOpen = false;
};

class TFakeComPort : public TPttComPort {
public:
  explicit TFakeComPort(TLines& l) : L(l) {}
  bool Open(const std::string& device) override {
    L.Device = device;
    L.Open = !L.FailOpen;
    return L.Open;
  }
  void SetRts(bool on) override { L.Rts = on; }
  void SetDtr(bool on) override { L.Dtr = on; }
  void Close() override { L.Open = false; }
  TLines& L;
};

// A parallel port whose data register reads back what was written (or not, for a port
// that is absent).
struct TRegisters {
  std::map<uint8_t, uint8_t> Value; // by code
  bool Echo = true;
  std::vector<uint8_t> DataWrites;
  std::set<uint8_t> Opened{1, 2, 3}; // port selects whose device opened
};

class TFakeLpt : public TLptPortConnection {
public:
  explicit TFakeLpt(TRegisters& r) : TLptPortConnection(false), R(r) {}

protected:
  bool Opened(uint8_t portSelect) const override { return R.Opened.count(portSelect) != 0; }
  bool Access(uint8_t code, bool write, uint8_t& value) override {
    if (write) {
      if ((code & 7) == LptData) R.DataWrites.push_back(value);
      if (R.Echo) R.Value[code] = value;
    } else {
      value = R.Value[code];
    }
    return true;
  }
  TRegisters& R;
};

class Ptt : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    PttPortOpen = false;
    PttComHandle.reset();
    LptConnection.reset();
    Messages.clear();
    SavedComPort = MakeComPort;
    SavedLptConnection = MakeLptConnection;
    PttMessage = [this](std::string_view t) { Messages.emplace_back(t); };
    MakeComPort = [this] { return std::make_unique<TFakeComPort>(Lines); };
    MakeLptConnection = [this] { return std::make_unique<TFakeLpt>(Regs); };
  }
  void TearDown() override {
    CloseComPtt();
    CloseLptPtt();
    PttMessage = nullptr;
    // The makers of the real ports again, for the tests that start the program.
    MakeComPort = SavedComPort;
    MakeLptConnection = SavedLptConnection;
  }
  decltype(MakeComPort) SavedComPort;
  decltype(MakeLptConnection) SavedLptConnection;
  TLines Lines;
  TRegisters Regs;
  std::vector<std::string> Messages;
};

TEST_F(Ptt, NoneOpensNothingAndKeyingOnlyChangesTheIcon) {
  PTT = "NONE";
  OpenComPtt();
  OpenLptPtt();
  EXPECT_FALSE(PttPortOpen);
  PttOn(1);
  EXPECT_EQ(IconState, 2);
  PttOff(1);
  EXPECT_EQ(IconState, 0);
  EXPECT_TRUE(Messages.empty());
  EXPECT_TRUE(Lines.Device.empty());
}

TEST_F(Ptt, SerialLinesByChannelSwapAndDualSetting) {
  struct Case {
    bool swap, dual;
    uint8_t ch;
    bool rts, dtr; // lines while keyed
  };
  const Case cases[] = {{false, true, 1, true, false},  {false, true, 2, false, true},
                        {true, true, 1, false, true},   {true, true, 2, true, false},
                        {false, false, 2, true, false}, {true, false, 2, false, true}};
  for (const auto& c : cases) {
    PTT = "COM3";
    SwapPTTPins = c.swap;
    DualPTT = c.dual;
    OpenComPtt();
    ASSERT_TRUE(PttPortOpen);
    EXPECT_EQ(Lines.Device, "/dev/ttyS2");
    EXPECT_FALSE(Lines.Rts); // both lines rest low once open
    EXPECT_FALSE(Lines.Dtr);
    PttOn(c.ch);
    EXPECT_EQ(Lines.Rts, c.rts) << c.swap << c.dual << int(c.ch);
    EXPECT_EQ(Lines.Dtr, c.dtr) << c.swap << c.dual << int(c.ch);
    PttOff(c.ch);
    EXPECT_FALSE(Lines.Rts || Lines.Dtr);
    CloseComPtt();
    CloseLptPtt();
    EXPECT_FALSE(Lines.Open);
    EXPECT_FALSE(PttPortOpen);
  }
}

TEST_F(Ptt, SerialPortThatCannotOpenIsReportedAndNeverDriven) {
  PTT = "COM12";
  Lines.FailOpen = true;
  OpenComPtt();
  EXPECT_EQ(Lines.Device, "/dev/ttyS11");
  EXPECT_EQ(Messages, (std::vector<std::string>{"Cannot open port: COM12"}));
  EXPECT_FALSE(PttPortOpen);
  PttOn(1);
  EXPECT_EQ(IconState, 2);
}

TEST_F(Ptt, RealSerialDeviceThatIsNotThere) {
  MakeComPort = [] { return std::make_unique<TPosixComPort>(); };
  PTT = "COMnosuchport";
  OpenComPtt();
  EXPECT_EQ(Messages, (std::vector<std::string>{"Cannot open port: COMnosuchport"}));
  EXPECT_FALSE(PttPortOpen);
}

TEST(ComDevicePath, Names) {
  EXPECT_EQ(ComDevicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(ComDevicePath("COM15"), "/dev/ttyS14");
  EXPECT_EQ(ComDevicePath("COMradio"), "/dev/COMradio");
  EXPECT_EQ(ComDevicePath("COM/../../etc/passwd"), "");
  EXPECT_EQ(ComDevicePath("com1"), ""); // the prefix is upper case
}

TEST_F(Ptt, LowerCaseNamesMatchNoPrefix) {
  PTT = "com1";
  OpenComPtt();
  PTT = "lpt1";
  OpenLptPtt();
  EXPECT_FALSE(PttPortOpen);
  EXPECT_TRUE(Lines.Device.empty());
  EXPECT_TRUE(Messages.empty());
}

TEST_F(Ptt, ParallelBitsKeepTheOtherBits) {
  PTT = "LPT1";
  Regs.Value[0x20] = 0xD7;
  OpenLptPtt();
  ASSERT_TRUE(PttPortOpen);
  EXPECT_EQ(Regs.Value[0x20], 0x14); // both channels released at open, other bits kept
  Regs.Value[0x20] = 0x80;
  PttOn(1);
  EXPECT_EQ(Regs.Value[0x20], 0x83);
  PttOff(1);
  EXPECT_EQ(Regs.Value[0x20], 0x80);
  PttOn(2);
  EXPECT_EQ(Regs.Value[0x20], 0xC0);
  PttOff(2);
  EXPECT_EQ(Regs.Value[0x20], 0x00);
  // Every key runs the presence test first: 00, 55, AA, the saved value, the new value.
  Regs.Value[0x20] = 0x24;
  Regs.DataWrites.clear();
  PttOn(1);
  EXPECT_EQ(Regs.DataWrites, (std::vector<uint8_t>{0x00, 0x55, 0xAA, 0x24, 0x27}));
  // The register keeps its last value when the port is closed.
  CloseLptPtt();
  EXPECT_EQ(Regs.Value[0x20], 0x27);
}

TEST_F(Ptt, ParallelSecondPortAndSingleLine) {
  PTT = "LPT2";
  DualPTT = false;
  OpenLptPtt();
  PttOn(2);
  EXPECT_EQ(Regs.Value[0x30], 0x03);
  EXPECT_EQ(Regs.Value[0x20], 0x00);
}

TEST_F(Ptt, AbsentParallelPortIsNotWritten) {
  PTT = "LPT1";
  Regs.Echo = false; // reads back 0 whatever is written, control and status 0
  OpenLptPtt();
  ASSERT_TRUE(PttPortOpen);
  Regs.DataWrites.clear();
  PttOn(1);
  // Only the presence test's patterns and the restore: no PTT bits.
  EXPECT_EQ(Regs.DataWrites, (std::vector<uint8_t>{0x00, 0x55, 0xAA, 0x00}));
  // Status neither 00 nor FF counts as present.
  Regs.Value[0x21] = 0x78;
  PttOn(1);
  EXPECT_EQ(Regs.DataWrites.back(), 0x03);
}

TEST_F(Ptt, ParallelPortIsReadyOnlyWhenTheAskedPortOpened) {
  struct TCase {
    std::string Port;
    std::set<uint8_t> Opened;
    bool Ready;
  };
  const std::vector<TCase> cases = {
      {"LPT1", {2}, true},        {"LPT2", {2}, false}, {"LPT2", {3}, true},
      {"LPT1", {1, 3}, false},    {"LPT3", {1}, true},  {"LPT3", {2, 3}, false},
      {"LPT4", {1, 2, 3}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Port);
    Messages.clear();
    Regs = {};
    Regs.Opened = c.Opened;
    PTT = c.Port;
    OpenLptPtt();
    EXPECT_EQ(PttPortOpen, c.Ready);
    EXPECT_EQ(Messages, c.Ready ? std::vector<std::string>{}
                                : std::vector<std::string>{"Cannot open port: " + c.Port});
    Regs.DataWrites.clear();
    PttOn(1);
    EXPECT_EQ(Regs.DataWrites.empty(), !c.Ready) << "keyed only through the asked port";
    CloseLptPtt();
  }
}

TEST_F(Ptt, ParallelPortWithoutDeviceIsReported) {
  MakeLptConnection = [] { return std::make_unique<TLptPortConnection>(); };
  PTT = "LPT1";
  OpenLptPtt();
  // This machine has no parallel port.
  if (TLptPortConnection().Ready()) GTEST_SKIP() << "a parallel port is present";
  EXPECT_EQ(Messages, (std::vector<std::string>{"Cannot open port: LPT1"}));
  EXPECT_FALSE(PttPortOpen);
}

// A pseudo-terminal stands in for the serial port: the slave side is the port, the
// master side is the radio (or the rig-control program that shares the line).
class PttSerialLine : public ::testing::Test {
protected:
  void SetUp() override {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Master, 0);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    Slave = ptsname(Master);
  }
  void TearDown() override {
    if (Master >= 0) ::close(Master);
  }
  int Master = -1;
  std::string Slave;
};

TEST_F(PttSerialLine, PortIsRawAndEchoesNothing) {
  TPosixComPort port;
  ASSERT_TRUE(port.Open(Slave));
  // Another look at the same device shows the line settings the port was given.
  const int look = ::open(Slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(look, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(look, &t), 0);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));

  // The rig's bytes reach the port and nothing comes back to the rig.
  const std::string sent = "FA;\r\nIF;\r";
  ASSERT_EQ(::write(Master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  pollfd arrived{look, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 5000), 1) << "the bytes reached the port";
  pollfd back{Master, POLLIN, 0};
  EXPECT_EQ(::poll(&back, 1, 0), 0) << "the port echoed what it received";
  std::string got(64, '\0');
  const ssize_t n = ::read(look, got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, sent.substr(0, got.size())) << "no CR/LF translation";
  ::close(look);
}

// The box of a port that cannot be opened, from the started program.
class PttStartedWindow : public TStartedWindowTest {};

TEST_F(PttStartedWindow, PortThatCannotOpenIsAnInformationBox) {
  std::vector<TMessageKind> kinds;
  MessageSink = [&](TMessageKind k, std::string_view t) {
    kinds.push_back(k);
    Messages.emplace_back(t);
  };
  WriteIni("[Init]\nPTT=COMnosuchport\n[AGWHost]\nServer=0\n");
  StartWindow();
  EXPECT_EQ(Messages, (std::vector<std::string>{"Cannot open port: COMnosuchport"}));
  EXPECT_EQ(kinds, (std::vector<TMessageKind>{TMessageKind::Information}));
  EXPECT_FALSE(PttPortOpen);
}

TEST(LptDevicePath, PortSelects) {
  EXPECT_EQ(TLptPortConnection::DevicePath(2), "/dev/parport0");
  EXPECT_EQ(TLptPortConnection::DevicePath(3), "/dev/parport1");
  EXPECT_EQ(TLptPortConnection::DevicePath(1), "/dev/parport2");
  EXPECT_EQ(TLptPortConnection::DevicePath(7), "");
}

} // namespace
