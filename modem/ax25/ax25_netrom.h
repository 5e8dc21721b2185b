// Monitor text for NET/ROM information fields (PID 0xCF): NODES broadcasts, INP3 routing
// information and network/transport headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `frameType` is the frame type of the parsed frame (0 I, 3 UI). Where no layout applies the
// info comes back unchanged.
std::string DecodeNetRom(std::string_view info, uint8_t frameType);

// A 7-byte AX.25 address as CALL or CALL-SSID; fewer than 7 bytes give an empty text.
std::string NodeCallText(std::string_view address);
