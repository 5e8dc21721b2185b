#include "ax25_l2.h"

#include "ax25.h"
#include "ax25_statlog.h"
#include "kv_settings.h"

#include <algorithm>

TLinkOutCalls LinkOutCalls;
TPerChannel<uint8_t> LinkCount;

namespace {

// PID placed on every frame a link builds.
constexpr uint8_t LinkPID = 0xF0;

bool ValidSlot(uint8_t ch, int slot) {
  return ch >= 1 && ch <= MaxChannels && slot >= 0 && slot < LinkSlots;
}

// Sequence numbers are modulo 8: Mod8(9) = 1 and Mod8(-1) = 7, so differences wrap correctly.
uint8_t Mod8(int v) {
  return static_cast<uint8_t>(v & 7);
}

TLinkTime Now() {
  // The Now hook lets tests fix the session times.
  return LinkOutCalls.Now ? LinkOutCalls.Now() : std::chrono::system_clock::now();
}

std::string WithPath(std::string_view address, const std::string& path) {
  std::string a(address);
  // The stored path follows the address after a comma, in NormalizePath's form.
  if (!path.empty()) a += "," + NormalizePath(path);
  return a;
}

// Every frame a link sends is a command. A frame whose address the codec refuses would go
// out without an address field, so it is not queued; false tells the caller.
bool QueueCommand(uint8_t ch, int slot, std::string_view info, std::string_view address, uint8_t nr,
                  uint8_t ns, uint8_t cls, uint8_t type, uint8_t pf = 1) {
  TFrameFault fault = TFrameFault::None;
  std::string f = BuildFrame(info, address, LinkPID, nr, ns, cls, type, pf, 1, &fault);
  if (fault != TFrameFault::None) return false;
  QueueLinkFrame(ch, slot, f);
  return true;
}

// A link whose calls cannot be put on the air can never be answered: it ends at once, as
// one whose peer stopped answering, with its notice (its DISC too goes only if it builds).
void FailLink(uint8_t ch, int slot) {
  // Remote call first, then own call, the order AX25Disconnect and the client notice use.
  const TAX25Port& p = AX25Port[ch][slot];
  AX25Disconnect(p.Owner, ch, slot, p.RemoteCall + "," + p.OwnCall);
}

bool SendIFrame(uint8_t ch, int slot, std::string_view address, const std::string& info, uint8_t ns,
                uint8_t pf) {
  return QueueCommand(ch, slot, info, address, AX25Port[ch][slot].VR, ns, ClassI, FrameI, pf);
}

bool SendWindowBatch(uint8_t ch, int slot, std::string_view address) {
  const TAX25Port& p = AX25Port[ch][slot];
  const std::size_t n = p.Window.size();
  // The window is sent numbered from V(A), and only the last frame carries P so the peer answers
  // once: three frames with V(A)=6 go out as N(S) 6, 7, 0 with P on 0. The first refused frame
  // stops the batch.
  for (std::size_t i = 0; i < n; ++i)
    if (!SendIFrame(ch, slot, address, p.Window[i], Mod8(p.VA + static_cast<int>(i)),
                    i + 1 == n ? 1 : 0))
      return false;
  return true;
}

void QueueSABM(uint8_t ch, int slot, std::string_view address) {
  TAX25Port& p = AX25Port[ch][slot];
  // The SABM carries the stored digipeater path; RetryCount counts attempts against the tick's
  // retry limit.
  if (!QueueCommand(ch, slot, "", WithPath(address, p.Path), 0, 0, ClassU, FrameSABM)) {
    FailLink(ch, slot);
    return;
  }
  ++p.RetryCount;
}

} // namespace

void InitLinkLayer() {
  LinkCount.fill(0);
}

void ClearLinkRecord(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  // A slot is reused for later links, so nothing of the last one may carry over: not the
  // retry count and timers, not V(A), and not the I frames still waiting to be sent.
  ResetLinkTimers(ch, slot);
  // ResetConnection also clears the statistics and info slots.
  ResetConnection(ch, slot);
  DropQueuedIFrames(ch, slot);
  AX25Port[ch][slot].VA = 0;
}

void QueueLinkFrame(uint8_t ch, int slot, const std::string& frame) {
  if (!ValidSlot(ch, slot)) return;
  auto& list = AX25Port[ch][slot].ReadyList;
  // An identical frame already waiting is not queued twice, so repeated polls before the channel
  // drains add nothing.
  if (std::find(list.begin(), list.end(), frame) != list.end()) return;
  list.push_back(frame);
}

