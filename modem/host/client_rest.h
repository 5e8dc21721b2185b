// What a client sent before its connection ended, still to be read after Qt has let go of
// the connection.
//
// Qt closes its descriptor at once when a write meets the client's reset, and with it
// goes whatever the client sent that had not been read yet: often its last requests. A
// second descriptor of the same connection, taken when the client connects, keeps those
// bytes readable until the server has handled them.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

class QTcpSocket;

class TClientRest {
public:
  TClientRest() = default;
  explicit TClientRest(const QTcpSocket& socket);
  ~TClientRest();
  TClientRest(TClientRest&& other) noexcept;
  TClientRest& operator=(TClientRest&& other) noexcept;
  TClientRest(const TClientRest&) = delete;
  TClientRest& operator=(const TClientRest&) = delete;

  // Hands on, in order, what Qt holds unread and then what the connection still holds,
  // in pieces of at most `piece` bytes, until nothing is left or `take` returns false.
  void ReadAll(QTcpSocket& socket, std::size_t piece,
               const std::function<bool(std::string_view)>& take);
  void Close();
  // True once the client has closed or reset its side, even while what it sent before is
  // still unread.
  bool Gone() const;

private:
  int Fd = -1;
};
