// A remote call (poprov's PostofficeGet sent to ksadmind on loopback, which
// runs it on its own poprov and potdprov) against its floor: the same call made
// locally plus a bare TCP client doing the same two round trips (PING, then the
// EXEC request with the same payload) against a peer that answers at once with
// a reply of the same size (a process of its own, as ksadmind is).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "bench_setup.h"
#include "ks/remote.h"

using namespace benchpo;

namespace {

// The echo peer recognises a PING by the text <METHOD>PING and answers it with kOk. Every other
// message it receives gets the EXEC-sized reply instead.
constexpr const char kPing[] = "<DATA><METHOD>PING</METHOD></DATA>";
constexpr const char kOk[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";

// Builds reply parameter n. The payload is encoded with EncodeExecPayload into a kRemoteBufferSize
// buffer and wrapped in PARAMETERn tags that carry the raw size, so Element(0, &one, 4) gives a
// PARAMETER0 with SIZE=4. An encoding failure ends the program.
std::string Element(int n, const void* data, int size) {
  std::vector<char> text(kRemoteBufferSize);
  if (EncodeExecPayload(data, size, text.data(), kRemoteBufferSize) < 0) Die("encode");
  return "<PARAMETER" + std::to_string(n) + " SIZE=" + std::to_string(size) + ">" + text.data() +
         "</PARAMETER" + std::to_string(n) + ">";
}

// Receives until buffer holds "</DATA>". It then moves everything up to and including that
// 7-character tag into message, and leaves any later bytes in buffer for the next call. A message
// split across recv calls, or two messages arriving together, both come out whole. Returns false
// when the peer closes or recv fails.
bool ReadMessage(int fd, std::string* buffer, std::string* message) {
  char chunk[8192];
  for (;;) {
    size_t end = buffer->find("</DATA>");
    if (end != std::string::npos) {
      *message = buffer->substr(0, end + 7);
      buffer->erase(0, end + 7);
      return true;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

// Binds a TCP socket to loopback with port 0, so the kernel picks a free port, and reads that port
// back with getsockname.
int Listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) Die("listen");
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  return fd;
}

}  // namespace

int main() {
  Scratch scratch;
  Server local(scratch.dir + "/local"), peer(scratch.dir + "/peer");
  local.WriteRegistry("Tab", "potdprov.dll");
  // WriteRegistry writes to the hive that KESTRUM_REGISTRY names. The variable is pointed at the
  // peer's hive file for the peer's table, then restored, so later calls in this process use the
  // local hive.
  std::string ownHive = std::getenv("KESTRUM_REGISTRY");
  setenv("KESTRUM_REGISTRY", (peer.root + "/hklm.db").c_str(), 1);
  peer.WriteRegistry("Tab", "potdprov.dll");
  setenv("KESTRUM_REGISTRY", ownHive.c_str(), 1);
  // The same swap for the user hive, so ForceDefaultHost=0 lands in the peer's hkcu.db rather than
  // this process's.
  std::string ownUserHive = std::getenv("KESTRUM_USER_REGISTRY");
  setenv("KESTRUM_USER_REGISTRY", (peer.root + "/hkcu.db").c_str(), 1);
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, std::string(kRoot) + "\\Administration",
                        ksp::reg::Flavour::k64)
      .SetDword("ForceDefaultHost", 0);
  setenv("KESTRUM_USER_REGISTRY", ownUserHive.c_str(), 1);

  // The peer: ksadmind with the peer's environment.
  Write(peer.root + "/credentials", "bench-secret\n");
  // The daemon's environment drops every KESTRUM_ variable of this process (an 8-character prefix
  // match). It adds the peer's hives and event log instead, with syslog off.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "KESTRUM_", 8) != 0) env.push_back(*e);
  env.push_back("KESTRUM_REGISTRY=" + peer.root + "/hklm.db");
  env.push_back("KESTRUM_USER_REGISTRY=" + peer.root + "/hkcu.db");
  env.push_back("KESTRUM_EVENT_LOG=" + peer.root + "/events.log");
  env.push_back("KESTRUM_EVENT_SYSLOG=0");
  // envp points into the strings held by env, so env must stay unchanged until Run has used it.
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  pid_t daemon;
  Run({std::string(KS_BUILD_DIR) + "/bin/ksadmind", "--listen", "127.0.0.1:0", "--credentials-file",
       peer.root + "/credentials"},
      envp.data(), &daemon, out[1]);
  close(out[1]);
  char line[256] = {};
  FILE* in = fdopen(out[0], "r");
  if (!in || !std::fgets(line, sizeof line, in)) Die("ksadmind did not start");
  int peerPort = std::atoi(std::strrchr(line, ':') + 1);
  // The remote host is registered as "peer" in this process's user hive, with the daemon's port
  // and the same secret written to its credentials file.
  std::string hostKey = std::string(kRoot) + "\\Administration\\Hosts\\peer";
  auto user = ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, hostKey, ksp::reg::Flavour::k64);
  user.SetString("Address", "localhost");
  user.SetDword("Port", static_cast<uint32_t>(peerPort));
  user.SetString("Credentials", "bench-secret");

