// The session statistics log: one line in log.txt for every connected-mode session that ends,
// while the StatLog setting is on.
#pragma once

#include <cstdint>

// Appends the statistics of the slot's session to log.txt in the current folder, creating the
// file with its two header lines first. Reads the slot, changes nothing. Returns false when
// the file could not be written (the line is then lost; the caller goes on regardless).
bool SaveSessionStat(uint8_t ch, int slot);
