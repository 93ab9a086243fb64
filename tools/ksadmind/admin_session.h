// ksadmind's side of one administration connection, without the socket: the
// framing of the byte stream into "<DATA>...</DATA>" messages and the answer
// to each message (AUTH, LOAD, PING, EXEC, QUIT, the scripted faults and the
// journal lines). ksadmind.cpp reads the socket and sends the replies; a fuzz
// target or a test drives the same code with messages of its own.
//
// Settings are made once, before the first message (Configure). The front-end
// loader is a seam: by default LOAD loads the named library from the
// application directory through the platform loader and EXEC finds the export
// there; SetFrontEnds replaces both (a fuzz target answers with stand-in
// exports of the right call form, so no module is loaded).
// Thread safety: Handle may run on several connections' threads at once; the
// journal, the fault counts and the loaded libraries are shared under locks.
#pragma once
#include <cstddef>
#include <string>

#include "ksp/loader.h"

namespace ksadmind {

constexpr size_t kMessageLimit = 65536;  // an unfinished message larger than this closes
constexpr size_t kReplyLimit = 32767;    // the client reads at most this much

struct Settings {
  std::string credentials;  // the one accepted "Credentials" text; empty accepts none
  std::string journal;      // file that gets one line per message; empty: none
  std::string faults;       // file of scripted faults, read at every message; empty: none
};
void Configure(Settings settings);

// The front-end seam. load: the module for a library LOAD named (already
// checked against the allowed names), null when it cannot be loaded; find: the
// export of that module, null when missing.
struct FrontEnds {
  ksp::Module (*load)(const std::string& library);
  void* (*find)(ksp::Module module, const char* function);
};
void SetFrontEnds(FrontEnds frontEnds);

// Takes the first whole message (through its closing "</DATA>") off the front
// of buffer. kMore: read more bytes first; kTooLong: no message ends within
// kMessageLimit bytes, and the connection closes.
enum class Frame { kMessage, kMore, kTooLong };
Frame NextMessage(std::string& buffer, std::string* message);

// The state of one connection.
struct Session {
  bool authenticated = false;
  bool silent = false;  // a "silence" fault: no more replies on this connection
  std::string library;  // as LOAD named it
  ksp::Module module = nullptr;
};

// What to do with one message: close the connection, send nothing, or send
// reply (after delayMs; in two pieces splitMs apart when splitMs >= 0, the
// first splitAt bytes long, or half the reply when splitAt is 0; one byte at a
// time trickleMs apart when trickleMs > 0).
struct Answer {
  bool close = false;       // close without sending the reply
  bool closeAfter = false;  // close once the reply is sent
  std::string reply;        // empty: nothing is sent
  int delayMs = 0;
  int splitMs = -1;
  size_t splitAt = 0;
  int trickleMs = 0;
};
Answer Handle(Session& session, const std::string& message);

}  // namespace ksadmind
