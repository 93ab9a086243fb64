// TCP client sockets on the BSD socket API, with Winsock error numbers.
#include "ksp/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ksp/error.h"

namespace ksp {
namespace {

// The Winsock number for an errno value of a socket call.
uint32_t WinsockError(int e) {
  // A few errno values map to named err constants. The others listed map to fixed Winsock numbers,
  // and any errno not listed falls through to ErrorFromErrno.
  switch (e) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EWOULDBLOCK:
      // On Linux EAGAIN equals EWOULDBLOCK. A blocking recv returns it when the SO_RCVTIMEO limit
      // passes, so it reports the same number as ETIMEDOUT.
      return err::kWsaTimedOut;  // a receive time-out (EAGAIN)
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EMSGSIZE:
      return 10040;
    case EPROTONOSUPPORT:
      return 10043;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return err::kWsaConnReset;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case EPIPE:
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return err::kWsaTimedOut;
    case ECONNREFUSED:
      return err::kWsaConnRefused;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return ErrorFromErrno(e);
  }
}

// Records the mapped error and returns false in one statement. Methods returning long call it for
// the side effect and return -1 themselves.
bool Fail(int e) {
  SetLastError(WinsockError(e));
  return false;
}

}  // namespace

TcpSocket::~TcpSocket() { Close(); }

// Closes any socket this object owns before taking the other's descriptor. The source is left at
// -1, so its destructor closes nothing.
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Replaces any socket already held. SOCK_CLOEXEC keeps the descriptor out of programs started by
// exec.
bool TcpSocket::Create() {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Fail(errno);
  fd_ = fd;
  return true;
}

bool TcpSocket::Connect(const std::string& host, uint16_t port) {
  // A socket already made by Create is reused; otherwise one is made here.
  if (fd_ < 0 && !Create()) return false;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An empty host never reaches the resolver and is reported as host not found.
  int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Every failure path closes the socket, so valid() is false afterwards and the next Connect
  // creates a new socket.
  if (rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    Close();
    // EAI_AGAIN gets 11002; every other resolver failure gets kWsaHostNotFound.
    SetLastError(rc == EAI_AGAIN ? 11002 : err::kWsaHostNotFound);
    return false;
  }
  sockaddr_in addr{};
  // The hints ask for AF_INET only, so the first result is a sockaddr_in. The port is set
  // afterwards because no service was passed to the resolver.
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(port);

  int r;
  do {
    r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    Close();
    return Fail(e);
  }
  return true;
}

bool TcpSocket::SetReceiveTimeout(uint32_t ms) {
  if (fd_ < 0) return Fail(ENOTSOCK);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Fail(errno);
  return true;
}

bool TcpSocket::SendAll(std::string_view data) {
  if (fd_ < 0) return Fail(ENOTSOCK);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // send may take only part of the data, so the loop advances past what was taken. MSG_NOSIGNAL
    // makes a closed connection an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

long TcpSocket::Receive(char* buffer, size_t size) {
  if (fd_ < 0) {
    Fail(ENOTSOCK);
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    // A result of 0 is the peer's orderly close and is returned as is.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    Fail(errno);
    return -1;
  }
}

long TcpSocket::ReceiveWithin(char* buffer, size_t size, int timeoutMs) {
  if (fd_ < 0) {
    Fail(ENOTSOCK);
    return -1;
  }
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    // A negative timeout becomes 0, a single check without waiting. After a signal, poll restarts
    // with the full time.
    r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    Fail(errno);
    return -1;
  }
  if (r == 0) {
    // No data within the time is reported like a SO_RCVTIMEO expiry, as kWsaTimedOut.
    Fail(EWOULDBLOCK);  // timed out
    return -1;
  }
  for (;;) {
    // MSG_DONTWAIT keeps the read from blocking even if the readiness poll reported has gone by
    // now.
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    Fail(errno);
    return -1;
  }
}

bool TcpSocket::HasPendingInput() {
  // A missing socket counts as pending input. A poll error also yields true, as does a stream that
  // has ended.
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// Resetting fd_ to -1 makes a repeated call, or the destructor after Close, do nothing.
void TcpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace ksp
