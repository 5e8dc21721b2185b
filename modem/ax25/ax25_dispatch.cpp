// The receive side of the link layer: what a received frame does to the links, the
// answers it gets, its copies to the clients and the monitor, and the digipeater.
#include "ax25.h"
#include "ax25_l2.h"
#include "ax25_statlog.h"
#include "kv_settings.h"

#include <algorithm>

namespace {

constexpr uint8_t LinkPID = 0xF0;

bool ValidSlot(uint8_t ch, int slot) {
  return ch >= 1 && ch <= MaxChannels && slot >= 0 && slot < LinkSlots;
}

TLinkTime Now() {
  return LinkOutCalls.Now ? LinkOutCalls.Now() : std::chrono::system_clock::now();
}

// A response to the reply address; an address the codec refuses gets no answer.
void Answer(uint8_t ch, int slot, std::string_view address, uint8_t cls, uint8_t type, uint8_t pf,
            uint8_t nr) {
  TFrameFault fault = TFrameFault::None;
  const std::string f = BuildFrame("", address, LinkPID, nr, 0, cls, type, pf, 0, &fault);
  if (fault == TFrameFault::None) QueueLinkFrame(ch, slot, f);
}

void NotifyDisconnected(int32_t owner, uint8_t ch, std::string_view address) {
  if (LinkOutCalls.AgwNotifyDisconnected) LinkOutCalls.AgwNotifyDisconnected(owner, ch, 1, address);
}

// A link ended by the peer: the slot is free for the next one, with nothing left of this.
void EndLink(uint8_t ch, int slot) {
  TAX25Port& p = AX25Port[ch][slot];
  ClearLinkRecord(ch, slot);
  p.RemoteCall.clear();
  p.OwnCall.clear();
  p.Path.clear();
  p.State = LinkNoLink;
}

void CopyToClients(uint8_t ch, const std::string& frame) {
  if (AGWServerEnabled && LinkOutCalls.AgwSendRawFrame) LinkOutCalls.AgwSendRawFrame(ch, frame);
  if (KISSServerEnabled && LinkOutCalls.SendKissFrameToClients)
    LinkOutCalls.SendKissFrameToClients(ch, frame);
}

void Monitor(uint8_t ch, const std::string& frame, std::string_view kind, bool highlight) {
  if (LinkOutCalls.AddMonitorFrame) LinkOutCalls.AddMonitorFrame(ch, frame, kind, 0, highlight);
}

// The peer's N(R) as the RR, REJ and I-frame handlers use it. An N(R) beyond what was sent
// is ignored rather than allowed to discard unacknowledged info fields; the next poll
// brings the two ends together again.
void TakeNr(uint8_t ch, int slot, std::string_view address, uint8_t nr) {
  TAX25Port& p = AX25Port[ch][slot];
  if (!NrWithinWindow(ch, slot, nr)) return;
  const bool accepted = InAcceptanceSet(ch, slot, nr);
  if (p.State == LinkWaitAck) AckFrames(ch, slot, nr);
  if (p.State == LinkChkLink || accepted) {
    ResetLinkTimers(ch, slot);
    p.State = LinkUp;
    AX25SendWindow(ch, slot, address, nr);
  }
}

} // namespace

void SendDM(uint8_t ch, int slot, std::string_view address) {
  if (ValidSlot(ch, slot)) Answer(ch, slot, address, ClassU, FrameDM, 1, 0);
}

void ReceiveUI() {}

void ReceiveRR(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t pf,
               uint8_t nr) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  if (p.State == LinkTryLink) return;
  if (cmd == 0)
    TakeNr(ch, slot, address, nr);
  else
    Answer(ch, slot, address, ClassS, FrameRR, pf, p.VR);
  p.T3 = 0;
}

void ReceiveRNR(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t, uint8_t nr) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  if (p.State == LinkTryLink) return;
  if (cmd == 0) {
    if (p.State == LinkWaitAck && NrWithinWindow(ch, slot, nr)) AckFrames(ch, slot, nr);
    ResetLinkTimers(ch, slot);
    p.State = LinkChkLink;
  } else {
    Answer(ch, slot, address, ClassS, FrameRR, 1, p.VR);
  }
  p.T3 = 0;
}

