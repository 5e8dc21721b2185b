// Listening for clients when the process may run out of descriptors.
//
// The listener accepts by itself instead of leaving it to Qt: Qt's socket engine keeps the
// first error it recorded, and every round of accepting ends in "would block", so once a
// client has been taken a later lack of descriptors passes for a passing condition, nothing
// is said, and the listening socket, readable all the while, spins the event loop. Here an
// accept that finds no descriptor stops accepting for a moment and tries again; the monitor
// hears of it once each time descriptors run short after they were free.
#pragma once

#include <QList>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <string_view>

class QSocketNotifier;
class QTcpSocket;

constexpr int AcceptPauseMs = 500;
constexpr std::string_view AcceptPauseNotice =
    "No descriptor left for a new client connection; accepting clients pauses until one is free";

// A line for the monitor and its log; empty means nobody listens.
extern std::function<void(std::string_view line)> HostNotice;

// Forgets which listeners are short of descriptors, so the next shortage is told.
void AcceptPauseInit();

// Descriptors the servers never take, left to the program itself: a thread of Qt's pool that
// starts again after lying idle, or the sound client that connects again, cannot do without
// its descriptor (GLib stops the program), where a client can wait.
int HostDescriptorReserve();

// A silent connection (its host gone without a word) is found by keep-alive probes and
// fails within this many seconds; one whose data is never acknowledged fails as soon.
constexpr int ClientSilenceLimitSeconds = 100;

// A QTcpServer whose connections are accepted by the program's own accept call; the
// servers use it as a QTcpServer (newConnection, nextPendingConnection).
class TClientListener : public QTcpServer {
public:
  explicit TClientListener(QObject* parent = nullptr);
  ~TClientListener() override;

  bool Listen(const QHostAddress& address, quint16 port);
  // Stops listening and drops the connections not yet taken.
  void Close();

  bool hasPendingConnections() const override;
  QTcpSocket* nextPendingConnection() override;

private:
  void AcceptWaiting();
  void Pause();

  QSocketNotifier* Ready = nullptr;
  QTimer Resume;
  QList<QTcpSocket*> Waiting;
};
