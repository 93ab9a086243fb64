// TCP client sockets. Sends never raise SIGPIPE (MSG_NOSIGNAL). Failures set the
// last error to Winsock numbers (10060 timed out, 10061 refused, 11001 unknown
// host, ...). Thread safety: a socket object belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ksp {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host (IPv4, getaddrinfo) and connects. False with last error.
  bool Connect(const std::string& host, uint16_t port);
  bool SetReceiveTimeout(uint32_t ms);
  // Sends every byte (looping over partial sends). False with last error.
  bool SendAll(std::string_view data);
  // One receive: bytes received, 0 when the peer closed, -1 on error or time-out.
  long Receive(char* buffer, size_t size);
  void Close();
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace ksp
