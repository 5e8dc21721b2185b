// The mode table and the channel set-up, with the real filter designs.
#include "kv_modes.h"

#include "RSUnit.h"
#include "ax25_demod.h"
#include "kv_settings.h"
#include "kv_shellcalls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Each test starts from reset settings, fresh demodulators, no loaded decoder library and cleared
// decoder flags; the caption and monitor hooks record into the two vectors below, so tests can
// count what the set-up code reported.
class ModeSetup : public ::testing::Test {
protected:
  void SetUp() override {
    ResetSettingsVariables();
    InitDemodulators();
    FreeFecDll();
    FecOk = TFecUsers{};
    ShellOutCalls = {};
    // The caption is taken through ModeCaption() at the moment the hook fires, so each entry shows
    // the caption as it stood after that set-up.
    ShellOutCalls.UpdateCaption = [this] { captions.push_back(ModeCaption()); };
    ShellOutCalls.MonitorAddLine = [this](std::string_view l) { lines.emplace_back(l); };
  }
  void TearDown() override {
    // The hooks capture this fixture; clearing them first keeps later code from calling into a
    // fixture that no longer exists.
    ShellOutCalls = {};
    FreeFecDll();
    FreeDemodulators();
  }
  std::vector<std::string> captions;
  std::vector<std::string> lines;
};

// Windowed-sinc low-pass as the receive chain defines it, worked out here in double.
std::vector<double> ReferenceLowPass(int taps, double cutoff, double rate) {
  // The reference uses this rounded constant both in the frequency and in the window, so it
  // follows the same values as the design it checks.
  const double twoPi = 6.2831855;
  const int m = taps - 1;
  // With an even tap count the centre falls between taps: for 128 taps it is 63.5, so t is never 0
  // and the t == 0 branch only runs for odd counts.
  const double centre = m / 2.0;
  // For example, 400 Hz at 12000 gives w = 6.2831855 * 400 / 12000, about 0.2094 radians per
  // sample.
  const double w = twoPi * cutoff / rate;
  std::vector<double> h(taps);
  double sum = 0;
  for (int i = 0; i <= m; ++i) {
    const double win = 0.53836 - 0.46164 * std::cos(twoPi * i / m);
    const double t = i - centre;
    h[i] = (t == 0 ? w : std::sin(w * t) / t) * win;
    sum += h[i];
  }
  // Dividing by the sum makes the taps add up to 1, so the filter passes a steady input at unit
  // gain.
  for (double& v : h)
    v /= sum;
  return h;
}

void ExpectDesign(const TCoefTable& coefs, int taps, double cutoff, const char* what) {
  // The rate is fixed at 12000, so this check only holds for channels designed at that corrected
  // rate.
  const std::vector<double> ref = ReferenceLowPass(taps, cutoff, 12000);
  double worst = 0;
  for (int i = 0; i < taps; ++i)
    worst = std::max(worst, std::fabs(coefs[i] - ref[i]));
  // A tolerance of 1e-5 leaves room for the channel's tables being held at lower precision than
  // this double reference.
  EXPECT_LT(worst, 1e-5) << what << ": " << taps << " taps at " << cutoff << " Hz";
}

TEST_F(ModeSetup, ModeZeroAtTwelveThousandDesignsTheFiltersOfTheOneMode) {
  // Matching ExpectDesign's fixed 12000 makes the designed tables comparable with the reference.
  RXSampleRateCorr = 12000;
  SetupChannel(1);
  EXPECT_EQ(ModemKind[1], KindZureVer1);
  EXPECT_EQ(InterpFactor[1], 2);
  ExpectDesign(Lpf1Coefs[1], 128, 400, "LPF1");
  ExpectDesign(Lpf2Coefs[1], 32, 500, "LPF2");
  // Row 0 of the table below lists TXLPF 500, yet the transmit design is checked at 250 Hz, half
  // that value.
  ExpectDesign(TxLpfCoefs[1], 64, 250, "TX low-pass");
  ExpectDesign(InterpCoefs[1], 16, 3000, "interpolation");
  // One SetupChannel call fires the caption hook exactly once.
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0], "High-Speed Kelvora by Zorvane - Ver 0.03b - [ZureVer-1 500bd]");
}

