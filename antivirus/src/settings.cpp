// Settings, per-call context, names, scratch folders and the message origin.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "avscan/avscan.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksp/error.h"

namespace av {

namespace {

// Process-wide state lives in objects made on first use (thread-safe) and
// kept alive at process exit, where a host may already have ended other state;
// they are freed when the module is unloaded.
AttachSettings& MutableSettings() {
  static ks::KeptAtExit<AttachSettings> settings;
  return *settings;
}

// The scratch root used when a filter names none: one private folder per
// process, made on first need. Its path is kept for the life of the process.
struct PrivateRoot {
  std::mutex mutex;
  std::string path;
};

PrivateRoot& Private() {
  static ks::KeptAtExit<PrivateRoot> root;
  return *root;
}

// Under a filter's key: the root of its scratch folders (REG_SZ); no default:
// without it each process decodes under a private folder of its own.
constexpr char kVarAntivirusScratchDirectory[] = "Antivirus Scratch Directory";

std::string PrivateScratchRoot() {
  PrivateRoot& p = Private();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.path.empty()) {
    ksp::fs::PrivateFolder made = ksp::fs::CreateTempFolder("avscan-scratch-");
    if (!made) return "";
    p.path = made.path();
    const std::string text = std::string("No \"") + kVarAntivirusScratchDirectory +
                             "\" is set; attachments are decoded under " + p.path;
    ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text.c_str());
  }
  return p.path;
}

// Read at attach. Under the product root's "Connectors" key: the root of the
// connectors' queues (REG_SZ; no default: empty when missing).
constexpr char kVarConnectorRootDirectory[] = "Connector Root Directory";
// Under the product root's "CONNECTORS\SMTP" key: the domain named in the
// notices' Message-IDs (REG_SZ, default "").
constexpr char kVarLocalDomainName[] = "Local Domain Name";
// Under the Filters key: the folder of the activity log (REG_SZ; no default:
// without it the log has no file).
constexpr char kVarActivityLogDirectory[] = "Activity Log Directory";
// Under MTAFILTER's key: 2 scans each message as a whole before its parts.
constexpr char kVarAntivirusScanMode[] = "Antivirus Scan Mode";  // DWORD
constexpr int32_t kDefAntivirusScanMode = 0;

}  // namespace

std::string FiltersKey() { return std::string(ks::kProductRoot) + "\\Agents\\MTA\\Filters"; }

std::string FilterKey(std::string_view filter) { return FiltersKey() + "\\" + std::string(filter); }

const AttachSettings& Settings() { return MutableSettings(); }

void Attach() {
  AttachSettings& s = MutableSettings();
  const std::string root(ks::kProductRoot);
  ks::RegistryFault fault;
  s.connectorRoot =
      ks::ReadString((root + "\\Connectors").c_str(), kVarConnectorRootDirectory, 1024, &fault);
  s.localDomain =
      ks::ReadString((root + "\\CONNECTORS\\SMTP").c_str(), kVarLocalDomainName, 1024, &fault);
  LogAttach(ks::ReadString(FiltersKey().c_str(), kVarActivityLogDirectory, 512, &fault));
  s.scanMode = ks::ReadDword(FilterKey(kMtaFilter).c_str(), kVarAntivirusScanMode,
                             kDefAntivirusScanMode, &fault);
  s.readFault = fault.status;
  Private();
  AgentsAttach();
}

void Detach(bool processExit) {
  // Process-wide state is freed with the module's statics, and only when the
  // module is unloaded.
  LogDetach(processExit);
}

std::string CallContext::MessagePath() const {
  return Settings().connectorRoot + "/" + connector + "/Inbound/MESSAGES/" + message;
}

std::string CallContext::CommandPath() const {
  return Settings().connectorRoot + "/" + connector + "/Inbound/" + message;
}

std::string CallContext::PartPath(int n) const {
  return scratch.path() + "/" + std::to_string(n) + ".ATT";
}

void CallContext::MarkWritten(int n) {
  if (n < 0) return;
  if (written.size() <= static_cast<size_t>(n)) written.resize(static_cast<size_t>(n) + 1, false);
  written[static_cast<size_t>(n)] = true;
}

bool CallContext::WasWritten(int n) const {
  return n >= 0 && static_cast<size_t>(n) < written.size() && written[static_cast<size_t>(n)];
}

void CallContext::MarkHanded(int n) {
  if (n < 0) return;
  if (handed.size() <= static_cast<size_t>(n)) handed.resize(static_cast<size_t>(n) + 1, false);
  handed[static_cast<size_t>(n)] = true;
}

bool CallContext::WasHanded(int n) const {
  return n >= 0 && static_cast<size_t>(n) < handed.size() && handed[static_cast<size_t>(n)];
}

