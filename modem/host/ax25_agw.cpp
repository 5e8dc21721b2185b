#include "ax25_agw.h"

#include "accept_pause.h"
#include "ax25_frame.h"
#include "ax25_links.h"
#include "kv_settings.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

std::vector<TAgwClient> AgwClients;
std::function<void(std::string_view text)> AgwMessageBox;
std::function<std::time_t()> AgwNow;
std::function<TAgwAddresses(const std::string& name)> AgwResolveHost;
TAgwServer* ServerSocket1 = nullptr;

namespace {

// Client ids are never handed out twice in one run, not even across AgwInit: a link slot
// may still name a client that has gone.
int32_t AgwNextHandle = 1;

uint32_t ReadLE32(std::string_view s, std::size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}

std::string Count16(uint16_t count) {
  return {static_cast<char>(count & 0xFF), static_cast<char>(count >> 8), '\0', '\0'};
}

bool PortPasses(uint8_t port) {
  return port == 0 || (port == 1 && DualChan);
}

// Drops a client as if it had closed its connection.
void AgwDropClient(int32_t handle) {
  if (ServerSocket1 && ServerSocket1->SocketOf(handle)) {
    ServerSocket1->DropClient(handle);
    return;
  }
  AgwClientGone(handle);
  AgwClientDisconnect(handle);
}

template <typename F> void Guarded(F&& f) {
  try {
    f();
  } catch (...) {
    // A failing client must not take the event loop down with it.
  }
}

TAgwAddresses SystemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc == EAI_SYSTEM) return {{}, std::error_code(errno, std::generic_category()).message()};
  if (rc != 0) return {{}, ::gai_strerror(rc)};
  TAgwAddresses out;
  for (const addrinfo* p = list; p; p = p->ai_next) {
    const QHostAddress a(p->ai_addr);
    if (!a.isNull()) out.Addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string AddressMessage(std::string_view address, std::string_view reason) {
  std::string m = "AGW host address \"";
  m += address;
  m += "\" cannot be used: ";
  m += reason;
  return m;
}

} // namespace

// A client's call goes into address fields as one station: 1 to 6 letters or digits and an
// optional SSID 0 to 15 written as the air writes it back (no leading zero). Anything else
// would be cut, spill into other address bits or add addresses (a comma), and a call the
// air gives back differently would never find its link or registration again.
bool AgwCallAcceptable(std::string_view call) {
  const std::size_t dash = call.find('-');
  const std::string_view base = call.substr(0, dash);
  if (base.empty() || base.size() > 6) return false;
  for (char c : base) {
    const auto b = static_cast<uint8_t>(c);
    if (!((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) return false;
  }
  if (dash == std::string_view::npos) return true;
  const std::string_view ssid = call.substr(dash + 1);
  if (ssid.empty() || ssid.size() > 2) return false;
  for (char c : ssid)
    if (c < '0' || c > '9') return false;
  if (ssid.size() == 2 && (ssid[0] != '1' || ssid[1] > '5')) return false;
  return true;
}

// The lookup runs on a thread of its own, so that a resolver that does not answer holds
// start-up only for the wait; a lookup given up ends on its own and is then forgotten.
TAgwAddresses AgwListenAddresses(const std::string& address, int timeoutMs) {
  if (address.empty()) return {{}, "no address is given"};
  QHostAddress numeric;
  if (numeric.setAddress(QString::fromStdString(address))) {
    if (numeric.protocol() == QAbstractSocket::IPv6Protocol) {
      const Q_IPV6ADDR bytes = numeric.toIPv6Address();
      // "::" is every address of both kinds, as the KISS server listens; taken as it is,
      // it would listen on IPv6 alone.
      if (std::all_of(std::begin(bytes.c), std::end(bytes.c), [](quint8 b) { return b == 0; }))
        return {{QHostAddress(QHostAddress::Any)}, ""};
      // The system cannot tell which interface is meant, and refuses it as an invalid
      // argument, not as a busy port.
      if (numeric.isLinkLocal() && numeric.scopeId().isEmpty())
        return {{}, "an IPv6 link-local address needs its interface after a %, as in fe80::1%eth0"};
    }
    return {{numeric}, ""};
  }
  struct TLookup {
    std::mutex M;
    std::condition_variable Done;
    bool Finished = false;
    TAgwAddresses Result;
  };
  const auto lookup = std::make_shared<TLookup>();
  const auto resolve = AgwResolveHost ? AgwResolveHost : SystemResolve;
  try {
    std::thread([lookup, resolve, address] {
      TAgwAddresses r;
      try {
        r = resolve(address);
      } catch (...) {
        r = {{}, "the name lookup failed"};
      }
      const std::lock_guard lock(lookup->M);
      lookup->Result = std::move(r);
      lookup->Finished = true;
      lookup->Done.notify_all();
    }).detach();
  } catch (...) {
    return {{}, "the name lookup could not be started"};
  }
  std::unique_lock lock(lookup->M);
  if (!lookup->Done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return lookup->Finished; }))
    return {{}, "the name lookup did not finish in time"};
  TAgwAddresses r;
  // A name may give an address more than once; it is listened on once.
  for (const QHostAddress& a : lookup->Result.Addresses)
    if (std::find(r.Addresses.begin(), r.Addresses.end(), a) == r.Addresses.end())
      r.Addresses.push_back(a);
  r.Error = std::move(lookup->Result.Error);
  if (r.Error.empty() && r.Addresses.empty()) r.Error = "the name has no address";
  if (!r.Error.empty()) r.Addresses.clear();
  return r;
}

