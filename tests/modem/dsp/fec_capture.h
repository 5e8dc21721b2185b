// The capture of the decoders that need the coding library: the library bound, only the
// decoder under test marked as its user on channel 1, and channel 1 set up for its mode.
#pragma once

#include "RSUnit.h"
#include "sat_signals.h"
#include "zv1_capture.h"

#include <gtest/gtest.h>

class FecCapture : public Zv1Capture {
protected:
  void SetUpFecChannel(TPerChannel<bool> TFecUsers::*user, int32_t type, uint8_t kind,
                       uint16_t baud) {
    LoadFecDll();
    ASSERT_TRUE(FecDllComplete()) << "the coding library must be installed";
    FecOk = TFecUsers{};
    (FecOk.*user)[1] = true;
    satsig::SetUpSatChannel(1, type, kind, baud, 3500, 128, 4500, 16);
  }
  void TearDown() override {
    FecOk = TFecUsers{};
    FreeFecDll();
    Zv1Capture::TearDown();
  }
};