void ReceiveREJ(uint8_t ch, int slot, std::string_view address, uint8_t cmd, uint8_t, uint8_t nr) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  if (p.State == LinkTryLink) return;
  if (cmd == 0) {
    if (NrWithinWindow(ch, slot, nr)) {
      ResetLinkTimers(ch, slot);
      p.State = LinkUp;
      AX25SendWindow(ch, slot, address, nr);
    }
  } else {
    Answer(ch, slot, address, ClassS, FrameRR, 1, p.VR);
  }
  p.T3 = 0;
}

void ReceiveIFrame(int32_t owner, uint8_t ch, int slot, uint8_t pf, uint8_t ns, uint8_t nr,
                   const std::string& info, std::string_view address, uint8_t pid) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  if (p.State == LinkTryLink) return;
  TakeNr(ch, slot, address, nr);
  // The window sent on the N(R) may have ended a link whose frames cannot be built.
  if (p.State == LinkNoLink) return;
  ns &= 7;
  if (ns == p.VR) {
    ++p.RXPkt;
    p.RXByte += static_cast<int32_t>(info.size());
    p.VR = static_cast<uint8_t>((p.VR + 1) & 7);
    p.InfoSlots[ns] = info;
    const std::string data = info + DeliverInSequence(ch, slot);
    if (LinkOutCalls.AgwSendConnectedData)
      LinkOutCalls.AgwSendConnectedData(owner, ch, pid, address, data);
    Answer(ch, slot, address, ClassS, FrameRR, pf, p.VR);
  } else {
    if (info != p.InfoSlots[ns]) StoreOutOfSequence(ch, slot, ns, info);
    Answer(ch, slot, address, ClassS, FrameREJ, pf, p.VR);
  }
  p.T3 = 0;
}

// The notices of a link that ends here go to the client that holds the slot; a new link
// belongs to `owner`, the client that registered the called station.
void ReceiveSABM(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  // Empty I frames move the sequence numbers without a byte, so the numbers the peer has
  // moved count too: kept on, an old V(R) or V(A) would meet the restarted peer's fresh
  // numbering with N(R) values it takes as acknowledging its data. V(S) alone does not
  // count: it moves as soon as this end sends, perhaps before the peer has had the UA that
  // its repeated SABM asks for, and a window numbered from V(A) = 0 suits a fresh peer.
  const bool traffic =
      p.TXByte > 0 || p.RXByte > 0 || !p.OutOfSeq.empty() || p.VR != 0 || p.VA != 0;
  if (p.State == LinkTryLink) {
    NotifyDisconnected(p.Owner, ch, address);
    ClearLinkRecord(ch, slot);
    p.ReadyList.clear();
    p.State = LinkNoLink;
  } else if (p.State != LinkNoLink && traffic) {
    p.SessionEnd = Now();
    NotifyDisconnected(p.Owner, ch, address);
    SaveSessionStat(ch, slot);
    ClearLinkRecord(ch, slot);
    p.ReadyList.clear();
    p.State = LinkNoLink;
  }
  if (p.State == LinkNoLink) {
    if (LinkOutCalls.AgwNotifyConnected) LinkOutCalls.AgwNotifyConnected(owner, ch, 1, address);
    ClearLinkRecord(ch, slot);
    p.State = LinkUp;
    p.SessionBegin = Now();
    p.Direction = "Incoming";
    p.Owner = owner;
  }
  Answer(ch, slot, address, ClassU, FrameUA, 1, 0);
}

void ReceiveDISC(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  p.SessionEnd = Now();
  NotifyDisconnected(owner, ch, address);
  SaveSessionStat(ch, slot);
  if (p.State == LinkTryLink)
    SendDM(ch, slot, address);
  else
    Answer(ch, slot, address, ClassU, FrameUA, 1, 0);
  EndLink(ch, slot);
}