TAgwServer::TAgwServer(QObject* parent) : QObject(parent) {}

TAgwServer::~TAgwServer() {
  Close();
}

TAgwListenResult TAgwServer::Listen(const std::vector<QHostAddress>& addresses, uint16_t port) {
  Close();
  for (const QHostAddress& a : addresses) {
    auto* l = new TClientListener(this);
    const uint16_t p = Servers.empty() ? port : Servers.front()->serverPort();
    if (l->Listen(a, p)) {
      connect(l, &QTcpServer::newConnection, this, &TAgwServer::ServerSocket1ClientConnect);
      Servers.push_back(l);
      continue;
    }
    const QAbstractSocket::SocketError error = l->serverError();
    delete l;
    if (error == QAbstractSocket::SocketAddressNotAvailableError) continue;
    // Listening at only some of a name's addresses would leave the others to whatever
    // holds the port there.
    Close();
    return TAgwListenResult::PortBusy;
  }
  return Servers.empty() ? TAgwListenResult::AddressNotHere : TAgwListenResult::Listening;
}

void TAgwServer::Close() {
  for (TClientListener* l : Servers)
    delete l;
  Servers.clear();
  for (const TConnection& c : Connections) {
    QObject::disconnect(c.Socket, nullptr, this, nullptr);
    c.Socket->abort();
    c.Socket->deleteLater();
  }
  Connections.clear();
}

bool TAgwServer::IsListening() const {
  return !Servers.empty();
}

uint16_t TAgwServer::ListeningPort() const {
  return Servers.empty() ? 0 : Servers.front()->serverPort();
}

QTcpSocket* TAgwServer::SocketOf(int32_t handle) const {
  for (const TConnection& c : Connections)
    if (c.Handle == handle) return c.Socket;
  return nullptr;
}

void TAgwServer::DropClient(int32_t handle) {
  Remove(handle, false);
}

void TAgwServer::ServerSocket1ClientConnect() {
  Guarded([&] {
    for (TClientListener* l : Servers)
      while (QTcpSocket* s = l->nextPendingConnection())
        Accept(s);
  });
}

void TAgwServer::Accept(QTcpSocket* s) {
  // The connection belongs to the server, not to the listening socket it came in on.
  s->setParent(this);
  // Clients that have closed may not have been handled yet: they make room first.
  if (Connections.size() >= AgwMaxClients) RemoveGone();
  if (Connections.size() >= AgwMaxClients) {
    s->abort();
    s->deleteLater();
    return;
  }
  const int32_t h = AgwNextHandle++;
  s->setReadBufferSize(static_cast<qint64>(AgwReadBufferSize));
  Connections.push_back({h, s, TClientRest(*s)});
  connect(s, &QTcpSocket::readyRead, this, [this, h] { ServerSocket1ClientRead(h); });
  connect(s, &QTcpSocket::disconnected, this, [this, h] { ServerSocket1ClientDisconnect(h); });
  connect(s, &QTcpSocket::errorOccurred, this, [this, h] { ServerSocket1ClientError(h); });
  AgwClientConnect(h);
}

