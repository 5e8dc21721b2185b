// Usage: portcheck AGW_PORT KISS_PORT
// Opens the modem program's two servers on these ports, with its own start-up code and its
// default addresses, closes them again, and names each port where one could not listen:
// status 1 when a port is in use, 0 when both servers could listen, 2 for bad arguments.
// Whatever holds a port (a listener, a connection, one closing), the kernel answers this
// program as it would answer the modem, so run.sh can stop before the modem would wait
// behind a box on a display that no one sees.
#include "ax25_agw.h"
#include "kiss_mode.h"
#include "kv_settings.h"
#include "option_values.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<uint16_t> ParsePort(const char* text) {
  const std::optional<long long> v = WholeValue(text, 1, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: portcheck AGW_PORT KISS_PORT\n");
    return 2;
  }
  const std::optional<uint16_t> agw = ParsePort(argv[1]);
  const std::optional<uint16_t> kiss = ParsePort(argv[2]);
  for (int i = 1; i <= 2; ++i)
    if (!(i == 1 ? agw : kiss)) {
      std::fprintf(stderr, "portcheck: not a port: %s\n", argv[i]);
      return 2;
    }
  QCoreApplication app(argc, argv);
  ResetSettingsVariables();
  AGWServerEnabled = true;
  AGWServerPort = *agw;
  KISSServerEnabled = true;
  KISSServerPort = *kiss;
  std::string agwMessage, kissMessage;
  AgwMessageBox = [&](std::string_view t) { agwMessage = t; };
  KissShowWarning = [&](std::string_view t) { kissMessage = t; };
  AgwInit();
  KissInit();
  // Both at once, as in the modem: the second would fail on a port the first holds.
  StartAgwServer();
  StartKissServer();
  const bool agwListens = ServerSocket1 && ServerSocket1->IsListening();
  const bool kissListens = KissServerActive();
  AgwDone();
  KissDone();
  if (!agwListens)
    std::fprintf(stderr,
                 "Port %u is in use: tessavim cannot listen on it (AGWPE server on %s: %s)\n",
                 unsigned{*agw}, AGWServerAddress.c_str(), agwMessage.c_str());
  if (!kissListens)
    std::fprintf(stderr,
                 "Port %u is in use: tessavim cannot listen on it (KISS server on every "
                 "address: %s)\n",
                 unsigned{*kiss}, kissMessage.c_str());
  return agwListens && kissListens ? 0 : 1;
}