void FillWindow(uint8_t ch, int slot) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // Data is taken until the window holds Maxframe[ch] items; V(S) then becomes V(A) plus the
  // window size, and the send mark follows: V(A)=6 with three items gives V(S)=1.
  p.VA = p.VS;
  while (!p.DataQueue.empty() && p.Window.size() < Maxframe[ch]) {
    p.Window.push_back(std::move(p.DataQueue.front()));
    p.DataQueue.pop_front();
  }
  p.VS = Mod8(p.VS + static_cast<int>(p.Window.size()));
  // The send mark is the upper bound the acceptance checks measure N(R) against.
  p.SendMark = p.VS;
}

void AckFrames(uint8_t ch, int slot, uint8_t nr) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  nr = Mod8(nr);
  // Walks V(A) up to N(R), popping one window entry per step and counting its packets and bytes as
  // sent; steps beyond the window's length pop nothing. V(A)=6 and N(R)=1 pop three frames, 6, 7
  // and 0.
  for (uint8_t k = p.VA; k != nr; k = Mod8(k + 1)) {
    if (p.Window.empty()) continue;
    ++p.TXPkt;
    p.TXByte += static_cast<int32_t>(p.Window.front().size());
    p.Window.pop_front();
  }
  p.VA = nr;
}

bool InAcceptanceSet(uint8_t ch, int slot, uint8_t nr) {
  if (!ValidSlot(ch, slot)) return false;
  const TAX25Port& p = AX25Port[ch][slot];
  // Distances from V(S) modulo 8: with V(S)=5 and send mark 7, N(R) 5, 6 and 7 are accepted and 0
  // (distance 3) is not.
  return Mod8(nr - p.VS) <= Mod8(p.SendMark - p.VS);
}

bool NrWithinWindow(uint8_t ch, int slot, uint8_t nr) {
  if (!ValidSlot(ch, slot)) return false;
  const TAX25Port& p = AX25Port[ch][slot];
  // The same from V(A): V(A)=6 and send mark 1 accept N(R) 6, 7, 0 and 1, and refuse 2.
  return Mod8(nr - p.VA) <= Mod8(p.SendMark - p.VA);
}

void AX25SendWindow(uint8_t ch, int slot, std::string_view address, uint8_t n) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // Only a link that is up sends; while it waits for an acknowledgement nothing new goes out.
  if (p.State != LinkUp) return;
  p.PollResends = 0;
  // n is the peer's N(R): V(S) goes back to it and everything below is acknowledged, so
  // unacknowledged frames are sent again from there.
  p.VS = Mod8(n);
  AckFrames(ch, slot, n);
  DropQueuedIFrames(ch, slot);
  bool sent = false;
  bool refused = false;
  // With TXFrmMode 1 and two or more unacknowledged frames, only the oldest is sent, with P, and
  // V(S) moves by one; otherwise the window is refilled and sent whole.
  if (TXFrmMode[ch] == 1 && p.Window.size() >= 2) {
    refused = !SendIFrame(ch, slot, address, p.Window.front(), p.VA, 1);
    p.VS = Mod8(p.VS + 1);
    sent = true;
  } else {
    FillWindow(ch, slot);
    if (!p.Window.empty()) {
      refused = !SendWindowBatch(ch, slot, address);
      sent = true;
    }
  }
  if (refused) {
    FailLink(ch, slot);
    return;
  }
  // Anything sent waits for its acknowledgement with fresh timers; a refused frame has already
  // ended the link above.
  if (sent) {
    p.State = LinkWaitAck;
    ResetLinkTimers(ch, slot);
  }
}

void AX25CheckLink(uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  p.State = LinkChkLink;
  const std::string a = WithPath(address, p.Path);
  bool queued;
  if (!p.Window.empty() && p.PollResends < 2 && !p.Window.front().empty() &&
      p.Window.front().size() <= IPOLL[ch]) {
    queued = SendIFrame(ch, slot, a, p.Window.front(), p.VA, 1);
    ++p.PollResends;
  } else {
    queued = QueueCommand(ch, slot, "", a, p.VR, 0, ClassS, FrameRR);
  }
  if (!queued) {
    FailLink(ch, slot);
    return;
  }
  // Each poll counts as a retry toward Retries[ch].
  ++p.RetryCount;
}

