/*
 * Keeps up to three parallel-port device files open and claimed, one per port select, and turns
 * port codes into ioctl register reads and writes on them. The constructor opens and claims each
 * /dev/parportN it can, and Access does a single register transfer. The batch and single-register
 * calls all go through Access, and IsPortPresent builds on ReadPort and WritePort. A select whose
 * device did not open keeps the descriptor -1, and every access to it fails.
 */
#include "LPTIO.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Select 2 is slot 0, 3 is slot 1 and 1 is slot 2, so /dev/parport0 serves LPT1; selects 0 and 4
// to 15 have no slot.
int TLptPortConnection::Slot(uint8_t portSelect) {
  switch (portSelect) {
  case 2:
    return 0;
  case 3:
    return 1;
  case 1:
    return 2;
  default:
    return -1;
  }
}

std::string TLptPortConnection::DevicePath(uint8_t portSelect) {
  const int slot = Slot(portSelect);
  return slot < 0 ? std::string() : "/dev/parport" + std::to_string(slot);
}

TLptPortConnection::TLptPortConnection(bool openDevices) {
  if (!openDevices) return;
  for (uint8_t select : {2, 3, 1}) {
    const int fd = ::open(DevicePath(select).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // A device that opens but cannot be claimed is closed again, and its slot stays -1.
    if (::ioctl(fd, PPCLAIM) != 0) {
      ::close(fd);
      continue;
    }
    Fds[Slot(select)] = fd;
  }
}

TLptPortConnection::TLptPortConnection() : TLptPortConnection(true) {}

TLptPortConnection::~TLptPortConnection() {
  // The data register keeps whatever it last held.
  for (int& fd : Fds) {
    if (fd < 0) continue;
    ::ioctl(fd, PPRELEASE);
    ::close(fd);
    fd = -1;
  }
}

bool TLptPortConnection::Opened(uint8_t portSelect) const {
  const int slot = Slot(portSelect);
  return slot >= 0 && Fds[slot] >= 0;
}

bool TLptPortConnection::Ready(uint8_t code) const {
  return Opened(static_cast<uint8_t>(code >> 4));
}

bool TLptPortConnection::Ready() const {
  for (uint8_t select : {1, 2, 3})
    if (Opened(select)) return true;
  return false;
}

bool TLptPortConnection::Access(uint8_t code, bool write, uint8_t& value) {
  // Code 0x22 is select 2, slot 0, register 2 (control). A write to the status register is refused
  // with rc -1.
  const int slot = Slot(static_cast<uint8_t>(code >> 4));
  if (slot < 0 || Fds[slot] < 0) return false;
  const int fd = Fds[slot];
  unsigned char v = value;
  int rc = -1;
  switch (code & 7) {
  case LptData:
    rc = ::ioctl(fd, write ? PPWDATA : PPRDATA, &v);
    break;
  case LptStatus:
    rc = write ? -1 : ::ioctl(fd, PPRSTATUS, &v);
    break;
  case LptControl:
    rc = ::ioctl(fd, write ? PPWCONTROL : PPRCONTROL, &v);
    break;
  default:
    break;
  }
  if (rc != 0) return false;
  if (!write) value = v;
  return true;
}

bool TLptPortConnection::ReadPorts(std::span<TLptPair> pairs) {
  if (!Ready()) return false;
  bool ok = true;
  // Access runs before the &&, so every pair is tried even after one has failed.
  for (auto& p : pairs)
    ok = Access(p.Code, false, p.Value) && ok;
  return ok;
}

bool TLptPortConnection::WritePorts(std::span<const TLptPair> pairs) {
  if (!Ready()) return false;
  bool ok = true;
  for (auto p : pairs)
    ok = Access(p.Code, true, p.Value) && ok;
  return ok;
}

uint8_t TLptPortConnection::ReadPort(uint8_t code, uint8_t reg) {
  // A register that cannot be reached leaves Value at its starting 0.
  TLptPair p{static_cast<uint8_t>(code | reg), 0};
  ReadPorts(std::span<TLptPair>(&p, 1));
  return p.Value;
}

void TLptPortConnection::WritePort(uint8_t code, uint8_t reg, uint8_t value) {
  const TLptPair p{static_cast<uint8_t>(code | reg), value};
  WritePorts(std::span<const TLptPair>(&p, 1));
}

bool TLptPortConnection::IsPortPresent(uint8_t code) {
  const uint8_t saved = ReadPort(code, LptData);
  bool passed = true;
  for (uint8_t pattern : {0x00, 0x55, 0xAA}) {
    WritePort(code, LptData, pattern);
    // All three patterns are written even after a mismatch, and the saved value is always written
    // back last.
    if (passed && ReadPort(code, LptData) != pattern) passed = false;
  }
  WritePort(code, LptData, saved);
  if (passed) return true;
  const uint8_t control = ReadPort(code, LptControl);
  // Registers reading all 0 or all 1 count as no port; an unreachable port reads 0 everywhere and
  // so is absent.
  if (control != 0x00 && control != 0xFF) return true;
  const uint8_t status = ReadPort(code, LptStatus);
  return status != 0x00 && status != 0xFF;
}
