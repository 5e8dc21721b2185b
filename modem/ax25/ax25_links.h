// The link table, the per-channel frame and call lists, and the call registry.
//
// This is the global state of the AX.25 link layer: 4 channels by 32 link slots, each
// channel's transmit queue and settings lists, and the calls that AGWPE clients have
// registered for incoming links. Clients are named by their id (never reused while the
// program runs), so an id stored here can never point at a later client.
#pragma once

#include "ax25_frame_queue.h"
#include "kv_settings.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

constexpr int LinkSlots = 32;

// Link states (the state byte of a slot).
constexpr uint8_t LinkNoLink = 0;
constexpr uint8_t LinkUp = 1;
constexpr uint8_t LinkChkLink = 2;
constexpr uint8_t LinkWaitAck = 3;
constexpr uint8_t LinkTryLink = 4;

// A date-time of the session counters; the epoch stands for "not set".
using TLinkTime = std::chrono::system_clock::time_point;

struct TAX25Port {
  uint8_t SendMark = 0; // V(S) after the window was last sent
  uint8_t VS = 0;
  uint8_t VR = 0;
  std::deque<std::string> DataQueue;    // info fields waiting to be sent, oldest first
  std::deque<std::string> OutOfSeq;     // chr(N(S)) + info of frames received ahead of V(R)
  std::array<std::string, 8> InfoSlots; // last info received under each N(S)
  // 32 bits: the T1 limit with several digipeaters and T3's IdleTime x 10 exceed 16 bits.
  uint32_t T1 = 0;
  uint32_t T3 = 0;
  uint8_t VA = 0;
  uint16_t PollResends = 0;
  std::deque<std::string> ReadyList; // frames with check sequence for the channel service
  std::deque<std::string> Window;    // info fields sent and not yet acknowledged
  uint8_t State = LinkNoLink;
  uint16_t RetryCount = 0;
  std::string RemoteCall; // CALL-SSID
  std::string OwnCall;    // CALL-SSID
  std::string Path;       // digipeaters CALL-SSID joined by ","
  int32_t Owner = -1;     // client id, -1 for none
  std::string Direction;  // "Incoming" or "Outgoing"
  int32_t TXPkt = 0;
  int32_t TXByte = 0;
  int32_t RXPkt = 0;
  int32_t RXByte = 0;
  int32_t FCPkt = 0;
  TLinkTime SessionBegin{};
  TLinkTime SessionEnd{};
  int32_t RXSnapshot = 0;
  int32_t TXSnapshot = 0;
  // The rates last shown for this link, so that a row always shows its own link's figures.
  int32_t CpsTX = 0;
  int32_t CpsRX = 0;
};

// AX25Port[channel 1..4][slot 0..31]; element 0 of the channel index is unused.
extern TPerChannel<std::array<TAX25Port, LinkSlots>> AX25Port;

// Per-channel lists.
extern TPerChannel<TFrameQueue> TXQueue;
extern TPerChannel<std::vector<std::string>> ExcludeCallsignsList;
extern TPerChannel<std::vector<std::string>> ExcludeAPRSFrmTypeList;
extern TPerChannel<std::vector<std::string>> MyDigiCallList;

// Queues fed by clients drain only when the channel is granted, so they are bounded; what
// does not fit is refused and counted here.
constexpr std::size_t TXQueueMaxFrames = 1000;
constexpr std::size_t TXQueueMaxBytes = 4u << 20;
constexpr std::size_t DataQueueMaxItems = 1000;
constexpr std::size_t DataQueueMaxBytes = 4u << 20;
extern TPerChannel<uint32_t> TXQueueRefused;
extern TPerChannel<uint32_t> DataQueueRefused;

// One registered call (CALL-SSID) and the client that registered it.
struct TRegisteredCall {
  std::string Call;
  int32_t Handle = -1;
};
extern std::vector<TRegisteredCall> CallRegistry;

// Table life cycle: both leave every slot and list in its initial state.
void InitLinkTable();
void FreeLinkTable();
void ResetLinkStats(uint8_t ch, int slot);
void ClearInfoSlots(uint8_t ch, int slot);

// Record resets shared by the link layer and the registry.
void ResetLinkTimers(uint8_t ch, int slot);
void ResetConnection(uint8_t ch, int slot);
// Takes the I frames off the slot's ready list; its other frames still leave.
void DropQueuedIFrames(uint8_t ch, int slot);

// Whether a frame of this many bytes fits in the channel's transmit queue.
bool TXQueueHasRoom(uint8_t ch, std::size_t frameBytes);
// Bounded appends; false (and counted) when the queue is full.
bool AppendTXQueue(uint8_t ch, std::string frame);
bool AppendDataQueue(uint8_t ch, int slot, std::string data);

// Call registry. A client acts only on its own entries and links.
bool RegisterCall(int32_t handle, std::string_view call);
void UnregisterCall(int32_t handle, std::string_view call);
void AgwClientGone(int32_t handle);
int32_t FindRegisteredOwner(std::string_view call);
bool IsRegisteredDest(std::string_view addrText);

// Settings lists.
void ParseCallList(std::string_view text, std::vector<std::string>& list);
void ParseByteList(std::string_view text, std::vector<std::string>& list);

// Frame tests and link stores on an address text.
bool IsExcludedCall(uint8_t ch, std::string_view addrText);
bool IsExcludedFrameType(uint8_t ch, uint8_t type, std::string_view info);
void StoreRemoteCall(uint8_t ch, int slot, std::string_view addrText);
void StoreOwnCall(uint8_t ch, int slot, std::string_view addrText);
void StoreDigiPath(uint8_t ch, int slot, std::string_view addrText);

// The look-up of every call list: ASCII letter case is ignored.
bool CallListContains(const std::vector<std::string>& list, std::string_view call);
