// Message actions (replace with the cleaned copy, delete, quarantine), the
// notifications queued for the postmaster and the sender, and the removal of
// the scratch folder.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avscan/avscan.h"
#include "ks/file_helpers.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/time.h"
#include "kstext/lists.h"

namespace av {

namespace {

// Each retried step gets six tries with RetryWait's one-second pause between them, so at most five
// seconds of waiting: DeleteWithRetries and CleanupScratchArea share this count.
constexpr int kAttempts = 6;

#ifdef KS_FLAVOUR_32
// Written as the Status line of every notice's command file; the spelling depends on the build
// flavour.
constexpr char kNoticeStatus[] = "Undelivered";
#else
constexpr char kNoticeStatus[] = "UnDelivered";
#endif

std::string SmtpKey() { return std::string(ks::kProductRoot) + "\\CONNECTORS\\SMTP"; }

// Under SmtpKey(): the sender of the notices (REG_SZ, default "").
constexpr char kVarBadMailNotificationSenderAddress[] = "Bad Mail Notification Sender Address";
// Under a filter's key: the postmaster's address (REG_SZ; no default: without
// it no postmaster notice is sent).
constexpr char kVarNotificationAddress[] = "Notification Address";
// Under the product root: where quarantined messages go (REG_SZ; no default:
// without it a quarantined message is deleted).
constexpr char kVarQuarantineDirectory[] = "Quarantine Directory";

// The one generated name serves both as the notice's queue file name and as its Message-ID.
std::string NewName() {
  char name[64] = "";
  GenerateUniqueFileName(name, sizeof name);
  return name;
}

// With message true the path is <connectorRoot>/<connector>/Inbound/Messages/<name>, otherwise
// <connectorRoot>/<connector>/Inbound/<name>. So a notice's command file sits beside the Messages
// folder under the same name as its message file.
std::string InboundPath(const CallContext& ctx, const std::string& name, bool message) {
  return Settings().connectorRoot + "/" + ctx.connector +
         (message ? "/Inbound/Messages/" : "/Inbound/") + name;
}

// The bare address inside "[SMTP:" ... "]", or "".
std::string BareAddress(const std::string& sender) {
  // When the tag is not found the buffer is cleared, so the caller gets an empty address rather
  // than partial text.
  char value[512] = "";
  if (!kstext::ExtractTagValue(sender.c_str(), "[SMTP:", "]", value, sizeof value)) value[0] = '\0';
  return value;
}

// FormatDateHeaderValue hands back heap text that is freed here. A null result leaves the Date
// header empty.
std::string DateHeader() {
  char* date = FormatDateHeaderValue();
  std::string text = date ? date : "";
  std::free(date);
  return text;
}

// A new queue file in text mode; never replaces an existing one. Its name is
// our own, so the queue folder is never listed to find it.
std::FILE* CreateQueueFile(const std::string& path) {
  // Because "wx" fails when the file exists, a name collision yields null and the caller skips the
  // notice instead of overwriting another queued file.
  return ksp::fs::OpenStream(path, "wx", ksp::fs::CtrlZ::kEndsFile,
                             ksp::fs::NameLookup::kExactName);
}

// A file already missing counts as deleted. After the sixth failure this returns false, and the
// callers then read GetLastError for their log line.
bool DeleteWithRetries(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    if (ksp::fs::DeleteFile(path)) return true;
    if (ksp::GetLastError() == ksp::err::kFileNotFound) return true;  // already gone
    if (attempt == kAttempts) return false;
    RetryWait();
  }
}

// format must take exactly one %ld, which receives error.
void LogError(const char* format, long error) {
  char text[kResultSize];
  std::snprintf(text, sizeof text, format, error);
  WriteActivityLog(text);
}

}  // namespace

void RetryWait() { ksp::Sleep(1000); }

// Any value outside the four known handlings maps to kNone, under which RunFilterWith lets the
// message pass unchanged.
Handling HandlingOf(int32_t value) {
  switch (value) {
    case static_cast<int32_t>(Handling::kClean):
    case static_cast<int32_t>(Handling::kDelete):
    case static_cast<int32_t>(Handling::kQuarantine):
    case static_cast<int32_t>(Handling::kCleanAfterWait):
      return static_cast<Handling>(value);
    default:
      return Handling::kNone;
  }
}

