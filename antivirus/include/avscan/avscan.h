// The antivirus filter of the mail transfer agent: the steps FilterExecute and
// ProviderExecute are made of, kept apart from the exports so that tests and
// fuzz targets reach them directly.
//
// Settings live under the Filters key, product root + "\Agents\MTA\Filters":
// a filter's key is the Filters key + "\" + its name, an agent's likewise. They
// are read at every call, except the connector root, the local domain, the log
// directory and the scan mode, which are read at attach (Attach()).
//
// Paths: the queue of connector C under the connector root R holds a message M
// as R/C/Inbound/MESSAGES/M with its command file R/C/Inbound/M; the scratch
// folder of M is S/M under the filter's scratch root S, holding n.ATT for part
// n (0.ATT the whole message) and the cleaned copy S/M/M.
// Results: counts and verdicts as stated per function. The actions
// (UpdateMessageFile, DeleteInfectedFile, QuarantineInfectedFile,
// CleanupScratchArea) return 1 whatever happened: a step that fails is written
// to the activity log with the platform's last error and the later steps go
// on. The notifications return 1 when their
// queue file was written, 0 when not (no postmaster address, a file that could
// not be created or closed). Nothing throws but std::bad_alloc.
// Thread safety: the exports may run on many threads at once; per-call state
// lives in a CallContext, process-wide state is written at attach only, or is
// guarded (plug-in libraries, the log).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ksp/private_folder.h"

namespace av {

inline constexpr size_t kResultSize = 1024;
inline constexpr size_t kOriginSize = 256;
inline constexpr const char kMtaFilter[] = "MTAFILTER";

// --- Settings -------------------------------------------------------------------

std::string FiltersKey();                        // product root + "\Agents\MTA\Filters"
std::string FilterKey(std::string_view filter);  // FiltersKey() + "\" + filter
// Settings are read through the registry family (ks/registry.h); each value's
// name and default is declared beside the code that reads it. "Status" is read
// in two places: under an agent's key (1: the agent takes part in cleaning)
// and under the Filters key's "Resident" subkey (1: a resident scanner is
// given "Wait Time" first). DWORD.
inline constexpr char kVarStatus[] = "Status";
inline constexpr int32_t kDefStatus = 0;

// Settings read at attach.
struct AttachSettings {
  std::string connectorRoot;
  std::string localDomain;
  int32_t scanMode = 0;
  // The status of the registry when these could not be read at attach (0
  // when they were): no message can be judged then.
  uint32_t readFault = 0;
};
// The scan mode in which MTAFILTER's agents judge the whole message before
// its parts (an infected whole then ends the cleaning walk at once).
inline constexpr int32_t kScanModeWholeFirst = 2;
const AttachSettings& Settings();
void Attach();
void Detach(bool processExit);

// --- Per call ---------------------------------------------------------------------

struct CallContext {
  std::string filter, connector, message;
  ksp::fs::PrivateFolder scratchRoot;  // the filter's scratch root
  ksp::fs::PrivateFolder scratch;      // the message's folder in it
  std::vector<bool> written;           // part files written during this call
  std::vector<bool> reported;          // parts whose missing file was logged
  std::vector<bool> handed;            // parts the walk hands to the agents
  int handedCount = 0;                 // in the walk being made
  std::vector<int> rest;               // parts past the limit, in walk order
  int restPart = 0;  // the file that holds them (see kScannedPartsMax); 0 when none
  // The walk met a structure it hands over whole without following it to its
  // end (WalkVisitor::Unwalkable): the message is infected as a whole.
  bool unwalked = false;
  // No verdict could be had on a file an agent was to judge (the scanner could
  // not start, was ended by a signal or overran its time, a plug-in could not
  // be loaded, the file could not be written, the message could not be read):
  // a message found infected nowhere else is then not passed as judged.
  bool unjudged = false;
  // The file that holds every part handed over when two or more are and none
  // is past the limit (judged first, as they are together); 0 when none.
  int packPart = 0;
  int32_t exitCode = 0;
  std::string virusName;  // the first name an agent reported
  std::string agentName;  // the agent that found the last infected part

