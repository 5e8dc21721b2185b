#include "channel_service.h"

#include "ax25_demod.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "outcalls.h"

#include <algorithm>
#include <cmath>
#include <random>

TPerChannel<uint8_t> ChannelBusy;
TPerChannel<uint8_t> SlotWait;
TPerChannel<float> FreeTime;
TPerChannel<uint8_t> SlotState;
TPerChannel<float> PersistWait;
TPerChannel<float> RespTimer;
TPerChannel<uint16_t> TXRotStart;

namespace {

// Seeded once: two channels serviced at the same moment must not draw the same delay.
std::mt19937 PersistRandom{std::random_device{}()};

} // namespace

void InitChannelService() {
  ChannelBusy.fill(0);
  SlotWait.fill(0);
  FreeTime.fill(0);
  SlotState.fill(0);
  PersistWait.fill(0);
  RespTimer.fill(0);
  TXRotStart.fill(0);
}

void SeedPersistence(uint32_t seed) {
  PersistRandom.seed(seed);
}

float PersistenceDelay(uint8_t p, uint8_t ch) {
  // The settings keep Persist within 32..255; 0 would divide by zero.
  p = std::max<uint8_t>(p, 1);
  const float ratio = 256.0f / p;
  const auto range = static_cast<uint32_t>(std::nearbyint(ratio * ratio));
  std::uniform_int_distribution<uint32_t> draw(0, std::max<uint32_t>(range, 1) - 1);
  return static_cast<float>(draw(PersistRandom)) * 0.5f * SlotTime[ch];
}

void ServiceChannel(uint8_t ch, uint16_t blockLength) {
  if (ch < 1 || ch > MaxChannels) return;
  const float duration = blockLength * 1000.0f / RXSampleRateCorr;
  SlotWait[ch] = 1;
  ChannelBusy[ch] = DcdCount[ch] <= 0 ? 1 : 0;
  if (DcdHold[ch] != 0) ChannelBusy[ch] = 1;
  if (ch <= 2 && ModemOutCalls.SetDcdLamp) ModemOutCalls.SetDcdLamp(ch, ChannelBusy[ch] != 0);

  bool granted = true;
  if (!FullDuplex[ch]) {
    if (RespTime[ch] > RespTimer[ch]) RespTimer[ch] += duration;
    FreeTime[ch] += duration;
    if (ChannelBusy[ch]) {
      FreeTime[ch] = 0;
      SlotState[ch] = 0;
    }
    if (SlotState[ch] == 0) {
      if (FreeTime[ch] >= SlotTime[ch]) {
        SlotState[ch] = 1;
        PersistWait[ch] = PersistenceDelay(static_cast<uint8_t>(Persist[ch] & 0xFF), ch);
      }
    } else if (FreeTime[ch] >= SlotTime[ch] + PersistWait[ch]) {
      SlotWait[ch] = 0;
      FreeTime[ch] = 0;
      SlotState[ch] = 0;
    }
    // The response time only holds back a channel that carries two or more links.
    const auto links = std::count_if(AX25Port[ch].begin(), AX25Port[ch].end(),
                                     [](const TAX25Port& p) { return p.State != LinkNoLink; });
    if (links < 2) RespTimer[ch] = RespTime[ch];
    granted = SlotWait[ch] == 0 && RespTimer[ch] >= RespTime[ch];
  }
  if (TXRotate)
    for (uint8_t c = 1; c <= MaxChannels; ++c)
      if (TXState[c] == 2) granted = false;
  if (TXState[ch] == 2) granted = false;
  if (!granted) return;

  auto& queue = TXQueue[ch];
  // One slot's frames per access, going round from where the last round stopped.
  uint16_t i = TXRotStart[ch] % LinkSlots;
  for (int step = 0; step < LinkSlots; ++step) {
    auto& ready = AX25Port[ch][i].ReadyList;
    if (!ready.empty()) {
      CollectFrames(ch, i, ready);
      for (auto& f : ready)
        queue.push_back(std::move(f));
      ready.clear();
    }
    i = static_cast<uint16_t>((i + 1) % LinkSlots);
    if (!queue.empty()) {
      TXRotStart[ch] = i;
      break;
    }
  }

  if (KISSServerEnabled) {
    if (ModemOutCalls.SendKissFrameToClients)
      for (const auto& f : queue)
        ModemOutCalls.SendKissFrameToClients(ch, f);
    // The KISS clients' own frames are not sent back to them.
    if (ModemOutCalls.KissTakeTxFrames)
      for (auto& f : ModemOutCalls.KissTakeTxFrames(ch)) {
        if (AGWServerEnabled && ModemOutCalls.AgwSendRawFrame) ModemOutCalls.AgwSendRawFrame(ch, f);
        queue.push_back(std::move(f));
      }
    if (ModemOutCalls.KissAckPendingToReady) ModemOutCalls.KissAckPendingToReady(ch);
  }
  // The satellite kinds only receive: what was queued has reached its watchers and ends here.
  if (ModemKind[ch] >= 128) queue.clear();
  if (!queue.empty() && TXState[ch] == 0) {
    RespTimer[ch] = 0;
    if (ModemOutCalls.StartTransmit) ModemOutCalls.StartTransmit(ch);
  }
}
