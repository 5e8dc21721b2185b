// Monitor texts for IPv4 (with its ICMP, TCP and UDP headers) and ARP information fields.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The information field (no PID, no check sequence) of a frame with PID 0xCC as monitor
// text; fewer than 20 bytes come back unchanged.
std::string DecodeIP(std::string_view info);

// The same for PID 0xCD; 7 bytes or fewer come back unchanged.
std::string DecodeARP(std::string_view info);

// Current UTC time of day as hh:mm:ss.
std::string UtcTimeStr();
std::string UtcTimeStrAt(std::time_t t);
