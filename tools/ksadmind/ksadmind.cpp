// ksadmind: the remote administration peer for tests and demos.
//
//   ksadmind --listen HOST:PORT --credentials-file FILE [--journal FILE] [--faults FILE]
//
// It listens on HOST:PORT (port 0: any free port) and prints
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
// whether they matched). --faults FILE is read again at every message; each
// line "METHOD[#N] ACTION [MS]" (METHOD AUTH, LOAD, PING, EXEC or ANY; #N: only
// the Nth such message of the process) scripts a fault:
//   refuse     reply "<DATA><STATUS>FAILURE</STATUS></DATA>"
//   close      close the connection without a reply
//   silence    never reply (the connection stays open)
//   delay MS   reply after MS milliseconds
//   split MS   send the reply in two pieces MS milliseconds apart
//   garble     reply with parameters that are not valid base64
//   badlzw     reply with parameters whose LZW codes lie beyond the dictionary
//   noresult   reply without PARAMETER0
//   oversize   reply with PARAMETER1 100 bytes longer than was sent
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/base64.h"
#include "ks/case_fold.h"
#include "ks/lzw.h"
#include "ks/registry.h"
#include "ks/remote.h"
#include "kscat/calls.h"
#include "kscat/catalogue.h"
#include "ksp/error.h"
#include "ksp/loader.h"

