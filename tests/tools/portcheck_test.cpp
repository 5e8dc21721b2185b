// run.sh's port check against real sockets of every kind that can hold a port, on free
// ports the test takes: it must refuse exactly the ports where the modem cannot listen.
#include "open_folder.h"
#include "port_holders.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct TResult {
  int Status = -1;
  std::string Errors;
};

std::string BuiltCheck() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
          "portcheck")
      .string();
}

// The check's run; under `prefix` (another user, say) the `program` must be where that user
// may reach it.
TResult RunCheck(const QStringList& args, const QStringList& prefix = {},
                 const std::string& program = BuiltCheck()) {
  QProcess p;
  if (prefix.isEmpty())
    p.start(QString::fromStdString(program), args);
  else
    p.start(prefix.front(), prefix.mid(1) + QStringList{QString::fromStdString(program)} + args);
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
  // One port for both servers: the KISS server could never listen beside the AGWPE one.
  const TResult same = RunCheck({QString::number(other), QString::number(other)});
  EXPECT_EQ(same.Status, 2);
  EXPECT_EQ(same.Errors, "portcheck: the AGWPE and KISS servers need two ports, not " +
                             std::to_string(other) + " twice\n");
}

// A port that the system keeps from this user is no port in use: the line says why, and
// the status tells it apart, for either server. A user who is not root is refused the port
// itself; root checks as user nobody, from a copy of the check that user may run.
TEST(PortCheck, APortRefusedToTheUserIsNamedByItsCause) {
  int first = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first;
  if (first <= 1) GTEST_SKIP() << "every port is open to users here (ip_unprivileged_port_start)";
  const bool root = ::geteuid() == 0;
  TOpenFolder open;
  std::string program = BuiltCheck();
  QStringList user;
  if (root) {
    program = open.Copy(program).string();
    ASSERT_TRUE(open.Error.empty()) << open.Error;
    user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const std::string cause =
      ": permission denied: below port " + std::to_string(first) + " only root may listen)\n";
  const uint16_t free = FreePort();
  const TResult agw = RunCheck({"1", QString::number(free)}, user, program);
  EXPECT_EQ(agw.Status, 3);
  EXPECT_EQ(agw.Errors, "Port 1 is refused to this user: tessavim cannot listen on it (AGWPE "
                        "server on 127.0.0.1" +
                            cause);
  const TResult kiss = RunCheck({QString::number(free), "1"}, user, program);
  EXPECT_EQ(kiss.Status, 3);
  EXPECT_EQ(kiss.Errors, "Port 1 is refused to this user: tessavim cannot listen on it (KISS "
                         "server on every address" +
                             cause);
  // As root the same port is only in use where something holds it.
  if (root) {
    EXPECT_EQ(RunCheck({"1", QString::number(free)}).Status, 0);
  }
}

} // namespace
