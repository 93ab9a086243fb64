// Hostile EXEC replies through the socket read loop: a peer on a local TCP
// port answers the login and the library load, then sends the input as its
// reply to an EXEC, in pieces, and closes. The client reads until "</DATA>",
// its buffer is full or the peer is gone, and decodes the record back: it is
// either decoded within its size or left untouched, and nothing crashes.
// Input: one byte choosing the piece size, then the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ks/module.h"
#include "ks_fuzz_env.h"
#include "ks/remote.h"
#include "ksp/registry.h"

namespace {

std::mutex g_replyMutex;
std::string g_reply;  // what the peer sends to the next EXEC
size_t g_piece = 1;   // in pieces of this many bytes

constexpr char kSuccess[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";

bool ReadRequest(int fd, std::string* request) {
  request->clear();
  char buf[4096];
  while (request->find("</DATA>") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Serves one connection: success to everything until an EXEC, which gets the
// fuzzed reply; then the connection is closed.
void Serve(int fd) {
  std::string request;
  while (ReadRequest(fd, &request)) {
    if (request.find("<METHOD>EXEC</METHOD>") == std::string::npos) {
      SendAll(fd, kSuccess, sizeof kSuccess - 1);
      continue;
    }
    std::string reply;
    size_t piece;
    {
      std::lock_guard<std::mutex> g(g_replyMutex);
      reply = g_reply;
      piece = g_piece;
    }
    for (size_t at = 0; at < reply.size(); at += piece) {
      SendAll(fd, reply.data() + at, std::min(piece, reply.size() - at));
    }
    break;
  }
  ::close(fd);
}

void Setup() {
  ksfuzz::PrivateEnvironment("exec");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
    }
  }).detach();

  const auto host = ksp::reg::Key::Create(
      ksp::reg::Hive::kCurrentUser, std::string(ks::kProductRoot) + "\\Administration\\Hosts\\peer",
      ks::kRegistryFlavour);
  if (!host.valid()) std::abort();
  host.SetString("Address", "127.0.0.1");
  host.SetDword("Port", ntohs(addr.sin_port));
  host.SetString("Credentials", "fuzz");
  ks::SetCurrentHost("peer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  if (size == 0 || size > 200000) return 0;
  {
    std::lock_guard<std::mutex> g(g_replyMutex);
    g_piece = 1 + data[0] * 37u;
    g_reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  if (::UseRemoteHost("fuzz.DLL") != 1) return 0;
  uint8_t record[24];
  std::memset(record, 0xA5, sizeof record);
  ks::ExecParameter parameter{record, sizeof record};
  ks::ExecTarget target{1, record, sizeof record};
  int32_t result = -1;
  const bool ok =
      ks::ExecuteRemote("PostofficeGet", std::span<const ks::ExecParameter>(&parameter, 1),
                        std::span<const ks::ExecTarget>(&target, 1), &result);
  if (!ok) {
    if (result != 0) __builtin_trap();
    for (uint8_t b : record) {
      if (b != 0xA5) __builtin_trap();
    }
  }
  ks::CloseRemoteConnection();
  return 0;
}
