/*
 * Keys the transmitter on the port the PTT setting names: through a TPttComPort's RTS or DTR line
 * for a COM name, or through two bits of a parallel port's data register for an LPT name. The open
 * routines make the port object with the replaceable makers, set PttPortOpen only on success and
 * drop both lines. PttOn and PttOff then go through SetLine, which does nothing until a port is
 * open. Failures go to PttMessage, and are skipped when no handler is set.
 */
#include "ax25_ptt.h"

#include "kv_settings.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

bool PttPortOpen = false;
std::unique_ptr<TPttComPort> PttComHandle;
std::unique_ptr<TLptPortConnection> LptConnection;
std::function<void(std::string_view text)> PttMessage;
std::function<std::unique_ptr<TPttComPort>()> MakeComPort = [] {
  return std::make_unique<TPosixComPort>();
};
std::function<std::unique_ptr<TLptPortConnection>()> MakeLptConnection = [] {
  return std::make_unique<TLptPortConnection>();
};

namespace {

bool Begins(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool IsCom() {
  return Begins(PTT, "COM");
}
bool IsLpt() {
  return Begins(PTT, "LPT");
}

// The data register's code of the port PTT names; 0 for a name without one.
uint8_t LptPortCode() {
  // The select is in the high nibble and the register is 0: LPT1 is 0x20 (/dev/parport0), LPT2 is
  // 0x30 and LPT3 is 0x10.
  if (PTT == "LPT1") return 0x20;
  if (PTT == "LPT2") return 0x30;
  if (PTT == "LPT3") return 0x10;
  return 0;
}

void Message(const std::string& text) {
  if (PttMessage) PttMessage(text);
}

void SetLine(uint8_t ch, bool on) {
  if (!PttPortOpen) return;
  if (IsCom() && PttComHandle) {
    // Channel 1 uses RTS and channel 2 uses DTR; SwapPTTPins exchanges them.
    const bool rts = (ch == 1) != SwapPTTPins;
    if (rts)
      PttComHandle->SetRts(on);
    else
      PttComHandle->SetDtr(on);
  }
  if (IsLpt()) SetLptPttLine(ch, on);
}

} // namespace

bool TPosixComPort::Open(const std::string& device) {
  // Closing first lets the same object be reopened without keeping the old descriptor.
  Close();
  if (device.empty()) return false;
  // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open from
  // waiting on the modem lines.
  Fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return false;
  termios t{};
  if (::tcgetattr(Fd, &t) != 0) {
    Close();
    return false;
  }
  // Raw: only the control lines key the transmitter, and a port shared with rig control
  // must not echo, translate or hold back the bytes the rig exchanges.
  cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CLOCAL | CREAD;
  cfsetispeed(&t, B2400);
  cfsetospeed(&t, B2400);
  ::tcsetattr(Fd, TCSANOW, &t);
  SetDtr(false);
  SetRts(false);
  return true;
}

void TPosixComPort::SetRts(bool on) {
  if (Fd < 0) return;
  int bits = TIOCM_RTS;
  ::ioctl(Fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

void TPosixComPort::SetDtr(bool on) {
  if (Fd < 0) return;
  int bits = TIOCM_DTR;
  ::ioctl(Fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

void TPosixComPort::Close() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

std::string ComDevicePath(std::string_view name) {
  if (!Begins(name, "COM")) return {};
  const std::string_view number = name.substr(3);
  // Up to three digits keeps stoi in range: COM1 is /dev/ttyS0 and COM12 is /dev/ttyS11, while
  // COM0 and COM1234 fall through to /dev/COM0 and /dev/COM1234.
  if (!number.empty() && number.size() <= 3 &&
      std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(uint8_t(c)); })) {
    const int n = std::stoi(std::string(number));
    if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  // A name of the user's own stays inside /dev.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return {};
  return "/dev/" + std::string(name);
}

void OpenComPtt() {
  if (!IsCom()) return;
  auto port = MakeComPort ? MakeComPort() : nullptr;
  // The new port replaces PttComHandle only once it has opened, so a failed open leaves the handle
  // as it was.
  if (!port || !port->Open(ComDevicePath(PTT))) {
    Message("Cannot open port: " + PTT);
    return;
  }
  PttComHandle = std::move(port);
  PttPortOpen = true;
  PttComHandle->SetDtr(false);
  PttComHandle->SetRts(false);
}

void CloseComPtt() {
  if (PttPortOpen && IsCom() && PttComHandle) {
    PttComHandle->Close();
    PttComHandle.reset();
  }
}

void OpenLptPtt() {
  if (!IsLpt()) return;
  try {
    // Exceptions from making or checking the connection are swallowed, and PttPortOpen then stays
    // as it was.
    LptConnection = MakeLptConnection ? MakeLptConnection() : nullptr;
    // Another port that happens to be there would never key this transmitter.
    const uint8_t code = LptPortCode();
    if (LptConnection && code != 0 && LptConnection->Ready(code)) {
      PttPortOpen = true;
      SetLptPttLine(1, false);
      SetLptPttLine(2, false);
    } else {
      Message("Cannot open port: " + PTT);
    }
  } catch (...) {
  }
}

void CloseLptPtt() {
  if (!PttPortOpen) return;
  PttPortOpen = false;
  if (IsLpt()) {
    try {
      LptConnection.reset();
    } catch (...) {
    }
  }
}

void PttOn(uint8_t ch) {
  if (!DualPTT) ch = 1;
  IconState = 2;
  SetLine(ch, true);
}

void PttOff(uint8_t ch) {
  if (!DualPTT) ch = 1;
  IconState = 0;
  SetLine(ch, false);
}

void SetLptPttLine(uint8_t ch, bool on) {
  if (!LptConnection) return;
  const uint8_t code = LptPortCode();
  // The port is checked again before every change, and a missing port, an unknown name or a
  // channel other than 1 or 2 leaves the lines alone.
  if (code == 0 || !LptConnection->IsPortPresent(code)) return;
  if (ch != 1 && ch != 2) return;
  // Read-modify-write: channel 1 owns bits 0 and 1, channel 2 owns bits 6 and 7, and every other
  // bit keeps its value.
  uint8_t v = LptConnection->ReadPort(code, LptData);
  if (ch == 1)
    v = on ? (v | 0x03) : (v & 0xFC);
  else
    v = on ? (v | 0xC0) : (v & 0x3F);
  LptConnection->WritePort(code, LptData, v);
}
