// ksadmind's answers to the messages of one connection (admin_session.h).
#include "admin_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ks/base64.h"
#include "ks/case_fold.h"
#include "ks/lzw.h"
#include "ks/registry.h"
#include "ks/remote.h"
#include "kscat/calls.h"
#include "kscat/catalogue.h"
#include "ksp/error.h"

namespace ksadmind {

namespace {

// DoExec decodes PARAMETER1 up to PARAMETER8 and stops at the first one missing, so a gap in the
// numbering ends the list.
constexpr int kMaxParameters = 8;
constexpr const char kSuccess[] = "<DATA><STATUS>SUCCESS</STATUS></DATA>";
constexpr const char kFailure[] = "<DATA><STATUS>FAILURE</STATUS></DATA>";
// LOAD accepts only these names, compared without regard to ASCII case. The name as the client
// sent it is what gets loaded and kept in the session.
constexpr const char* kAllowedLibraries[] = {"dirprov.DLL", "poprov.DLL", "smtpprov.DLL"};
// The methods Handle answers. FaultFor counts each of them separately.
constexpr const char* kMethods[] = {"AUTH", "LOAD", "PING", "EXEC", "QUIT"};

// Read by every message without a lock; Configure replaces it as a whole.
Settings g_settings;
std::mutex g_journalMutex;
std::mutex g_faultMutex;
std::map<std::string, int> g_methodCounts;  // messages seen per method, process-wide
// Held by both LoadFrontEnd and SetFrontEnds, so a change of loader and the clearing of the cache
// happen as one step.
std::mutex g_modulesMutex;
std::map<std::string, ksp::Module> g_modules;  // loaded front-ends by upper-case name

// The default loader joins the application directory and the library name. It returns null when
// the directory cannot be read or is not absolute.
ksp::Module LoadFromApplicationDirectory(const std::string& library) {
  char directory[1024];
  if (!GetApplicationDirectory(directory, sizeof directory)) {
    // Only a registry fault is reported; any other failure to read the directory just returns
    // null.
    if (const uint32_t status = ksp::GetLastError(); ks::IsRegistryFault(status))
      ks::ReportUnreadableSettings("The \"Application Directory\"", status,
                                   ("The front-end " + library + " was not loaded.").c_str());
    return nullptr;
  }
  if (directory[0] != '/') return nullptr;  // never relative to the working folder
  // For example, the directory /opt/ks and poprov.DLL give /opt/ks/poprov.DLL.
  return ksp::LoadLibrary(std::string(directory) + "/" + library);
}

// The module loader and symbol lookup DoExec and LoadFrontEnd use; SetFrontEnds replaces both.
FrontEnds g_frontEnds = {&LoadFromApplicationDirectory, &ksp::GetProcAddress};

std::string Upper(const std::string& text) { return ks::AsciiToUpper(text); }

// Client text as the journal writes it: in the catalogue's form (plain, or in
// double quotes with \" \\ and \xHH for control bytes; "" when empty), so no
// client can end a journal line or forge the words of one.
std::string Text(const std::string& text) {
  return text.empty() ? std::string("\"\"") : kscat::FormatText(text);
}
// The same, always in double quotes (the AUTH line's fields).
std::string Quoted(const std::string& text) {
  std::string t = Text(text);
  // FormatText quotes only when the text needs it, so plain text is wrapped here: abc becomes
  // "abc", while a result that is already quoted, "" included, is kept as is.
  return t[0] == '"' ? t : "\"" + t + "\"";
}

void Journal(const std::string& line) {
  // Each line opens, appends to and closes the file. A file that cannot be opened loses the line
  // without notice, and a short write is not retried.
  if (g_settings.journal.empty()) return;
  // The mutex keeps lines from concurrent sessions whole and in order.
  std::lock_guard<std::mutex> g(g_journalMutex);
  int fd = open(g_settings.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
  // The close tag is searched only after the open tag, and the first pair wins: <A>x</A><A>y</A>
  // gives x. Tags match case-sensitively.
  size_t b = a == std::string::npos ? a : message.find(close, a + open.size());
  if (found) *found = b != std::string::npos;
  if (b == std::string::npos) return {};
  return message.substr(a + open.size(), b - a - open.size());
}

// Constant-time comparison, so the check tells nothing by its timing.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length mismatch sets diff before the loop. The loop still runs over all of a, using 0 past
  // the end of b, so the time depends only on a's length.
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

// Unknown methods share one count, so a client that sends ever new method
// names cannot grow the table without end.
std::string CountedMethod(const std::string& method) {
  for (const char* known : kMethods) {
    if (method == known) return method;
  }
  return "?";
}

// The message is counted before the file is checked, even when no faults file is set. So a #N
// selector refers to the Nth message of that method since the process started, across every
// session.
Fault FaultFor(const std::string& method) {
  std::lock_guard<std::mutex> g(g_faultMutex);
  int count = ++g_methodCounts[CountedMethod(method)];
  Fault none;
  if (g_settings.faults.empty()) return none;
  // The file is read again for every message, so an edit applies to the next one. A file that is
  // missing yields no fault.
  std::ifstream in(g_settings.faults);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string selector, action;
    // A line needs both a selector and an action. A selector that starts with # marks a comment
    // line.
    if (!(words >> selector >> action) || selector[0] == '#') continue;
    int nth = 0;
    if (size_t hash = selector.find('#'); hash != std::string::npos) {
      // EXEC#3 matches only the third EXEC counted. A number atoi cannot read gives 0, which
      // matches every count.
      nth = std::atoi(selector.c_str() + hash + 1);
      selector.resize(hash);
    }
    // The method is already upper case, so selectors match without regard to case, and ANY matches
    // every method. The first matching line wins.
    if (Upper(selector) != method && Upper(selector) != "ANY") continue;
    if (nth != 0 && nth != count) continue;
    Fault f{action, 0};
    // A missing or unreadable ms leaves 0.
    words >> f.ms;
    return f;
  }
  return none;
}

// ---------------------------------------------------------------------------
// Parameters

bool EncodePayload(const void* data, int length, std::string* text) {
  std::vector<char> buffer(kRemoteBufferSize);
  // A negative count means failure; add then leaves that parameter out of the reply.
  int n = EncodeExecPayload(data, length, buffer.data(), kRemoteBufferSize);
  if (n < 0) return false;
  text->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

std::string ParameterElement(int number, int size, const std::string& payload) {
  // For example, number 1, size 4 and payload abc give <PARAMETER1 SIZE=4>abc</PARAMETER1>.
  return "<PARAMETER" + std::to_string(number) + " SIZE=" + std::to_string(size) + ">" + payload +
         "</PARAMETER" + std::to_string(number) + ">";
}

// Decodes parameter number of the request: its bytes (exactly its SIZE), or
// false when it is missing, malformed or its bytes do not match its SIZE.
bool DecodeParameter(const std::string& request, int number, std::vector<uint8_t>* bytes,
                     bool* present) {
  *present = request.find("<PARAMETER" + std::to_string(number) + " ") != std::string::npos;
  // present tells DoExec whether a false result means a bad parameter or only the end of the list.
  if (!*present) return false;
  std::vector<char> payload(request.size() + 1);
  int size = GetExecParameterText(request.c_str(), number, payload.data(),
                                  static_cast<int>(payload.size()));
  // A SIZE below 0 or above kRemoteBufferSize is refused before any buffer is sized from it.
  if (size < 0 || size > kRemoteBufferSize) return false;
  size_t textLength = strnlen(payload.data(), payload.size());
  // Base64 decodes to fewer bytes than its text has characters, so textLength + 1 bytes are
  // enough.
  std::vector<uint8_t> codes(textLength + 1);
  int codeBytes = Base64Decode(payload.data(), codes.data(), codes.size());
  if (codeBytes < 0) return false;
  // One spare byte past SIZE, so output that runs past the declared size gives n != size and is
  // refused.
  bytes->assign(static_cast<size_t>(size) + 1, 0);
  int n = 0;
  if (!LzwDecompress(codes.data(), codeBytes, bytes->data(), &n, static_cast<int>(bytes->size())) ||
      n != size)
    return false;
  // Drops the spare byte, leaving exactly SIZE bytes.
  bytes->resize(static_cast<size_t>(size));
  return true;
}

// ---------------------------------------------------------------------------
// Methods

ksp::Module LoadFrontEnd(const std::string& library) {
  // One load per library name in any letter case; later LOADs of that name, from any session,
  // reuse the same module.
  std::lock_guard<std::mutex> g(g_modulesMutex);
  auto it = g_modules.find(Upper(library));
  if (it != g_modules.end()) return it->second;
  // A failed load is not cached, so the next LOAD tries again.
  ksp::Module module = g_frontEnds.load(library);
  if (module) g_modules.emplace(Upper(library), module);  // kept until the process ends
  return module;
}

// Each Do* answers one message and sets *line to its journal line (without a
// fault's note, which Handle adds, so every message gets exactly one line).
std::string DoAuth(Session& c, const std::string& message, std::string* line) {
  std::string credentials = Element(message, "CREDENTIALS");
  // An empty configured secret refuses every client. A failed AUTH also clears an earlier success
  // in the same session.
  c.authenticated =
      !g_settings.credentials.empty() && SameSecret(credentials, g_settings.credentials);
  *line = ("AUTH protocol=" + Quoted(Element(message, "PROTOCOL")) +
           " library=" + Quoted(Element(message, "Library")) +
           " credentials=" + (c.authenticated ? "accepted" : "refused"));
  return c.authenticated ? kSuccess : kFailure;
}

std::string DoLoad(Session& c, const std::string& message, std::string* line) {
  std::string library = Element(message, "LIBRARY");
  bool allowed = false;
  // Compares upper-cased names, so poprov.dll matches poprov.DLL.
  for (const char* name : kAllowedLibraries) allowed |= Upper(library) == Upper(name);
  ksp::Module module = c.authenticated && allowed ? LoadFrontEnd(library) : nullptr;
  // A failed LOAD leaves the library and module the session already had.
  if (module) {
    c.library = library;
    c.module = module;
  }
  *line = ("LOAD " + Text(library) + (module ? " -> SUCCESS" : " -> FAILURE") +
           (!c.authenticated ? " (not authenticated)"
            : !allowed       ? " (not allowed)"
                             : ""));
  return module ? kSuccess : kFailure;
}

// Journal text for one argument: a record goes through the catalogue's formatter, 4 bytes are read
// as a signed integer, and anything else is shown as its byte count.
std::string DescribeParameter(const kscat::CallForm& form, int number,
                              const std::vector<uint8_t>& bytes) {
  const kscat::RecordType* type = form.recordType ? kscat::Find(form.recordType) : nullptr;
  // Only the first argument is a record, except under kEdit, where both are.
  bool isRecord = type && (number == 1 || form.shape == kscat::CallShape::kEdit);
  if (isRecord && bytes.size() >= type->size) return kscat::FormatRecord(*type, bytes.data());
  if (bytes.size() == 4) {
    int32_t v;
    // memcpy because the bytes need not be aligned for int32_t; the value is read in host byte
    // order.
    std::memcpy(&v, bytes.data(), 4);
    return std::to_string(v);
  }
  return std::to_string(bytes.size()) + " bytes";
}

// Runs one call of the loaded front-end. It decodes the parameters, checks them against the
// function's call form, calls the function with padded copies, and replies with the result and
// each parameter as the call left it.
std::string DoExec(Session& c, const std::string& message, const Fault& fault, std::string* line) {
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
      // bad is set only when the parameter that failed was present; a missing one just ends the
      // list.
      bad = present;
      break;
    }
    // The sizes as sent are kept, so each parameter goes back at the client's size rather than the
    // padded one.
    sizes.push_back(static_cast<int>(bytes.size()));
    params.push_back(std::move(bytes));
  }
  void* fn = form ? g_frontEnds.find(c.module, function.c_str()) : nullptr;
  // Parameters beyond the shape's count are accepted and echoed back, but never passed to the
  // function.
  if (!form || !fn || bad || static_cast<int>(params.size()) < kscat::ParameterCount(form->shape)) {
    *line = ("EXEC " + Text(function) + " -> no result" +
             (!c.authenticated ? " (not authenticated)"
              : !c.module      ? " (no library loaded)"
              : !form || !fn   ? " (unknown function)"
                               : " (bad parameters)"));
    return kFailure;
  }
  // Each argument gets a zero-filled buffer of at least its record's size.
  const kscat::RecordType* type = form->recordType ? kscat::Find(form->recordType) : nullptr;
  // A form without a record type (position and no-argument calls) needs only 4 bytes in a record
  // slot.
  size_t recordSize = type ? type->size : 4;
  for (size_t i = 0; i < params.size(); ++i) {
    // Record slots are every kEdit parameter, or otherwise the first one unless the form is
    // kPosition. For example, MailboxGetByPosition pads P1 to MailboxRecord's size and P2 to 4
    // bytes.
    bool isRecord = form->shape == kscat::CallShape::kEdit ||
                    (i == 0 && form->shape != kscat::CallShape::kPosition);
    size_t need = isRecord ? recordSize : 4;
    // Buffers only grow, and longer parameters keep all their bytes. The zero fill gives the
    // function a whole record even when the client sent less.
    if (params[i].size() < need) params[i].resize(need, 0);
  }
  std::string journal;
  // Built before the call, so the journal shows what was passed in, not what the function wrote
  // back.
  if (!g_settings.journal.empty()) {
    journal = "EXEC " + Text(function);
    for (size_t i = 0; i < params.size(); ++i)
      journal += " P" + std::to_string(i + 1) + "=" +
                 DescribeParameter(*form, static_cast<int>(i + 1), params[i]);
  }