void TAgwServer::RemoveGone() {
  std::vector<int32_t> gone;
  for (const TConnection& c : Connections)
    if (c.Rest.Gone()) gone.push_back(c.Handle);
  for (int32_t h : gone)
    Remove(h, true);
}

// Qt reports an error and then the disconnection of the same socket; whichever comes
// first removes the client, the other finds nothing left to do. The requests the client
// sent before it went are handled first; answers to them find no connection and are
// dropped.
void TAgwServer::ServerSocket1ClientDisconnect(int32_t handle) {
  Remove(handle, true);
}

void TAgwServer::ServerSocket1ClientError(int32_t handle) {
  Remove(handle, true);
}

// A client dropped by the server itself has what it sent discarded: the drop may come
// from inside a send, where handling requests would reach into what the sender is doing.
void TAgwServer::Remove(int32_t handle, bool readRest) {
  Guarded([&] {
    const auto it = std::find_if(Connections.begin(), Connections.end(),
                                 [&](const TConnection& c) { return c.Handle == handle; });
    if (it == Connections.end()) return;
    QTcpSocket* s = it->Socket;
    TClientRest rest = std::move(it->Rest);
    Connections.erase(it);
    QObject::disconnect(s, nullptr, this, nullptr);
    if (readRest)
      rest.ReadAll(*s, AgwReadBufferSize, [handle](std::string_view data) {
        AgwClientRead(handle, data);
        return AgwFindClient(handle) >= 0;
      });
    AgwClientGone(handle);
    AgwClientDisconnect(handle);
    s->abort();
    s->deleteLater();
  });
}

