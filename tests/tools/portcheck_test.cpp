// run.sh's port check against real sockets of every kind that can hold a port, on free
// ports the test takes: it must refuse exactly the ports where the modem cannot listen.
#include "port_holders.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct TResult {
  int Status = -1;
  std::string Errors;
};

TResult RunCheck(const QStringList& args) {
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
       "portcheck")
          .string();
  QProcess p;
  p.start(QString::fromStdString(program), args);
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
          p.readAllStandardError().toStdString()};
}

TResult CheckPorts(uint16_t agw, uint16_t kiss) {
  return RunCheck({QString::number(agw), QString::number(kiss)});
}

// What the modem's servers do: a QTcpServer on 127.0.0.1 and one on every address.
bool QtListens(const QHostAddress& address, uint16_t port) {
  QTcpServer s;
  return s.listen(address, port);
}

std::string AgwRefusal(uint16_t port) {
  return "Port " + std::to_string(port) +
         " is in use: tessavim cannot listen on it (AGWPE server on 127.0.0.1: AGW host port is "
         "busy!)\n";
}

std::string KissRefusal(uint16_t port) {
  return "Port " + std::to_string(port) +
         " is in use: tessavim cannot listen on it (KISS server on every address: KISS port is "
         "busy!)\n";
}

TEST(PortCheck, RefusesExactlyThePortsTheModemCannotListenOn) {
  int argc = 1;
  char name[] = "portcheck_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  for (const THoldExpectation& e : HoldCases()) {
    SCOPED_TRACE(e.Case.Name);
    for (const bool agwRole : {true, false}) {
      SCOPED_TRACE(agwRole ? "as the AGWPE port" : "as the KISS port");
      const uint16_t held = FreePort();
      TPortHolder holder;
      ASSERT_TRUE(holder.Hold(e.Case, held)) << holder.Error;
      const bool listens = agwRole ? e.AgwListens : e.KissListens;
      // The case holds the port as the table says, for Qt's own listen.
      ASSERT_EQ(QtListens(agwRole ? QHostAddress(QHostAddress::LocalHost)
                                  : QHostAddress(QHostAddress::Any),
                          held),
                listens);
      const uint16_t other = FreePort();
      const TResult r = agwRole ? CheckPorts(held, other) : CheckPorts(other, held);
      EXPECT_EQ(r.Status, listens ? 0 : 1);
      EXPECT_EQ(r.Errors, listens ? "" : agwRole ? AgwRefusal(held) : KissRefusal(held));
    }
  }
}

TEST(PortCheck, NamesBothPortsWhenBothAreHeld) {
  TPortHolder holder;
  const uint16_t agw = FreePort();
  ASSERT_TRUE(holder.Hold({"", THoldKind::Listener, "0.0.0.0"}, agw)) << holder.Error;
  const uint16_t kiss = FreePort();
  ASSERT_TRUE(holder.Hold({"", THoldKind::Listener, "::1"}, kiss)) << holder.Error;
  const TResult r = CheckPorts(agw, kiss);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Errors, AgwRefusal(agw) + KissRefusal(kiss));
  // One port for both servers: the second cannot listen where the first does.
  const uint16_t same = FreePort();
  const TResult both = CheckPorts(same, same);
  EXPECT_EQ(both.Status, 1);
  EXPECT_EQ(both.Errors, KissRefusal(same));
}

TEST(PortCheck, PortsAreDecimalAndInRange) {
  // A leading zero leaves the number decimal.
  TPortHolder holder;
  const uint16_t held = FreePort();
  ASSERT_TRUE(holder.Hold({"", THoldKind::Listener, "0.0.0.0"}, held)) << holder.Error;
  const uint16_t other = FreePort();
  const TResult padded = RunCheck({"0" + QString::number(held), QString::number(other)});
  EXPECT_EQ(padded.Status, 1);
  EXPECT_EQ(padded.Errors, AgwRefusal(held));

  for (const char* bad : {"0", "65536", "80x", "", "-1", "+80", " 80", "999999"}) {
    SCOPED_TRACE(bad);
    const TResult r = RunCheck({bad, QString::number(other)});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Errors, std::string("portcheck: not a port: ") + bad + "\n");
  }
  EXPECT_EQ(RunCheck({QString::number(other)}).Status, 2);
}

} // namespace
