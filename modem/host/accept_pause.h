// Accepting clients when the process has run out of descriptors.
//
// A listening socket whose accept fails for want of a descriptor stays readable, so
// accepting again at once would spin the event loop; accepting pauses for a moment
// instead, and the monitor hears of it once a run.
#pragma once

#include <functional>
#include <string_view>

class QTcpServer;

constexpr int AcceptPauseMs = 500;
constexpr std::string_view AcceptPauseNotice =
    "No descriptor left for a new client connection; accepting clients pauses until one is free";

// A line for the monitor and its log; empty means nobody listens.
extern std::function<void(std::string_view line)> HostNotice;

// Forgets that the monitor has been told.
void AcceptPauseInit();
// Pauses the listener's accepting after a failed accept and resumes it after AcceptPauseMs.
void PauseAcceptingOnError(QTcpServer* listener);