  ksp::Module poprov = Load(local.app64 + "/poprov.so");
  using RecordFn = int (*)(PostofficeRecord*);
  auto add = Proc<RecordFn>(poprov, "PostofficeAdd");
  auto get = Proc<RecordFn>(poprov, "PostofficeGet");
  auto setHost = Proc<int (*)(const char*)>(poprov, "SetCurrentHost");
  // The empty name selects this server and "peer" the remote one. Office0 to Office19 are added on
  // each, so the Get of Office10 succeeds on both.
  for (const char* host : {"", "peer"}) {  // the same postoffices on both servers
    setHost(host);
    for (int i = 0; i < 20; ++i) {
      PostofficeRecord r{};
      Put(r.Name, "Office" + std::to_string(i));
      Put(r.Account, "OFFICE" + std::to_string(i));
      r.Status = 1;
      if (add(&r) != 1) Die("add failed");
    }
  }
  // Returns the mean seconds per Get. Name and Account are reset before each call, so every Get
  // starts from the same input. A failed Get ends the program.
  auto timeGet = [&](const char* host, int n) {
    setHost(host);
    PostofficeRecord r{};
    double t0 = Now();
    for (int i = 0; i < n; ++i) {
      Put(r.Name, "Office10");
      r.Account[0] = '\0';
      if (get(&r) != 1) Die(std::string("get failed on ") + (*host ? host : "this server"));
    }
    return (Now() - t0) / n;
  };

  // The bare exchange: the same request text, a reply of the same size.
  PostofficeRecord record{};
  Put(record.Name, "Office10");
  std::vector<char> request(kRemoteBufferSize);
  // The request is built while the record holds only the name. The account and status are filled
  // in afterwards, so the reply carries a complete record plus a return value of 1.
  BuildExecRequest(request.data(), kRemoteBufferSize, "PostofficeGet");
  AddExecParameter(request.data(), kRemoteBufferSize, 1, &record, sizeof record);
  Put(record.Account, "OFFICE10");
  record.Status = 1;
  int32_t one = 1;
  const std::string reply = "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>" + Element(0, &one, 4) +
                            Element(1, &record, sizeof record) + "</PARAMETERS></DATA>";
  // The echo peer is a process of its own, as ksadmind is.
  int echoPort;
  int listener = Listener(&echoPort);
  // The child serves the one connection until the client closes it. It then calls _exit so it
  // never runs the rest of main.
  pid_t echo = fork();
  if (echo == 0) {
    int fd = accept(listener, nullptr, nullptr);
    std::string buffer, message;
    while (ReadMessage(fd, &buffer, &message)) {
      const std::string& answer =
          message.find("<METHOD>PING") != std::string::npos ? std::string(kOk) : reply;
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    _exit(0);
  }
  close(listener);
  int client = Connect(echoPort);
  const std::string exec = request.data();
  // Each iteration makes two round trips: PING and its answer, then the EXEC text and its reply.
  // Returns the mean seconds per iteration.
  auto timeBare = [&](int n) {
    std::string buffer, message;
    double t0 = Now();
    for (int i = 0; i < n; ++i) {
      send(client, kPing, sizeof kPing - 1, MSG_NOSIGNAL);
      if (!ReadMessage(client, &buffer, &message)) Die("echo");
      send(client, exec.data(), exec.size(), MSG_NOSIGNAL);
      if (!ReadMessage(client, &buffer, &message)) Die("echo");
    }
    return (Now() - t0) / n;
  };

  const int kCalls = 500;
  // 50 calls of each are run first as a warm-up and their times are discarded.
  timeGet("peer", 50);
  timeGet("", 50);
  timeBare(50);
  double bestRemote = 1e9, bestLocal = 1e9, bestBare = 1e9;
  // The three measurements alternate over seven rounds, and only the fastest round of each counts.
  for (int round = 0; round < 7; ++round) {
    bestRemote = std::min(bestRemote, timeGet("peer", kCalls));
    bestLocal = std::min(bestLocal, timeGet("", kCalls));
    bestBare = std::min(bestBare, timeBare(kCalls));
  }
  // Closing the client makes the child's ReadMessage return false, so the child exits and waitpid
  // can return.
  close(client);
  waitpid(echo, nullptr, 0);
  setHost("");
  ksp::FreeLibrary(poprov);
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  std::printf("remote PostofficeGet through ksadmind: %.1f us per call\n", bestRemote * 1e6);
  std::printf("local PostofficeGet:                   %.1f us per call\n", bestLocal * 1e6);
  std::printf("bare PING + EXEC round trips:          %.1f us per call\n", bestBare * 1e6);
  // If remote is 130 us, local 20 us and bare 80 us, the ratio is 130 / 100 = 1.30, exactly at the
  // goal.
  std::printf("ratio poprov_remote_vs_local_plus_tcp = %.2f (goal <= 1.3)\n",
              bestRemote / (bestLocal + bestBare));
  return 0;
}
