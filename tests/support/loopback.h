// Loopback TCP for the program tests: a port nothing listens on, and the frames of a
// KISS stream as they come in.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

inline uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Cuts a KISS stream at FEND and unescapes it, across any number of pieces.
class TKissSplitter {
public:
  // The frames that the piece completes.
  std::vector<std::string> Take(std::string_view piece) {
    std::vector<std::string> out;
    for (char c : piece) {
      const uint8_t b = static_cast<uint8_t>(c);
      if (b == 0xC0) {
        if (In && !Cur.empty()) out.push_back(Cur);
        Cur.clear();
        In = true;
      } else if (Esc) {
        Cur += static_cast<char>(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
        Esc = false;
      } else if (b == 0xDB) {
        Esc = true;
      } else {
        Cur += c;
      }
    }
    return out;
  }

private:
  std::string Cur;
  bool Esc = false;
  bool In = false;
};

inline std::vector<std::string> KissFrames(std::string_view stream) {
  return TKissSplitter().Take(stream);
}
