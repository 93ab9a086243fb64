// A remote record call (PING, then EXEC of a 3716-byte record read back into
// the record) against a bare TCP client that sends the very same bytes and reads
// the same replies, both against one peer process on loopback. The difference
// is what the client adds: its lock, the decision, the coding of the record and
// the decoding of the reply.
//
// Where the scheduler puts the client and the peer changes a loopback round trip
// many times over, so the placement is fixed: the peer runs on one processor,
// and the client moves between that processor (the main figure, no migration
// and no idle wake-up of another core) and a second one (the figure across
// cores). Each block runs the remote and the bare client once per placement,
// in alternating order; the ratios are the medians of the blocks' ratios.
// KS_BENCH_CPUS="A,B" picks the two processors (default: the first two the
// process may use).
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ks/module.h"
#include "ks/remote.h"
#include "ksp/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kEnd[] = "</DATA>";
constexpr char kSuccess[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";

// Reads one message (up to its "</DATA>") into out; false when the link closed.
bool ReadMessage(int fd, std::string* buffer, std::string* out) {
  char chunk[65536];
  for (;;) {
    size_t end = buffer->find(kEnd);
    if (end != std::string::npos) {
      *out = buffer->substr(0, end + 7);
      buffer->erase(0, end + 7);
      return true;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The peer: answers AUTH, LOAD and PING with the success text and an EXEC with
// PARAMETER0 = 1 and the request's PARAMETER1 echoed. The same work for both
// clients.
void ServeConnection(int fd, const std::string& result) {
  std::string buffer, message;
  while (ReadMessage(fd, &buffer, &message)) {
    std::string reply = kSuccess;
    if (message.find("<METHOD>EXEC</METHOD>") != std::string::npos) {
      size_t a = message.find("<PARAMETER1 "), b = message.find("</PARAMETER1>");
      reply =
          "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>" + result +
          (a != std::string::npos && b != std::string::npos ? message.substr(a, b + 13 - a) : "") +
          "</PARAMETERS></DATA>";
    }
    if (!SendAll(fd, reply)) break;
  }
  close(fd);
}

[[noreturn]] void RunPeer(int listener) {
  char text[64];
  int32_t one = 1;
  EncodeExecPayload(&one, 4, text, sizeof text);
  const std::string result = std::string("<PARAMETER0 SIZE=4>") + text + "</PARAMETER0>";
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(0);
    std::thread(ServeConnection, fd, result).detach();
  }
}

int ConnectBare(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Binds the calling thread (and the threads it starts later) to one processor.
bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The two processors: KS_BENCH_CPUS="A,B", or the first two allowed ones. The
// second is -1 when the process may use only one.
std::pair<int, int> ChooseCpus() {
  if (const char* e = std::getenv("KS_BENCH_CPUS")) {
    int a = -1, b = -1;
    if (std::sscanf(e, "%d,%d", &a, &b) == 2) return {a, b};
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
  if (cpus.empty()) return {-1, -1};
  return {cpus[0], cpus.size() > 1 ? cpus[1] : -1};
}

// One placement's timings: the per-call times of each block and the block's ratio.
struct Placement {
  int clientCpu;
  std::vector<double> remoteUs, bareUs, ratios;
};

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 8);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const auto [peerCpu, otherCpu] = ChooseCpus();
  if (peerCpu < 0) {
    std::printf("no processor to pin to\n");
    return 1;
  }
  pid_t peer = fork();
  if (peer == 0) {
    if (!PinTo(peerCpu)) _exit(1);
    RunPeer(listener);
  }
  close(listener);

  // The client's settings in a private registry.
  char dirTemplate[] = "/tmp/ksbench-remote-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  setenv("KESTRUM_USER_REGISTRY", (dir + "/hkcu.db").c_str(), 1);
  setenv("KESTRUM_REGISTRY", (dir + "/hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  ksp::reg::Key host = ksp::reg::Key::Create(
      ksp::reg::Hive::kCurrentUser,
      std::string(ks::kProductRoot) + "\\Administration\\Hosts\\Bench", ks::kRegistryFlavour);
  host.SetString("Address", "127.0.0.1");
  host.SetDword("Port", static_cast<uint32_t>(port));
  host.SetString("Credentials", "bench");
  ks::SetCurrentHost("Bench");

  // A directory record: some texts in fixed fields, the rest zero.
  std::vector<char> record(3716, 0);
  const char* fields[] = {"Sales", "SALES", "John Smith", "[SMTP:john.smith@sales.example.com]",
                          "3F2504E04F8911D39A0C0305E82C3301.VCF"};
  for (int i = 0; i < 5; ++i)
    std::memcpy(record.data() + i * 700, fields[i], std::strlen(fields[i]));

  auto remoteCall = [&] {
    ks::RemoteClientLock lock;
    if (UseRemoteHost("dirprov.DLL") != 1) return false;
    ks::ExecParameter p{record.data(), static_cast<int32_t>(record.size())};
    ks::ExecTarget t{1, record.data(), static_cast<int32_t>(record.size())};
    int32_t result = 0;
    return ks::ExecuteRemote("DirectoryGet", {&p, 1}, {&t, 1}, &result) && result == 1;
  };

  // The bare client's bytes: exactly what the client sends.
  std::vector<char> request(kRemoteBufferSize);
  BuildExecRequest(request.data(), kRemoteBufferSize, "DirectoryGet");
  AddExecParameter(request.data(), kRemoteBufferSize, 1, record.data(),
                   static_cast<int>(record.size()));
  const std::string exec = request.data();
  const std::string ping = "<DATA><METHOD>PING</METHOD></DATA>";
  int bare = ConnectBare(port);
  std::string bareBuffer, reply;
  auto bareCall = [&] {
    return SendAll(bare, ping) && ReadMessage(bare, &bareBuffer, &reply) && SendAll(bare, exec) &&
           ReadMessage(bare, &bareBuffer, &reply);
  };

  if (!PinTo(peerCpu) || !remoteCall() || bare < 0 || !bareCall()) {
    std::printf("the exchange failed\n");
    kill(peer, SIGTERM);
    return 1;
  }
  constexpr int kBlocks = 30, kCalls = 200;
  std::vector<Placement> placements{{peerCpu, {}, {}, {}}};
  if (otherCpu >= 0) placements.push_back({otherCpu, {}, {}, {}});
  auto timeRound = [&](auto& call) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  };
  for (int block = 0; block < kBlocks; ++block) {
    for (size_t k = 0; k < placements.size(); ++k) {
      // Alternate which placement and which client go first.
      Placement& p = placements[(k + block) % placements.size()];
      if (!PinTo(p.clientCpu)) {
        std::printf("could not pin the client to processor %d\n", p.clientCpu);
        kill(peer, SIGTERM);
        return 1;
      }
      remoteCall();  // the first call after a move, untimed
      bareCall();
      double r, b;
      if (block % 2 == 0) {
        r = timeRound(remoteCall);
        b = timeRound(bareCall);
      } else {
        b = timeRound(bareCall);
        r = timeRound(remoteCall);
      }
      p.remoteUs.push_back(r);
      p.bareUs.push_back(b);
      p.ratios.push_back(r / b);
    }
  }
  close(bare);
  ks::CloseRemoteConnection();
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::printf("could not remove %s\n", dir.c_str());

  std::printf("request %zu bytes; peer on processor %d; medians of %d blocks of %d calls\n",
              exec.size(), peerCpu, kBlocks, kCalls);
  for (const Placement& p : placements) {
    std::printf("client on processor %d: remote call %.1f us, bare PING + EXEC %.1f us\n",
                p.clientCpu, Median(p.remoteUs), Median(p.bareUs));
  }
  std::printf("ratio remote_roundtrip_vs_bare_tcp = %.2f (goal <= 1.3)\n",
              Median(placements[0].ratios));
  if (placements.size() > 1) {
    std::printf("ratio remote_roundtrip_vs_bare_tcp_across_cores = %.2f (goal <= 1.3)\n",
                Median(placements[1].ratios));
  } else {
    std::printf("one processor only: no figure across cores\n");
  }
  return 0;
}
