// Usage: portcheck AGW_PORT KISS_PORT
// Opens the modem program's two servers on these ports, with its own start-up code and its
// default addresses, closes them again, and names each port where one could not listen and
// why: status 0 when both servers could listen, 1 when a port is in use, 2 for bad
// arguments, 3 when the system refuses a port for another reason (a port below the
// system's first one for users, for a user who is not root).
// Whatever holds a port (a listener, a connection, one closing), the kernel answers this
// program as it would answer the modem, so run.sh can stop before the modem would wait
// behind a box on a display that no one sees.
#include "accept_pause.h"
#include "ax25_agw.h"
#include "kiss_mode.h"
#include "kv_settings.h"
#include "option_values.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::optional<uint16_t> ParsePort(const char* text) {
  const std::optional<long long> v = WholeValue(text, 1, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// The modem's box says "busy" for every port it cannot listen on; listening once more as it
// does tells the user which cause it was. Empty when the port is in use (or free again).
std::string OtherCause(const std::vector<QHostAddress>& addresses, uint16_t port) {
  for (const QHostAddress& a : addresses) {
    TClientListener l;
    if (l.Listen(a, port)) continue;
    switch (l.serverError()) {
    case QAbstractSocket::AddressInUseError:
    case QAbstractSocket::SocketAddressNotAvailableError:
      continue;
    case QAbstractSocket::SocketAccessError: {
      std::string why = "permission denied";
      int first = 0;
      if (std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first && port < first)
        why += ": below port " + std::to_string(first) + " only root may listen";
      return why;
    }
    default:
      return l.errorString().toStdString();
    }
  }
  return "";
}

// The port's line and the check's status for it: 1 in use, 3 refused for another cause.
int Refusal(uint16_t port, const char* server, const std::string& box, const std::string& cause) {
  if (cause.empty()) {
    std::fprintf(stderr, "Port %u is in use: tessavim cannot listen on it (%s: %s)\n",
                 unsigned{port}, server, box.c_str());
    return 1;
  }
  std::fprintf(stderr, "Port %u is refused to this user: tessavim cannot listen on it (%s: %s)\n",
               unsigned{port}, server, cause.c_str());
  return 3;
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
  // The modem opens the AGWPE server first; its KISS server could never listen beside it.
  if (*agw == *kiss) {
    std::fprintf(stderr, "portcheck: the AGWPE and KISS servers need two ports, not %u twice\n",
                 unsigned{*agw});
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
  int status = 0;
  if (!agwListens) {
    const std::string server = "AGWPE server on " + AGWServerAddress;
    const std::string cause =
        OtherCause(AgwListenAddresses(AGWServerAddress, AgwLookupTimeoutMs).Addresses, *agw);
    status = std::max(status, Refusal(*agw, server.c_str(), agwMessage, cause));
  }
  if (!kissListens)
    status = std::max(status, Refusal(*kiss, "KISS server on every address", kissMessage,
                                      OtherCause({QHostAddress(QHostAddress::Any)}, *kiss)));
  return status;
}