bool CheckNames(const char* filter, const char* message, const char* connector) {
  const char* names[] = {filter, message, connector};
  for (const char* n : names) {
    if (n == nullptr || !ks::IsSafePathComponent(n)) {
      char text[kResultSize];
      std::snprintf(text, sizeof text,
                    "->FilterExecute::Refused the call: [%s] is not a plain name\n",
                    Clean(n ? n : "(null)", 255).c_str());
      WriteActivityLog(text);
      return false;
    }
  }
  return true;
}

bool PrepareScratch(CallContext& ctx, bool createRoot) {
  std::string root =
      ks::ReadString(FilterKey(ctx.filter).c_str(), kVarAntivirusScratchDirectory, 1024);
  if (root.empty()) root = PrivateScratchRoot();
  if (root.empty()) return false;
  ctx.scratchRoot = ksp::fs::OpenPrivateFolder(root, createRoot);
  if (!ctx.scratchRoot && !createRoot) ctx.scratchRoot = ksp::fs::OpenPrivateFolder(root, true);
  if (!ctx.scratchRoot) return false;
  ctx.scratch = ctx.scratchRoot.MakeSubfolder(ctx.message);
  return ctx.scratch.valid();
}

std::string Clean(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (unsigned char c : text) {
    if (out.size() >= max) break;
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

// Lines of a text-mode stream in pieces of at most 25000 bytes; *lineStart
// tells whether a piece begins a line. The piece keeps its line feed.
bool NextCommandLine(std::FILE* in, char* buffer, int size, bool* lineStart, bool* pendingStart) {
  if (!std::fgets(buffer, size, in)) return false;
  *lineStart = *pendingStart;
  const size_t n = std::strlen(buffer);
  *pendingStart = n > 0 && buffer[n - 1] == '\n';
  return true;
}

bool TakeKey(const char* line, const char* key, const char** value) {
  const size_t k = std::strlen(key);
  if (std::strncmp(line, key, k) != 0) return false;
  *value = line + k;
  return true;
}

// Calls take(line) for each non-empty piece of the stream that begins a line;
// the rest of an over-long line is skipped.
template <typename Take>
void ForEachCommandLine(std::FILE* in, Take take) {
  static constexpr int kLineSize = 25001;
  std::unique_ptr<char[]> line(new char[kLineSize]);
  bool start = true, pending = true;
  while (NextCommandLine(in, line.get(), kLineSize, &start, &pending)) {
    if (start && line[0] != '\0') take(static_cast<const char*>(line.get()));
  }
}

// The message's command file read by parse; a default record when it cannot
// be opened.
template <typename Record, void (*Parse)(std::FILE*, Record*)>
Record ReadWith(const CallContext& ctx) {
  Record r;
  // The MTA's file: every byte is read, a Ctrl-Z does not end it.
  ksp::fs::Stream in(ksp::fs::OpenStream(ctx.CommandPath(), "r", ksp::fs::CtrlZ::kIsData));
  if (in) Parse(in.get(), &r);
  return r;
}

std::string LineValue(const char* value, size_t max) {
  std::string_view v(value);
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);  // only a real line feed
  return Clean(v, max);
}

}  // namespace

void ParseOrigin(std::FILE* in, Origin* origin) {
  *origin = Origin();
  ForEachCommandLine(in, [origin](const char* line) {
    const char* v;
    if (TakeKey(line, "Sender=", &v)) {
      // The address inside "[SMTP:" ... "]": from the first ":" to the next "]".
      origin->sender.clear();
      const char* colon = std::strchr(v, ':');
      const char* close = colon ? std::strchr(colon + 1, ']') : nullptr;
      if (close)
        origin->sender =
            Clean(std::string_view(colon + 1, static_cast<size_t>(close - colon - 1)), 255);
    } else if (TakeKey(line, "ClientIP=", &v)) {
      origin->client = LineValue(v, 255);
    } else if (TakeKey(line, "Account=", &v)) {
      origin->account = LineValue(v, 255);
    }
  });
}

Origin GetMessageOrigin(const CallContext& ctx) { return ReadWith<Origin, ParseOrigin>(ctx); }

void ParseCommandFile(std::FILE* in, CommandRecord* r) {
  *r = CommandRecord();
  ForEachCommandLine(in, [r](const char* line) {
    const char* v;
    if (TakeKey(line, "Recipients=", &v)) {
      r->recipients = LineValue(v, 23999);
    } else if (TakeKey(line, "ClientIP=", &v)) {
      r->clientIp = LineValue(v, 65);
    } else if (TakeKey(line, "Sender=", &v)) {
      r->sender = LineValue(v, 511);
    } else if (TakeKey(line, "Server=", &v)) {
      r->server = LineValue(v, 255);
    } else if (TakeKey(line, "Status=", &v)) {
      r->status = LineValue(v, 15);
    } else if (TakeKey(line, "TimeAcquired=", &v)) {
      r->timeAcquired = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    }
  });
}

CommandRecord ReadCommandFile(const CallContext& ctx) {
  return ReadWith<CommandRecord, ParseCommandFile>(ctx);
}

}  // namespace av
