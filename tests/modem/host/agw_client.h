// A test client of the AGWPE server over loopback TCP, in the server's own thread: every
// wait runs the event loop, so the server handles its side while the client waits. Waits
// are bounded; what they deliver is checked, never how long they took.
#pragma once

#include "ax25_agw.h"
#include "ax25_links.h"
#include "kv_settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace agwtest {

inline void EnsureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "agw_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds or a generous bound passes; returns `done`.
inline bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
  QDeadlineTimer deadline(boundMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

// A request frame: header fields as a client writes them, DataLen taken from the data
// unless given (the upper two bytes too, for lengths a real client never sends).
inline std::string Request(uint8_t port, char kind, std::string_view from = "",
                           std::string_view to = "", std::string_view data = "", uint8_t pid = 0,
                           std::optional<uint32_t> dataLen = std::nullopt) {
  std::string h(36, '\0');
  h[0] = static_cast<char>(port);
  h[4] = kind;
  h[6] = static_cast<char>(pid);
  h.replace(8, from.size(), from);
  h.replace(18, to.size(), to);
  const uint32_t len = dataLen.value_or(static_cast<uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i)
    h[28 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  h.resize(36);
  return h + std::string(data);
}

// The version answer, byte for byte: the sentinel that proves nothing came before it.
inline const std::string& VersionAnswer() {
  static const std::string v = Bytes({0x00, 0x00, 0x00, 0x00, 0x52, 0x00, 0x00, 0x00}) +
                               std::string(20, '\0') +
                               Bytes({0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) +
                               Bytes({0xD5, 0x07, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00});
  return v;
}

class Client {
public:
  explicit Client(uint16_t port) : Socket(std::make_unique<QTcpSocket>()) {
    // Ids only grow, so the new row is the one above every id there now.
    int32_t highest = -1;
    for (const TAgwClient& c : AgwClients)
      highest = std::max(highest, c.Handle);
    Socket->connectToHost("127.0.0.1", port);
    Connected = PumpUntil([&] {
      if (Socket->state() != QAbstractSocket::ConnectedState) return false;
      for (const TAgwClient& c : AgwClients)
        if (c.Handle > highest) Handle = c.Handle;
      return Handle > highest;
    });
  }

  void Send(std::string_view bytes) {
    Socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    PumpUntil([&] { return Socket->bytesToWrite() == 0; });
  }

  // Exactly one frame (header and data), or nothing when none arrives.
  std::optional<std::string> ReadFrame() {
    if (!PumpUntil([&] { return Pending.size() + Socket->bytesAvailable() >= 36; }))
      return std::nullopt;
    Fill(36);
    const uint32_t len = static_cast<uint8_t>(Pending[28]) |
                         (static_cast<uint8_t>(Pending[29]) << 8) |
                         (static_cast<uint8_t>(Pending[30]) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(Pending[31])) << 24);
    if (!PumpUntil([&] { return Pending.size() + Socket->bytesAvailable() >= 36 + len; }))
      return std::nullopt;
    Fill(36 + len);
    std::string frame = Pending.substr(0, 36 + len);
    Pending.erase(0, 36 + len);
    return frame;
  }

  // Sends the version request and requires its answer to be the next frame: proof that
  // whatever was sent before got no answer.
  void ExpectNothingBeforeSentinel() {
    Send(Request(0, 'R'));
    const auto f = ReadFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, VersionAnswer()) << "an answer came before the version answer";
  }

  bool WaitClosed() {
    return PumpUntil([&] { return Socket->state() == QAbstractSocket::UnconnectedState; });
  }

  QTcpSocket& Sock() { return *Socket; }

  bool Connected = false;
  int32_t Handle = -1;

private:
  void Fill(std::size_t n) {
    while (Pending.size() < n) {
      const QByteArray b = Socket->read(static_cast<qint64>(n - Pending.size()));
      Pending.append(b.constData(), static_cast<std::size_t>(b.size()));
      if (b.isEmpty()) break;
    }
  }

  std::unique_ptr<QTcpSocket> Socket;
  std::string Pending;
};

// A running server on a free loopback port, with a clean link table and client table.
class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureApp();
    ResetSettingsVariables();
    AGWServerPort = 0;
    AgwMessageBox = [this](std::string_view t) { Messages.emplace_back(t); };
    InitLinkTable();
    AgwInit();
    StartAgwServer();
    ASSERT_TRUE(ServerSocket1 && ServerSocket1->IsListening());
    Port = ServerSocket1->ListeningPort();
  }
  void TearDown() override {
    AgwDone();
    FreeLinkTable();
    AgwMessageBox = nullptr;
    ResetSettingsVariables();
  }

  std::unique_ptr<Client> NewClient() {
    auto c = std::make_unique<Client>(Port);
    EXPECT_TRUE(c->Connected);
    return c;
  }

  uint16_t Port = 0;
  std::vector<std::string> Messages;
};

} // namespace agwtest
