// The program's one road to a modal message box.
//
// Every box of the modem program (start-up, sound, monitor log, settings) goes through
// ShowMessageBox, so that a test can put a recorder in MessageSink and read the texts
// instead of blocking in a modal loop.
#pragma once

#include <functional>
#include <string_view>

enum class TMessageKind { Plain, Information, Warning, Error };

using TMessageSink = std::function<void(TMessageKind kind, std::string_view text)>;

// Empty: the standard modal box with one OK button (set up by the window layer).
extern TMessageSink MessageSink;

void ShowMessageBox(TMessageKind kind, std::string_view text);
