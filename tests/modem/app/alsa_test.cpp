// The sound device lists: what they are made of (an enumeration put in by the test), and
// what this machine's ALSA gives under a test HOME, with and without a sound server.
#include "kv_alsa.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TNames = std::vector<std::string>;

// What a desktop machine's ALSA configuration offers: plugins that do nothing alone, a
// sound server's plugin, and names of the card's own.
const TNames Configured = {"null",
                           "lavrate",
                           "samplerate",
                           "speexrate",
                           "jack",
                           "oss",
                           "pulse",
                           "upmix",
                           "vdownmix",
                           "pipewire",
                           "default",
                           "sysdefault:CARD=PCH",
                           "front:CARD=PCH,DEV=0",
                           "hdmi:CARD=HDMI,DEV=0",
                           "dsnoop:CARD=PCH,DEV=0"};

// Reported out of order, as the test's own list; numbered by card, then device.
const std::vector<TCardPcm> Cards = {
    {2, "Device", 0, true, true}, // a USB interface
    {0, "PCH", 3, false, true},   // its HDMI output
    {0, "PCH", 0, true, true},    // the analogue input and output
    {1, "Mic", 1, true, false},   // a recording-only device
    {0, "PCH", 2, true, false},
};

class SoundDeviceListTest : public ::testing::Test {
protected:
  void TearDown() override { SoundEnumeration = {}; }
  void Enumerate(const TNames& capture, const TNames& playback, const TNames& running,
                 const std::vector<TCardPcm>& cards) {
    SoundEnumeration.ConfiguredNames = [=](bool c) { return c ? capture : playback; };
    SoundEnumeration.ServerAnswers = [=](std::string_view p) {
      return std::find(running.begin(), running.end(), p) != running.end();
    };
    SoundEnumeration.CardPcms = [=] { return cards; };
  }
};

TEST_F(SoundDeviceListTest, DefaultThenARunningServerThenEachCardDeviceOfTheDirection) {
  struct TCase {
    const char* Name;
    TNames Capture, Playback, Running;
    std::vector<TCardPcm> Cards;
    TNames Inputs, Outputs;
  };
  const std::vector<TCase> cases = {
      {"no card, no server", Configured, Configured, {}, {}, {"default"}, {"default"}},
      {"a server whose plugin is configured",
       Configured,
       Configured,
       {"pulse", "jack"},
       {},
       {"default", "pulse"},
       {"default", "pulse"}},
      {"two servers",
       Configured,
       Configured,
       {"pipewire", "pulse"},
       {},
       {"default", "pulse", "pipewire"},
       {"default", "pulse", "pipewire"}},
      {"a server without its plugin", {"null"}, {"null"}, {"pulse"}, {}, {"default"}, {"default"}},
      {"a plugin for one direction only",
       {"null"},
       {"pulse"},
       {"pulse"},
       {},
       {"default"},
       {"default", "pulse"}},
      {"cards",
       Configured,
       Configured,
       {},
       Cards,
       {"default", "plughw:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=2", "plughw:CARD=Mic,DEV=1",
        "plughw:CARD=Device,DEV=0"},
       {"default", "plughw:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=3", "plughw:CARD=Device,DEV=0"}},
      {"cards and a server",
       Configured,
       Configured,
       {"pulse"},
       {Cards[2]},
       {"default", "pulse", "plughw:CARD=PCH,DEV=0"},
       {"default", "pulse", "plughw:CARD=PCH,DEV=0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Enumerate(c.Capture, c.Playback, c.Running, c.Cards);
    EXPECT_EQ(SoundDeviceList(true), c.Inputs);
    EXPECT_EQ(SoundDeviceList(false), c.Outputs);
  }
}

TEST_F(SoundDeviceListTest, ANumberKeepsItsDeviceWhateverOrderTheSystemReportsIn) {
  std::vector<TCardPcm> reversed(Cards.rbegin(), Cards.rend());
  Enumerate(Configured, Configured, {"pulse"}, Cards);
  const TNames first = SoundDeviceList(true);
  Enumerate(TNames(Configured.rbegin(), Configured.rend()), Configured, {"pulse"}, reversed);
  EXPECT_EQ(SoundDeviceList(true), first);
}

// The system's own enumeration under a HOME and runtime folder of the test's: ALSA reads
// the HOME's configuration at its first use in the process.
class SystemSoundDevices : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = fs::temp_directory_path() / ("alsa_test_" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "run" / "pulse");
    ::chmod((Dir / "run").c_str(), 0700);
    std::ofstream(Dir / ".asoundrc")
        << "pcm.!default { type null }\n"
        << "pcm.mine { type null; hint { show on description \"Mine\" } }\n"
        << "pcm.tap { type file; slave.pcm \"null\"; file \"/dev/null\"; "
           "hint { show on description \"Tap\" } }\n";
    setenv("HOME", Dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (Dir / "run").c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_RUNTIME_PATH");
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
  }
  static void TearDownTestSuite() { fs::remove_all(Dir); }
  void TearDown() override { StopServer(); }

  // A user-mode PulseAudio server on the runtime folder's socket, where the list looks
  // for it; true once the list offers it.
  bool StartServer() {
    if (!Server.Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const TNames names = SoundDeviceList(true);
      if (std::find(names.begin(), names.end(), "pulse") != names.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void StopServer() { Server.Stop(); }

  static inline fs::path Dir;
  TPulseServer Server{Dir, Dir / "run" / "pulse" / "native",
                      "load-module module-null-sink\nload-module module-null-source\n"};
};

// Every entry is one that can record or play: no bare plugin, no name of the test's own.
void ExpectOnlyUsableDevices(const TNames& names) {
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "default");
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_TRUE(names[i] == "pulse" || names[i] == "pipewire" ||
                names[i].starts_with("plughw:CARD="))
        << names[i];
}

TEST_F(SystemSoundDevices, PluginsAndConfiguredNamesAreNotListedNorIsAStoppedServer) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    const TNames names = SoundDeviceList(capture);
    ExpectOnlyUsableDevices(names);
    for (const char* absent : {"null", "mine", "tap", "jack", "oss", "pulse", "upmix"})
      EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
  }
  // A socket left behind by a server that has gone answers nothing.
  {
    const fs::path stale = Dir / "run" / "pulse" / "native";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    const TNames names = SoundDeviceList(true);
    EXPECT_EQ(std::find(names.begin(), names.end(), "pulse"), names.end());
    fs::remove(stale);
  }
}

TEST_F(SystemSoundDevices, ARunningSoundServerIsListedAndItsNumberRecords) {
  if (!StartServer()) GTEST_SKIP() << "no PulseAudio server could be started here";
  for (bool capture : {true, false}) {
    const TNames names = SoundDeviceList(capture);
    ExpectOnlyUsableDevices(names);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[1], "pulse");
  }
  // The number the settings would hold opens that device.
  TPcmOpening o = OpenPcm({.Stream = SND_PCM_STREAM_CAPTURE,
                           .Device = 1,
                           .Rate = 12000,
                           .BufferFrames = 512,
                           .Buffers = 4});
  ASSERT_NE(o.Pcm, nullptr) << o.Error;
  snd_pcm_close(o.Pcm);
  StopServer();
  const TNames after = SoundDeviceList(true);
  EXPECT_EQ(std::find(after.begin(), after.end(), "pulse"), after.end());
}

} // namespace