TEST_F(ModeSetup, EveryModeIndexGivesItsKindBaudAndFilterSettings) {
  const struct {
    int kind, baud, lpfa, lpfaTap, lpfb, lpfbTap, txlpf;
    const char* fec; // which decoder's library flag the setter sets
  } rows[20] = {
      {251, 500, 400, 128, 500, 32, 500, ""},
      {251, 1200, 875, 64, 1125, 16, 1200, ""},
      {251, 2400, 1750, 64, 2250, 16, 2400, ""},
      {251, 4800, 3250, 64, 4500, 16, 4800, ""},
      {251, 9600, 6500, 64, 9000, 16, 9600, ""},
      {0, 19200, 14000, 64, 18000, 16, 16000, ""},
      {1, 2400, 2000, 256, 2250, 16, 2400, ""},
      {1, 4800, 4000, 128, 4500, 16, 4800, ""},
      {1, 7200, 6000, 128, 6750, 16, 7200, ""},
      {1, 9600, 8000, 64, 9000, 16, 9600, ""},
      {1, 14400, 12000, 64, 13500, 16, 14400, ""},
      {2, 4800, 4000, 256, 4500, 16, 4800, ""},
      {255, 4800, 3500, 128, 4500, 16, 4000, ""},
      {254, 19200, 14000, 64, 18000, 16, 16000, "GOMX3"},
      {253, 9600, 7000, 64, 9000, 16, 8000, "AAUSAT4"},
      {252, 4800, 3500, 128, 4500, 16, 4000, "LILACSAT2"},
      {253, 2400, 1750, 256, 2250, 16, 2000, "AAUSAT4"},
      {254, 4800, 3500, 128, 4500, 16, 4000, "GOMX3"},
      {0, 4800, 3500, 128, 4500, 16, 4000, ""},
      {0, 9600, 7000, 64, 9000, 16, 8000, ""},
  };
  // The library must be complete, or the setters of modes 13 to 17 would leave their flags false
  // and write a monitor line.
  LoadFecDll();
  ASSERT_TRUE(FecDllComplete());
  // A high corrected rate, so that no mode value is cut at half the rate.
  RXSampleRateCorr = 48000;
  for (int n = 0; n < 20; ++n) {
    const auto& r = rows[n];
    // Flags are cleared per mode, so a flag seen true was set by this mode's setter alone.
    FecOk = TFecUsers{};
    // With Default set, the mode's own filter values replace the channel's, as the range test
    // below also shows.
    Default[2] = true;
    SetupChannelForMode(2, n);
    EXPECT_EQ(ModemType[2], n);
    EXPECT_EQ(ModemKind[2], r.kind) << "mode " << n;
    EXPECT_EQ(ModemBaud[2], r.baud) << "mode " << n;
    EXPECT_EQ(TxBaud[2], r.baud) << "mode " << n;
    EXPECT_EQ(LPFA[2], r.lpfa) << "mode " << n;
    EXPECT_EQ(LPFATap[2], r.lpfaTap) << "mode " << n;
    EXPECT_EQ(LPFB[2], r.lpfb) << "mode " << n;
    EXPECT_EQ(LPFBTap[2], r.lpfbTap) << "mode " << n;
    EXPECT_EQ(TXLPF[2], r.txlpf) << "mode " << n;
    EXPECT_EQ(InterpFactor[2], n == 0 ? 2 : 1) << "mode " << n;
    EXPECT_EQ(FecOk.Gomx3[2], std::string(r.fec) == "GOMX3") << "mode " << n;
    EXPECT_EQ(FecOk.AauSat4[2], std::string(r.fec) == "AAUSAT4") << "mode " << n;
    EXPECT_EQ(FecOk.LilacSat2[2], std::string(r.fec) == "LILACSAT2") << "mode " << n;
    // Channel 1 is never touched by setting up channel 2.
    EXPECT_FALSE(FecOk.Gomx3[1] || FecOk.AauSat4[1] || FecOk.LilacSat2[1]);
  }
  EXPECT_TRUE(lines.empty());
  // Beyond the table no setter runs: kind, baud and filters stay.
  SetupChannelForMode(2, 25);
  EXPECT_EQ(ModemKind[2], 0);
  EXPECT_EQ(ModemBaud[2], 9600);
  EXPECT_EQ(LPFA[2], 7000);
}