void ReceiveDM(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  AX25Port[ch][slot].SessionEnd = Now();
  NotifyDisconnected(owner, ch, address);
  SaveSessionStat(ch, slot);
  EndLink(ch, slot);
}

void ReceiveUA(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  TAX25Port& p = AX25Port[ch][slot];
  const bool completes = p.State == LinkTryLink;
  if (completes) {
    p.SessionBegin = Now();
    p.State = LinkUp;
    if (LinkOutCalls.AgwNotifyConnected) LinkOutCalls.AgwNotifyConnected(owner, ch, 0, address);
  }
  ResetLinkTimers(ch, slot);
  // Data the client queued while the link was being set up goes out now.
  if (completes && !p.DataQueue.empty()) AX25SendWindow(ch, slot, address, p.VS);
}

void ReceiveFRMR(int32_t owner, uint8_t ch, int slot, std::string_view address) {
  if (!ValidSlot(ch, slot)) return;
  AX25Port[ch][slot].SessionEnd = Now();
  NotifyDisconnected(owner, ch, address);
  SaveSessionStat(ch, slot);
  SendDM(ch, slot, address);
  EndLink(ch, slot);
}

void Digipeat(uint8_t ch, const std::string& frame) {
  if (ch < 1 || ch > MaxChannels || MyDigiCallList[ch].empty() || frame.size() < 2) return;
  std::string body = frame.substr(0, frame.size() - 2);
  const std::size_t limit = std::min<std::size_t>(body.size(), 70);
  bool marked = false;
  for (std::size_t pos = 0; pos < limit; ++pos) {
    const auto b = static_cast<uint8_t>(body[pos]);
    if (pos % 7 == 6 && pos / 7 >= 2 && !(b & 0x80)) {
      std::string call;
      for (std::size_t k = pos - 6; k < pos; ++k)
        call += static_cast<char>(static_cast<uint8_t>(body[k]) >> 1);
      while (!call.empty() && call.back() == ' ')
        call.pop_back();
      call += "-" + std::to_string((b >> 1) & 0x0F);
      if (CallListContains(MyDigiCallList[ch], call)) {
        body[pos] = static_cast<char>(b | 0x80);
        marked = true;
      }
      break;
    }
    if (b & 1) break;
  }
  if (!marked) return;
  AppendFCS(body);
  AppendTXQueue(ch, std::move(body));
}

TSlotFound FindFreeConnection(uint8_t ch) {
  if (ch < 1 || ch > MaxChannels) return {};
  for (int slot = 0; slot < LinkSlots; ++slot)
    if (AX25Port[ch][slot].State == LinkNoLink) return {true, slot};
  return {};
}

TSlotFound FindConnection(uint8_t ch, std::string_view ownCall, std::string_view remoteCall) {
  if (ch < 1 || ch > MaxChannels) return {};
  for (int slot = 0; slot < LinkSlots; ++slot) {
    const TAX25Port& p = AX25Port[ch][slot];
    if (p.State != LinkNoLink && p.OwnCall == ownCall && p.RemoteCall == remoteCall)
      return {true, slot};
  }
  return {};
}

TSlotFound FindFrameConnection(uint8_t ch, std::string_view addrText) {
  if (ch < 1 || ch > MaxChannels) return {};
  for (int slot = 0; slot < LinkSlots; ++slot) {
    const TAX25Port& p = AX25Port[ch][slot];
    if (p.State != LinkNoLink && MatchRemoteCall(p.RemoteCall, addrText) &&
        MatchOwnCall(p.OwnCall, addrText) && MatchDigiPath(p.Path, addrText))
      return {true, slot};
  }
  return {};
}

bool HasConnectionViaOtherPath(uint8_t ch, std::string_view addrText) {
  if (ch < 1 || ch > MaxChannels) return false;
  return std::any_of(AX25Port[ch].begin(), AX25Port[ch].end(), [&](const TAX25Port& p) {
    return p.State != LinkNoLink && MatchRemoteCall(p.RemoteCall, addrText) &&
           MatchOwnCall(p.OwnCall, addrText) && !MatchDigiPath(p.Path, addrText);
  });
}