void TAgwServer::ServerSocket1ClientRead(int32_t handle) {
  Guarded([&] {
    QTcpSocket* s = SocketOf(handle);
    if (!s) return;
    const QByteArray data = s->readAll();
    AgwClientRead(handle,
                  std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
  });
}

void AgwInit() {
  AgwClients.clear();
}

void AgwDone() {
  delete ServerSocket1;
  ServerSocket1 = nullptr;
  AgwClients.clear();
}

void StartAgwServer() {
  if (!ServerSocket1) ServerSocket1 = new TAgwServer;
  ServerSocket1->Close();
  if (!AGWServerEnabled) return;
  const TAgwAddresses where = AgwListenAddresses(AGWServerAddress, AgwLookupTimeoutMs);
  std::string message;
  if (!where.Error.empty()) {
    message = AddressMessage(AGWServerAddress, where.Error);
  } else {
    switch (ServerSocket1->Listen(where.Addresses, AGWServerPort)) {
    case TAgwListenResult::Listening:
      return;
    case TAgwListenResult::PortBusy:
      message = "AGW host port is busy!";
      break;
    case TAgwListenResult::AddressNotHere:
      message = AddressMessage(AGWServerAddress, "it is not an address of this machine");
      break;
    }
  }
  ServerSocket1->Close();
  if (AgwMessageBox) AgwMessageBox(message);
}

void AgwClientConnect(int32_t handle) {
  TAgwClient c;
  c.Handle = handle;
  AgwClients.push_back(std::move(c));
}

void AgwClientDisconnect(int32_t handle) {
  std::erase_if(AgwClients, [&](const TAgwClient& c) { return c.Handle == handle; });
}

int AgwFindClient(int32_t handle) {
  for (std::size_t i = 0; i < AgwClients.size(); ++i)
    if (AgwClients[i].Handle == handle) return static_cast<int>(i);
  return -1;
}

void AgwClientRead(int32_t handle, std::string_view data) {
  int row = AgwFindClient(handle);
  if (row < 0) return;
  std::string work = std::move(AgwClients[row].Buffer);
  AgwClients[row].Buffer.clear();
  work.append(data);
  std::size_t pos = 0;
  while (work.size() - pos >= AgwHeaderSize) {
    const uint32_t len = ReadLE32(work, pos + 28);
    if (len > AgwMaxDataLen) {
      AgwDropClient(handle);
      return;
    }
    if (work.size() - pos < AgwHeaderSize + len) break;
    const std::string frame = work.substr(pos, AgwHeaderSize + len);
    pos += AgwHeaderSize + len;
    AgwHandleFrame(handle, frame);
    // A handler may have dropped this client (or another one, moving the rows).
    if (AgwFindClient(handle) < 0) return;
  }
  row = AgwFindClient(handle);
  if (row >= 0) AgwClients[row].Buffer = work.substr(pos);
}

TAgwHeader AgwParseHeader(std::string_view frame) {
  std::string head(frame.substr(0, AgwHeaderSize));
  head.resize(AgwHeaderSize, '\0');
  TAgwHeader h;
  h.Port = static_cast<uint8_t>(head[0]);
  h.Kind = static_cast<uint8_t>(head[4]);
  h.PID = static_cast<uint8_t>(head[6]);
  h.CallFrom = NormalizeCall(AgwCallField(std::string_view(head).substr(8, 10)));
  h.CallTo = NormalizeCall(AgwCallField(std::string_view(head).substr(18, 10)));
  h.DataLen = ReadLE32(head, 28);
  if (frame.size() > AgwHeaderSize) h.Data = std::string(frame.substr(AgwHeaderSize, h.DataLen));
  return h;
}

std::string AgwCallField(std::string_view field) {
  const std::size_t nul = field.find('\0');
  if (nul != std::string_view::npos && nul >= 1) field = field.substr(0, nul);
  std::string out;
  for (char c : field)
    if (static_cast<uint8_t>(c) >= 0x20) out.push_back(c);
  return out;
}

std::string BuildAgwHeader(uint8_t port, uint8_t kind, uint8_t pid, std::string_view callFrom,
                           std::string_view callTo, uint16_t dataLen) {
  std::string h(AgwHeaderSize, '\0');
  h[0] = static_cast<char>(port);
  h[4] = static_cast<char>(kind);
  h[6] = static_cast<char>(pid);
  const std::string from = StripZeroSsid(callFrom).substr(0, 10);
  const std::string to = StripZeroSsid(callTo).substr(0, 10);
  std::copy(from.begin(), from.end(), h.begin() + 8);
  std::copy(to.begin(), to.end(), h.begin() + 18);
  h[28] = static_cast<char>(dataLen & 0xFF);
  h[29] = static_cast<char>(dataLen >> 8);
  return h;
}

// Only a trailing "-0" is SSID 0; one inside a call or SSID ("-05") is not.
std::string StripZeroSsid(std::string_view text) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "-0") text.remove_suffix(2);
  return std::string(text);
}

void AgwSendToClient(int32_t handle, std::string_view bytes) {
  if (!ServerSocket1) return;
  QTcpSocket* s = ServerSocket1->SocketOf(handle);
  if (!s || bytes.empty()) return;
  // Whole frames only: a client too far behind is dropped, never sent part of one.
  if (static_cast<std::size_t>(s->bytesToWrite()) + bytes.size() > AgwMaxPendingOutput) {
    ServerSocket1->DropClient(handle);
    return;
  }
  Guarded([&] { s->write(bytes.data(), static_cast<qint64>(bytes.size())); });
}

