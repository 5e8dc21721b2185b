// Clients of a started program's servers over loopback TCP, of either family, and what
// they have received.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace programtest {

using Clock = std::chrono::steady_clock;

// A client and what it has received.
struct TClient {
  int Fd = -1;
  uint16_t LocalPort = 0;
  std::string In;
};

inline TClient ConnectTo(int family, uint16_t port, Clock::time_point deadline) {
  TClient c;
  while (Clock::now() < deadline) {
    c.Fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      sockaddr_storage me{};
      socklen_t n = sizeof me;
      ::getsockname(c.Fd, reinterpret_cast<sockaddr*>(&me), &n);
      c.LocalPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
      return c;
    }
    ::close(c.Fd);
    c.Fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return c;
}

inline void Send(const TClient& c, std::string_view bytes) {
  ASSERT_EQ(::send(c.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Reads every client until `done` holds or the deadline passes; returns `done`.
inline bool ReadUntil(std::vector<TClient*> clients, Clock::time_point deadline,
                      const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::vector<pollfd> p;
    for (TClient* c : clients)
      p.push_back({c->Fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) clients[i]->In.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// The AGWPE frames of a stream of whole frames: kind letter and data.
inline std::vector<std::pair<char, std::string>> AgwFrames(std::string_view s) {
  std::vector<std::pair<char, std::string>> out;
  while (s.size() >= 36) {
    const std::size_t len =
        static_cast<uint8_t>(s[28]) | (static_cast<std::size_t>(static_cast<uint8_t>(s[29])) << 8);
    if (s.size() < 36 + len) break;
    out.emplace_back(s[4], std::string(s.substr(36, len)));
    s.remove_prefix(36 + len);
  }
  return out;
}

// The raw frames ('K') an AGWPE client has received.
inline std::vector<std::string> AgwRawFrames(const TClient& c) {
  std::vector<std::string> raw;
  for (auto& [kind, data] : AgwFrames(c.In))
    if (kind == 'K') raw.push_back(data);
  return raw;
}

inline bool AgwAnswered(const TClient& c) {
  for (auto& [kind, data] : AgwFrames(c.In))
    if (kind == 'R') return true;
  return false;
}

// The server side of the client's connection to `serverPort` in the system's tables: its
// socket's inode, "0" while it has no socket (waiting in the listening socket's queue, still
// being set up, or closed by the program and lingering), and its state as the kernel numbers
// it (1 established, 3 half set up, 4 to 11 closing); an empty inode when the system holds no
// server side for it.
struct TServerSide {
  std::string Inode;
  int State = 0;
};

inline TServerSide ServerSideEntry(const TClient& c, uint16_t serverPort) {
  char ports[32];
  std::snprintf(ports, sizeof ports, ":%04X", serverPort);
  const std::string local = ports;
  std::snprintf(ports, sizeof ports, ":%04X", c.LocalPort);
  const std::string remote = ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string sl, l, r, st, skip, inode;
      fields >> sl >> l >> r >> st;
      for (int i = 0; i < 5; ++i)
        fields >> skip;
      fields >> inode;
      if (l.ends_with(local) && r.ends_with(remote))
        return {inode, static_cast<int>(std::strtol(st.c_str(), nullptr, 16))};
    }
  }
  return {};
}

inline std::string ServerSide(const TClient& c, uint16_t serverPort) {
  return ServerSideEntry(c, serverPort).Inode;
}

// Whether the program has taken the client's connection.
inline bool Accepted(const TClient& c, uint16_t serverPort) {
  const std::string inode = ServerSide(c, serverPort);
  return !inode.empty() && inode != "0";
}

} // namespace programtest
