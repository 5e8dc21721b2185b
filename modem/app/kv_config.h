// The settings file tessavim.ini in the program's folder: read once at start-up into the
// settings variables, written back whole whenever a setting has changed.
#pragma once

#include "kv_shellcalls.h"

#include <array>
#include <string>

inline constexpr std::string_view SettingsFileName = "tessavim.ini";

// What the file holds for the main window: its frame and View checks, and the monitor
// font. The main window applies them through the shell hooks; headless, these are what
// is saved.
extern TWindowSettings WindowSettings;
extern TMonitorFont MonitorFont;
// The panel layout's copies of the View checks: second waterfall, first waterfall,
// status table, monitor, top bar (always shown).
extern std::array<bool, 5> ViewFlags;

// Puts the three above back to their built-in values.
void ResetShellState();

// The folder of the running executable (after symbolic links), with a trailing slash.
std::string FindProgramFolder();
// ProgramFolder + SettingsFileName.
std::string SettingsFilePath();

// Brings the sample rates and their corrections into what the signal processing can
// work with, then derives RXSampleRateCorr and TXSampleRateCorr.
void ComputeSampleRatesCorr();

void LoadSettings();
// False when the file could not be written (after the error box); the old file is then
// left as it was.
bool SaveSettings();
