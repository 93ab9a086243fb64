// TCP client sockets. Sends never raise SIGPIPE (MSG_NOSIGNAL). Failures set the
// last error to Winsock numbers (10060 timed out, 10061 refused, 11001 unknown
// host, ...). Thread safety: a socket object belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Creates an unconnected IPv4 stream socket (closing any previous one), so a
  // caller can tell a failure to create from a failure to connect. False with
  // last error.
  bool Create();
  // Resolves host (IPv4, getaddrinfo, first address) and connects, creating the
  // socket first when there is none. False with last error (11001 when the name
  // does not resolve); the socket is then closed.
  bool Connect(const std::string& host, uint16_t port);
  bool SetReceiveTimeout(uint32_t ms);
  // Sends every byte (looping over partial sends). False with last error.
  bool SendAll(std::string_view data);
  // One receive: bytes received, 0 when the peer closed, -1 on error or time-out
  // (last error 10060 for the time-out).
  long Receive(char* buffer, size_t size);
  // One receive that waits at most timeoutMs (0: not at all): as Receive, and -1
  // with last error 10060 when nothing arrived in that time.
  long ReceiveWithin(char* buffer, size_t size, int timeoutMs);
  // Whether anything waits to be read (bytes, the peer's close or an error),
  // without waiting: on a stream that should be idle, a sign it is out of
  // step. True also when it cannot be told (no socket, a failed poll).
  bool HasPendingInput();
  void Close();
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace ksp

#pragma GCC visibility pop
