// Parallel-port register access for PTT keying, through the kernel's parallel-port device
// files (/dev/parportN). Port codes name a port and one of its registers: bits 4 to 7 the
// port select, bits 0 to 2 the register (0 data, 1 status, 2 control).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

constexpr uint8_t LptData = 0;
constexpr uint8_t LptStatus = 1;
constexpr uint8_t LptControl = 2;

struct TLptPair {
  uint8_t Code;
  uint8_t Value;
};

class TLptPortConnection {
public:
  // Opens the parallel-port devices that are there.
  TLptPortConnection();
  virtual ~TLptPortConnection();
  TLptPortConnection(const TLptPortConnection&) = delete;
  TLptPortConnection& operator=(const TLptPortConnection&) = delete;

  // Some port can be reached.
  bool Ready() const;
  // The port that a port code names can be reached.
  bool Ready(uint8_t code) const;

  // Fill or write the value of each pair; false when any register could not be reached.
  bool ReadPorts(std::span<TLptPair> pairs);
  bool WritePorts(std::span<const TLptPair> pairs);
  uint8_t ReadPort(uint8_t code, uint8_t reg);
  void WritePort(uint8_t code, uint8_t reg, uint8_t value);
  // The loop-back test of the data register, then the other registers.
  bool IsPortPresent(uint8_t code);

  // The device file of a port select: 2 (LPT1) the first port, 3 (LPT2) the second,
  // 1 (LPT3) the third.
  static std::string DevicePath(uint8_t portSelect);

protected:
  // For tests: a connection that opens no device.
  explicit TLptPortConnection(bool openDevices);
  // The device of a port select (1 to 3) is open.
  virtual bool Opened(uint8_t portSelect) const;
  // One register read or write; false when the register cannot be reached.
  virtual bool Access(uint8_t code, bool write, uint8_t& value);

private:
  std::array<int, 3> Fds{-1, -1, -1};
  static int Slot(uint8_t portSelect);
};
