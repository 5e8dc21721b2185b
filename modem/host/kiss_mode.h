// The KISS TCP server: every frame the modem hands over goes to every client as a KISS
// data frame; what clients send is cut at FEND, unescaped and queued per channel for the
// channel service; ACKMODE frames are answered once the channel service has taken them.
//
// Runs on the Qt event loop of the one thread (QTcpServer, non-blocking). Frames inside
// the modem program end in their two check-sequence bytes; clients never see those.
#pragma once

#include "ax25_frame_queue.h"
#include "kv_settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

constexpr uint8_t FEND = 0xC0;
constexpr uint8_t FESC = 0xDB;
constexpr uint8_t TFEND = 0xDC;
constexpr uint8_t TFESC = 0xDD;

constexpr uint8_t KissCmdData = 0x00;
constexpr uint8_t KissCmdAckMode = 0x0C;

// Bytes a client may send between two FENDs; more without a FEND closes the client, and
// a longer piece that arrives with its FEND is dropped whole.
constexpr std::size_t KissMaxPiece = 65535;
// Per-channel lists: far above what a client queues between two channel accesses, so
// that a client sending while sound input stands still cannot exhaust memory.
constexpr std::size_t KissMaxQueuedFrames = 1000;
constexpr std::size_t KissMaxQueuedBytes = 4 * 1024 * 1024;
// Output waiting for a client that does not read; beyond it the client is dropped.
constexpr std::size_t KissMaxPendingOutput = 1024 * 1024;
// Connections beyond this many are closed as they come. With the per-client bound this
// also bounds all output waiting for clients.
constexpr std::size_t KissMaxClients = 32;
constexpr std::size_t KissMaxWaitingOutput = KissMaxClients * KissMaxPendingOutput;

// An ACKMODE identifier and the client (key of its row) that it is answered to.
struct TKissAck {
  std::string Client;
  std::string Id;
  bool operator==(const TKissAck&) const = default;
};

// Client table: parallel rows in order of connection, keyed by the client's id as
// decimal text. Ids are never reused within a run.
extern std::vector<std::string> KissClientSockets;
extern std::vector<std::string> KissClientBuffers;

// Per channel 1..4: frames from clients with their check sequence appended, the ACKMODE
// ids of those frames, and the ids whose frames the channel service has taken.
extern TPerChannel<TFrameQueue> KissTxFrames;
extern TPerChannel<std::vector<TKissAck>> KissAckPending;
extern TPerChannel<std::vector<TKissAck>> KissAckReady;
// Frames and ids refused because a list was full.
extern TPerChannel<uint32_t> KissDroppedFrames;
extern TPerChannel<uint32_t> KissDroppedAcks;

// The main window shows this as a modal warning box ("KISS port is busy!"). Not cleared
// by KissInit: it is wiring, set once at start-up.
extern std::function<void(std::string_view text)> KissShowWarning;

// Resets the client table and the per-channel lists (stopping the server first).
void KissInit();
// Stops the server, closes every client and empties every list.
void KissDone();

// Opens the listening socket on KISSServerPort, on all interfaces, when
// KISSServerEnabled; when the port cannot be opened the server stays inactive and
// KissShowWarning gets "KISS port is busy!".
void StartKissServer();
// Stops listening and closes every client.
void StopKissServer();
bool KissServerActive();
// The port actually listened on (KISSServerPort, or the one chosen for port 0); 0 when
// inactive.
uint16_t KissServerListenPort();
// Bytes written to clients and not yet sent, over all clients.
std::size_t KissWaitingOutput();

void KissClientConnect(uint64_t handle);
void KissClientDisconnect(uint64_t handle);
// Bytes just received from a client: cut at FEND and decode every complete piece.
void KissClientRead(uint64_t handle, std::string_view data);
// One piece cut out of a client's stream, without its FENDs; `client` is the key of the
// client's row, to which an ACKMODE answer goes.
void KissDecodeFrame(std::string_view piece, std::string_view client);

// KISS data frame for a frame with its check sequence; empty for 2 bytes or fewer.
std::string KissEncodeFrame(uint8_t ch, std::string_view frame);
// Sends a frame with its check sequence to every client, as one write per client.
void SendKissFrameToClients(uint8_t ch, const std::string& frame);

// For the channel service: takes (and clears) the channel's client frames, and moves the
// channel's pending ACKMODE ids on to the answer list.
std::vector<std::string> KissTakeTxFrames(uint8_t ch);
void KissAckPendingToReady(uint8_t ch);
// For the link timer tick: answers the channel's ready ids, each to its own client.
void KissSendAckMode(uint8_t ch);

// `text` with every non-overlapping occurrence of `pattern`, scanned from the left,
// replaced by `replacement`.
std::string KissReplaceAll(std::string_view text, std::string_view pattern,
                           std::string_view replacement);