// The message file is always written and closed before this is called, so a command file never
// points at a missing message. Callers ignore the result.
bool WriteCommandFile(const CallContext& ctx, const CommandRecord& r, const std::string& name) {
  std::FILE* out = CreateQueueFile(InboundPath(ctx, name, false));
  if (!out) return false;
  std::fprintf(out, "Recipients=%s\n", r.recipients.c_str());
  std::fprintf(out, "Server=%s\n", r.server.c_str());
  std::fprintf(out, "Sender=%s\n", r.sender.c_str());
  std::fprintf(out, "TimeAcquired=%d\n", static_cast<int>(r.timeAcquired));
  std::fprintf(out, "NextSendTime=%d\n", static_cast<int>(r.timeAcquired));
  std::fprintf(out, "MessageID=%s\n", r.messageId.c_str());
  std::fprintf(out, "Status=%s\n", kNoticeStatus);
  return std::fclose(out) == 0;
}

// Starts from the infected message's command record, so server and TimeAcquired carry over, and
// overrides messageId, recipients and sender. It returns 0 without queuing anything when no
// Notification Address is set or the message file cannot be created or closed.
int SendPostmasterNotification(const CallContext& ctx, int action) {
  CommandRecord r = ReadCommandFile(ctx);
  const std::string badMail =
      Clean(ks::ReadString(SmtpKey().c_str(), kVarBadMailNotificationSenderAddress, 256), 255);
  const std::string name = NewName();
  r.messageId = name;
  const std::string postmaster =
      Clean(ks::ReadString(FilterKey(ctx.filter).c_str(), kVarNotificationAddress, 256), 255);
  if (postmaster.empty()) return 0;

  std::FILE* out = CreateQueueFile(InboundPath(ctx, name, true));
  if (!out) return 0;
  std::fprintf(out, "From: \"Postmaster\" <%s>\n", badMail.c_str());
  std::fprintf(out, "To: %s\n", postmaster.c_str());
  std::fputs("Subject: Notification - Virus detected in email\n", out);
  std::fprintf(out, "Message-ID: <%s@%s>\n", name.c_str(), Settings().localDomain.c_str());
  std::fprintf(out, "Date: %s\n", DateHeader().c_str());
  std::fprintf(out, "X-AVAgent: %s\n\n", ctx.filter.c_str());
  std::fprintf(out, "Email sent from %s to %s contained a virus.\n\n",
               BareAddress(r.sender).c_str(), r.recipients.c_str());
  // Only the three notice codes add an action line; any other value leaves the body without one.
  if (action == kNoticeCleaned) std::fputs("The email was cleaned.\n", out);
  if (action == kNoticeDeleted) std::fputs("The email was deleted.\n", out);
  if (action == kNoticeQuarantined) std::fputs("The email was quarantined.\n", out);
  if (std::fclose(out) != 0) return 0;

  // The postmaster becomes the sole recipient and the bad-mail address the sender, both wrapped in
  // the [SMTP:...] form the record uses.
  r.recipients = "[SMTP:" + postmaster + "]";
  r.sender = "[SMTP:" + badMail + "]";
  WriteCommandFile(ctx, r, name);
  return 1;
}

// Unlike the postmaster notice, this one needs no configured address. Its body has lines only for
// cleaned and deleted, which is why RunFilterWith passes kNoticeDeleted for a quarantined message.
int SendSenderNotification(const CallContext& ctx, int action) {
  CommandRecord r = ReadCommandFile(ctx);
  const std::string name = NewName();
  r.messageId = name;
  const std::string badMail =
      Clean(ks::ReadString(SmtpKey().c_str(), kVarBadMailNotificationSenderAddress, 256), 255);

  std::FILE* out = CreateQueueFile(InboundPath(ctx, name, true));
  if (!out) return 0;
  std::fprintf(out, "From: \"Postmaster\" <%s>\n", badMail.c_str());
  std::fprintf(out, "To: %s\n", BareAddress(r.sender).c_str());
  std::fputs("Subject: Warning - Virus detected in email\n", out);
  std::fprintf(out, "Message-ID: <%s@%s>\n", name.c_str(), Settings().localDomain.c_str());
  std::fprintf(out, "X-AVAgent: %s\n", ctx.filter.c_str());
  std::fprintf(out, "Date: %s\n\n", DateHeader().c_str());
  std::fprintf(out, "Our viruschecker detected a virus in your email sent to %s.\n\n",
               r.recipients.c_str());
  if (action == kNoticeCleaned) std::fputs("The email was cleaned.\n", out);
  if (action == kNoticeDeleted) std::fputs("The email was deleted.\n", out);
  std::fputs("\nPlease check your system for viruses.\n", out);
  if (std::fclose(out) != 0) return 0;

  // The reply goes to the original sender exactly as the record stored it, tag included.
  r.recipients = r.sender;
  r.sender = "[SMTP:" + badMail + "]";
  WriteCommandFile(ctx, r, name);
  return 1;
}

