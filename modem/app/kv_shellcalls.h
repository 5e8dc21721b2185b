// What the mode set-up and the settings file do to the main window's controls.
//
// The main window fills these in before the settings are loaded; a hook left empty is
// skipped, so the set-up and the settings file run headless in tests (which fill them
// with recorders).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The main window's outer frame and the four View menu checks (section Window).
struct TWindowSettings {
  int32_t Top = 0;
  int32_t Left = 0;
  int32_t Height = 656;
  int32_t Width = 764;
  bool Waterfall1 = true; // "First waterfall"
  bool Waterfall2 = false;
  bool StatTable = false;
  bool Monitor = true;
  bool operator==(const TWindowSettings&) const = default;
};

// The part of a screen that windows may take (without its panels and docks).
struct TScreenArea {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

// A size of the main window, as section Window holds it.
struct TWindowSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

// The monitor's font (section Font).
struct TMonitorFont {
  int32_t Size = 8;
  std::string Name = "MS Sans Serif";
  bool operator==(const TMonitorFont&) const = default;
};

struct TShellOutCalls {
  // Rebuild the main window's caption (from ModeCaption).
  std::function<void()> UpdateCaption;
  // One raw line added to the monitor control: no time stamp, no colour, no line limit,
  // not copied to the monitor log.
  std::function<void(std::string_view line)> MonitorAddLine;
  // A modal error box with an OK button.
  std::function<void(std::string_view text)> ErrorBox;
  // Move the DCD slider (range 0 to 100) to a position, without feeding it back.
  std::function<void(uint16_t position)> SetDcdSlider;
  // The area of the screen that holds this point, else of the main screen; none without
  // a screen.
  std::function<std::optional<TScreenArea>(int32_t left, int32_t top)> ScreenArea;
  // The least size of the main window with the panels that these View checks show.
  std::function<TWindowSize(const TWindowSettings&)> MinimumWindowSize;
  // Apply the window bounds and View checks that were read / report the current ones.
  std::function<void(const TWindowSettings&)> ApplyWindowSettings;
  std::function<TWindowSettings()> CurrentWindowSettings;
  // Apply the monitor font that was read / report the current one.
  std::function<void(const TMonitorFont&)> ApplyMonitorFont;
  std::function<TMonitorFont()> CurrentMonitorFont;
  // Fill mode list 1 or 2 with the names (a sorted drop-down list) and select by text.
  std::function<void(int list, const std::vector<std::string>& names, std::string_view selected)>
      FillModeList;
  // Set the monitor log menu items from MonitorLog.
  std::function<void()> UpdateLogMenu;
};

extern TShellOutCalls ShellOutCalls;
