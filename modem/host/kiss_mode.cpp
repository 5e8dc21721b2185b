#include "kiss_mode.h"

#include "accept_pause.h"
#include "ax25.h"
#include "client_rest.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <map>

std::vector<std::string> KissClientSockets;
std::vector<std::string> KissClientBuffers;
TPerChannel<TFrameQueue> KissTxFrames;
TPerChannel<std::vector<TKissAck>> KissAckPending;
TPerChannel<std::vector<TKissAck>> KissAckReady;
TPerChannel<uint32_t> KissDroppedFrames{};
TPerChannel<uint32_t> KissDroppedAcks{};
std::function<void(std::string_view text)> KissShowWarning;

namespace {

// Reading in bounded chunks keeps one busy client from filling memory in one event.
constexpr qint64 ReadChunk = 64 * 1024;

struct TKissConnection {
  QTcpSocket* Socket = nullptr;
  TClientRest Rest;
};

struct TKissServerState {
  TClientListener* Listener = nullptr;
  std::map<uint64_t, TKissConnection> Sockets;
  // Not reset by KissInit: a client id must never come back within a run, or frames and
  // ACKMODE answers could reach a later client that got the same number.
  uint64_t NextClientId = 1;
};
TKissServerState Server;

const std::string EscFend = {static_cast<char>(FESC), static_cast<char>(TFEND)};
const std::string EscFesc = {static_cast<char>(FESC), static_cast<char>(TFESC)};
const std::string Fend(1, static_cast<char>(FEND));
const std::string Fesc(1, static_cast<char>(FESC));

bool ChannelIndex(uint8_t ch) {
  return ch >= 1 && ch <= MaxChannels;
}

std::string Escape(std::string_view data) {
  return KissReplaceAll(KissReplaceAll(data, Fesc, EscFesc), Fend, EscFend);
}

std::ptrdiff_t FindClient(std::string_view key) {
  const auto it = std::find(KissClientSockets.begin(), KissClientSockets.end(), key);
  return it == KissClientSockets.end() ? -1 : it - KissClientSockets.begin();
}

void RemoveRow(std::string_view key) {
  const std::ptrdiff_t i = FindClient(key);
  if (i < 0) return;
  KissClientSockets.erase(KissClientSockets.begin() + i);
  KissClientBuffers.erase(KissClientBuffers.begin() + i);
}

// Removes the client's row and closes its connection; with `readRest`, what the client
// sent before it went is decoded first. Safe from inside the socket's own signals: the
// socket is only scheduled for deletion, and its signals are cut first so that the close
// does not come back here.
void DropClient(uint64_t id, bool readRest = false) {
  const auto it = Server.Sockets.find(id);
  if (it == Server.Sockets.end()) {
    KissClientDisconnect(id);
    return;
  }
  QTcpSocket* s = it->second.Socket;
  TClientRest rest = std::move(it->second.Rest);
  Server.Sockets.erase(it);
  s->disconnect();
  if (readRest)
    rest.ReadAll(*s, static_cast<std::size_t>(ReadChunk), [id](std::string_view data) {
      KissClientRead(id, data);
      return FindClient(std::to_string(id)) >= 0;
    });
  KissClientDisconnect(id);
  s->abort();
  s->deleteLater();
}

void DropGoneClients() {
  std::vector<uint64_t> gone;
  for (const auto& [id, c] : Server.Sockets)
    if (c.Rest.Gone()) gone.push_back(id);
  for (uint64_t id : gone)
    DropClient(id, true);
}

// One whole frame text to one client; false when the client cannot take it.
bool SendToClient(uint64_t id, std::string_view text) {
  const auto it = Server.Sockets.find(id);
  if (it == Server.Sockets.end()) return false;
  QTcpSocket* s = it->second.Socket;
  if (s->state() != QAbstractSocket::ConnectedState) return false;
  // A client that does not read would make the output buffer grow without end.
  if (static_cast<std::size_t>(s->bytesToWrite()) + text.size() > KissMaxPendingOutput)
    return false;
  const qint64 n = s->write(text.data(), static_cast<qint64>(text.size()));
  if (n != static_cast<qint64>(text.size())) return false;
  // One write per frame, pushed out at once: the viewer expects each frame in a read of
  // its own.
  s->flush();
  return true;
}

uint64_t ClientIdOf(std::string_view key) {
  uint64_t v = 0;
  for (char c : key)
    v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Sends `text` to the listed clients in order; a client that fails is closed after the
// others have had their copy.
void SendToClients(const std::vector<std::pair<std::string, std::string>>& sends) {
  std::vector<uint64_t> failed;
  for (const auto& [key, text] : sends) {
    const uint64_t id = ClientIdOf(key);
    try {
      if (!SendToClient(id, text)) failed.push_back(id);
    } catch (...) {
      failed.push_back(id);
    }
  }
  for (uint64_t id : failed) {
    try {
      DropClient(id);
    } catch (...) {
    }
  }
}

bool HasRoom(uint8_t ch, std::size_t frameSize) {
  const auto& list = KissTxFrames[ch];
  return list.size() < KissMaxQueuedFrames && list.Bytes() + frameSize <= KissMaxQueuedBytes;
}

void QueueFrame(uint8_t ch, std::string frame) {
  if (!KISSOptimization[ch] || KissOptimize(ch, frame, KissTxFrames[ch]))
    KissTxFrames[ch].push_back(std::move(frame));
}

void OnReadyRead(uint64_t id, QTcpSocket* s) {
  while (Server.Sockets.count(id)) {
    const QByteArray chunk = s->read(ReadChunk);
    if (chunk.isEmpty()) break;
    KissClientRead(id, std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
  }
}

void OnNewConnection() {
  while (Server.Listener && Server.Listener->hasPendingConnections()) {
    QTcpSocket* s = Server.Listener->nextPendingConnection();
    if (!s) break;
    // Every client costs memory, above all its waiting output: the number is bounded.
    // Clients that have closed may not have been handled yet: they make room first.
    if (Server.Sockets.size() >= KissMaxClients) DropGoneClients();
    if (Server.Sockets.size() >= KissMaxClients) {
      s->abort();
      s->deleteLater();
      continue;
    }
    const uint64_t id = Server.NextClientId++;
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    s->setReadBufferSize(ReadChunk * 4);
    Server.Sockets[id] = {s, TClientRest(*s)};
    KissClientConnect(id);
    QObject::connect(s, &QTcpSocket::readyRead, s, [id, s] {
      try {
        OnReadyRead(id, s);
      } catch (...) {
        DropClient(id);
      }
    });
    // The client went: what it sent before is queued before its row goes.
    QObject::connect(s, &QTcpSocket::disconnected, s, [id] {
      try {
        DropClient(id, true);
      } catch (...) {
      }
    });
    QObject::connect(s, &QTcpSocket::errorOccurred, s, [id](QAbstractSocket::SocketError) {
      try {
        DropClient(id, true);
      } catch (...) {
      }
    });
    // Data may have arrived before the handlers were connected.
    if (s->bytesAvailable() > 0) OnReadyRead(id, s);
  }
}

} // namespace

std::string KissReplaceAll(std::string_view text, std::string_view pattern,
                           std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= pattern.size() && text.compare(i, pattern.size(), pattern) == 0) {
      out += replacement;
      i += pattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void KissInit() {
  StopKissServer();
  KissClientSockets.clear();
  KissClientBuffers.clear();
  for (int ch = 0; ch <= MaxChannels; ++ch) {
    KissTxFrames[ch].clear();
    KissAckPending[ch].clear();
    KissAckReady[ch].clear();
    KissDroppedFrames[ch] = 0;
    KissDroppedAcks[ch] = 0;
  }
}

void KissDone() {
  KissInit();
}

void StartKissServer() {
  if (!KISSServerEnabled || Server.Listener) return;
  auto* l = new TClientListener();
  // All interfaces: the viewer may run on another machine.
  if (!l->Listen(QHostAddress::Any, KISSServerPort)) {
    delete l;
    if (KissShowWarning) KissShowWarning("KISS port is busy!");
    return;
  }
  Server.Listener = l;
  QObject::connect(l, &QTcpServer::newConnection, l, [] {
    try {
      OnNewConnection();
    } catch (...) {
    }
  });
}

void StopKissServer() {
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : Server.Sockets)
    ids.push_back(id);
  for (uint64_t id : ids)
    DropClient(id);
  if (Server.Listener) {
    Server.Listener->Close();
    // Sockets dropped above are its children and still pending deletion.
    Server.Listener->deleteLater();
    Server.Listener = nullptr;
  }
}

bool KissServerActive() {
  return Server.Listener && Server.Listener->isListening();
}

uint16_t KissServerListenPort() {
  return KissServerActive() ? Server.Listener->serverPort() : 0;
}

std::size_t KissWaitingOutput() {
  std::size_t total = 0;
  for (const auto& [id, c] : Server.Sockets)
    total += static_cast<std::size_t>(c.Socket->bytesToWrite());
  return total;
}

void KissClientConnect(uint64_t handle) {
  KissClientSockets.push_back(std::to_string(handle));
  KissClientBuffers.emplace_back();
}

void KissClientDisconnect(uint64_t handle) {
  RemoveRow(std::to_string(handle));
}

void KissClientRead(uint64_t handle, std::string_view data) {
  const std::string key = std::to_string(handle);
  const std::ptrdiff_t row = FindClient(key);
  if (row < 0) return;
  std::string& buf = KissClientBuffers[row];
  // The stored rest holds no FEND, so the search starts in the new bytes.
  std::size_t scan = buf.size();
  buf.append(data);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t p = buf.find(static_cast<char>(FEND), scan); p != std::string::npos;
       p = buf.find(static_cast<char>(FEND), start)) {
    // An over-long piece is dropped whole; the stream is in step again after its FEND.
    if (p > start && p - start <= KissMaxPiece) pieces.emplace_back(buf, start, p - start);
    start = p + 1;
  }
  buf.erase(0, start);
  const bool tooLong = buf.size() > KissMaxPiece;
  // The rest is stored before the pieces are decoded and before any close.
  for (const std::string& piece : pieces)
    KissDecodeFrame(piece, key);
  if (tooLong) {
    if (Server.Sockets.count(handle))
      DropClient(handle);
    else
      RemoveRow(key);
  }
}

void KissDecodeFrame(std::string_view piece, std::string_view client) {
  std::string s = KissReplaceAll(KissReplaceAll(piece, EscFend, Fend), EscFesc, Fesc);
  if (s.size() < 2) return;
  const uint8_t type = static_cast<uint8_t>(s[0]);
  const uint8_t cmd = type & 0x0F;
  const unsigned ch = (type >> 4) + 1u;
  if (!(ch == 1 || (ch == 2 && DualChan))) return;
  if (cmd == KissCmdData) {
    std::string frame = s.substr(1);
    AppendFCS(frame);
    if (!HasRoom(ch, frame.size())) {
      ++KissDroppedFrames[ch];
      return;
    }
    QueueFrame(ch, std::move(frame));
  } else if (cmd == KissCmdAckMode && s.size() >= 3) {
    std::string frame = s.substr(3);
    AppendFCS(frame);
    // A frame that finds no room is not queued, and so its id is not answered.
    if (!HasRoom(ch, frame.size())) {
      ++KissDroppedFrames[ch];
      ++KissDroppedAcks[ch];
      return;
    }
    // The id is queued before the optimiser is asked, so that it is answered even when
    // the frame is refused as redundant.
    if (KissAckPending[ch].size() < KissMaxQueuedFrames)
      KissAckPending[ch].push_back({std::string(client), s.substr(1, 2)});
    else
      ++KissDroppedAcks[ch];
    QueueFrame(ch, std::move(frame));
  }
}

std::string KissEncodeFrame(uint8_t ch, std::string_view frame) {
  if (frame.size() <= 2) return {};
  std::string out = Fend;
  out += static_cast<char>(static_cast<uint8_t>((ch - 1) << 4));
  out += Escape(frame.substr(0, frame.size() - 2));
  out += Fend;
  return out;
}

void SendKissFrameToClients(uint8_t ch, const std::string& frame) {
  if (KissClientSockets.empty()) return;
  const std::string text = KissEncodeFrame(ch, frame);
  if (text.empty()) return;
  std::vector<std::pair<std::string, std::string>> sends;
  for (const std::string& key : KissClientSockets)
    sends.emplace_back(key, text);
  SendToClients(sends);
}

std::vector<std::string> KissTakeTxFrames(uint8_t ch) {
  if (!ChannelIndex(ch)) return {};
  auto& list = KissTxFrames[ch];
  std::vector<std::string> out;
  out.reserve(list.size());
  while (!list.empty())
    out.push_back(list.take_front());
  return out;
}

void KissAckPendingToReady(uint8_t ch) {
  if (!ChannelIndex(ch)) return;
  auto& ready = KissAckReady[ch];
  for (TKissAck& a : KissAckPending[ch]) {
    if (ready.size() < KissMaxQueuedFrames)
      ready.push_back(std::move(a));
    else
      ++KissDroppedAcks[ch];
  }
  KissAckPending[ch].clear();
}

void KissSendAckMode(uint8_t ch) {
  if (!ChannelIndex(ch) || KissAckReady[ch].empty()) return;
  const char type = static_cast<char>(static_cast<uint8_t>(((ch - 1) << 4) | KissCmdAckMode));
  // Ids from different clients may be equal, so each client gets only its own answers,
  // in one text with shared FENDs. Ids of clients that have gone are dropped.
  std::vector<std::pair<std::string, std::string>> sends;
  for (const std::string& key : KissClientSockets) {
    std::string text;
    for (const TKissAck& a : KissAckReady[ch]) {
      if (a.Client != key) continue;
      if (text.empty()) text = Fend;
      text += type;
      text += Escape(a.Id);
      text += Fend;
    }
    if (!text.empty()) sends.emplace_back(key, std::move(text));
  }
  KissAckReady[ch].clear();
  SendToClients(sends);
}
