// The channel service: after every block of a channel, its busy state and DCD lamp, the
// timing of channel access, and on access the hand-over of the frames waiting to be sent
// into TXQueue, with their copies to the clients that watch the channel.
#pragma once

#include "kv_settings.h"

#include <cstdint>

extern TPerChannel<uint8_t> ChannelBusy;
extern TPerChannel<uint8_t> SlotWait;
extern TPerChannel<float> FreeTime;    // ms
extern TPerChannel<uint8_t> SlotState; // 0 waiting for SlotTime, 1 for the persistence delay
extern TPerChannel<float> PersistWait; // ms
extern TPerChannel<float> RespTimer;   // ms
extern TPerChannel<uint16_t> TXRotStart;

// Puts every channel's access timing back to its start (the random generator keeps its
// state: it is seeded once).
void InitChannelService();
// Restarts the persistence draws from a known seed, so that access patterns repeat.
void SeedPersistence(uint32_t seed);

// Delay in ms before an access slot opens, drawn for persistence p (the low byte of
// Persist) on channel ch.
float PersistenceDelay(uint8_t p, uint8_t ch);
// Runs after every block of `blockLength` samples of channel ch.
void ServiceChannel(uint8_t ch, uint16_t blockLength);