// Frequencies are held to 1 through half the rate, LPFA taps to 8 through 1024, LPFB taps to 8
// through 512, and the delay and tail to at least 1. At 11025 half the rate is 5512.5, so TXLPF
// 5513 becomes 5512; at 800 with Default set, LPFB ends at the mode's 500, above half the rate,
// because the defaults are applied after the range step.
TEST_F(ModeSetup, SettingsAreBroughtIntoRangeBeforeTheModeDefaults) {
  const struct {
    float rate;
    bool def;
    uint16_t lpfa, txlpf, lpfb, lpfaTap, lpfbTap, txDelay, txTail;
    uint16_t eLpfa, eTxlpf, eLpfb, eLpfaTap, eLpfbTap, eTxDelay, eTxTail;
  } cases[] = {
      {12000, false, 9000, 7000, 6001, 256, 128, 150, 50, 6000, 6000, 6000, 256, 128, 150, 50},
      {12000, false, 0, 0, 0, 2000, 4, 0, 0, 1, 1, 1, 1024, 8, 1, 1},
      {12000, false, 6000, 1, 5999, 3, 600, 1, 65535, 6000, 1, 5999, 8, 512, 1, 65535},
      {11025, false, 6000, 5513, 5512, 1024, 512, 5, 5, 5512, 5512, 5512, 1024, 512, 5, 5},
      // The mode's own values are used as they stand.
      {12000, true, 9000, 0, 0, 2000, 4, 0, 0, 400, 500, 500, 128, 32, 1, 1},
      {800, true, 9000, 9000, 9000, 8, 8, 7, 7, 400, 500, 500, 128, 32, 7, 7},
  };
  for (const auto& c : cases) {
    RXSampleRateCorr = c.rate;
    Default[1] = c.def;
    LPFA[1] = c.lpfa;
    TXLPF[1] = c.txlpf;
    LPFB[1] = c.lpfb;
    LPFATap[1] = c.lpfaTap;
    LPFBTap[1] = c.lpfbTap;
    TxDelay[1] = c.txDelay;
    TxTail[1] = c.txTail;
    // Mode 3 is never kept: every case expects mode 0 with kind 251 and 500 baud.
    ModemType[1] = 3;
    SetupChannel(1);
    const std::string what = "rate " + std::to_string(c.rate) + " LPFA " + std::to_string(c.lpfa);
    EXPECT_EQ(ModemType[1], 0) << what;
    EXPECT_EQ(ModemKind[1], 251) << what;
    EXPECT_EQ(TxBaud[1], 500) << what;
    EXPECT_EQ(LPFA[1], c.eLpfa) << what;
    EXPECT_EQ(TXLPF[1], c.eTxlpf) << what;
    EXPECT_EQ(LPFB[1], c.eLpfb) << what;
    EXPECT_EQ(LPFATap[1], c.eLpfaTap) << what;
    EXPECT_EQ(LPFBTap[1], c.eLpfbTap) << what;
    EXPECT_EQ(TxDelay[1], c.eTxDelay) << what;
    EXPECT_EQ(TxTail[1], c.eTxTail) << what;
  }
}

TEST_F(ModeSetup, ModeDefaultsTakeTheirArgumentsInTheirOwnOrder) {
  uint16_t lpfa = 1, txlpf = 2, lpfaTap = 3, lpfb = 4, lpfbTap = 5;
  // Indexes 25 and 20 both lie outside the 0 to 19 table and leave all five values untouched.
  GetModeDefaults(25, lpfa, txlpf, lpfaTap, lpfb, lpfbTap);
  GetModeDefaults(20, lpfa, txlpf, lpfaTap, lpfb, lpfbTap);
  EXPECT_EQ((std::vector<int>{lpfa, txlpf, lpfaTap, lpfb, lpfbTap}),
            (std::vector<int>{1, 2, 3, 4, 5}));
  // Row 12 gives LPFA 3500, TXLPF 4000, 128 LPFA taps, LPFB 4500 and 16 LPFB taps, each in the
  // order of the parameters.
  GetModeDefaults(12, lpfa, txlpf, lpfaTap, lpfb, lpfbTap);
  EXPECT_EQ((std::vector<int>{lpfa, txlpf, lpfaTap, lpfb, lpfbTap}),
            (std::vector<int>{3500, 4000, 128, 4500, 16}));
}