void AX25Connect(uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // A link that is already up is not restarted.
  if (p.State == LinkUp) return;
  ResetConnection(ch, slot);
  p.VA = 0;
  p.State = LinkTryLink;
  QueueSABM(ch, slot, address);
}

void AX25Disconnect(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // An ended link is left alone, so repeated calls notify the client once.
  if (p.State == LinkNoLink) return;
  if (LinkOutCalls.AgwNotifyDisconnected) LinkOutCalls.AgwNotifyDisconnected(owner, ch, 0, address);
  // The address with path is built before the path is cleared below.
  const std::string a = WithPath(address, p.Path);
  p.SessionEnd = Now();
  // Statistics are saved after SessionEnd is set and before ClearLinkRecord resets them.
  SaveSessionStat(ch, slot);
  ClearLinkRecord(ch, slot);
  p.State = LinkNoLink;
  p.RemoteCall.clear();
  p.OwnCall.clear();
  p.Path.clear();
  QueueCommand(ch, slot, "", a, 0, 0, ClassU, FrameDISC);
}

void StoreOutOfSequence(uint8_t ch, int slot, uint8_t ns, std::string_view info) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // How far ahead of V(R) the frame is, modulo 8; only 1 to FrameCollector[ch] ahead is kept:
  // V(R)=2 and N(S)=5 is 3 ahead.
  const uint8_t ahead = Mod8(ns - p.VR);
  if (ahead < 1 || ahead > FrameCollector[ch]) return;
  // A second copy of the same N(S) is ignored; the first one stored is kept.
  for (const std::string& e : p.OutOfSeq)
    if (!e.empty() && static_cast<uint8_t>(e[0]) == ns) return;
  // Each entry is N(S) as its first byte, then the info.
  std::string entry(1, static_cast<char>(ns));
  entry += info;
  p.OutOfSeq.push_back(std::move(entry));
}

std::string DeliverInSequence(uint8_t ch, int slot) {
  std::string out;
  if (!ValidSlot(ch, slot)) return out;
  TAX25Port& p = AX25Port[ch][slot];
  bool delivered = true;
  // Passes repeat until one delivers nothing, so entries leave in V(R) order whatever order they
  // were stored in: stored as 4 then 3 with V(R)=3, they come out as 3 then 4.
  while (delivered) {
    delivered = false;
    for (auto it = p.OutOfSeq.begin(); it != p.OutOfSeq.end();) {
      if (it->empty() || static_cast<uint8_t>((*it)[0]) != p.VR) {
        ++it;
        continue;
      }
      const std::string info = it->substr(1);
      it = p.OutOfSeq.erase(it);
      // The delivered info is also recorded under its sequence number.
      p.InfoSlots[p.VR] = info;
      p.VR = Mod8(p.VR + 1);
      out += info;
      ++p.RXPkt;
      // FCPkt counts frames delivered from the collector.
      ++p.FCPkt;
      p.RXByte += static_cast<int32_t>(info.size());
      delivered = true;
    }
  }
  return out;
}

// Thins a slot's waiting frames so only those still meaningful for the current counters remain.
void CollectFrames(uint8_t ch, int slot, std::deque<std::string>& list) {
  if (!ValidSlot(ch, slot) || list.empty()) return;
  const TAX25Port& p = AX25Port[ch][slot];
  std::vector<TParsedFrame> parsed;
  parsed.reserve(list.size());
  for (const std::string& f : list)
    parsed.push_back(ParseFrame(f));
  auto is = [](const TParsedFrame& f, uint8_t type) {
    return f.Fault == TFrameFault::None && f.Type == type;
  };
  auto current = [&](const TParsedFrame& f) { return f.NR == p.VR; };

  // A final REJ response anywhere stops this scan; before it, a final RR response with current
  // N(R) is noted.
  bool finalRej = false, currentFinalRR = false, currentRej = false;
  for (const TParsedFrame& f : parsed) {
    if (is(f, FrameREJ) && f.Cmd == 0 && f.PF == 1) {
      finalRej = true;
      break;
    }
    if (is(f, FrameRR) && f.Cmd == 0 && f.PF == 1 && current(f)) currentFinalRR = true;
  }

  std::vector<bool> keep(list.size(), true);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const TParsedFrame& f = parsed[i];
    if (!is(f, FrameREJ) || f.Cmd != 0) continue;
    // REJ responses with a stale N(R) go, and non-final ones too when a final REJ is present; any
    // current REJ response marks RR responses as redundant.
    if (!current(f) || (f.PF == 0 && finalRej)) keep[i] = false;
    if (current(f)) currentRej = true;
  }

  // Frames sent but not yet acknowledged, modulo 8.
  const uint8_t outstanding = Mod8(p.VS - p.VA);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!keep[i]) continue;
    const TParsedFrame& f = parsed[i];
    if (is(f, FrameRR) && f.Cmd == 0) {
      // RR responses stay only when current; non-final ones go when a current final RR exists, and
      // all go once a current REJ response was seen.
      if (!current(f) || (f.PF == 0 && currentFinalRR) || currentRej) keep[i] = false;
    } else if (is(f, FrameRR)) {
      // RR commands are dropped while the link is up or waiting for an acknowledgement.
      if (p.State == LinkUp || p.State == LinkWaitAck) keep[i] = false;
    } else if (is(f, FrameI)) {
      if (Mod8(f.NS - p.VA) >= outstanding) {
        keep[i] = false;
      } else if (!current(f)) {
        list[i] = BuildFrame(f.Info, AddressTextToCalls(f.AddrText), f.PID, p.VR, f.NS, ClassI,
                             FrameI, f.PF, f.Cmd);
      }
    } else if (is(f, FrameSABM)) {
      // A SABM stays only while the link is still being set up.
      if (p.State != LinkTryLink) keep[i] = false;
    }
  }
  std::size_t i = 0;
  // remove_if tests each element once, in order, so the counter i lines up with keep.
  std::erase_if(list, [&](const std::string&) { return !keep[i++]; });
}