void AgwHandleFrame(int32_t handle, std::string_view frame) {
  const TAgwHeader h = AgwParseHeader(frame);
  const uint8_t pid = h.PID == 0 ? 0xF0 : h.PID;
  if (!PortPasses(h.Port)) return;
  const uint8_t port = h.Port;
  switch (h.Kind) {
  case 'C':
    AgwOnConnect(handle, port, h.CallFrom, h.CallTo);
    break;
  case 'D':
    AgwOnSendData(handle, port, h.CallFrom, h.CallTo, h.Data);
    break;
  case 'G':
    AgwOnPortInfo(handle);
    break;
  case 'K':
    AgwOnSendRaw(port, h.Data);
    break;
  case 'M':
    AgwOnSendUI(port, pid, h.CallFrom, h.CallTo, h.Data);
    break;
  case 'R':
    AgwOnVersion(handle);
    break;
  case 'V':
    AgwOnSendUIVia(port, pid, h.CallFrom, h.CallTo, h.Data);
    break;
  case 'X':
    AgwOnRegister(handle, h.CallFrom);
    break;
  case 'Y':
    AgwOnLinkQueue(handle, port, h.CallFrom, h.CallTo);
    break;
  case 'd':
    AgwOnDisconnect(handle, port, h.CallFrom, h.CallTo);
    break;
  case 'g':
    AgwOnPortCaps(handle, port);
    break;
  case 'k':
    AgwOnToggleRaw(handle);
    break;
  case 'm':
    AgwOnToggleMonitor(handle);
    break;
  case 'v':
    AgwOnConnectVia(handle, port, h.CallFrom, h.CallTo, h.Data);
    break;
  case 'x':
    AgwOnUnregister(handle, h.CallFrom);
    break;
  case 'y':
    AgwOnPortQueue(handle, port);
    break;
  default:
    break; // H, P, c and every unknown kind: no answer
  }
}

// --- Answers ---

std::string AgwVersionReply() {
  return BuildAgwHeader(0, 'R', 0, "", "", 8) + std::string("\xD5\x07\x00\x00\x7F\x00\x00\x00", 8);
}

std::string AgwRegisterReply(std::string_view call, bool registered) {
  return BuildAgwHeader(0, 'X', 0, call, "", 1) + std::string(1, registered ? '\x01' : '\x00');
}

std::string AgwPortInfoReply() {
  std::string text = DualChan ? "2;Port1 with SoundCard Ch: A;Port2 with SoundCard Ch: B;"
                              : "1;Port1 with SoundCard Ch: A;";
  text.append(21, '\0');
  return BuildAgwHeader(0, 'G', 0, "", "", static_cast<uint16_t>(text.size())) + text;
}

std::string AgwPortCapsReply(uint8_t port) {
  // Fixed: the same for every port, whatever the settings and links.
  static constexpr char Block[12] = {'\x00', '\xFF', '\x19', '\x04', '\x80', '\x0F',
                                     '\x06', '\x00', '\x01', '\x00', '\x00', '\x00'};
  return BuildAgwHeader(port, 'g', 0, "", "", 12) + std::string(Block, 12);
}

std::string AgwPortQueueReply(uint8_t port, uint16_t count) {
  return BuildAgwHeader(port, 'y', 0, "", "", 4) + Count16(count);
}

std::string AgwLinkQueueReply(uint8_t port, std::string_view callFrom, std::string_view callTo,
                              uint16_t count) {
  return BuildAgwHeader(port, 'Y', 0, callFrom, callTo, 4) + Count16(count);
}

// --- Requests answered by the server itself ---

void AgwOnVersion(int32_t handle) {
  AgwSendToClient(handle, AgwVersionReply());
}

void AgwOnPortInfo(int32_t handle) {
  AgwSendToClient(handle, AgwPortInfoReply());
}

void AgwOnPortCaps(int32_t handle, uint8_t port) {
  AgwSendToClient(handle, AgwPortCapsReply(port));
}

void AgwOnPortQueue(int32_t handle, uint8_t port) {
  const uint8_t ch = static_cast<uint8_t>(port + 1);
  uint16_t count = 0;
  for (const TAX25Port& p : AX25Port[ch])
    count = static_cast<uint16_t>(count + p.DataQueue.size() + p.Window.size());
  AgwSendToClient(handle, AgwPortQueueReply(port, count));
}

void AgwOnRegister(int32_t handle, const std::string& callFrom) {
  const bool registered = AgwCallAcceptable(callFrom) && RegisterCall(handle, callFrom);
  AgwSendToClient(handle, AgwRegisterReply(callFrom, registered));
}

void AgwOnUnregister(int32_t handle, const std::string& callFrom) {
  UnregisterCall(handle, callFrom);
}

void AgwOnToggleMonitor(int32_t handle) {
  const int row = AgwFindClient(handle);
  if (row >= 0) AgwClients[row].Monitor = !AgwClients[row].Monitor;
}

void AgwOnToggleRaw(int32_t handle) {
  const int row = AgwFindClient(handle);
  if (row >= 0) AgwClients[row].Raw = !AgwClients[row].Raw;
}
