// The remote administration client: runs a front-end's record calls on the
// remote administration service of another server.
//
// Each module carries its own client: one TCP connection, the current host (set
// by SetCurrentHost, "Default" when forced by the per-user setting), the host and
// library of the open connection. Settings are read per user under
// HKEY_CURRENT_USER, root + "\Administration" ("ForceDefaultHost") and
// root + "\Administration\Hosts\" + host ("Address", "Port" default 8081,
// "Credentials", "Authentication Protocol"), with the root in the flavour's own
// literal form, never redirected.
//
// Wire: every message is one ASCII text ("<DATA><METHOD>AUTH</METHOD>...</DATA>",
// LOAD, PING, QUIT, EXEC) sent whole; replies are read until their closing
// "</DATA>" (PING: one receive), within a 60 s receive time-out and the reply
// buffer. EXEC parameters are "<PARAMETERn SIZE=m>base64(LZW(bytes))</PARAMETERn>".
// A failed exchange closes the connection, so the next call reconnects; a
// refused AUTH or LOAD closes it too, and the call fails. Replies are untrusted:
// a parameter that does not decode, or decodes to more than its destination,
// leaves the destination as it was.
//
// Thread safety: every function takes the module's client lock (recursive).
// A front-end holds RemoteClientLock from UseRemoteHost to the end of its
// exchange, so concurrent calls never interleave on the connection. Nothing here
// logs or prints credentials.
#pragma once
#include <cstdint>
#include <mutex>
#include <span>

inline constexpr int kRemoteDefaultPort = 8081;
inline constexpr int kRemoteReceiveTimeoutMs = 60000;
inline constexpr int kRemoteBufferSize = 32768;  // EXEC request and reply buffers
inline constexpr int kRemoteHostNameSize = 1024;

namespace ks {

// current host := host (null counts as ""); returns 1. A name of 1024 characters
// or more, or one containing "\", is no host: UseRemoteHost answers 2 until the
// next SetCurrentHost. Front-ends export this as their own SetCurrentHost.
int SetCurrentHost(const char* host);

// The module's client lock, held by a front-end from the UseRemoteHost decision
// through the end of the exchange. Release it before a local call.
class RemoteClientLock {
 public:
  RemoteClientLock();
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// A request parameter: raw bytes sent as PARAMETER1, PARAMETER2, ... in order.
struct ExecParameter {
  const void* data;
  int32_t size;
};
// A reply parameter to read back: PARAMETER number decoded over dest (at most
// size bytes; left as it was when missing, undecodable or too long).
struct ExecTarget {
  int32_t number;
  void* dest;
  int32_t size;
};

// One EXEC exchange on the open connection: function with the parameters, then
// *result := the reply's PARAMETER0 (0 when missing or undecodable) and each
// target read back. False when the request could not be built or the send or the
// receive failed: *result is then 0 and the targets are untouched. *answered
// (when given) says whether the reply carried a result: true only when
// PARAMETER0 and every target decoded, so a 0 that the peer gave can be told
// from a 0 that stands for a reply lost, cut or garbled.
bool ExecuteRemote(const char* function, std::span<const ExecParameter> parameters,
                   std::span<const ExecTarget> targets, int32_t* result, bool* answered = nullptr);

// Closes the connection without QUIT (a module's process detach). The recorded
// host and library names stay.
void CloseRemoteConnection();

}  // namespace ks

// 0 use the local provider; 1 the remote connection is ready (the host's AUTH
// and, for a new library, its LOAD succeeded); 2 the connection failed. The host
// "127.0.0.1" means this server: 0, and any open connection is closed. A user
// hive that cannot be read (not a missing value) is no answer to "local or
// remote?": 2, with an error event, and the call is made nowhere.
int UseRemoteHost(const char* library);
// The DWORD "ForceDefaultHost", 0 when missing or unreadable.
int IsForceDefaultHost();
// Connects to the current host's "Address" and "Port": 1, or 0 (connection
// closed, connected host emptied; also when the host's settings could not be
// read, with an error event). A socket that cannot be created prints
// "Error connecting to remote admin: %d\n".
int ConnectRemoteHost();
// AUTH with the host's "Credentials" and "Authentication Protocol", then LOAD of
// library when it is not empty: 1, or 0 with the connection closed (nothing is
// sent when those settings could not be read).
int AuthenticateRemoteHost(const char* library);
// LOAD of library on the open connection: 1 when the peer answered success.
int LoadRemoteLibrary(const char* library);
// PING: 1 when the peer answered at least one byte.
int PingRemoteHost();

// destination := the EXEC text for function with no parameters: 1, or 0 (and "")
// when it does not fit.
int BuildExecRequest(char* destination, int destinationSize, const char* function);
// Inserts "<PARAMETERn SIZE=length>payload</PARAMETERn>" before "</PARAMETERS>":
// 1, or 0 with the request unchanged when it has no "</PARAMETERS>", the payload
// exceeds 32767 characters, the result would not fit in requestSize, or memory
// runs out.
int AddExecParameter(char* request, int requestSize, int number, const void* data, int length);
// Sends request and reads the reply into reply (terminated; replySize - 1 bytes at
// most): 1 when the send succeeded and a non-empty reply arrived. A reply cut
// short (time-out, peer closed, buffer full before "</DATA>") is kept, but the
// connection is closed. A failed send or an empty reply closes it too.
int SendRemoteRequest(const char* request, char* reply, int replySize);
// Decodes parameter number of reply into destination (at most destinationSize
// bytes): 1, or 0 with destination untouched.
int ReadExecParameter(const char* reply, int number, void* destination, int destinationSize);

// Helpers of the two above.
// text := base64(LZW(data)), terminated: the character count, or -1 when it does
// not fit in min(textSize, 32768) bytes.
int EncodeExecPayload(const void* data, int length, char* text, int textSize);
// destination := request with element inserted before marker: 1, or 0 when the
// marker is missing (destination := request) or the result does not fit
// (destination := "").
int InsertExecParameter(const char* request, const char* marker, const char* element,
                        char* destination, int destinationSize);
// destination := the payload of "<PARAMETERn SIZE=m>payload</PARAMETERn>" in
// reply; returns m, or -1 when the element is missing or malformed or its payload
// does not fit in destinationSize.
int GetExecParameterText(const char* reply, int number, char* destination, int destinationSize);
// Base64-decodes payload and LZW-decodes the result into destination: 1, or 0
// with destination untouched.
int DecodeExecParameter(const char* payload, void* destination, int destinationSize);