void CountActiveLinks(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels) return;
  LinkCount[ch] =
      static_cast<uint8_t>(std::count_if(AX25Port[ch].begin(), AX25Port[ch].end(),
                                         [](const TAX25Port& p) { return p.State != LinkNoLink; }));
}

void AX25TimerTick() {
  TimerEvent = 4;
  // Only channels 1 and 2 get link timers.
  for (uint8_t ch = 1; ch <= 2; ++ch) {
    float frack = static_cast<float>(FrackTime[ch]);
    if (DynamicFrack[ch]) {
      CountActiveLinks(ch);
      const int n = LinkCount[ch];
      // With dynamic FRACK each active link after the first adds half the base: FrackTime 3 and
      // three links give 3 + 3*2*0.5 = 6.
      if (n >= 1) frack = static_cast<float>(FrackTime[ch] + FrackTime[ch] * (n - 1) * 0.5);
    }
    for (int slot = 0; slot < LinkSlots; ++slot) {
      TAX25Port& p = AX25Port[ch][slot];
      if (p.State == LinkNoLink) continue;
      // T1 runs only while the channel is not in TXState 2 and nothing waits on the slot's ready
      // list.
      if (TXState[ch] != 2 && p.ReadyList.empty()) ++p.T1;
      const std::string address = p.RemoteCall + "," + p.OwnCall;
      const int d = CountDigis(p.Path);
      // Limit in ticks: 10 per FRACK unit plus 20 per digipeater: FRACK 3 with one digipeater
      // gives 60 + 30 = 90.
      const double limit = 20.0 * d * frack + 10.0 * frack;
      if (static_cast<double>(p.T1) >= limit) {
        // Retries used up: the link ends, and the switch below then finds No link and does
        // nothing.
        if (p.RetryCount >= Retries[ch]) {
          p.RetryCount = 0;
          AX25Disconnect(p.Owner, ch, slot, address);
        }
        switch (p.State) {
        case LinkChkLink:
        case LinkWaitAck:
          AX25CheckLink(ch, slot, address);
          break;
        case LinkTryLink:
          // Only the SABM is repeated: data the client queued meanwhile waits for the link.
          QueueSABM(ch, slot, address);
          break;
        default:
          break;
        }
        p.T1 = 0;
        // A link that has just ended must not be polled on its freed slot.
        if (p.State == LinkNoLink) continue;
      }
      // T3 reaching IdleTime[ch]*10 ticks sends a poll and restarts both timers.
      if (p.T3 >= static_cast<uint32_t>(IdleTime[ch]) * 10u) {
        AX25CheckLink(ch, slot, address);
        p.T1 = 0;
        p.T3 = 0;
      }
      // T3 counts only while the link is up, so any other state leaves it where it is.
      if (p.State == LinkUp) ++p.T3;
    }
    if (TXState[ch] != 2 && KISSServerEnabled && LinkOutCalls.KissSendAckMode)
      LinkOutCalls.KissSendAckMode(ch);
  }
}
