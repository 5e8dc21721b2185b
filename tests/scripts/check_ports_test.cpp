// run.sh's port check against real listeners on loopback, on free ports the test takes.
#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Outcome of one script run; the defaults (Status -1, no text) stand for a run that timed out.
struct TResult {
  int Status = -1;
  std::string Errors;
};

// Passes each port as a decimal argument and waits up to 10 s for the script to finish.
TResult CheckPorts(const std::vector<uint16_t>& ports) {
  QStringList args;
  for (const uint16_t p : ports)
    args << QString::number(p);
  QProcess p;
  p.start(TV_SCRIPTS_DIR "/check-ports.sh", args);
  if (!p.waitForFinished(10000)) {
    p.kill();
    // Reaps the killed script before the QProcess goes out of scope.
    p.waitForFinished();
    return {};
  }
  // A script ended by a signal reports -1, since its exit code then means nothing.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
          p.readAllStandardError().toStdString()};
}

std::unique_ptr<QTcpServer> Listener(const QHostAddress& address) {
  auto s = std::make_unique<QTcpServer>();
  // Port 0 lets the system pick a free port; nullptr when listening fails.
  return s->listen(address, 0) ? std::move(s) : nullptr;
}

TEST(CheckPorts, ListenersOnAnyAddressAreNamedAndFreePortsPass) {
  struct TCase {
    const char* Name;
    QHostAddress Address;
  };
  const TCase cases[] = {
      {"IPv4 loopback", QHostAddress::LocalHost},
      {"every IPv4 address", QHostAddress::AnyIPv4},
      {"every address, IPv4 and IPv6", QHostAddress::Any},
      {"IPv6 loopback", QHostAddress::LocalHostIPv6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<QTcpServer> held = Listener(c.Address);
    ASSERT_TRUE(held);
    const uint16_t port = held->serverPort();
    // A free port beside it: the one another listener got, after that one has gone.
    uint16_t free = 0;
    {
      // Listening on every address gives a port free on all of them; the closing scope releases it
      // before the check.
      std::unique_ptr<QTcpServer> other = Listener(QHostAddress::Any);
      ASSERT_TRUE(other);
      free = other->serverPort();
    }
    // The free port goes first, so the check must pass it and name only the held one: status 1 and
    // one line.
    const TResult both = CheckPorts({free, port});
    EXPECT_EQ(both.Status, 1);
    EXPECT_EQ(both.Errors,
              "Port " + std::to_string(port) + " is taken: another program listens on it.\n");
    // Closing the listener frees its port, so the same two ports now pass with status 0 and
    // nothing on stderr.
    held.reset();
    const TResult after = CheckPorts({free, port});
    EXPECT_EQ(after.Status, 0);
    EXPECT_EQ(after.Errors, "");
  }
}

TEST(CheckPorts, AConnectionThatOutlivesItsListenerLeavesThePortFree) {
  std::unique_ptr<QTcpServer> server = Listener(QHostAddress::LocalHost);
  ASSERT_TRUE(server);
  const uint16_t port = server->serverPort();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(client.waitForConnected(5000));
  ASSERT_TRUE(server->waitForNewConnection(5000));
  QTcpSocket* accepted = server->nextPendingConnection();
  ASSERT_NE(accepted, nullptr);
  // Only the listener closes; the accepted socket stays connected on the port.
  server->close();
  // Both ends of the connection still use the port; a server may listen there again.
  ASSERT_EQ(accepted->state(), QAbstractSocket::ConnectedState);
  EXPECT_EQ(CheckPorts({port}).Status, 0);
  QTcpServer again;
  EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port));
  // The new listener on that port makes the check fail again with status 1.
  EXPECT_EQ(CheckPorts({port}).Status, 1);
}

TEST(CheckPorts, WhatIsNotAPortIsRefused) {
  // Out of range below and above, trailing letters, and empty; each must exit 2 and name the
  // argument.
  for (const char* arg : {"0", "65536", "80x", ""}) {
    SCOPED_TRACE(arg);
    QProcess p;
    p.start(TV_SCRIPTS_DIR "/check-ports.sh", {arg});
    // Asserted, so the exit code is never read from a script that did not finish.
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_EQ(p.readAllStandardError().toStdString(),
              std::string("check-ports.sh: not a port: ") + arg + "\n");
  }
}

} // namespace
