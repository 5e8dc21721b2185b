// Test helpers for the link layer: a recording sink on LinkOutCalls, a settable clock, and
// frames described by what ParseFrame finds in them (never by the layer's own fields).
#pragma once

#include "ax25.h"
#include "ax25_l2.h"
#include "ax25_links.h"
#include "kv_settings.h"

#include <chrono>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace linktest {

inline std::string TypeName(uint8_t type) {
  switch (type) {
  case FrameI:
    return "I";
  case FrameRR:
    return "RR";
  case FrameUI:
    return "UI";
  case FrameRNR:
    return "RNR";
  case FrameREJ:
    return "REJ";
  case FrameDM:
    return "DM";
  case FrameSABM:
    return "SABM";
  case FrameDISC:
    return "DISC";
  case FrameUA:
    return "UA";
  case FrameFRMR:
    return "FRMR";
  default:
    return "?" + std::to_string(type);
  }
}

// "I 2 5 C1": type, N(S) for I frames, N(R) for I and S frames, command or response and P/F.
inline std::string Describe(const std::string& frame) {
  const TParsedFrame f = ParseFrame(frame);
  if (f.Fault != TFrameFault::None) return "bad";
  std::string s = TypeName(f.Type);
  if (f.Class == ClassI) s += " " + std::to_string(f.NS);
  if (f.Class != ClassU) s += " " + std::to_string(f.NR);
  s += f.Cmd ? " C" : " R";
  s += std::to_string(f.PF);
  return s;
}

inline std::vector<std::string> DescribeAll(const std::deque<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& f : list)
    out.push_back(Describe(f));
  return out;
}

// One call that left the link layer, in a form easy to compare.
struct TEvent {
  std::string What; // "connected", "disconnected", "data", "raw", "kiss", "monitor", "agwmon"
  int32_t Handle = -1;
  uint8_t Ch = 0;
  int Value = 0;    // notice value, PID of data, direction of monitor copies
  std::string Text; // address, data or frame
  bool operator==(const TEvent&) const = default;
};

inline void PrintTo(const TEvent& e, std::ostream* os) {
  *os << e.What << " " << e.Handle << " ch " << int(e.Ch) << " value " << e.Value << " \"" << e.Text
      << "\"";
}

class Sink {
public:
  std::vector<TEvent> Events;
  TLinkTime Clock = TLinkTime{} + std::chrono::hours(24 * 365 * 50);

  void Install() {
    LinkOutCalls = {};
    LinkOutCalls.AgwNotifyConnected = [this](int32_t h, uint8_t ch, uint8_t v, std::string_view a) {
      Events.push_back({"connected", h, ch, v, std::string(a)});
    };
    LinkOutCalls.AgwNotifyDisconnected = [this](int32_t h, uint8_t ch, uint8_t v,
                                                std::string_view a) {
      Events.push_back({"disconnected", h, ch, v, std::string(a)});
    };
    LinkOutCalls.AgwSendConnectedData = [this](int32_t h, uint8_t ch, uint8_t pid, std::string_view,
                                               std::string_view d) {
      Events.push_back({"data", h, ch, pid, std::string(d)});
    };
    LinkOutCalls.AgwSendRawFrame = [this](uint8_t ch, const std::string& f) {
      Events.push_back({"raw", -1, ch, 0, f});
    };
    LinkOutCalls.SendKissFrameToClients = [this](uint8_t ch, const std::string& f) {
      Events.push_back({"kiss", -1, ch, 0, f});
    };
    LinkOutCalls.AgwMonitorFrame = [this](uint8_t ch, uint8_t dir, const std::string& f) {
      Events.push_back({"agwmon", -1, ch, dir, f});
    };
    LinkOutCalls.AddMonitorFrame = [this](uint8_t ch, const std::string& f, std::string_view kind,
                                          uint8_t dir, bool highlight) {
      Events.push_back(
          {highlight ? "monitor!" : "monitor", -1, ch, dir, std::string(kind) + "|" + f});
    };
    LinkOutCalls.Now = [this] { return Clock; };
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : Events)
      out.push_back(e.What);
    return out;
  }

  std::vector<TEvent> Only(const std::string& what) const {
    std::vector<TEvent> out;
    for (const auto& e : Events)
      if (e.What == what) out.push_back(e);
    return out;
  }
};

// A clean link layer with built-in settings, for one test.
inline void CleanLinkLayer() {
  ResetSettingsVariables();
  InitLinkTable();
  InitLinkLayer();
}

// The frames of a slot's ready list as the channel service takes them, list emptied.
inline std::deque<std::string> TakeReady(uint8_t ch, int slot) {
  auto& list = AX25Port[ch][slot].ReadyList;
  CollectFrames(ch, slot, list);
  std::deque<std::string> out;
  out.swap(list);
  return out;
}

} // namespace linktest
