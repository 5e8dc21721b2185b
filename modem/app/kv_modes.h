// The mode table and the per-channel set-up.
//
// A channel's mode index (ModemType) selects a decoder family (ModemKind) and a baud
// rate (ModemBaud) and, when the channel's Default is set, the mode's filter settings.
// The table offered to the user holds one mode, and every channel is set to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view StartCaption = "High-Speed Kelvora by Zorvane - Ver 0.03b";

inline constexpr std::array<std::string_view, 1> ModeNames = {"ZureVer-1 500bd"};

// Modem kinds: 0 to 2 the AX.25 line codes; from 128 up the satellite downlinks.
enum : uint8_t {
  KindAx25Nrzi = 0,
  KindAx25Multi = 1,
  KindAx25Ami = 2,
  KindZureVer1 = 251,
  KindLilacSat2 = 252,
  KindAauSat4 = 253,
  KindGomx3 = 254,
  KindMobitexNx = 255,
};

constexpr int ModeSetterCount = 20;

// Writes the mode's five filter settings (note the order: LPFA, TXLPF, LPFATap, LPFB,
// LPFBTap); an index of 20 or more leaves them as they are.
void GetModeDefaults(uint8_t index, uint16_t& lpfa, uint16_t& txlpf, uint16_t& lpfaTap,
                     uint16_t& lpfb, uint16_t& lpfbTap);

// The setter of mode index n for channel ch (nothing for n outside 0..19).
void RunModeSetter(int32_t n, uint8_t ch);

// True when every entry point of the coding library is bound; otherwise one raw line
// naming the library on the monitor.
bool CheckFecDll();

// Brings channel ch's settings into range, sets it to mode 0, designs its filters, clears
// its slicer levels in every receiver and rebuilds the caption.
void SetupChannel(uint8_t ch);
// The same set-up for any mode index, kept as given: the decoders of the other modes are
// exercised this way. The program itself only calls SetupChannel.
void SetupChannelForMode(uint8_t ch, int32_t mode);

// The first mode of that exact name, else 0.
int32_t ModeIndexByName(std::string_view name);
// The table entry of a mode index ("" outside the table).
std::string_view ModeName(int32_t index);
// StartCaption with the mode of channel 1 and, with DualChan, that of channel 2.
std::string ModeCaption();

// Fills both mode lists and selects each channel's mode.
void FillModeLists();
// A mode picked in the list of channel ch: that mode, set up again.
void ModeListChange(uint8_t ch, std::string_view text);