int32_t ConnectionOwner(uint8_t ch, int slot, bool found) {
  return found && ValidSlot(ch, slot) ? AX25Port[ch][slot].Owner : -1;
}

void AX25ReceiveFrame(uint8_t ch, const std::string& frame, std::string_view indicator) {
  if (ch < 1 || ch > MaxChannels) return;
  IconState = 1;
  const bool parsed = frame.size() >= 17;
  TParsedFrame f;
  bool excluded = false;
  if (parsed) {
    f = ParseFrame(frame);
    excluded = IsExcludedCall(ch, f.AddrText) || IsExcludedFrameType(ch, f.Type, f.Info);
  }
  if (!excluded && NonAX25Frm[ch]) CopyToClients(ch, frame);
  if (!parsed) return;
  // A frame the codec could not cut into calls and a control byte is no AX.25 frame.
  if (f.Fault != TFrameFault::None || !IsValidAddress(f.AddrText)) {
    if (NonAX25Frm[ch]) Monitor(ch, frame, "NON-AX25", excluded);
    return;
  }
  Monitor(ch, frame, indicator, excluded);
  if (!excluded && !NonAX25Frm[ch]) CopyToClients(ch, frame);
  if (excluded) return;

  Digipeat(ch, frame);

  TSlotFound found = FindFrameConnection(ch, f.AddrText);
  const bool registered = IsRegisteredDest(f.AddrText);
  const int32_t registrant = registered ? FindRegisteredOwner(GetDestCall(f.AddrText)) : -1;
  // A link's traffic goes to the client that holds it; the registrant only takes new links.
  const int32_t owner = found.Found ? ConnectionOwner(ch, found.Slot, true) : registrant;
  if (owner >= 0 && PathFullyRepeated(f.AddrText)) {
    const std::string reply = ReplyAddress(f.AddrText);
    if (registered && f.Type == FrameSABM && !found.Found &&
        !HasConnectionViaOtherPath(ch, f.AddrText)) {
      const TSlotFound free = FindFreeConnection(ch);
      if (free.Found) {
        StoreRemoteCall(ch, free.Slot, f.AddrText);
        StoreOwnCall(ch, free.Slot, f.AddrText);
        StoreDigiPath(ch, free.Slot, f.AddrText);
        found = free;
      } else {
        SendDM(ch, 0, reply);
      }
    }
    if (found.Found) {
      const int slot = found.Slot;
      switch (f.Type) {
      case FrameI:
        ReceiveIFrame(owner, ch, slot, f.PF, f.NS, f.NR, f.Info, reply, f.PID);
        break;
      case FrameRR:
        ReceiveRR(ch, slot, reply, f.Cmd, f.PF, f.NR);
        break;
      case FrameRNR:
        ReceiveRNR(ch, slot, reply, f.Cmd, f.PF, f.NR);
        break;
      case FrameREJ:
        ReceiveREJ(ch, slot, reply, f.Cmd, f.PF, f.NR);
        break;
      case FrameUI:
        ReceiveUI();
        break;
      case FrameDM:
        ReceiveDM(owner, ch, slot, reply);
        break;
      case FrameSABM:
        if (registered) ReceiveSABM(registrant, ch, slot, reply);
        break;
      case FrameDISC:
        ReceiveDISC(owner, ch, slot, reply);
        break;
      case FrameUA:
        ReceiveUA(owner, ch, slot, reply);
        break;
      case FrameFRMR:
        ReceiveFRMR(owner, ch, slot, reply);
        break;
      default:
        break;
      }
    } else if (f.Cmd == 1 && registered &&
               (f.Type == FrameI || f.Type == FrameRR || f.Type == FrameRNR || f.Type == FrameREJ ||
                f.Type == FrameDISC)) {
      SendDM(ch, 0, reply);
    }
  }
  if (AGWServerEnabled && LinkOutCalls.AgwMonitorFrame) LinkOutCalls.AgwMonitorFrame(ch, 1, frame);
}