  std::string MessagePath() const;  // R/C/Inbound/MESSAGES/M
  std::string CommandPath() const;  // R/C/Inbound/M
  std::string PartPath(int n) const;
  void MarkWritten(int n);
  bool WasWritten(int n) const;
  void MarkHanded(int n);
  bool WasHanded(int n) const;
};

// True when every name is usable as one path component; otherwise the call is
// logged and must be treated as for a missing message.
bool CheckNames(const char* filter, const char* message, const char* connector);

// Opens (creating 0700 when missing) the filter's scratch root and the
// message's folder. An empty root setting means a private folder of the
// process under the system's temporary folder. False when either fails.
bool PrepareScratch(CallContext& ctx, bool createRoot);

// --- Message origin ---------------------------------------------------------------

struct Origin {
  std::string account, sender, client;  // each at most 255 characters
};
// Reads the origin from an open command file (text mode): keys at the start of
// a line only; values lose CR, LF and TAB.
void ParseOrigin(std::FILE* in, Origin* origin);
Origin GetMessageOrigin(const CallContext& ctx);

// --- Extraction and the walks -----------------------------------------------------

// The whole message is always copied to 0.ATT and judged once by each agent
// that judges its parts: an agent's own reading of mail is the floor of what
// the walk finds. A message is infected when its whole or any part is; when
// the parts that could be cleaned are, the cleaned copy is judged whole again.
//
// The parts handed to the agents one by one: leaves with content (not text
// parts, not empty ones: a part that holds only line ends and blanks is
// empty), and a container only when no leaf was found inside
// it. At most this many per walk; the parts after them are still decoded and
// put together into one more file, a multipart message with each such part
// as it was decoded (transfer encoding binary), judged once: what only the
// walk reads (a form the agent's own reading of the whole misses) is judged
// past the limit too. Its number is one past the last part walked; no part
// in it can be cleaned, so when it is found infected the message is infected
// as a whole. With no part past the limit, two or more parts handed over are
// put together the same way (CallContext::packPart) and judged together
// first: each is judged on its own only when they are found infected.
inline constexpr int kScannedPartsMax = 50;

// Decodes every attachment into its file n and copies the whole message to
// 0.ATT; the number of parts walked.
int ExtractAttachments(CallContext& ctx);
// The number of infected parts, with the cleaned copy written to S/M/M; when
// the copy cannot be written completely, none is left there (and a line is
// logged). Sets *wholeMessage (no copy is left then) when the message is
// infected as a whole: the walk cannot follow it to its end
// (CallContext::unwalked), the whole is found infected and no part that
// could be cleaned is, the parts past the limit are, a leaf of a second
// reading (a decoded message part, other headers) is, or the cleaned copy is still found infected.
// Runs after ExtractAttachments.
int CleanMessageFile(CallContext& ctx, bool* wholeMessage);
// 1 when the message is infected, by the filter's own agent, else 0: the
// scanning stops at the first verdict that finds it infected: the parts
// handed over (together, or one by one), the parts past the limit, the whole
// message. A message the walk cannot follow to its
// end (CallContext::unwalked) is infected without a scan. Runs after
// ExtractAttachments.
int ScanAttachments(CallContext& ctx);

// --- Agents -----------------------------------------------------------------------

// An agent's kind, by its "Antivirus Agent Plugin Enabled" value; any other
// value is a command-line scanner.
enum class AgentKind : int32_t { kCommandLine = 0, kPlugin = 1, kResident = 2 };
AgentKind AgentKindOf(int32_t value);

// 1 infected, 0 clean (a plug-in's own result for plug-in agents).
int ScanAttachmentFile(CallContext& ctx, const std::string& agent, int part);
// Makes the plug-in table and the scanner mutex (kept until the module is
// unloaded).
void AgentsAttach();

// Text helpers of the agent invocation.
int ReplaceAllBounded(std::string* text, std::string_view pattern, std::string_view replacement,
                      size_t size);
// The text after prefix up to suffix; false when either is missing.
bool ExtractBetweenLimited(std::string_view text, std::string_view prefix, std::string_view suffix,
                           std::string* out, size_t outSize, bool strict);
bool ListContainsItem(std::string_view list, std::string_view item, std::string_view separator);
// The prefix and suffix of a "Parse Result Mask" ("prefix||suffix", with the
// typed escape "\r\n" turned into CR LF).
void SplitResultMask(std::string_view mask, std::string* prefix, std::string* suffix);
// The virus name in a scanner's output (first 4095 bytes) by the mask's prefix
// and suffix, control characters removed; "" when not found.
std::string VirusNameFromOutput(std::string_view output, std::string_view prefix,
                                std::string_view suffix);
// The verdict by exit code: exitCodes null when "Exit Codes" is absent.
int ExitCodeVerdict(int exitCode, const std::string* exitCodes, bool errorInclusive);

// --- Actions ----------------------------------------------------------------------

// What FilterExecute does with an infected message, by the filter's "Message
// Handling" value; any other value passes it.
enum class Handling : int32_t {
  kClean = 0,
  kDelete = 1,
  kQuarantine = 2,
  kCleanAfterWait = 3,  // clean after "Wait Time" seconds
  kNone = -1,           // any other value
};
Handling HandlingOf(int32_t value);

struct CommandRecord {
  std::string recipients, sender, clientIp, server, status, messageId;
  int32_t timeAcquired = 0;
};
void ParseCommandFile(std::FILE* in, CommandRecord* record);
CommandRecord ReadCommandFile(const CallContext& ctx);
bool WriteCommandFile(const CallContext& ctx, const CommandRecord& record, const std::string& name);

// What a notice tells of the message (its "action").
inline constexpr int kNoticeCleaned = 0;
inline constexpr int kNoticeDeleted = 1;
inline constexpr int kNoticeQuarantined = 3;
int SendPostmasterNotification(const CallContext& ctx, int action);
int SendSenderNotification(const CallContext& ctx, int action);
int UpdateMessageFile(const CallContext& ctx);
// UpdateMessageFile's work: the cleaned copy S/M/M, given the message's
// permission bits, replaces the message in one rename. False (logged, the
// message left as it was) when there is no copy or a step fails.
bool ReplaceWithCleanedCopy(const CallContext& ctx);
int DeleteInfectedFile(const CallContext& ctx, char* result);
int QuarantineInfectedFile(const CallContext& ctx);
int CleanupScratchArea(CallContext& ctx);

// Waits between the attempts of a delete (1000 ms).
void RetryWait();

// --- Activity log -------------------------------------------------------------------

void WriteActivityLog(const char* text);
void WriteActivityLogText(const char* text);
void LogAttach(const std::string& directory);
void LogDetach(bool processExit);

// A text with CR, LF, TAB and other control characters removed, cut to max bytes.
std::string Clean(std::string_view text, size_t max);

}  // namespace av
