// The AGWPE TCP server: its clients, the 36-byte frame header, cutting a client's byte
// stream into frames, dispatch by data kind, and the frames sent to clients unasked.
//
// Every frame, both ways, is a 36-byte header followed by DataLen data bytes. Clients are
// named by an id that is never reused while the program runs; the link table stores it
// as a link's owner.
#pragma once

#include "client_rest.h"

#include <QHostAddress>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TClientListener;
class QTcpSocket;

constexpr std::size_t AgwHeaderSize = 36;
// A header announcing more data than this is not a frame of a real client: that
// client's connection is closed rather than its data read as requests.
constexpr uint32_t AgwMaxDataLen = 65535;
// Beyond this much unsent output a client that does not read is dropped.
constexpr std::size_t AgwMaxPendingOutput = 1u << 20;
// Bytes Qt may hold unread per client; a read hands on at most this much.
constexpr std::size_t AgwReadBufferSize = 256u << 10;
constexpr std::size_t AgwMaxClients = 32;

struct TAgwClient {
  int32_t Handle = -1;
  std::string Buffer; // bytes received and not yet cut into frames
  bool Monitor = false;
  bool Raw = false;
};

struct TAgwHeader {
  uint8_t Port = 0;
  uint8_t Kind = 0;
  uint8_t PID = 0;
  std::string CallFrom;
  std::string CallTo;
  uint32_t DataLen = 0;
  std::string Data;
};

// Rows in the order of connection.
extern std::vector<TAgwClient> AgwClients;

// Where the program shows a modal warning box with the exact text.
extern std::function<void(std::string_view text)> AgwMessageBox;
// The clock of the monitor texts; empty means the system clock.
extern std::function<std::time_t()> AgwNow;

// How long start-up waits for the system to look up a host name given as the address.
constexpr int AgwLookupTimeoutMs = 5000;

// The addresses that a listening address names, or why it names none.
struct TAgwAddresses {
  std::vector<QHostAddress> Addresses;
  std::string Error;
};
// Looks a host name up; empty means the system's resolver.
extern std::function<TAgwAddresses(const std::string& name)> AgwResolveHost;
// A numeric IPv4 or IPv6 address is taken as it is, without a lookup; a host name is
// looked up, waited for at most `timeoutMs`.
TAgwAddresses AgwListenAddresses(const std::string& address, int timeoutMs);

enum class TAgwListenResult { Listening, PortBusy, AddressNotHere };

// The listening sockets (one per address) and the client connections, on the Qt event
// loop. The handlers carry the names of the main window's socket events.
class TAgwServer : public QObject {
  Q_OBJECT
public:
  explicit TAgwServer(QObject* parent = nullptr);
  ~TAgwServer() override;

  // Listens on every address, all on one port (for port 0, the one the system chooses
  // for the first); addresses that are not this machine's are passed over while another
  // can be listened on. A port taken at any address listens nowhere.
  TAgwListenResult Listen(const std::vector<QHostAddress>& addresses, uint16_t port);
  void Close();
  bool IsListening() const;
  uint16_t ListeningPort() const;
  QTcpSocket* SocketOf(int32_t handle) const;
  std::size_t ActiveConnections() const { return Connections.size(); }
  // Ends a client's connection as if it had closed it.
  void DropClient(int32_t handle);

  void ServerSocket1ClientConnect();
  void ServerSocket1ClientDisconnect(int32_t handle);
  void ServerSocket1ClientError(int32_t handle);
  void ServerSocket1ClientRead(int32_t handle);

private:
  void Accept(QTcpSocket* socket);
  void Remove(int32_t handle, bool readRest);
  void RemoveGone();

  struct TConnection {
    int32_t Handle;
    QTcpSocket* Socket;
    TClientRest Rest;
  };
  std::vector<TClientListener*> Servers;
  std::vector<TConnection> Connections;
};

extern TAgwServer* ServerSocket1;

// Unit life cycle: AgwInit empties the client table; AgwDone also closes the server and
// every connection, so that no socket event reaches the unit afterwards.
void AgwInit();
void AgwDone();
// Opens the listening sockets on AGWServerAddress and AGWServerPort when
// AGWServerEnabled. A port that cannot be opened leaves the server inactive and says
// "AGW host port is busy!"; an address that cannot be used leaves it inactive and says
// which address and why.
void StartAgwServer();

