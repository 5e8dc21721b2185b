// Both servers listening on free loopback ports, with clean tables.
#pragma once

#include "agw_client.h"
#include "ax25_links.h"
#include "kiss_mode.h"
#include "kv_settings.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace hosttest {

// Both servers are asked for port 0, so each gets a free port, and SetUp asserts that both are
// listening before any test runs.
class BothServers : public ::testing::Test {
protected:
  void SetUp() override {
    agwtest::EnsureApp();
    ResetSettingsVariables();
    InitLinkTable();
    AGWServerPort = 0;
    AgwInit();
    StartAgwServer();
    ASSERT_TRUE(ServerSocket1 && ServerSocket1->IsListening());
    KISSServerEnabled = true;
    KISSServerPort = 0;
    KissInit();
    StartKissServer();
    ASSERT_TRUE(KissServerActive());
  }
  void TearDown() override {
    // The servers stop in the reverse order of SetUp, and pending events run before the settings
    // are reset.
    KissDone();
    AgwDone();
    FreeLinkTable();
    QCoreApplication::processEvents();
    ResetSettingsVariables();
  }
};

} // namespace hosttest