TEST_F(ModeSetup, AnIncompleteLibraryLeavesTheFlagFalseWithOneMonitorLine) {
  const std::string line = "\"libfec.so.0\" was not found or old!";
  const struct {
    bool load;
    bool dropDelete;
    int mode;
  } cases[] = {{true, true, 13}, {true, true, 15}, {false, false, 14}, {true, false, 17}};
  for (const auto& c : cases) {
    lines.clear();
    FreeFecDll();
    if (c.load) LoadFecDll();
    // Clearing one entry point is enough to make a loaded library count as incomplete.
    if (c.dropDelete) FecDll.delete_viterbi = nullptr;
    // Each flag starts as the opposite of the expected result, so the check proves the setter
    // wrote it.
    FecOk.Gomx3[1] = FecOk.AauSat4[1] = FecOk.LilacSat2[1] = !(c.load && !c.dropDelete);
    RunModeSetter(c.mode, 1);
    const bool complete = c.load && !c.dropDelete;
    // Modes 13 and 17 use the GOMX3 flag, 15 the LILACSAT2 flag and 14 the AAUSAT4 flag, as in the
    // mode table.
    const bool flag = c.mode == 13 || c.mode == 17 ? FecOk.Gomx3[1]
                      : c.mode == 15               ? FecOk.LilacSat2[1]
                                                   : FecOk.AauSat4[1];
    EXPECT_EQ(flag, complete) << "mode " << c.mode;
    EXPECT_EQ(lines, complete ? std::vector<std::string>{} : std::vector<std::string>{line})
        << "mode " << c.mode;
  }
  // The other modes never ask.
  FreeFecDll();
  lines.clear();
  // Even with the library freed, modes 0 and 12 write no monitor line.
  RunModeSetter(0, 1);
  RunModeSetter(12, 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ModeSetup, SetUpClearsTheSlicerLevelsOfItsChannelInEveryReceiver) {
  for (TDetector& d : Detectors)
    for (int ch = 1; ch <= 2; ++ch)
      d.SliceLevel[ch] = d.SliceLow[ch] = d.SliceHigh[ch] = 0.5f;
  // SliceAverage is not one of the levels SetupChannel clears, so it keeps this value.
  Detectors[3].SliceAverage[1] = 0.25f;
  SetupChannel(1);
  for (size_t r = 0; r < Detectors.size(); ++r) {
    EXPECT_EQ(Detectors[r].SliceLevel[1], 0.0f) << r;
    EXPECT_EQ(Detectors[r].SliceLow[1], 0.0f) << r;
    EXPECT_EQ(Detectors[r].SliceHigh[1], 0.0f) << r;
    EXPECT_EQ(Detectors[r].SliceLevel[2], 0.5f) << r;
    EXPECT_EQ(Detectors[r].SliceHigh[2], 0.5f) << r;
  }
  EXPECT_EQ(Detectors[3].SliceAverage[1], 0.25f);
}

TEST_F(ModeSetup, ModeListsOfferTheTableAndAPickSetsTheChannelUpAgain) {
  std::vector<std::string> filled;
  ShellOutCalls.FillModeList = [&](int list, const std::vector<std::string>& names,
                                   std::string_view selected) {
    // Each list is recorded as its number, its names joined by semicolons, then the selected name.
    std::string entry = std::to_string(list) + ":";
    for (const auto& n : names)
      entry += n + ";";
    filled.push_back(entry + "=" + std::string(selected));
  };
  // With DualChan set, both lists are filled, and the caption later names both channels' modes.
  DualChan = true;
  SetupChannel(1);
  SetupChannel(2);
  FillModeLists();
  EXPECT_EQ(filled, (std::vector<std::string>{"1:ZureVer-1 500bd;=ZureVer-1 500bd",
                                              "2:ZureVer-1 500bd;=ZureVer-1 500bd"}));

  EXPECT_EQ(ModeIndexByName("ZureVer-1 500bd"), 0);
  // The name lookup ignores letter case.
  EXPECT_EQ(ModeIndexByName("zurever-1 500bd"), 0);
  EXPECT_EQ(ModeName(0), "ZureVer-1 500bd");
  // Indexes outside the table give an empty name rather than failing.
  EXPECT_EQ(ModeName(1), "");
  EXPECT_EQ(ModeName(-1), "");

  // Picking the entry that is already selected designs the channel again.
  Detectors[0].SliceLevel[2] = 0.5f;
  LPFA[2] = 9000;
  captions.clear();
  // Choosing the mode already selected still redesigns channel 2, putting LPFA back to 400 and
  // clearing its slicer level.
  ModeListChange(2, "ZureVer-1 500bd");
  EXPECT_EQ(LPFA[2], 400);
  EXPECT_EQ(Detectors[0].SliceLevel[2], 0.0f);
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0],
            "High-Speed Kelvora by Zorvane - Ver 0.03b - [ZureVer-1 500bd - ZureVer-1 500bd]");
}

} // namespace