bool ReplaceWithCleanedCopy(const CallContext& ctx) {
  // The cleaned copy replaces the message in one rename; on any failure the
  // message stays as it was. The copy was made private in the scratch folder:
  // it takes the message's permission bits first.
  ksp::fs::FileStatus status;
  // The cleaned copy sits in the scratch folder under the message's own name. The mode is copied
  // before the rename, so the message is never in place with the copy's private bits. Every step
  // shares the one log line.
  ksp::fs::File copy = ctx.scratch.OpenFile(ctx.message);
  if (!copy || !ksp::fs::GetFileStatus(ctx.MessagePath(), &status) || !copy.SetMode(status.mode) ||
      !ksp::fs::MoveFile(ctx.scratch.path() + "/" + ctx.message, ctx.MessagePath(), true)) {
    LogError("->UpdateMessageFile::Could not rename temporary file to actual file. (Error: %ld)\n",
             static_cast<long>(ksp::GetLastError()));
    return false;
  }
  return true;
}

// Returns 1 whether or not the replacement succeeded.
int UpdateMessageFile(const CallContext& ctx) {
  ReplaceWithCleanedCopy(ctx);
  return 1;
}

// On failure the result buffer is overwritten with the failure text, replacing the alert Outcome
// left there. The log buffer is doubled because it embeds that whole text. Returns 1 either way.
int DeleteInfectedFile(const CallContext& ctx, char* result) {
  const std::string path = ctx.MessagePath();
  if (DeleteWithRetries(path)) return 1;
  const long error = static_cast<long>(ksp::GetLastError());
  std::snprintf(
      result, kResultSize,
      "Could not delete infected file. Make sure no resident scanner is active. File: %s\n",
      path.c_str());
  char text[kResultSize * 2];
  std::snprintf(text, sizeof text, "->DeleteInfectedFile::%s (Error: %ld)\n", result, error);
  WriteActivityLog(text);
  return 1;
}

// The command file is moved only after the message file moved, so a failed first move leaves both
// in the queue. Without a quarantine directory only the message file is deleted.
int QuarantineInfectedFile(const CallContext& ctx) {
  const std::string quarantine = ks::ReadString(ks::kProductRoot, kVarQuarantineDirectory, 1024);
  if (!quarantine.empty()) {
    if (!ksp::fs::MoveFile(ctx.MessagePath(), quarantine + "/Inbound/MESSAGES/" + ctx.message,
                           false)) {
      LogError("->QuarantineInfectedFile::Could not move message file to quarantine (Error: %ld)\n",
               static_cast<long>(ksp::GetLastError()));
    } else if (!ksp::fs::MoveFile(ctx.CommandPath(), quarantine + "/Inbound/" + ctx.message,
                                  false)) {
      LogError("->QuarantineInfectedFile::Could not move command file to quarantine (Error: %ld)\n",
               static_cast<long>(ksp::GetLastError()));
    }
    return 1;
  }
  if (!DeleteWithRetries(ctx.MessagePath())) {
    LogError("->QuarantineInfectedFile::Could not delete infected file (Error: %ld)\n",
             static_cast<long>(ksp::GetLastError()));
  }
  return 1;
}

// Each scratch file gets up to six delete attempts; a file that still resists is logged and
// skipped. The folder path is saved before ctx.scratch is reset, because the log line for a failed
// folder removal needs it.
int CleanupScratchArea(CallContext& ctx) {
  if (!ctx.scratch || !ctx.scratchRoot) return 1;
  std::vector<std::string> names;
  ctx.scratch.List(&names);
  for (const std::string& name : names) {
    for (int attempt = 1;; ++attempt) {
      if (ctx.scratch.DeleteFile(name)) break;
      if (attempt == kAttempts) {
        char text[kResultSize * 2];
        std::snprintf(text, sizeof text,
                      "->DeleteFiles::[%s] Could not delete file %s/%s (Error: %ld)\n",
                      ctx.filter.c_str(), ctx.scratch.path().c_str(), name.c_str(),
                      static_cast<long>(ksp::GetLastError()));
        WriteActivityLog(text);
        break;
      }
      RetryWait();
    }
  }
  const std::string folder = ctx.scratch.path();
  ctx.scratch = ksp::fs::PrivateFolder();
  if (!ctx.scratchRoot.RemoveSubfolder(ctx.message)) {
    char text[kResultSize * 2];
    std::snprintf(text, sizeof text,
                  "->CleanupScratchArea:: [%s] Could not remove directory %s (Error: %ld)\n",
                  ctx.filter.c_str(), folder.c_str(), static_cast<long>(ksp::GetLastError()));
    WriteActivityLog(text);
  }
  return 1;
}

}  // namespace av
