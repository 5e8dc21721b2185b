#include "client_rest.h"

#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Far above any receive window: only a client that goes on sending after its
// connection has ended could reach it.
constexpr std::size_t MaxRest = 16u << 20;

} // namespace

TClientRest::TClientRest(const QTcpSocket& socket) {
  const qintptr fd = socket.socketDescriptor();
  // Close-on-exec like every descriptor of the program: a program it starts (a volume
  // control) would otherwise keep the connection open after the modem has let it go.
  if (fd >= 0) Fd = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
}

TClientRest::~TClientRest() {
  Close();
}

TClientRest::TClientRest(TClientRest&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}

TClientRest& TClientRest::operator=(TClientRest&& other) noexcept {
  if (this != &other) {
    Close();
    Fd = std::exchange(other.Fd, -1);
  }
  return *this;
}

void TClientRest::Close() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

bool TClientRest::Gone() const {
  if (Fd < 0) return false;
  pollfd p{Fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void TClientRest::ReadAll(QTcpSocket& socket, std::size_t piece,
                          const std::function<bool(std::string_view)>& take) {
  if (piece == 0) return;
  for (;;) {
    const QByteArray held = socket.read(static_cast<qint64>(piece));
    if (held.isEmpty()) break;
    if (!take(std::string_view(held.constData(), static_cast<std::size_t>(held.size())))) return;
  }
  if (Fd < 0) return;
  std::vector<char> buf(piece);
  for (std::size_t total = 0; total < MaxRest;) {
    const ssize_t n = ::recv(Fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream, the reset that follows the client's last bytes, or nothing
    // more for now.
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
    if (!take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
  }
}
