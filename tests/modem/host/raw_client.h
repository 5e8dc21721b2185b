// A test client on a plain socket, for what a Qt socket does not do: never read, see its
// data reach the server's side before it goes, and end the connection with a reset.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

class TRawClient {
public:
  explicit TRawClient(uint16_t port, int receiveBuffer = 0)
      : Fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = ::connect(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TRawClient() {
    if (Fd >= 0) ::close(Fd);
  }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  // Small enough to fit the socket buffers: the send does not wait for the server.
  bool Send(std::string_view bytes) {
    return ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Until the server's side holds everything sent, without running the server.
  bool WaitSent() {
    for (int i = 0; i < 10000; ++i) {
      int unsent = -1;
      if (::ioctl(Fd, SIOCOUTQ, &unsent) != 0) return false;
      if (unsent == 0) return true;
      ::usleep(1000);
    }
    return false;
  }
  // True once the server has closed the connection.
  bool SeesClose() {
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(Fd, b, sizeof b, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  void Close(bool reset) {
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(Fd);
    Fd = -1;
  }

  bool Connected = false;

private:
  int Fd;
};
