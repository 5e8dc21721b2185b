// Fakes for the out-calls of the ZureVer-1 decoder: what reaches the monitor, the log and
// the two servers, in the order it arrives, at a fixed time of day.
#pragma once

#include "ax25_demod.h"
#include "kv_settings.h"
#include "outcalls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct TSent {
  char server; // 'A' AGWPE, 'K' KISS
  uint8_t ch;
  std::string frame;
};

class Zv1Capture : public ::testing::Test {
protected:
  std::vector<std::string> Monitor, Log;
  std::vector<TSent> Sent;
  std::vector<int32_t> BlockVotes;

  // Tests that loop over cases call it again for a clean start.
  void SetUp() override {
    Monitor.clear();
    Log.clear();
    Sent.clear();
    BlockVotes.clear();
    ResetSettingsVariables();
    InitDemodulators();
    ModemOutCalls = {};
    AGWServerEnabled = true;
    KISSServerEnabled = true;
    ModemOutCalls.LocalTimeOfDay = [] { return std::string("14:03:27"); };
    ModemOutCalls.MonitorInsertText = [this](std::string_view t) { Monitor.emplace_back(t); };
    ModemOutCalls.AppendMonitorLog = [this](std::string_view t) { Log.emplace_back(t); };
    ModemOutCalls.AgwSendRawFrame = [this](uint8_t ch, const std::string& f) {
      Sent.push_back({'A', ch, f});
    };
    ModemOutCalls.SendKissFrameToClients = [this](uint8_t ch, const std::string& f) {
      Sent.push_back({'K', ch, f});
    };
    // The channel service runs after the decoder, so it sees the block's vote.
    ModemOutCalls.ServiceChannel = [this](uint8_t ch, uint16_t) {
      BlockVotes.push_back(DcdCount[ch]);
    };
  }
  void TearDown() override { ModemOutCalls = {}; }

  // The frames that reached the KISS clients on channel `ch`, check sequence removed.
  std::vector<std::string> KissFrames(uint8_t ch) const {
    std::vector<std::string> out;
    for (const auto& s : Sent)
      if (s.server == 'K' && s.ch == ch) out.push_back(s.frame.substr(0, s.frame.size() - 2));
    return out;
  }
};
