#include "ax25.h"
#include "ax25_demod.h"
#include "ax25_links.h"
#include "ax25_mod.h"
#include "ax25_ptt.h"
#include "kv_message.h"
#include "kv_settings.h"
#include "kv_soundout.h"
#include "outcalls.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ALSA reads its configuration once: every test of this program plays into the same file.
fs::path Dir() {
  static const fs::path d = fs::temp_directory_path() / ("soundout_" + std::to_string(getpid()));
  return d;
}

class SoundOutput : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fs::create_directories(Dir());
    std::ofstream(Dir() / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \""
                                       << (Dir() / "out.raw").string() << "\"; format \"raw\" }\n";
    setenv("HOME", Dir().c_str(), 1);
    static int argc = 1;
    static char name[] = "sound_output_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() { fs::remove_all(Dir()); }
  void SetUp() override {
    ResetSettingsVariables();
    InitLinkTable();
    InitDemodulators();
    InitModulators();
    Messages.clear();
    MessageSink = [this](TMessageKind, std::string_view t) { Messages.emplace_back(t); };
    PttMessage = nullptr;
    RXSampleRateCorr = TXSampleRateCorr = 12000;
    ModemKind[1] = ModemKind[2] = 2;
    TxBaud[1] = TxBaud[2] = 1200;
    TXLPF[1] = TXLPF[2] = 1200;
    DesignTxLpf(1, 1200);
    DesignTxLpf(2, 1200);
    TxDelay[1] = TxDelay[2] = 100;
  }
  void TearDown() override { MessageSink = nullptr; }

  // Runs the event loop until the channel's transmission has ended; returns the stereo
  // samples it played.
  std::vector<int16_t> Transmit(uint8_t ch) {
    fs::remove(Dir() / "out.raw");
    StartTransmit(ch);
    EXPECT_EQ(TXState[ch], 2);
    EXPECT_EQ(IconState, 2);
    QElapsedTimer t;
    t.start();
    while (TXState[ch] == 2 && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(TXState[ch], 0);
    std::ifstream f(Dir() / "out.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }
  std::vector<std::string> Messages;
};

std::string Frame(const std::string& body) {
  std::string f = body;
  AppendFCS(f);
  return f;
}

TEST_F(SoundOutput, PlayedSamplesCarryTheFramesOnTheChannelsSide) {
  const std::vector<std::string> frames = {
      Frame(std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16) +
            "first frame"),
      Frame(std::string("\x9C\x60\x86\x82\x98\x98\x60\x96\x66\x88\x8A\x8C\x40\x61\x03\xF0", 16) +
            "second")};
  for (uint8_t ch : {1, 2}) {
    SetUp();
    for (const auto& f : frames)
      TXQueue[ch].push_back(f);
    TXBufNumber = 4;
    const auto played = Transmit(ch);
    EXPECT_EQ(IconState, 0); // the key is released
    EXPECT_TRUE(TXQueue[ch].empty());
    ASSERT_GT(played.size(), 4096u);
    // This channel's side carries the signal, the other is silent.
    int loud = 0, other = 0;
    for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
      const int16_t mine = ch == 1 ? played[i] : played[i + 1];
      const int16_t theirs = ch == 1 ? played[i + 1] : played[i];
      loud += std::abs(mine) > 3000;
      other += theirs != 0;
    }
    EXPECT_GT(loud, 1000);
    EXPECT_EQ(other, 0);

    // The played sound, received on the same kind, gives the frames back.
    std::vector<std::string> received;
    ModemOutCalls.AX25ReceiveFrame = [&](uint8_t, const std::string& f, std::string_view) {
      received.push_back(f);
    };
    ModemType[1] = 11;
    ModemKind[1] = 2;
    LPFA[1] = 4000;
    LPFATap[1] = 256;
    DesignLpf1(1, 4000);
    DesignInterpolationFilter(1);
    std::vector<float> block(512);
    std::size_t pos = 0;
    for (; pos + 1024 <= played.size(); pos += 1024) {
      for (int i = 0; i < 512; ++i)
        block[i] = played[pos + 2 * i + (ch - 1)];
      DemodulateBlock(1, 0, block, true);
    }
    std::fill(block.begin(), block.end(), 0.0f);
    for (int i = 0; i < 4; ++i)
      DemodulateBlock(1, 0, block, true);
    ModemOutCalls = {};
    EXPECT_EQ(received, frames) << int(ch);
  }
}

TEST_F(SoundOutput, SingleChannelOutputPutsTheSignalOnBothSides) {
  SCO = true;
  TXQueue[2].push_back(Frame("abc"));
  const auto played = Transmit(2);
  ASSERT_FALSE(played.empty());
  for (std::size_t i = 0; i + 1 < played.size(); i += 2)
    ASSERT_EQ(played[i], played[i + 1]);
}

TEST_F(SoundOutput, SampleScale) {
  std::array<int16_t, OutputSamples> buffer{};
  std::vector<float> samples(OutputFrames, 0.0f);
  samples[0] = 0.5f;
  samples[1] = -0.5f;
  samples[2] = 1.0f;
  samples[3] = 5.0f; // beyond full scale: clipped, not wrapped
  WriteOutputSamples(1, samples, buffer);
  EXPECT_EQ(buffer[0], 6000);
  EXPECT_EQ(buffer[2], -6000);
  EXPECT_EQ(buffer[4], 12000);
  EXPECT_EQ(buffer[6], 32767);
  EXPECT_EQ(buffer[1], 0);
}

TEST_F(SoundOutput, NoSecondStartAndADeviceThatDoesNotOpen) {
  TXQueue[1].push_back(Frame("x"));
  SndTXDevice = 99;
  StartTransmit(1);
  EXPECT_EQ(Messages, (std::vector<std::string>{
                          "Error opening wave output device (device ID out of range)"}));
  EXPECT_EQ(TXState[1], 0);
  EXPECT_EQ(IconState, 0);          // keyed and released again
  EXPECT_EQ(TXQueue[1].size(), 1u); // the frame waits for the next access

  // While transmitting, a second start changes nothing.
  SndTXDevice = 0;
  Messages.clear();
  StartTransmit(1);
  ASSERT_EQ(TXState[1], 2);
  const uint8_t written = TXWriteIndex[1];
  StartTransmit(1);
  EXPECT_EQ(TXWriteIndex[1], written);
  CloseSoundOutput(1);
  EXPECT_EQ(TXState[1], 0);
  MMWomDone(1); // a late notice after closing changes nothing
  EXPECT_EQ(TXState[1], 0);
  EXPECT_TRUE(Messages.empty());
}

TEST_F(SoundOutput, ShortTransmissionStopsAtTheFirstNotice) {
  TxDelay[1] = 1;
  TxTail[1] = 1;
  TXBufNumber = 2;
  Transmit(1);
  EXPECT_EQ(TXWriteIndex[1], 1);
  EXPECT_EQ(TXDoneIndex[1], 1);
}

} // namespace
