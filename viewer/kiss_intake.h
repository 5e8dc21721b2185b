// Live intake: KISS frames cut out of the TCP stream, the frame log and the daily KISS log.
#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

// Longest stretch without a FEND that the intake keeps, as the modem's KISS server does.
inline constexpr std::size_t KissBufferLimit = 65535;
// Shorter frames (ACKMODE answers and the like) are neither logged nor decoded.
inline constexpr std::size_t KissLogMinimum = 10;

struct TKissIntake {
  // Bytes after the last FEND, waiting for the rest of their frame.
  std::string Buffer;
  // One line per logged frame; append-only.
  std::string FrameLog;
  // Where the daily logs go.
  QString LogFolder;
};
extern TKissIntake KissIntake;

void KissIntakeInit(const QString& logFolder);
// A new connection starts with an empty buffer.
void KissIntakeDropBuffer();

// Every FEND removed, then DB DC -> C0, then DB DD -> DB, each pass left to right.
std::string KissUnescape(std::string_view received);
// Appends `data` to the buffer and takes out every non-empty piece before a FEND.
std::vector<std::string> KissCutStream(std::string_view data);
// "yyyy-MM-dd_dazarar.kss" of the first ten characters of a timestamp text.
QString DailyLogPath(const QString& folder, std::string_view timestampText);

struct TIntakeResult {
  int Pieces = 0;
  // The status line's new text; empty when nothing was logged.
  QString Status;
};

// One received frame (FENDs included, as it goes into the daily log): log it when it holds
// 10 bytes or more, decode it when it holds 27. Gives the status text, or empty.
QString ProcessKissFrame(std::string_view receivedData);
// Everything one receive event brought.
TIntakeResult KissIntakeReceive(std::string_view data);