namespace {

constexpr size_t kMessageLimit = 65536;  // a request larger than this closes the connection
constexpr size_t kReplyLimit = 32767;    // the client reads at most this much
constexpr int kMaxParameters = 8;
constexpr const char kSuccess[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";
constexpr const char kFailure[] = "<DATA><STATUS>FAILURE</STATUS></DATA>";
constexpr const char* kAllowedLibraries[] = {"dirprov.DLL", "poprov.DLL", "smtpprov.DLL"};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "0";
  std::string credentialsFile;
  std::string journal;
  std::string faults;
};

Options g_options;
std::string g_credentials;
std::mutex g_journalMutex;
std::mutex g_faultMutex;
std::map<std::string, int> g_methodCounts;  // messages seen per method, process-wide
std::mutex g_modulesMutex;
std::map<std::string, ksp::Module> g_modules;  // loaded front-ends by upper-case name

std::string Upper(const std::string& text) { return ks::AsciiToUpper(text); }

void Journal(const std::string& line) {
  if (g_options.journal.empty()) return;
  std::lock_guard<std::mutex> g(g_journalMutex);
  int fd = open(g_options.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

// The text between <tag> and </tag>, or "" (found false) when absent.
std::string Element(const std::string& message, const std::string& tag, bool* found = nullptr) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t a = message.find(open);
  size_t b = a == std::string::npos ? a : message.find(close, a + open.size());
  if (found) *found = b != std::string::npos;
  if (b == std::string::npos) return {};
  return message.substr(a + open.size(), b - a - open.size());
}

// Constant-time comparison, so the check tells nothing by its timing.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// ---------------------------------------------------------------------------
// Faults

struct Fault {
  std::string action;
  int ms = 0;
};

Fault FaultFor(const std::string& method) {
  std::lock_guard<std::mutex> g(g_faultMutex);
  int count = ++g_methodCounts[method];
  Fault none;
  if (g_options.faults.empty()) return none;
  std::ifstream in(g_options.faults);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string selector, action;
    if (!(words >> selector >> action) || selector[0] == '#') continue;
    int nth = 0;
    if (size_t hash = selector.find('#'); hash != std::string::npos) {
      nth = std::atoi(selector.c_str() + hash + 1);
      selector.resize(hash);
    }
    if (Upper(selector) != method && Upper(selector) != "ANY") continue;
    if (nth != 0 && nth != count) continue;
    Fault f{action, 0};
    words >> f.ms;
    return f;
  }
  return none;
}

// ---------------------------------------------------------------------------
// Parameters

bool EncodePayload(const void* data, int length, std::string* text) {
  std::vector<char> buffer(kRemoteBufferSize);
  int n = EncodeExecPayload(data, length, buffer.data(), kRemoteBufferSize);
  if (n < 0) return false;
  text->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

std::string ParameterElement(int number, int size, const std::string& payload) {
  return "<PARAMETER" + std::to_string(number) + " SIZE=" + std::to_string(size) + ">" + payload +
         "</PARAMETER" + std::to_string(number) + ">";
}

// Decodes parameter number of the request: its bytes (exactly its SIZE), or
// false when it is missing, malformed or its bytes do not match its SIZE.
bool DecodeParameter(const std::string& request, int number, std::vector<uint8_t>* bytes,
                     bool* present) {
  *present = request.find("<PARAMETER" + std::to_string(number) + " ") != std::string::npos;
  if (!*present) return false;
  std::vector<char> payload(request.size() + 1);
  int size = GetExecParameterText(request.c_str(), number, payload.data(),
                                  static_cast<int>(payload.size()));
  if (size < 0 || size > kRemoteBufferSize) return false;
  size_t textLength = strnlen(payload.data(), payload.size());
  std::vector<uint8_t> codes(textLength + 1);
  int codeBytes = Base64Decode(payload.data(), codes.data(), codes.size());
  if (codeBytes < 0) return false;
  bytes->assign(static_cast<size_t>(size) + 1, 0);
  int n = 0;
  if (!LzwDecompress(codes.data(), codeBytes, bytes->data(), &n, static_cast<int>(bytes->size())) ||
      n != size)
    return false;
  bytes->resize(static_cast<size_t>(size));
  return true;
}

// ---------------------------------------------------------------------------
// Methods

struct Connection {
  int fd = -1;
  bool authenticated = false;
  std::string library;  // as LOAD named it
  ksp::Module module = nullptr;
};

ksp::Module LoadFrontEnd(const std::string& library) {
  std::lock_guard<std::mutex> g(g_modulesMutex);
  auto it = g_modules.find(Upper(library));
  if (it != g_modules.end()) return it->second;
  char directory[1024];
  GetApplicationDirectory(directory, sizeof directory);
  if (directory[0] != '/') return nullptr;  // never relative to the working folder
  ksp::Module module = ksp::LoadLibrary(std::string(directory) + "/" + library);
  if (module) g_modules.emplace(Upper(library), module);  // kept until the process ends
  return module;
}

std::string DoAuth(Connection& c, const std::string& message) {
  std::string credentials = Element(message, "CREDENTIALS");
  c.authenticated = !g_credentials.empty() && SameSecret(credentials, g_credentials);
  Journal("AUTH protocol=\"" + Element(message, "PROTOCOL") + "\" library=\"" +
          Element(message, "Library") +
          "\" credentials=" + (c.authenticated ? "accepted" : "refused"));
  return c.authenticated ? kSuccess : kFailure;
}

std::string DoLoad(Connection& c, const std::string& message) {
  std::string library = Element(message, "LIBRARY");
  bool allowed = false;
  for (const char* name : kAllowedLibraries) allowed |= Upper(library) == Upper(name);
  ksp::Module module = c.authenticated && allowed ? LoadFrontEnd(library) : nullptr;
  if (module) {
    c.library = library;
    c.module = module;
  }
  Journal("LOAD " + library + (module ? " -> SUCCESS" : " -> FAILURE") +
          (!c.authenticated ? " (not authenticated)"
           : !allowed       ? " (not allowed)"
                            : ""));
  return module ? kSuccess : kFailure;
}

std::string DescribeParameter(const kscat::CallForm& form, int number,
                              const std::vector<uint8_t>& bytes) {
  const kscat::RecordType* type = form.recordType ? kscat::Find(form.recordType) : nullptr;
  bool isRecord = type && (number == 1 || form.shape == kscat::CallShape::kEdit);
  if (isRecord && bytes.size() >= type->size) return kscat::FormatRecord(*type, bytes.data());
  if (bytes.size() == 4) {
    int32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return std::to_string(v);
  }
  return std::to_string(bytes.size()) + " bytes";
}

std::string DoExec(Connection& c, const std::string& message, const Fault& fault) {
  std::string function = Element(message, "FUNCTION");
  const kscat::CallForm* form =
      c.authenticated && c.module ? kscat::FindCall(c.library, function) : nullptr;
  std::vector<std::vector<uint8_t>> params;
  std::vector<int> sizes;
  bool bad = false;
  for (int n = 1; n <= kMaxParameters; ++n) {
    std::vector<uint8_t> bytes;
    bool present = false;
    if (!DecodeParameter(message, n, &bytes, &present)) {
      bad = present;
      break;
    }
    sizes.push_back(static_cast<int>(bytes.size()));
    params.push_back(std::move(bytes));
  }
  void* fn = form ? ksp::GetProcAddress(c.module, function.c_str()) : nullptr;
  if (!form || !fn || bad || static_cast<int>(params.size()) < kscat::ParameterCount(form->shape)) {
    Journal("EXEC " + function + " -> no result" +
            (!c.authenticated ? " (not authenticated)"
             : !c.module      ? " (no library loaded)"
             : !form || !fn   ? " (unknown function)"
                              : " (bad parameters)"));
    return kFailure;
  }
  // Each argument gets a zero-filled buffer of at least its record's size.
  const kscat::RecordType* type = form->recordType ? kscat::Find(form->recordType) : nullptr;
  size_t recordSize = type ? type->size : 4;
  for (size_t i = 0; i < params.size(); ++i) {
    bool isRecord = form->shape == kscat::CallShape::kEdit ||
                    (i == 0 && form->shape != kscat::CallShape::kPosition);
    size_t need = isRecord ? recordSize : 4;
    if (params[i].size() < need) params[i].resize(need, 0);
  }
  std::string journal;
  if (!g_options.journal.empty()) {
    journal = "EXEC " + function;
    for (size_t i = 0; i < params.size(); ++i)
      journal += " P" + std::to_string(i + 1) + "=" +
                 DescribeParameter(*form, static_cast<int>(i + 1), params[i]);
  }

  int32_t result = 0;
  switch (form->shape) {
    case kscat::CallShape::kRecord:
    case kscat::CallShape::kPosition:
      result = reinterpret_cast<int (*)(void*)>(fn)(params[0].data());
      break;
    case kscat::CallShape::kEdit:
    case kscat::CallShape::kRecordPosition:
      result = reinterpret_cast<int (*)(void*, void*)>(fn)(params[0].data(), params[1].data());
      break;
    case kscat::CallShape::kNone:
      result = reinterpret_cast<int (*)()>(fn)();
      break;
  }
  if (!journal.empty()) Journal(journal + " -> " + std::to_string(result));

  std::string reply = "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>";
  auto add = [&](int number, const void* data, int size) {
    std::string payload;
    if (fault.action == "garble") {
      payload = "!!not*base64!!";
    } else if (fault.action == "badlzw") {
      const uint8_t codes[] = {0x41, 0x00, 0xF0, 0x03};  // 'A', then code 1008: undefined
      char text[16];
      Base64Encode(codes, sizeof codes, text, sizeof text);
      payload = text;
    } else if (!EncodePayload(data, size, &payload)) {
      return;
    }
    reply += ParameterElement(number, size, payload);
  };
  if (fault.action != "noresult") add(0, &result, 4);
  for (size_t i = 0; i < params.size(); ++i) {
    int size = sizes[i];
    std::vector<uint8_t> out(params[i].begin(), params[i].begin() + size);
    if (fault.action == "oversize" && i == 0) out.resize(out.size() + 100, 'X');
    add(static_cast<int>(i + 1), out.data(), static_cast<int>(out.size()));
  }
  reply += "</PARAMETERS></DATA>";
  if (reply.size() > kReplyLimit) return kFailure;
  return reply;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Serve(int fd) {
  Connection c;
  c.fd = fd;
  std::string buffer;
  char chunk[8192];
  bool silent = false;
  for (;;) {
    size_t end = buffer.find("</DATA>");
    if (end == std::string::npos) {
      if (buffer.size() > kMessageLimit) break;
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string message = buffer.substr(0, end + 7);
    buffer.erase(0, end + 7);
    if (silent) continue;
    std::string method = Upper(Element(message, "METHOD"));
    Fault fault = FaultFor(method);
    if (method == "QUIT") {
      Journal("QUIT");
      break;
    }
    if (fault.action == "close") {
      Journal(method + " -> closed (fault)");
      break;
    }
    if (fault.action == "silence") {
      Journal(method + " -> silence (fault)");
      silent = true;
      continue;
    }
    std::string reply;
    if (fault.action == "refuse") {
      Journal(method + " -> refused (fault)");
      reply = kFailure;
    } else if (method == "AUTH") {
      reply = DoAuth(c, message);
    } else if (method == "LOAD") {
      reply = DoLoad(c, message);
    } else if (method == "PING") {
      Journal("PING");
      reply = kSuccess;
    } else if (method == "EXEC") {
      reply = DoExec(c, message, fault);
    } else {
      Journal("unknown method \"" + method + "\"");
      reply = kFailure;
    }
    if (fault.action == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(fault.ms));
    if (fault.action == "split" && reply.size() > 1) {
      size_t half = reply.size() / 2;
      if (!SendAll(fd, reply.substr(0, half))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.ms > 0 ? fault.ms : 50));
      if (!SendAll(fd, reply.substr(half))) break;
    } else if (!SendAll(fd, reply)) {
      break;
    }
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// Start-up

int Usage(const char* why) {
  std::fprintf(stderr,
               "ksadmind: %s\nusage: ksadmind --listen HOST:PORT --credentials-file FILE "
               "[--journal FILE] [--faults FILE]\n",
               why);
  return 2;
}

int Listen(const Options& o, std::string* bound) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found) != 0 || !found) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 64) == 0;
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) close(fd);
    return -1;
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  *bound = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options& o = g_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return Usage("--listen takes HOST:PORT");
      o.host = value.substr(0, colon);
      o.port = value.substr(colon + 1);
    } else if (arg == "--credentials-file") {
      o.credentialsFile = value;
    } else if (arg == "--journal") {
      o.journal = value;
    } else if (arg == "--faults") {
      o.faults = value;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.credentialsFile.empty()) return Usage("--credentials-file is required");
  {
    std::ifstream in(o.credentialsFile, std::ios::binary);
    if (!in) return Usage(("cannot read the credentials file " + o.credentialsFile).c_str());
    std::getline(in, g_credentials);
    while (!g_credentials.empty() && (g_credentials.back() == '\r' || g_credentials.back() == '\n'))
      g_credentials.pop_back();
    if (g_credentials.empty()) return Usage("the credentials file is empty");
  }

  // SIGTERM and SIGINT end the daemon from the main loop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  std::string bound;
  int listener = Listen(o, &bound);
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
