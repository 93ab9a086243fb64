/*
 * Tests TcpSocket against a real listening socket on the loopback address. The tests cover data
 * exchange in both directions, and Winsock numbers for refused connections, unresolvable hosts and
 * missing sockets. They also cover receive time-outs, the bounded receive and pending-input check,
 * sends to a closed peer, and moves of ownership. Each test makes its own Listener, accepts the
 * peer side with raw socket calls and drives the client through the public methods.
 */
#include "ksp/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ksp/error.h"

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialized, so sin_port is 0: bind lets the system pick a free port, which getsockname
    // reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // listen lets the kernel complete the handshake, so Connect succeeds before Accept is called.
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  int Accept() { return ::accept(fd, nullptr, nullptr); }
  ~Listener() { ::close(fd); }
};

TEST(TcpSocket, ExchangesBytesWithAPeer) {
  Listener l;
  ksp::TcpSocket s;
  ASSERT_TRUE(s.Connect("localhost", l.port));
  int peer = l.Accept();
  ASSERT_GE(peer, 0);

  // The reader runs on its own thread because the socket buffers cannot hold all 200000 bytes.
  // Without it, SendAll would block.
  std::string big(200000, 'x');  // larger than a socket buffer: SendAll must loop
  std::thread reader([&] {
    std::string got;
    char buf[65536];
    while (got.size() < big.size()) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, big);
    ::send(peer, "reply", 5, 0);
  });
  EXPECT_TRUE(s.SendAll(big));
  reader.join();
  char buf[16];
  // The reader sends its 5-byte reply only after checking that all the data arrived.
  EXPECT_EQ(s.Receive(buf, sizeof buf), 5);
  ::close(peer);
  // After the peer closes, recv returns 0.
  EXPECT_EQ(s.Receive(buf, sizeof buf), 0);  // orderly close
}

TEST(TcpSocket, FailuresCarryWinsockNumbers) {
  // The listener is closed at the end of this block, so nothing listens on freePort and the
  // connect is refused.
  uint16_t freePort;
  {
    Listener l;
    freePort = l.port;
  }
  ksp::TcpSocket s;
  EXPECT_FALSE(s.Connect("127.0.0.1", freePort));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kWsaConnRefused);
  // A failed Connect closes the socket it created.
  EXPECT_FALSE(s.valid());

  EXPECT_FALSE(s.Connect("", 80));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kWsaHostNotFound);

  char buf[4];
  // Both calls fail with ENOTSOCK before touching the network, since the failed Connect left no
  // descriptor.
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);  // no socket
  EXPECT_FALSE(s.SendAll("x"));
}

TEST(TcpSocket, ReceiveTimesOut) {
  Listener l;
  ksp::TcpSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", l.port));
  ASSERT_TRUE(s.SetReceiveTimeout(150));
  auto start = std::chrono::steady_clock::now();
  char buf[4];
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kWsaTimedOut);
  // The bound is 140 rather than 150 to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
}

// A bounded receive and the idle check: nothing waiting, a byte waiting, the
// peer's close waiting; no socket counts as not idle.
TEST(TcpSocket, BoundedReceiveAndPendingInput) {
  Listener l;
  ksp::TcpSocket s;
  // With no socket yet, HasPendingInput reports pending input.
  EXPECT_TRUE(s.HasPendingInput());
  ASSERT_TRUE(s.Connect("127.0.0.1", l.port));
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  char buf[4];
  EXPECT_FALSE(s.HasPendingInput());
  // Nothing has been sent yet, so the 20 ms wait ends in a time-out.
  EXPECT_EQ(s.ReceiveWithin(buf, sizeof buf, 20), -1);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kWsaTimedOut);
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  // The byte may take a moment to arrive over loopback, so the test waits at most 100 times 5 ms.
  for (int i = 0; i < 100 && !s.HasPendingInput(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(s.HasPendingInput());
  EXPECT_EQ(s.ReceiveWithin(buf, sizeof buf, 1000), 1);
  EXPECT_FALSE(s.HasPendingInput());
  ::close(peer);
  // The peer's close makes the socket readable and recv returns 0. The end of stream then keeps
  // the socket readable.
  EXPECT_EQ(s.ReceiveWithin(buf, sizeof buf, 1000), 0);
  EXPECT_TRUE(s.HasPendingInput());
}

TEST(TcpSocket, SendToAClosedPeerFailsWithoutSignal) {
  Listener l;
  ksp::TcpSocket s;
  ASSERT_TRUE(s.Connect("127.0.0.1", l.port));
  int peer = l.Accept();
  ::close(peer);  // the peer resets the connection on the first data it gets
  bool failed = false;
  // The first sends may fit in the socket buffer before the reset comes back. Sending therefore
  // repeats, up to 50 times, until one fails.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !s.SendAll(std::string(4096, 'y'));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(failed);  // and the process is still alive: no SIGPIPE
  uint32_t e = ksp::GetLastError();
  // Depending on when the reset is seen, the error is ECONNRESET, mapped to kWsaConnReset, or
  // EPIPE, mapped to 10058.
  EXPECT_TRUE(e == ksp::err::kWsaConnReset || e == 10058) << e;
}

TEST(TcpSocket, MoveTransfersOwnership) {
  Listener l;
  ksp::TcpSocket a;
  ASSERT_TRUE(a.Create());
  ksp::TcpSocket b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(b.valid());
  // Connect uses the descriptor made by Create instead of making a new one.
  EXPECT_TRUE(b.Connect("127.0.0.1", l.port));  // connects the created socket
  // a holds nothing at this point, so moving b into it only transfers b's descriptor and leaves b
  // empty.
  a = std::move(b);
  EXPECT_TRUE(a.valid());
  a.Close();
  EXPECT_FALSE(a.valid());
}

}  // namespace
