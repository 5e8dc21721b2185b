// PTT keying: the RTS or DTR line of a serial port, or two data bits per channel of a
// parallel port, as the PTT setting names ("NONE", "COM..." or "LPT...").
#pragma once

#include "LPTIO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The serial side of keying, so tests can stand in for a port.
class TPttComPort {
public:
  virtual ~TPttComPort() = default;
  // Opens the device and sets it up; false when it cannot be opened or its line settings
  // cannot be read.
  virtual bool Open(const std::string& device) = 0;
  virtual void SetRts(bool on) = 0;
  virtual void SetDtr(bool on) = 0;
  virtual void Close() = 0;
};

// A serial port through the terminal interface: raw 2400 baud 8N1 without flow control,
// both control lines low when opened.
class TPosixComPort : public TPttComPort {
public:
  ~TPosixComPort() override { Close(); }
  bool Open(const std::string& device) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void Close() override;

private:
  int Fd = -1;
};

extern bool PttPortOpen;
extern std::unique_ptr<TPttComPort> PttComHandle;
extern std::unique_ptr<TLptPortConnection> LptConnection;

// Where the program's message box goes ("Cannot open port: ..."); tests record the text.
extern std::function<void(std::string_view text)> PttMessage;
// Makers of the port objects; tests replace them with fakes.
extern std::function<std::unique_ptr<TPttComPort>()> MakeComPort;
extern std::function<std::unique_ptr<TLptPortConnection>()> MakeLptConnection;

// The device file of a serial port name: "COMn" is /dev/ttyS(n-1); any other name that
// begins with "COM" is a device of that name in /dev (a link the user made). Empty for a
// name that would lead outside /dev.
std::string ComDevicePath(std::string_view name);

void OpenComPtt();
void CloseComPtt();
void OpenLptPtt();
void CloseLptPtt();
void PttOn(uint8_t ch);
void PttOff(uint8_t ch);
void SetLptPttLine(uint8_t ch, bool on);
