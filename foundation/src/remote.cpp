// The remote administration client. See ks/remote.h for the contract.
#include "ks/remote.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ks/base64.h"
#include "ks/case_fold.h"
#include "ks/lzw.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/socket.h"

namespace {

constexpr char kSuccessText[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";
constexpr char kReplyEnd[] = "</DATA>";
constexpr char kPingText[] = "<DATA><METHOD>PING</METHOD></DATA>";
constexpr char kQuitText[] = "<DATA><METHOD>QUIT</METHOD></DATA>";
constexpr char kParametersEnd[] = "</PARAMETERS>";
constexpr int kShortBufferSize = 2048;  // AUTH, LOAD and PING texts and replies
constexpr size_t kMaxSettingLength = 255;
constexpr uint32_t kMaxSettingBytes = 1024;
constexpr size_t kMaxSizeText = 255;

// Work buffers of the coding. A call of the public helpers brings its own; the
// exchanges of the module reuse the client's, under the client lock, so a
// remote call allocates nothing of size (large allocations freed at once make
// the heap give memory back and take it again on every call).
struct Scratch {
  std::vector<char> request, reply, text, element, grown;
  std::vector<uint8_t> codes;
  std::vector<std::vector<uint8_t>> decoded;
};

// The module's client. The socket and the names of the open connection are used
// only under the client lock; the chosen host has its own lock so that choosing
// a host never waits for another thread's exchange.
struct Client {
  std::recursive_mutex mutex;
  ksp::TcpSocket socket;
  std::string connectedHost;
  std::string connectedLibrary;
  Scratch scratch;

  std::mutex hostMutex;
  std::string currentHost;
  bool currentHostInvalid = false;
};

// Left alive at process exit on purpose: the loader's exit detach and host
// threads may reach it after static destructors have run.
Client& TheClient() {
  static ks::KeptAtExit<Client> client;
  return *client;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return ks::AsciiEqualNoCase(a, b); }

// The host executable check: a process whose module path begins with "KS" and
// whose text from the first "." is ".EXE" keeps its calls local. The path is the
// full path, as the system has always compared it.
bool IsLocalOnlyExecutable() {
  static const bool local = [] {
    std::string path = ksp::GetModuleFileName(nullptr);
    if (path.size() < 2 || !EqualNoCase(path.substr(0, 2), "KS")) return false;
    size_t dot = path.find('.');
    return dot != std::string::npos && EqualNoCase(std::string_view(path).substr(dot), ".EXE");
  }();
  return local;
}

// The key of the remote administration settings under HKEY_CURRENT_USER.
constexpr const char kAdministrationKey[] = KS_PRODUCT_ROOT "\\Administration";
std::string AdministrationKey() { return kAdministrationKey; }

// The settings of one host, under kAdministrationKey "\\Hosts\\" + host.
constexpr const char kVarAddress[] = "Address";  // REG_SZ, a host name or address; no default
constexpr const char kVarPort[] = "Port";        // DWORD
constexpr uint32_t kDefPort = kRemoteDefaultPort;
constexpr const char kVarCredentials[] = "Credentials";  // REG_SZ, default ""
constexpr const char kVarAuthenticationProtocol[] =
    "Authentication Protocol";  // REG_SZ, default ""
// Under kAdministrationKey: send calls to the "Default" host when none is chosen.
constexpr const char kVarForceDefaultHost[] = "ForceDefaultHost";  // DWORD
constexpr uint32_t kDefForceDefaultHost = 0;

std::string HostKey(const std::string& host) { return AdministrationKey() + "\\Hosts\\" + host; }

// A REG_SZ host setting of up to 1024 bytes, cut at its NUL.
bool ReadSetting(const std::string& hostKey, const char* name, std::string* out) {
  return ks::ReadUserText(hostKey.c_str(), name, kMaxSettingBytes, out);
}

// Reports settings of the user's hive that could not be read (the hive, not a
// missing value): the call they were for is not made, locally or remotely.
void ReportUnreadableRemoteSettings(const std::string& key) {
  const std::string what = "The remote administration settings HKEY_CURRENT_USER\\" + key;
  ks::ReportUnreadableSettings(what.c_str(), ks::LastRegistryFault(),
                               "The call was made neither remotely nor locally.");
}

// Closes the connection and forgets what it was connected to.
void DropConnection(Client& c) {
  c.socket.Close();
  c.connectedHost.clear();
  c.connectedLibrary.clear();
}

using Clock = std::chrono::steady_clock;

// The time by which the reply to a message sent now must be whole: one receive
// time-out for the exchange, however its bytes come.
Clock::time_point ReplyDeadline() {
  return Clock::now() + std::chrono::milliseconds(kRemoteReceiveTimeoutMs);
}

// One receive of what the exchange may still wait for: -1 (time-out) once the
// deadline has passed. The first receive of an exchange, right after its send,
// waits the socket's own receive time-out (set at connection to the same 60 s);
// later ones only what is left.
long ReceiveBefore(Client& c, char* buffer, long room, Clock::time_point deadline,
                   bool first = false) {
  if (first) return c.socket.Receive(buffer, static_cast<size_t>(room));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return -1;
  return c.socket.ReceiveWithin(
      buffer, static_cast<size_t>(room),
      static_cast<int>(std::min<long long>(left, kRemoteReceiveTimeoutMs)));
}

// A message is sent only on a stream with nothing unread: bytes waiting before
// a request (a stray byte, a reply sent twice, the rest of an earlier one)
// would be read as its reply. Such a connection is dropped: false.
bool InStep(Client& c) {
  if (!c.socket.valid()) return false;
  if (!c.socket.HasPendingInput()) return true;
  DropConnection(c);
  return false;
}

// What ReceiveReply got: the byte count, whether "</DATA>" arrived, and whether
// bytes followed it (then cut off: they answer nothing this client asked).
struct Received {
  long bytes = 0;
  bool complete = false;
  bool trailing = false;
};

// Ends the reply after its first "</DATA>" at or after from, when there is one.
void FindReplyEnd(char* buffer, long from, Received* got) {
  const char* end = std::strstr(buffer + from, kReplyEnd);
  if (!end) return;
  got->complete = true;
  const long length = static_cast<long>(end - buffer) + static_cast<long>(sizeof kReplyEnd) - 1;
  got->trailing = length < got->bytes;
  got->bytes = length;
  buffer[length] = '\0';
}

// Receives a reply into buffer (size - 1 bytes at most, terminated) until it
// holds "</DATA>", the buffer is full, the peer closes, a receive fails or the
// exchange's deadline passes.
Received ReceiveReply(Client& c, char* buffer, int size, Clock::time_point deadline) {
  Received got;
  buffer[0] = '\0';
  const long room = size - 1;
  const long endLength = static_cast<long>(sizeof kReplyEnd) - 1;
  while (got.bytes < room) {
    long n = ReceiveBefore(c, buffer + got.bytes, room - got.bytes, deadline, got.bytes == 0);
    if (n <= 0) break;
    long from = got.bytes > endLength ? got.bytes - endLength : 0;
    got.bytes += n;
    buffer[got.bytes] = '\0';
    FindReplyEnd(buffer, from, &got);
    if (got.complete) break;
  }
  return got;
}

// Sends text and reads a short reply; true when it holds the success text. A
// failed or incomplete exchange, or one whose reply was followed by more
// bytes, closes the connection.
bool ShortExchange(Client& c, std::string_view text) {
  if (!InStep(c) || !c.socket.SendAll(text)) return false;
  char reply[kShortBufferSize];
  const Received got = ReceiveReply(c, reply, sizeof reply, ReplyDeadline());
  if (got.bytes <= 0 || !got.complete || got.trailing) {
    DropConnection(c);
    return false;
  }
  return std::strstr(reply, kSuccessText) != nullptr;
}

// Whether a PING answer read so far is (the start of) a framed reply: it begins
// with "<DATA>", or with a piece of it, or holds it.
bool FramedSoFar(std::string_view text) {
  constexpr std::string_view open = "<DATA>";
  if (text.size() < open.size()) return open.starts_with(text);
  return text.find(open) != std::string_view::npos;
}

bool Ping(Client& c) {
  if (!InStep(c) || !c.socket.SendAll(kPingText)) return false;
  const Clock::time_point deadline = ReplyDeadline();
  char reply[kShortBufferSize];
  Received got;
  long n = ReceiveBefore(c, reply, sizeof reply - 1, deadline, true);
  if (n <= 0) return false;
  got.bytes = n;
  reply[n] = '\0';
  // Any answer shows the peer is there, but only one framed answer (even one
  // whose first piece ends inside "<DATA>"), read to its "</DATA>", leaves the
  // stream in step. Bytes that begin no reply (a stray byte of an earlier
  // exchange that came while this one waited) are followed by this PING's
  // own reply, which the next request would read as its answer; a reply that
  // never ends, or that more bytes follow, is no better: such a stream cannot
  // be trusted, and the link counts as dead.
  if (!FramedSoFar(std::string_view(reply, static_cast<size_t>(got.bytes)))) {
    DropConnection(c);
    return false;
  }
  FindReplyEnd(reply, 0, &got);
  while (!got.complete) {
    const long endLength = static_cast<long>(sizeof kReplyEnd) - 1;
    const long from = got.bytes > endLength ? got.bytes - endLength : 0;
    long more = got.bytes < static_cast<long>(sizeof reply) - 1
                    ? ReceiveBefore(c, reply + got.bytes,
                                    static_cast<long>(sizeof reply) - 1 - got.bytes, deadline)
                    : 0;
    if (more <= 0) break;
    got.bytes += more;
    reply[got.bytes] = '\0';
    if (!FramedSoFar(std::string_view(reply, static_cast<size_t>(got.bytes)))) break;
    FindReplyEnd(reply, from, &got);
  }
  // A record call's reply (it carries parameters) answers no PING: one that
  // came late for an earlier request.
  if (!got.complete || got.trailing || std::strstr(reply, "<PARAMETERS>")) {
    DropConnection(c);
    return false;
  }
  return true;
}

bool ConnectTo(Client& c, const std::string& host) {
  c.socket.Close();
  if (!c.socket.Create()) {
    std::printf("Error connecting to remote admin: %d\n", static_cast<int>(ksp::GetLastError()));
    std::fflush(stdout);
    return false;
  }
  const std::string key = HostKey(host);
  std::string address;
  uint32_t port = kDefPort;
  // A longer "Address" is no host name; a cut one could name another host.
  const uint64_t faults = ks::RegistryFaultCount();
  bool ok = ReadSetting(key, kVarAddress, &address) && address.size() <= kMaxSettingLength;
  if (ok) ks::ReadUserDword(key.c_str(), kVarPort, &port);
  if (ks::RegistryFaultCount() != faults) {
    // Not the default port of a hive that could not be read.
    ReportUnreadableRemoteSettings(key);
    ok = false;
  }
  if (ok) {
    ok = c.socket.Connect(address, static_cast<uint16_t>(port & 0xFFFF)) &&
         c.socket.SetReceiveTimeout(kRemoteReceiveTimeoutMs);
  }
  if (!ok) {
    c.connectedHost.clear();
    c.socket.Close();
    return false;
  }
  return true;
}

bool LoadLibraryOnPeer(Client& c, const char* library) {
  std::string text =
      std::string("<DATA><METHOD>LOAD</METHOD><LIBRARY>") + library + "</LIBRARY></DATA>";
  if (text.size() >= static_cast<size_t>(kShortBufferSize)) return false;
  return ShortExchange(c, text);
}

bool Authenticate(Client& c, const std::string& host, const char* library) {
  const std::string key = HostKey(host);
  std::string credentials, protocol;
  const uint64_t faults = ks::RegistryFaultCount();
  ReadSetting(key, kVarCredentials, &credentials);
  ReadSetting(key, kVarAuthenticationProtocol, &protocol);
  if (ks::RegistryFaultCount() != faults) {
    // No login with empty credentials for ones that could not be read.
    std::fill(credentials.begin(), credentials.end(), '\0');
    ReportUnreadableRemoteSettings(key);
    DropConnection(c);
    return false;
  }
  if (credentials.size() > kMaxSettingLength) credentials.resize(kMaxSettingLength);
  if (protocol.size() > kMaxSettingLength) protocol.resize(kMaxSettingLength);
  std::string text = "<DATA><METHOD>AUTH</METHOD><PROTOCOL>" + protocol +
                     "</PROTOCOL><CREDENTIALS>" + credentials +
                     "</CREDENTIALS><REALM></REALM><Library>authprov.DLL</Library></DATA>";
  bool ok = text.size() < static_cast<size_t>(kShortBufferSize) && ShortExchange(c, text);
  std::fill(text.begin(), text.end(), '\0');
  std::fill(credentials.begin(), credentials.end(), '\0');
  if (ok && library && *library) {
    ok = LoadLibraryOnPeer(c, library);
    if (ok) c.connectedLibrary = library;
  }
  if (!ok) {
    // A peer that refused the login gets no records.
    DropConnection(c);
    return false;
  }
  c.connectedHost = host;
  return true;
}

std::string CurrentHost(Client& c, bool* invalid) {
  std::lock_guard<std::mutex> g(c.hostMutex);
  if (invalid) *invalid = c.currentHostInvalid;
  return c.currentHost;
}

// Base64- then LZW-decodes payload into out (at most limit bytes).
bool DecodePayload(const char* payload, int limit, Scratch& w, std::vector<uint8_t>* out) {
  out->clear();
  if (!payload || limit <= 0) return false;
  const size_t length = std::strlen(payload);
  w.codes.resize(length + 1);
  int codeBytes = Base64Decode(payload, w.codes.data(), length + 1);
  if (codeBytes < 0) return false;
  out->resize(static_cast<size_t>(limit));
  int n = 0;
  if (!LzwDecompress(w.codes.data(), codeBytes, out->data(), &n, limit)) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return true;
}

// Finds parameter number of reply and decodes it into out (at most limit bytes).
bool DecodeParameter(const char* reply, int number, int limit, Scratch& w,
                     std::vector<uint8_t>* out) {
  out->clear();
  w.text.resize(kRemoteBufferSize);
  if (GetExecParameterText(reply, number, w.text.data(), kRemoteBufferSize) < 0) return false;
  return DecodePayload(w.text.data(), limit, w, out);
}

int EncodePayload(const void* data, int length, char* text, int textSize, Scratch& w) {
  if (!text || textSize <= 0 || length < 0 || (length > 0 && !data)) return -1;
  w.codes.resize(static_cast<size_t>(length) * 2 + 2);
  int codeBytes = 0;
  LzwCompress(static_cast<const uint8_t*>(data), length, w.codes.data(), &codeBytes);
  return Base64Encode(w.codes.data(), static_cast<size_t>(codeBytes), text,
                      static_cast<size_t>(textSize));
}

bool AddParameter(char* request, int requestSize, int number, const void* data, int length,
                  Scratch& w) {
  if (!request || requestSize <= 0) return false;
  w.text.resize(kRemoteBufferSize);
  w.element.resize(kRemoteBufferSize);
  w.grown.resize(static_cast<size_t>(requestSize));
  if (EncodePayload(data, length, w.text.data(), kRemoteBufferSize, w) < 0) return false;
  int n = std::snprintf(w.element.data(), w.element.size(), "<PARAMETER%d SIZE=%d>%s</PARAMETER%d>",
                        number, length, w.text.data(), number);
  if (n < 0 || n >= kRemoteBufferSize) return false;
  if (!InsertExecParameter(request, kParametersEnd, w.element.data(), w.grown.data(), requestSize))
    return false;
  std::memcpy(request, w.grown.data(), std::strlen(w.grown.data()) + 1);
  return true;
}

}  // namespace

namespace ks {

int SetCurrentHost(const char* host) {
  Client& c = TheClient();
  std::string_view name = host ? std::string_view(host) : std::string_view();
  std::lock_guard<std::mutex> g(c.hostMutex);
  c.currentHostInvalid = name.size() >= static_cast<size_t>(kRemoteHostNameSize) ||
                         name.find('\\') != std::string_view::npos;
  c.currentHost = c.currentHostInvalid ? std::string() : std::string(name);
  return 1;
}

RemoteClientLock::RemoteClientLock() : lock_(TheClient().mutex) {}

void CloseRemoteConnection() {
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  c.socket.Close();
}

bool ExecuteRemote(const char* function, std::span<const ExecParameter> parameters,
                   std::span<const ExecTarget> targets, int32_t* result, bool* answered) {
  if (result) *result = 0;
  if (answered) *answered = false;
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  try {
    Scratch& w = c.scratch;
    w.request.resize(kRemoteBufferSize);
    w.reply.resize(kRemoteBufferSize);
    char* request = w.request.data();
    char* reply = w.reply.data();
    if (!BuildExecRequest(request, kRemoteBufferSize, function)) return false;
    int number = 1;
    for (const ExecParameter& p : parameters) {
      if (!AddParameter(request, kRemoteBufferSize, number++, p.data, p.size, w)) return false;
    }
    if (!SendRemoteRequest(request, reply, kRemoteBufferSize)) return false;

    // Every parameter is decoded before any is written, so that one bad
    // parameter leaves all of them as they were.
    w.decoded.resize(targets.size() + 1);
    bool ok = DecodeParameter(reply, 0, sizeof(int32_t), w, &w.decoded[0]);
    for (size_t i = 0; ok && i < targets.size(); ++i) {
      ok = targets[i].dest &&
           DecodeParameter(reply, targets[i].number, targets[i].size, w, &w.decoded[i + 1]);
    }
    if (ok) {
      for (size_t i = 0; i < targets.size(); ++i)
        std::memcpy(targets[i].dest, w.decoded[i + 1].data(), w.decoded[i + 1].size());
      int32_t value = 0;
      std::memcpy(&value, w.decoded[0].data(), w.decoded[0].size());
      if (result) *result = value;
      if (answered) *answered = true;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace ks

namespace {

// "ForceDefaultHost": false when the user's hive could not be read (a missing
// value is 0).
bool ReadForceDefaultHost(int* value) {
  *value = 0;
  if (IsLocalOnlyExecutable()) return true;
  uint32_t read = kDefForceDefaultHost;
  if (ks::ReadUserDword(kAdministrationKey, kVarForceDefaultHost, &read)) {
    *value = static_cast<int>(read);
    return true;
  }
  return !ks::IsRegistryFault(ksp::GetLastError());
}

}  // namespace

int IsForceDefaultHost() {
  int value = 0;
  ReadForceDefaultHost(&value);
  return value;
}

int UseRemoteHost(const char* library) {
  if (IsLocalOnlyExecutable()) return 0;
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  const std::string lib = library ? library : "";

  bool invalid = false;
  std::string host = CurrentHost(c, &invalid);
  if (invalid) return 2;
  if (host.empty()) {
    int force = 0;
    if (!ReadForceDefaultHost(&force)) {
      // Whether calls go to a remote server is unknown: serving this one from
      // the local store could change the wrong configuration.
      ReportUnreadableRemoteSettings(kAdministrationKey);
      c.socket.Close();
      return 2;
    }
    if (force == 0) {
      c.socket.Close();
      return 0;
    }
    host = "Default";
    std::lock_guard<std::mutex> hg(c.hostMutex);
    if (c.currentHost.empty() && !c.currentHostInvalid) c.currentHost = host;
  }
  if (host == "127.0.0.1") {
    // This server itself: the local provider serves the call.
    c.socket.Close();
    c.connectedHost.clear();
    return 0;
  }

  if (!EqualNoCase(host, c.connectedHost) || !EqualNoCase(lib, c.connectedLibrary)) {
    if (!Ping(c) && c.socket.valid()) {
      c.socket.SendAll(kQuitText);
      c.socket.Close();
    }
  } else if (Ping(c)) {
    return 1;
  }
  if (!ConnectTo(c, host)) return 2;
  if (!Authenticate(c, host, lib.c_str())) return 2;
  return 1;
}

int ConnectRemoteHost() {
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  bool invalid = false;
  std::string host = CurrentHost(c, &invalid);
  if (invalid) return 0;
  return ConnectTo(c, host) ? 1 : 0;
}

int AuthenticateRemoteHost(const char* library) {
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  bool invalid = false;
  std::string host = CurrentHost(c, &invalid);
  if (invalid || !c.socket.valid()) return 0;
  return Authenticate(c, host, library) ? 1 : 0;
}

int LoadRemoteLibrary(const char* library) {
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  return library && LoadLibraryOnPeer(c, library) ? 1 : 0;
}

int PingRemoteHost() {
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  return Ping(c) ? 1 : 0;
}

int BuildExecRequest(char* destination, int destinationSize, const char* function) {
  if (!destination || destinationSize <= 0) return 0;
  int n = std::snprintf(
      destination, static_cast<size_t>(destinationSize),
      "<DATA><METHOD>EXEC</METHOD><FUNCTION>%s</FUNCTION><PARAMETERS></PARAMETERS></DATA>",
      function ? function : "");
  if (n < 0 || n >= destinationSize) {
    destination[0] = '\0';
    return 0;
  }
  return 1;
}

int EncodeExecPayload(const void* data, int length, char* text, int textSize) {
  try {
    Scratch w;
    return EncodePayload(data, length, text, textSize, w);
  } catch (const std::bad_alloc&) {
    if (text && textSize > 0) text[0] = '\0';
    return -1;
  }
}

int InsertExecParameter(const char* request, const char* marker, const char* element,
                        char* destination, int destinationSize) {
  if (!destination || destinationSize <= 0) return 0;
  destination[0] = '\0';
  if (!request || !marker || !element) return 0;
  const size_t requestLength = std::strlen(request);
  const char* at = std::strstr(request, marker);
  if (!at) {
    if (requestLength < static_cast<size_t>(destinationSize))
      std::memcpy(destination, request, requestLength + 1);
    return 0;
  }
  const size_t head = static_cast<size_t>(at - request);
  const size_t elementLength = std::strlen(element);
  if (requestLength + elementLength >= static_cast<size_t>(destinationSize)) return 0;
  std::memcpy(destination, request, head);
  std::memcpy(destination + head, element, elementLength);
  std::memcpy(destination + head + elementLength, at, requestLength - head + 1);
  return 1;
}

int AddExecParameter(char* request, int requestSize, int number, const void* data, int length) {
  try {
    Scratch w;
    return AddParameter(request, requestSize, number, data, length, w) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int SendRemoteRequest(const char* request, char* reply, int replySize) {
  if (!reply || replySize <= 0) return 0;
  reply[0] = '\0';
  Client& c = TheClient();
  std::lock_guard<std::recursive_mutex> g(c.mutex);
  if (!request || !c.socket.valid()) return 0;
  const std::string host = c.connectedHost.empty() ? CurrentHost(c, nullptr) : c.connectedHost;
  const std::string library = c.connectedLibrary;
  if (!InStep(c)) {
    // Unread bytes: the connection was dropped; a new one to the same host and
    // library carries the request (nothing was sent on the old one).
    if (!ConnectTo(c, host) || !Authenticate(c, host, library.c_str())) return 0;
  }
  if (!c.socket.SendAll(request)) {
    DropConnection(c);
    return 0;
  }
  const Received got = ReceiveReply(c, reply, replySize, ReplyDeadline());
  if (got.bytes <= 0) {
    DropConnection(c);
    return 0;
  }
  // A reply cut short is used as it stands, and so is one that more bytes
  // followed (the stream was idle when the request went, so the first reply
  // is this request's), but the connection goes: the rest must never be read
  // as the answer to a later request.
  if (!got.complete || got.trailing) DropConnection(c);
  return 1;
}

int GetExecParameterText(const char* reply, int number, char* destination, int destinationSize) {
  if (!destination || destinationSize <= 0) return -1;
  destination[0] = '\0';
  if (!reply) return -1;
  char open[32], close[32];
  std::snprintf(open, sizeof open, "<PARAMETER%d", number);
  std::snprintf(close, sizeof close, "</PARAMETER%d>", number);
  const size_t openLength = std::strlen(open);

  // "<PARAMETER1" must not match "<PARAMETER12".
  const char* tag = std::strstr(reply, open);
  while (tag && tag[openLength] >= '0' && tag[openLength] <= '9') tag = std::strstr(tag + 1, open);
  if (!tag) return -1;
  const char* attributes = tag + openLength;
  const char* tagEnd = std::strchr(attributes, '>');
  if (!tagEnd) return -1;
  const char* size = std::strstr(attributes, "SIZE=");
  if (!size || size > tagEnd) return -1;
  size += 5;
  const size_t sizeLength = static_cast<size_t>(tagEnd - size);
  if (sizeLength > kMaxSizeText) return -1;
  char sizeText[kMaxSizeText + 1];
  std::memcpy(sizeText, size, sizeLength);
  sizeText[sizeLength] = '\0';
  const int declared = std::atoi(sizeText);
  if (declared < 0) return -1;

  const char* payload = tagEnd + 1;
  const char* end = std::strstr(payload, close);
  if (!end) return -1;
  const size_t payloadLength = static_cast<size_t>(end - payload);
  if (payloadLength >= static_cast<size_t>(destinationSize)) return -1;
  std::memcpy(destination, payload, payloadLength);
  destination[payloadLength] = '\0';
  return declared;
}

int DecodeExecParameter(const char* payload, void* destination, int destinationSize) {
  if (!destination) return 0;
  try {
    Scratch w;
    std::vector<uint8_t> bytes;
    if (!DecodePayload(payload, destinationSize, w, &bytes)) return 0;
    std::memcpy(destination, bytes.data(), bytes.size());
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int ReadExecParameter(const char* reply, int number, void* destination, int destinationSize) {
  if (!destination || !reply) return 0;
  try {
    Scratch w;
    std::vector<uint8_t> bytes;
    if (!DecodeParameter(reply, number, destinationSize, w, &bytes)) return 0;
    std::memcpy(destination, bytes.data(), bytes.size());
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
