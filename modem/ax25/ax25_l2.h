// The AX.25 connected-mode link layer: the link state machine with its send window,
// acknowledgements, polls, retries and timers, and the receive dispatcher that feeds it
// (with the digipeater and the slot look-ups).
//
// Nothing here transmits: every frame built for a link goes onto the slot's ready list,
// and the channel service moves it on. Everything leaving the link layer (client notices,
// copies to clients, the monitor window) goes through LinkOutCalls.
#pragma once

#include "ax25_links.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// What the link layer calls outside itself. The program fills these at start-up; a hook
// left empty is skipped, so tests see exactly what leaves the layer.
struct TLinkOutCalls {
  // Connection notices and connected data to the AGWPE client `handle`; addresses name
  // the remote call first, then the own call.
  std::function<void(int32_t handle, uint8_t ch, uint8_t value, std::string_view address)>
      AgwNotifyConnected;
  std::function<void(int32_t handle, uint8_t ch, uint8_t value, std::string_view address)>
      AgwNotifyDisconnected;
  std::function<void(int32_t handle, uint8_t ch, uint8_t pid, std::string_view address,
                     std::string_view data)>
      AgwSendConnectedData;
  // Received frames (with check sequence) to the raw-frame AGWPE clients, every KISS
  // client, and the AGWPE monitor clients (direction 1: received).
  std::function<void(uint8_t ch, const std::string& frame)> AgwSendRawFrame;
  std::function<void(uint8_t ch, const std::string& frame)> SendKissFrameToClients;
  std::function<void(uint8_t ch, uint8_t direction, const std::string& frame)> AgwMonitorFrame;
  // The monitor window's line for a frame (direction 0: received).
  std::function<void(uint8_t ch, const std::string& frame, std::string_view kind, uint8_t direction,
                     bool highlight)>
      AddMonitorFrame;
  // Answers the channel's ready KISS ACKMODE ids.
  std::function<void(uint8_t ch)> KissSendAckMode;
  // Session begin and end; empty means the system clock.
  std::function<TLinkTime()> Now;
};
extern TLinkOutCalls LinkOutCalls;

// Slots of each channel not in No link, as CountActiveLinks last found them.
extern TPerChannel<uint8_t> LinkCount;

// Resets the layer's own state (the link table itself belongs to InitLinkTable).
void InitLinkLayer();
// ResetLinkTimers and ResetConnection, and V(A) back to 0: what a slot needs before it
// carries a new link or after it has left one.
void ClearLinkRecord(uint8_t ch, int slot);

// --- State machine ---
void AX25Connect(uint8_t ch, int slot, std::string_view address);
void AX25Disconnect(int32_t owner, uint8_t ch, int slot, std::string_view address);
void AX25SendWindow(uint8_t ch, int slot, std::string_view address, uint8_t n);
void AX25CheckLink(uint8_t ch, int slot, std::string_view address);
void QueueLinkFrame(uint8_t ch, int slot, const std::string& frame);
void FillWindow(uint8_t ch, int slot);
void AckFrames(uint8_t ch, int slot, uint8_t nr);
void StoreOutOfSequence(uint8_t ch, int slot, uint8_t ns, std::string_view info);
std::string DeliverInSequence(uint8_t ch, int slot);
void CollectFrames(uint8_t ch, int slot, std::deque<std::string>& list);
void CountActiveLinks(uint8_t ch);
// The 100 ms tick: sets TimerEvent to 4 and runs the link timers of channels 1 and 2.
void AX25TimerTick();

// True when N(R) lies in the slot's acceptance set (V(S) up to and including the send mark).
bool InAcceptanceSet(uint8_t ch, int slot, uint8_t nr);
// True when N(R) acknowledges nothing beyond what was sent: V(A) up to the send mark.
bool NrWithinWindow(uint8_t ch, int slot, uint8_t nr);

// --- Receive dispatcher ---
void AX25ReceiveFrame(uint8_t ch, const std::string& frame, std::string_view indicator);
void ReceiveIFrame(int32_t owner, uint8_t ch, int slot, uint8_t pf, uint8_t ns, uint8_t nr,
                   const std::string& info, std::string_view address, uint8_t pid);
void ReceiveRR(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t pf, uint8_t nr);
void ReceiveRNR(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t pf,
                uint8_t nr);
void ReceiveREJ(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t pf,
                uint8_t nr);
void ReceiveSABM(int32_t owner, uint8_t ch, int slot, std::string_view address);
void ReceiveDISC(int32_t owner, uint8_t ch, int slot, std::string_view address);
void ReceiveDM(int32_t owner, uint8_t ch, int slot, std::string_view address);
void ReceiveUA(int32_t owner, uint8_t ch, int slot, std::string_view address);
void ReceiveFRMR(int32_t owner, uint8_t ch, int slot, std::string_view address);
void ReceiveUI();
void SendDM(uint8_t ch, int slot, std::string_view address);
void Digipeat(uint8_t ch, const std::string& frame);

struct TSlotFound {
  bool Found = false;
  int Slot = 0;
};
TSlotFound FindFreeConnection(uint8_t ch);
TSlotFound FindConnection(uint8_t ch, std::string_view ownCall, std::string_view remoteCall);
TSlotFound FindFrameConnection(uint8_t ch, std::string_view addrText);
bool HasConnectionViaOtherPath(uint8_t ch, std::string_view addrText);
int32_t ConnectionOwner(uint8_t ch, int slot, bool found);
