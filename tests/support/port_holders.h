// Sockets of every kind that may hold a TCP port on this machine, made with the system's
// calls so that each has exactly the options it names (SO_REUSEADDR, IPV6_V6ONLY), and a
// free port to hold. Every socket closes with its holder.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

enum class THoldKind {
  Listener,       // listens on the address
  Outgoing,       // a connection out of the port to a listener elsewhere
  LeftFromServer, // both ends of a connection whose listener has closed
  TimeWait,       // the server end after it closed first
  BoundOnly,      // bound, neither listening nor connected
};

struct THoldCase {
  const char* Name;
  THoldKind Kind;
  const char* Address; // numeric, IPv4 or IPv6
  bool Reuse = false;  // SO_REUSEADDR on the holding socket (or its listener)
  bool V6Only = false;
};

class TPortHolder {
public:
  TPortHolder() = default;
  TPortHolder(const TPortHolder&) = delete;
  TPortHolder& operator=(const TPortHolder&) = delete;
  ~TPortHolder() {
    for (int fd : Fds)
      ::close(fd);
  }

  // Holds `port` as the case says; false (with the reason in Error) when it could not.
  bool Hold(const THoldCase& c, uint16_t port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (!Address(c.Address, port, a, len)) return Fail("bad address");
    const int s = Socket(a.ss_family, c.Reuse, c.V6Only);
    if (s < 0) return Fail("socket");
    switch (c.Kind) {
    case THoldKind::BoundOnly:
      return ::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 || Fail("bind");
    case THoldKind::Listener:
      return (::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s, 4) == 0) ||
             Fail("listen");
    case THoldKind::Outgoing: {
      // The far end listens on a port of its own on the same address family.
      const int far = Socket(a.ss_family, false, false);
      sockaddr_storage fa = a;
      Port(fa, 0);
      if (::bind(far, reinterpret_cast<sockaddr*>(&fa), len) != 0 || ::listen(far, 4) != 0)
        return Fail("far listener");
      socklen_t fl = len;
      ::getsockname(far, reinterpret_cast<sockaddr*>(&fa), &fl);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) return Fail("bind");
      if (::connect(s, reinterpret_cast<sockaddr*>(&fa), len) != 0) return Fail("connect");
      const int accepted = ::accept4(far, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return Fail("accept");
      Fds.push_back(accepted);
      return true;
    }
    case THoldKind::LeftFromServer:
    case THoldKind::TimeWait: {
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0)
        return Fail("listen");
      const int client = Socket(a.ss_family, false, false);
      if (::connect(client, reinterpret_cast<sockaddr*>(&a), len) != 0) return Fail("connect");
      const int accepted = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) return Fail("accept");
      Close(s); // the server has ended; its connection is left
      if (c.Kind == THoldKind::LeftFromServer) {
        Fds.push_back(accepted);
        return true;
      }
      // The server closes first, the client then: the server's end waits in TIME_WAIT.
      ::shutdown(accepted, SHUT_RDWR);
      char b;
      if (::recv(client, &b, 1, 0) != 0) return Fail("no end of stream");
      Close(accepted);
      Close(client);
      return WaitTimeWait(port) || Fail("no TIME_WAIT");
    }
    }
    return Fail("kind");
  }

  std::string Error;

private:
  std::vector<int> Fds;

  bool Fail(const char* what) {
    Error = std::string(what) + ": " + std::to_string(errno);
    return false;
  }

  int Socket(int family, bool reuse, bool v6only) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    Fds.push_back(s);
    const int on = 1, off = 0;
    if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, v6only ? &on : &off, sizeof on);
    return s;
  }

  void Close(int fd) {
    std::erase(Fds, fd);
    ::close(fd);
  }

  static bool Address(const char* text, uint16_t port, sockaddr_storage& a, socklen_t& len) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      len = sizeof *v6;
    } else {
      return false;
    }
    Port(a, port);
    return true;
  }

  static void Port(sockaddr_storage& a, uint16_t port) {
    if (a.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
  }

  // The kernel lists TIME_WAIT (state 06) in its tables once the last FIN is acknowledged.
  static bool WaitTimeWait(uint16_t port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
          char local[64] = {}, remote[64] = {};
          unsigned state = 0;
          if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) == 3 &&
              state == 6 && std::string(local).ends_with(hex))
            return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// A port that no socket of this machine uses now: the system's choice for a dual-stack
// listener, which is free on every address of both kinds.
inline uint16_t FreePort() {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin6_port);
  ::close(s);
  return port;
}

// The holders of both tables: each case, and whether the modem's AGWPE server (on
// 127.0.0.1) and its KISS server (on every address, IPv4 and IPv6) can listen beside it.
struct THoldExpectation {
  THoldCase Case;
  bool AgwListens;
  bool KissListens;
};

inline const std::vector<THoldExpectation>& HoldCases() {
  static const std::vector<THoldExpectation> cases = {
      {{"listener on 127.0.0.1", THoldKind::Listener, "127.0.0.1"}, false, false},
      {{"listener on 0.0.0.0", THoldKind::Listener, "0.0.0.0"}, false, false},
      {{"listener on 127.0.0.2", THoldKind::Listener, "127.0.0.2"}, true, false},
      {{"listener on [::], IPv6 only", THoldKind::Listener, "::", false, true}, true, false},
      {{"listener on [::], both kinds", THoldKind::Listener, "::"}, false, false},
      {{"listener on [::1]", THoldKind::Listener, "::1"}, true, false},
      {{"listener with SO_REUSEADDR", THoldKind::Listener, "127.0.0.1", true}, false, false},
      {{"outgoing connection", THoldKind::Outgoing, "127.0.0.1"}, false, false},
      {{"outgoing connection with SO_REUSEADDR", THoldKind::Outgoing, "127.0.0.1", true},
       true,
       true},
      {{"connection left by an ended server", THoldKind::LeftFromServer, "127.0.0.1"},
       false,
       false},
      {{"connection left by an ended server with SO_REUSEADDR", THoldKind::LeftFromServer,
        "127.0.0.1", true},
       true,
       true},
      {{"TIME_WAIT of a server", THoldKind::TimeWait, "127.0.0.1"}, false, false},
      {{"TIME_WAIT of a server with SO_REUSEADDR", THoldKind::TimeWait, "127.0.0.1", true},
       true,
       true},
      {{"bound socket", THoldKind::BoundOnly, "127.0.0.1"}, false, false},
  };
  return cases;
}
