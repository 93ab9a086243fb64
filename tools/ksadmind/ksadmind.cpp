// ksadmind: the remote administration peer for tests and demos.
//
//   ksadmind --listen HOST:PORT --credentials-file FILE [--journal FILE] [--faults FILE]
//
// It listens on HOST:PORT (port 1 to 65535, or 0: any free port) and prints
// "ksadmind listening on HOST:PORT" once it accepts connections. Each connection
// runs on its own thread and speaks the remote administration protocol: every
// message is one "<DATA>...</DATA>" text, collected until its closing "</DATA>"
// whatever the segments it came in; every reply is sent in one piece.
//
//   AUTH  the <CREDENTIALS> text is compared with the one line of the
//         credentials file; success marks the connection authenticated.
//   LOAD  (authenticated only) loads the named front-end ("dirprov.DLL",
//         "poprov.DLL" or "smtpprov.DLL", nothing else) from this process's
//         application directory through the platform loader.
//   PING  answers; QUIT closes the connection.
//   EXEC  (authenticated, with a library loaded) decodes the parameters, calls
//         the export by its call form from the catalogue and replies with
//         PARAMETER0 = the result and every parameter as the call left it. An
//         unknown function or missing parameters give a reply without
//         PARAMETER0.
// The registry, event log and folders are those of the process's environment
// (KESTRUM_REGISTRY, ...), so ksadmind acts as another server.
//
// --journal FILE appends one line per message (never the credentials, only
// whether they matched; the client's text in the catalogue's form, control
// bytes as \xHH, so no message can write or end a line of its own). --faults FILE is read again at
// every message; each line "METHOD[#N] ACTION [MS]" (METHOD AUTH, LOAD, PING, EXEC or ANY; #N: only
// the Nth such message of the process) scripts a fault:
//   refuse     reply "<DATA><STATUS>FAILURE</STATUS></DATA>"
//   close      close the connection without a reply
//   drop       handle the message (an EXEC runs its call), then close the
//              connection without a reply
//   silence    never reply (the connection stays open)
//   delay MS   reply after MS milliseconds
//   split MS   send the reply in two pieces MS milliseconds apart
//   splitdata MS  the same, the first piece "<DA" (split inside "<DATA>")
//   trickle MS send the reply one byte at a time, MS milliseconds apart
//   cut        send the first half of the reply, then close the connection
//   duplicate [MS]  send the reply twice (in one piece, or the copy MS
//              milliseconds later)
//   trail [MS] send one stray byte ("X") after the reply (with it, or MS
//              milliseconds later)
//   garble     reply with parameters that are not valid base64
//   badlzw     reply with parameters whose LZW codes lie beyond the dictionary
//   noresult   reply without PARAMETER0
//   oversize   reply with PARAMETER1 100 bytes longer than was sent
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "admin_session.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "0";
  sockaddr_in address{};
  std::string credentialsFile;
  ksadmind::Settings settings;
};

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Send(int fd, const ksadmind::Answer& answer) {
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  if (answer.trickleMs > 0) {
    for (size_t i = 0; i < answer.reply.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickleMs));
      if (!SendAll(fd, answer.reply.substr(i, 1))) return false;
    }
    return true;
  }
  if (answer.splitMs < 0) return SendAll(fd, answer.reply);
  size_t half = answer.splitAt > 0 ? answer.splitAt : answer.reply.size() / 2;
  if (!SendAll(fd, answer.reply.substr(0, half))) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(answer.splitMs));
  return SendAll(fd, answer.reply.substr(half));
}

void Serve(int fd) {
  ksadmind::Session session;
  std::string buffer, message;
  char chunk[8192];
  for (;;) {
    ksadmind::Frame frame = ksadmind::NextMessage(buffer, &message);
    if (frame == ksadmind::Frame::kTooLong) break;
    if (frame == ksadmind::Frame::kMore) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    ksadmind::Answer answer = ksadmind::Handle(session, message);
    if (answer.close) break;
    if (!answer.reply.empty() && !Send(fd, answer)) break;
    if (answer.closeAfter) break;
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// Start-up

constexpr char kUsage[] =
    "usage: ksadmind --listen HOST:PORT --credentials-file FILE [--journal FILE] "
    "[--faults FILE]\n"
    "  --listen HOST:PORT       the IPv4 address to listen on (PORT 1-65535, or 0: any free "
    "port)\n"
    "  --credentials-file FILE  its first line is the one credentials text AUTH accepts\n"
    "  --journal FILE           appends one line per message\n"
    "  --faults FILE            scripted faults, read again at every message\n";

// --help: the usage on standard output, status 0. A wrong command line: why on
// standard error with the usage, status 2.
int Usage(const char* why) {
  if (!why) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "ksadmind: %s\n%s", why, kUsage);
  return 2;
}

// A port as written after the last colon of --listen: decimal, 0 to 65535.
bool IsPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(text) <= 65535;
}

// The address of --listen's HOST and PORT, or false with why it is none.
bool Resolve(const std::string& host, const std::string& port, sockaddr_in* address,
             std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int status = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0 || !found) {
    *why = "\"" + host + "\" is not an IPv4 address or a name of one (" +
           (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status)) + ")";
    if (found) freeaddrinfo(found);
    return false;
  }
  std::memcpy(address, found->ai_addr, sizeof *address);
  freeaddrinfo(found);
  return true;
}

// A listening socket on address, or -1 with errno set by the call that failed.
int Listen(const sockaddr_in& address, std::string* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  *bound = std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (arg != "--listen" && arg != "--credentials-file" && arg != "--journal" && arg != "--faults")
      return Usage(("unknown option " + arg).c_str());
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return Usage("--listen takes HOST:PORT");
      o.host = value.substr(0, colon);
      o.port = value.substr(colon + 1);
      if (!IsPort(o.port))
        return Usage(
            ("the port of --listen " + value + " is not a number from 1 to 65535 (or 0)").c_str());
    } else if (arg == "--credentials-file") {
      o.credentialsFile = value;
    } else if (arg == "--journal") {
      o.settings.journal = value;
    } else {
      o.settings.faults = value;
    }
  }
  if (std::string why; !Resolve(o.host, o.port, &o.address, &why))
    return Usage(("--listen " + o.host + ":" + o.port + ": " + why).c_str());
  if (o.credentialsFile.empty()) return Usage("--credentials-file is required");
  {
    std::ifstream in(o.credentialsFile, std::ios::binary);
    if (!in) return Usage(("cannot read the credentials file " + o.credentialsFile).c_str());
    std::string& credentials = o.settings.credentials;
    std::getline(in, credentials);
    while (!credentials.empty() && (credentials.back() == '\r' || credentials.back() == '\n'))
      credentials.pop_back();
    if (credentials.empty()) return Usage("the credentials file is empty");
  }
  ksadmind::Configure(o.settings);

  // A front-end's message on standard output (an XML helper's parse error,
  // say) must not end the daemon once nobody reads that output: the write
  // fails instead.
  signal(SIGPIPE, SIG_IGN);

  // SIGTERM and SIGINT end the daemon from the main loop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  std::string bound;
  int listener = Listen(o.address, &bound);
  if (listener < 0) {
    std::fprintf(stderr, "ksadmind: cannot listen on %s:%s: %s\n", o.host.c_str(), o.port.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("ksadmind listening on %s\n", bound.c_str());
  std::fflush(stdout);

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(Serve, fd).detach();
    }
  }
  close(listener);
  std::fflush(nullptr);
  // Connection threads may still be inside a module: end without running the
  // static destructors under them.
  _exit(0);
}