  int32_t result = 0;
  // The shape sets how many arguments are passed, and the count check above guarantees params
  // holds that many.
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
  if (!journal.empty()) *line = journal + " -> " + std::to_string(result);

  std::string reply = "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>";
  // Appends one PARAMETER element. When encoding fails the element is left out and the reply still
  // reports SUCCESS.
  auto add = [&](int number, const void* data, int size) {
    std::string payload;
    // garble and badlzw replace every payload, the result included, while SIZE still states the
    // true length.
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
  // Parameter 0 is the 4-byte result; the noresult fault leaves it out.
  if (fault.action != "noresult") add(0, &result, 4);
  for (size_t i = 0; i < params.size(); ++i) {
    int size = sizes[i];
    // Each parameter is cut back to its sent size and holds whatever the call wrote into those
    // bytes.
    std::vector<uint8_t> out(params[i].begin(), params[i].begin() + size);
    // oversize adds 100 bytes to P1, and its SIZE grows with it.
    if (fault.action == "oversize" && i == 0) out.resize(out.size() + 100, 'X');
    add(static_cast<int>(i + 1), out.data(), static_cast<int>(out.size()));
  }
  reply += "</PARAMETERS></DATA>";
  // A reply over kReplyLimit becomes a bare FAILURE even though the call has already run.
  if (reply.size() > kReplyLimit) return kFailure;
  return reply;
}

}  // namespace

// Replaces every setting at once. The journal and faults paths take effect with the next message,
// since both are read per message.
void Configure(Settings settings) { g_settings = std::move(settings); }

void SetFrontEnds(FrontEnds frontEnds) {
  std::lock_guard<std::mutex> g(g_modulesMutex);
  g_frontEnds = frontEnds;
  // Cached modules came from the old loader, so they are dropped along with it.
  g_modules.clear();
}

// Takes one message, ending with the first </DATA>, off the front of buffer and leaves the rest
// for the next call.
Frame NextMessage(std::string& buffer, std::string* message) {
  constexpr char kEnd[] = "</DATA>";
  size_t end = buffer.find(kEnd);
  if (end == std::string::npos)
    return buffer.size() > kMessageLimit ? Frame::kTooLong : Frame::kMore;
  *message = buffer.substr(0, end + sizeof kEnd - 1);
  buffer.erase(0, end + sizeof kEnd - 1);
  return Frame::kMessage;
}

// Order matters here. A silenced session only journals. The fault is drawn, and the method
// counted, before QUIT is checked. close and silence act before the method runs, refuse replaces
// it, and the remaining actions reshape the reply after it has run.
Answer Handle(Session& c, const std::string& message) {
  Answer answer;
  std::string method = Upper(Element(message, "METHOD"));
  // Once silenced, a session gets no reply and draws no fault, but each message is still
  // journaled.
  if (c.silent) {
    Journal(Text(method) + " -> no reply (silenced)");
    return answer;
  }
  Fault fault = FaultFor(method);
  // QUIT closes the connection whatever fault was drawn for it.
  if (method == "QUIT") {
    Journal("QUIT");
    answer.close = true;
    return answer;
  }
  if (fault.action == "close") {
    Journal(Text(method) + " -> closed (fault)");
    answer.close = true;
    return answer;
  }
  if (fault.action == "silence") {
    Journal(Text(method) + " -> silence (fault)");
    c.silent = true;
    return answer;
  }
  std::string line;
  // refuse answers FAILURE without running the method, so an EXEC under it calls nothing.
  if (fault.action == "refuse") {
    line = Text(method) + " -> refused (fault)";
    answer.reply = kFailure;
  } else if (method == "AUTH") {
    answer.reply = DoAuth(c, message, &line);
  } else if (method == "LOAD") {
    answer.reply = DoLoad(c, message, &line);
  } else if (method == "PING") {
    line = "PING";
    answer.reply = kSuccess;
  } else if (method == "EXEC") {
    answer.reply = DoExec(c, message, fault, &line);
  } else {
    line = "unknown method " + Text(method);
    answer.reply = kFailure;
  }
  if (fault.action == "drop") {  // the message was handled, its reply is lost
    Journal(line + ", reply dropped (fault)");
    answer.reply.clear();
    answer.close = true;
    return answer;
  }
  Journal(line);
  // delay keeps its ms as given, 0 included, while split, splitdata and trickle fall back to
  // defaults when ms is 0.
  if (fault.action == "delay") answer.delayMs = fault.ms;
  if (fault.action == "split" && answer.reply.size() > 1)
    answer.splitMs = fault.ms > 0 ? fault.ms : 50;
  if (fault.action == "splitdata" && answer.reply.size() > 3) {  // "<DA", then the rest
    answer.splitMs = fault.ms > 0 ? fault.ms : 50;
    answer.splitAt = 3;
  }
  if (fault.action == "cut" && answer.reply.size() > 1) {  // the first half, then the end
    // A 37-byte SUCCESS reply keeps its first 18 bytes, and then the connection closes.
    answer.reply.resize(answer.reply.size() / 2);
    answer.closeAfter = true;
  }
  if (fault.action == "trickle" && !answer.reply.empty())
    answer.trickleMs = fault.ms > 0 ? fault.ms : 1;
  // The reply again, or one stray byte after it: in the same send, or MS
  // milliseconds later.
  if ((fault.action == "duplicate" || fault.action == "trail") && !answer.reply.empty()) {
    const size_t once = answer.reply.size();
    // duplicate turns a 37-byte reply into 74 bytes. When ms is set, splitAt 37 sends the second
    // copy ms later.
    answer.reply += fault.action == "duplicate" ? answer.reply : std::string("X");
    if (fault.ms > 0) {
      answer.splitAt = once;
      answer.splitMs = fault.ms;
    }
  }
  return answer;
}

}  // namespace ksadmind
