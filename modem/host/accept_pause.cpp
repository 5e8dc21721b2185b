#include "accept_pause.h"

#include <QTcpServer>
#include <QTimer>

std::function<void(std::string_view line)> HostNotice;

namespace {

// Told once a run: while descriptors stay short, one is freed and taken now and then, and
// every such turn would tell again.
bool Told = false;

} // namespace

void AcceptPauseInit() {
  Told = false;
}

void PauseAcceptingOnError(QTcpServer* listener) {
  // Qt stops accepting for good after a failed accept; it is taken up again after a
  // moment, the descriptors being free by then or the pause repeating.
  QObject::connect(
      listener, &QTcpServer::acceptError, listener, [listener](QAbstractSocket::SocketError error) {
        try {
          listener->pauseAccepting();
          if (error == QAbstractSocket::SocketResourceError && !Told) {
            Told = true;
            if (HostNotice) HostNotice(AcceptPauseNotice);
          }
          QTimer::singleShot(AcceptPauseMs, listener, [listener] { listener->resumeAccepting(); });
        } catch (...) {
        }
      });
}
