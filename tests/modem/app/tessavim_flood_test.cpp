// The real tessavim program while local clients flood its AGWPE server with raw frames:
// decoding goes on. With the KISS optimisation on for channel A, three clients send 'K'
// requests as fast as the program takes them while beacons are played through a paced
// sound device, and a KISS client receives every beacon.
#include "../host/agw_client.h"
#include "ax25_frame.h"
#include "loopback.h"
#include "pulse_server.h"
#include "testsignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using agwtest::Bytes;
using agwtest::Request;

namespace {

int ConnectLoopback(uint16_t port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Sends 'K' requests for channel A until told to stop: I frames from its own SSID whose
// info counts up, so that none is refused as a copy.
class TFlooder {
public:
  TFlooder(int fd, int ssid) : Fd(fd), Address("FAR-0,N0A-" + std::to_string(ssid)) {}
  ~TFlooder() { Stop(); }

  void Start() {
    Thread = std::thread([this] { Run(); });
  }
  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  uint64_t Requests() const { return Sent; }

private:
  void Run() {
    std::string batch;
    std::size_t at = 0;
    uint32_t n = 0;
    while (!Stopping) {
      if (at == batch.size()) {
        batch.clear();
        at = 0;
        for (int i = 0; i < 200; ++i, ++n) {
          const std::string frame =
              BuildFrame("flood " + std::to_string(n), Address, 0xF0, 0, 0, ClassI, FrameI, 0, 1);
          // The server adds the check sequence.
          batch += Request(0, 'K', "", "", Bytes({0x00}) + frame.substr(0, frame.size() - 2));
        }
      }
      pollfd p{Fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t w = ::send(Fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<std::size_t>(w);
      if (at == batch.size()) Sent += 200;
    }
  }

  int Fd;
  std::string Address;
  std::thread Thread;
  std::atomic<bool> Stopping{false};
  std::atomic<uint64_t> Sent{0};
};

class TessavimFloodTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = PrepareProgramFolder("tessavim-flood");
    ASSERT_FALSE(Dir.empty()) << "tessavim is not built";
  }
  void TearDown() override {
    if (Kiss >= 0) ::close(Kiss);
    EndChild(Pid);
    fs::remove_all(Dir);
  }

  fs::path Dir;
  pid_t Pid = -1;
  int Kiss = -1;
};

TEST_F(TessavimFloodTest, EveryBeaconArrivesWhileThreeClientsFloodRawFrames) {
  std::signal(SIGPIPE, SIG_IGN);
  TPipeServer server(Dir / "pulse");
  ASSERT_TRUE(server.Start());
  std::ofstream(Dir / "home" / ".asoundrc") << server.AlsaConfig();
  const uint16_t agwPort = FreePort();
  const uint16_t kissPort = FreePort();
  std::ofstream(Dir / "prog" / "tessavim.ini")
      << "[AGWHost]\nServer=1\nPort=" << agwPort << "\n[KISS]\nServer=1\nPort=" << kissPort
      << "\n[AX25_A]\nKISSOptimization=1\n";
  Pid = StartModemProgram(Dir);
  ASSERT_GT(Pid, 0);
  // A bound for a broken build only: under the sanitizers on a loaded machine a passing run
  // takes up to 15 s.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  Kiss = ConnectLoopback(kissPort, deadline);
  ASSERT_GE(Kiss, 0) << "KISS server on " << kissPort;
  ASSERT_TRUE(server.WaitRecording(deadline)) << "the program records";

  std::vector<std::unique_ptr<TFlooder>> flooders;
  for (int c = 0; c < 3; ++c) {
    const int fd = ConnectLoopback(agwPort, deadline);
    ASSERT_GE(fd, 0) << "AGWPE server on " << agwPort;
    flooders.push_back(std::make_unique<TFlooder>(fd, c));
    flooders.back()->Start();
  }
  const auto requests = [&] {
    uint64_t n = 0;
    for (const auto& f : flooders)
      n += f->Requests();
    return n;
  };
  // The flood is on before the first beacon.
  while (requests() < 3000 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(requests(), 3000u);

  std::vector<std::string> beacons;
  for (int i = 1; i <= 16; ++i)
    beacons.push_back(std::string(1, '\0') + ZureVerDeliveredFrame(ZureVerBeacon(i)));
  std::vector<std::string> datas;
  for (int i = 1; i <= 16; ++i)
    datas.push_back(ZureVerBeacon(i));
  TTestSignal o;
  o.LeadSeconds = 0.3;
  o.TrailSeconds = 0.5;
  const std::vector<int16_t> sound = MakeZureVerSignal(datas, o);

  // The KISS client reads all the time: the queued raw frames come to it as well.
  std::mutex lock;
  std::vector<std::string> received;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    TKissSplitter split;
    char buf[65536];
    while (reading) {
      pollfd p{Kiss, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(Kiss, buf, sizeof buf);
      if (n <= 0) return;
      for (std::string& f : split.Take(std::string_view(buf, static_cast<std::size_t>(n))))
        if (std::find(beacons.begin(), beacons.end(), f) != beacons.end()) {
          const std::lock_guard hold(lock);
          received.push_back(std::move(f));
        }
    }
  });
  const auto arrived = [&] {
    const std::lock_guard hold(lock);
    return received.size();
  };
  const uint64_t before = requests();
  const bool played = server.Play(sound, 3, deadline);
  const uint64_t during = requests() - before;
  for (auto& f : flooders)
    f->Stop();
  // Beacons taken in late still count; a lost one never comes.
  while (arrived() < beacons.size() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reading = false;
  reader.join();
  EXPECT_TRUE(played);
  std::printf("[ figures  ] %zu of %zu beacons delivered; %llu 'K' requests sent during the "
              "%.1f s of sound\n",
              received.size(), beacons.size(), static_cast<unsigned long long>(during),
              static_cast<double>(sound.size()) / 2 / o.SampleRate);
  ASSERT_EQ(received.size(), beacons.size());
  EXPECT_EQ(received, beacons) << "in order, none twice";
  EXPECT_GT(during, 3000u) << "the flood went on while the beacons were played";
}

} // namespace
