// Cost of one AGWPE 'K' (raw frame) request against how full the transmit queue is, with
// the KISS optimisation on and off: microseconds of CPU per request, for raw frames that
// read as I frames (the optimisation's longest path) and as UI frames.
//
// usage: agw_raw_bench [requests per point (20000)]
#include "ax25.h"
#include "ax25_agw.h"
#include "ax25_links.h"
#include "kv_settings.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string Addr(const char* call, int ssid, bool last) {
  std::string s(call);
  s.resize(6, ' ');
  s += static_cast<char>(0x30 + ssid);
  for (char& c : s)
    c = static_cast<char>(static_cast<uint8_t>(c) << 1);
  if (last) s.back() = static_cast<char>(static_cast<uint8_t>(s.back()) | 1);
  return s;
}

// The request's data: the port byte and a frame whose info counts up, so that no two
// are equal.
std::string RawData(uint8_t control, int n) {
  std::string d(1, '\0');
  d += Addr("FAR", 0, false) + Addr("N0A", 0, true);
  d += static_cast<char>(control);
  d += '\xF0';
  d += "frame " + std::to_string(n);
  return d;
}

double MicrosPerRequest(bool optimise, uint8_t control, std::size_t queued, int requests) {
  KISSOptimization[1] = optimise;
  TXQueue[1].clear();
  for (std::size_t i = 0; i < queued; ++i) {
    std::string f = RawData(control, 1000000 + static_cast<int>(i)).substr(1);
    AppendFCS(f);
    TXQueue[1].push_back(std::move(f));
  }
  // The fill stays the same: a taken frame sends the oldest one, as the transmitter would.
  const double start = CpuSeconds();
  for (int i = 0; i < requests; ++i) {
    AgwOnSendRaw(0, RawData(control, i));
    if (TXQueue[1].size() > queued) TXQueue[1].pop_front();
  }
  return (CpuSeconds() - start) * 1e6 / requests;
}

} // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  ResetSettingsVariables();
  InitLinkTable();
  std::printf("us per 'K' request by frames already queued (limit %zu)\n", TXQueueMaxFrames);
  std::printf("%-22s %8s %8s %8s %8s\n", "", "0", "500", "999", "full");
  const struct {
    const char* name;
    bool optimise;
    uint8_t control;
  } rows[] = {{"optimisation off", false, 0x00},
              {"on, I frames", true, 0x00},
              {"on, UI frames", true, 0x03}};
  for (const auto& r : rows) {
    std::printf("%-22s", r.name);
    for (std::size_t queued :
         {std::size_t{0}, std::size_t{500}, std::size_t{999}, TXQueueMaxFrames})
      std::printf(" %8.2f", MicrosPerRequest(r.optimise, r.control, queued, requests));
    std::printf("\n");
  }
  FreeLinkTable();
  return 0;
}
