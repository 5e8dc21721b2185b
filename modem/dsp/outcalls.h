// What the signal-processing units call outside themselves.
//
// The decoders and the receive chain reach the monitor window, the client servers,
// the link layer, the DCD lamps and the transmitter only through these hooks, which
// the program fills in at start-up. A hook left empty is skipped, so tests capture
// exactly what would leave the signal path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct TModemOutCalls {
  // The monitor control's part of PrintTelemetry: drop the keyboard focus, insert the
  // text and a line feed at the end in black, keep at most NRMonitorLines lines, scroll
  // to the end.
  std::function<void(std::string_view text)> MonitorInsertText;
  // Copies a monitor text to the monitor log (which adds its own line end).
  std::function<void(std::string_view text)> AppendMonitorLog;
  // A frame with its two check-sequence bytes to the AGWPE raw-frame clients / to every
  // KISS client; the servers strip the check sequence.
  std::function<void(uint8_t ch, const std::string& frame)> AgwSendRawFrame;
  std::function<void(uint8_t ch, const std::string& frame)> SendKissFrameToClients;
  // One received AX.25 frame (with check sequence) and the slicer indicator text.
  std::function<void(uint8_t ch, const std::string& frame, std::string_view indicator)>
      AX25ReceiveFrame;
  // The channel service after every delivered block.
  std::function<void(uint8_t ch, uint16_t blockLength)> ServiceChannel;
  // DCD lamp of channel 1 or 2: busy red, free dark red.
  std::function<void(uint8_t ch, bool busy)> SetDcdLamp;
  // Keys the transmitter and opens the sound output of a channel.
  std::function<void(uint8_t ch)> StartTransmit;
  // A frame taken for transmission (with check sequence): to the AGWPE clients that watch the
  // channel (direction 0 sent) and to the monitor window (direction 1 sent, no kind text, no
  // highlight).
  std::function<void(uint8_t ch, uint8_t direction, const std::string& frame)> AgwMonitorFrame;
  std::function<void(uint8_t ch, const std::string& frame, std::string_view kind, uint8_t direction,
                     bool highlight)>
      AddMonitorFrame;
  // The KISS clients' frames for a channel (taken, with check sequence), and the move of
  // their ACKMODE ids on to the answer list, both when the channel service grants access.
  std::function<std::vector<std::string>(uint8_t ch)> KissTakeTxFrames;
  std::function<void(uint8_t ch)> KissAckPendingToReady;
  // Local time of day as "hh:mm:ss"; empty hook means the system clock.
  std::function<std::string()> LocalTimeOfDay;
};

extern TModemOutCalls ModemOutCalls;