void AgwClientConnect(int32_t handle);
void AgwClientDisconnect(int32_t handle);
int AgwFindClient(int32_t handle);
void AgwClientRead(int32_t handle, std::string_view data);
void AgwHandleFrame(int32_t handle, std::string_view frame);
TAgwHeader AgwParseHeader(std::string_view frame);
std::string AgwCallField(std::string_view field);
std::string BuildAgwHeader(uint8_t port, uint8_t kind, uint8_t pid, std::string_view callFrom,
                           std::string_view callTo, uint16_t dataLen);
std::string StripZeroSsid(std::string_view text);
// True when a call from a client is one station call that the air carries unchanged.
bool AgwCallAcceptable(std::string_view call);
void AgwSendToClient(int32_t handle, std::string_view bytes);

// Request handlers, one per data kind; the port has passed the port test and the PID 0
// has become 0xF0. A client acts only on its own registrations and links.
void AgwOnConnect(int32_t handle, uint8_t port, const std::string& callFrom,
                  const std::string& callTo);
void AgwOnSendData(int32_t handle, uint8_t port, const std::string& callFrom,
                   const std::string& callTo, const std::string& data);
void AgwOnPortInfo(int32_t handle);
void AgwOnSendRaw(uint8_t port, const std::string& data);
void AgwOnSendUI(uint8_t port, uint8_t pid, const std::string& callFrom, const std::string& callTo,
                 const std::string& data);
void AgwOnVersion(int32_t handle);
void AgwOnSendUIVia(uint8_t port, uint8_t pid, const std::string& callFrom,
                    const std::string& callTo, const std::string& data);
void AgwOnRegister(int32_t handle, const std::string& callFrom);
void AgwOnLinkQueue(int32_t handle, uint8_t port, const std::string& callFrom,
                    const std::string& callTo);
void AgwOnDisconnect(int32_t handle, uint8_t port, const std::string& callFrom,
                     const std::string& callTo);
void AgwOnPortCaps(int32_t handle, uint8_t port);
void AgwOnToggleRaw(int32_t handle);
void AgwOnToggleMonitor(int32_t handle);
void AgwOnConnectVia(int32_t handle, uint8_t port, const std::string& callFrom,
                     const std::string& callTo, const std::string& data);
void AgwOnUnregister(int32_t handle, const std::string& callFrom);
void AgwOnPortQueue(int32_t handle, uint8_t port);

// Answers (whole frames).
std::string AgwVersionReply();
std::string AgwRegisterReply(std::string_view call, bool registered);
std::string AgwPortInfoReply();
std::string AgwPortCapsReply(uint8_t port);
std::string AgwPortQueueReply(uint8_t port, uint16_t count);
std::string AgwLinkQueueReply(uint8_t port, std::string_view callFrom, std::string_view callTo,
                              uint16_t count);

// Frames sent unasked (whole frames): header + data.
std::string AgwConnectedFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                              std::string_view data);
std::string AgwDisconnectedFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                                 std::string_view data);
std::string AgwDataFrame(uint8_t port, uint8_t pid, std::string_view callFrom,
                         std::string_view callTo, std::string_view data);
std::string AgwMonitorIFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data);
std::string AgwMonitorSFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data);
std::string AgwMonitorUFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                             std::string_view data);
std::string AgwMonitorTFrame(uint8_t port, std::string_view pidText, std::string_view callFrom,
                             std::string_view callTo, std::string_view data);
std::string AgwRawFrame(uint8_t port, std::string_view callFrom, std::string_view callTo,
                        std::string_view data);

// Senders. Addresses name the remote call first, then the own call. Frames carry their
// two check-sequence bytes.
void AgwNotifyConnected(int32_t handle, uint8_t ch, uint8_t value, std::string_view address);
void AgwNotifyDisconnected(int32_t handle, uint8_t ch, uint8_t value, std::string_view address);
void AgwSendConnectedData(int32_t handle, uint8_t ch, uint8_t pid, std::string_view address,
                          std::string_view data);
void AgwSendRawFrame(uint8_t ch, const std::string& frame);
// A raw AX.25 frame with its check sequence to the monitoring clients; direction 1
// received, 0 transmitted.
void AgwMonitorFrame(uint8_t ch, uint8_t direction, const std::string& frame);
void AgwMonitorText(uint8_t ch, std::string_view addrText, std::string_view info, uint8_t direction,
                    uint8_t command, uint8_t pf, uint8_t type, uint8_t cls, uint8_t ns, uint8_t nr,
                    uint8_t pid);
