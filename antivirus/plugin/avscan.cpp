// avscan: the antivirus filter the mail transfer agent loads as a content
// filter. For each queued message it decodes the attachments into a scratch
// folder, has them scanned by the filter's antivirus agent, then by the
// filter's "Message Handling" cleans the message, deletes it or moves it into
// quarantine, queues notices to the postmaster and the sender and writes the
// activity log. ProviderExecute only cleans, and deletes a message that is
// infected as a whole or whose cleaned copy cannot be written or put in place
// (no cleaned copy can stand in for it).
//
// Exports (C linkage, four NUL-terminated texts, result buffers of 1024 bytes):
//   FilterExecute(filter, message, connector, result): 1 passed unchanged, 0
//     cleaned, deleted or quarantined (result then holds the alert text).
//   ProviderExecute(filter, message, connector, result): 1 replaced by a
//     cleaned copy (result holds the tagged text), else 0 (also when the
//     infected message was deleted because no cleaned copy could stand in
//     for it).
// Nothing is ever thrown to the caller: an unexpected failure is reported to
// the event log and the message passes.
// Settings that cannot be read (a damaged or unreadable registry hive) leave
// the message unjudged: FilterExecute then answers 0 with a result text that
// says the message was not scanned, and leaves it in the queue as it is (1
// would hand it on as checked; 0 is the answer under which the MTA does not
// take it as checked, and nothing is deleted); ProviderExecute answers 0.
// Each such message is reported to the event log. So is a message on which an
// agent gave no verdict (it could not start, was ended by a signal or overran
// its time, a plug-in could not be used, a file to judge could not be written)
// or whose file could not be read: found infected nowhere else, it is left in
// the queue as it is and answered as not scanned; found infected elsewhere,
// it is deleted (a cleaned copy would keep the part nobody judged).
#include <cstdio>
#include <cstring>
#include <string>

#include "avscan/avscan.h"
#include "ksservices/exception_report.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksservices/service_access.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/time.h"

KS_MODULE_IDENTITY("Kestrum Provider Library", "KSD")

namespace {

int Entry(ksp::Module, uint32_t reason, void* reserved) {
  if (reason == ksp::kProcessAttach) {
    av::Attach();
  } else if (reason == ksp::kProcessDetach) {
    av::Detach(reserved != nullptr);
  }
  return TRUE;
}

KS_MODULE_ENTRY(Entry);

constexpr size_t kLineMax = av::kResultSize - 1;

// Under a filter's key: what is done with an infected message (av::Handling).
constexpr char kVarMessageHandling[] = "Message Handling";  // DWORD
constexpr int32_t kDefMessageHandling = static_cast<int32_t>(av::Handling::kClean);
// 1: the sender is sent a notice too.
constexpr char kVarSendReturnNotification[] = "Send return notification";  // DWORD
constexpr int32_t kDefSendReturnNotification = 0;
// Under a filter's key, and under the Filters key's "Resident" subkey:
// seconds given to a resident scanner before the message is cleaned.
constexpr char kVarWaitTime[] = "Wait Time";  // DWORD
constexpr int32_t kDefWaitTime = 10;

// Cuts a text to the result size, keeping its closing line feed.
std::string Bounded(std::string text, bool lineFeed) {
  if (lineFeed) {
    if (text.size() > kLineMax - 1) text.resize(kLineMax - 1);
    text.push_back('\n');
  } else if (text.size() > kLineMax) {
    text.resize(kLineMax);
  }
  return text;
}

void Put(char* result, const std::string& text) {
  std::memcpy(result, text.c_str(), text.size() + 1);
}

// The log line and then the result text of an action, both through the result
// buffer as the MTA sees them.
void Outcome(const av::CallContext& ctx, const av::Origin& o, const char* action, const char* alert,
             char* result) {
  const std::string returned = std::to_string(ctx.exitCode);
  const std::string virus = av::Clean(ctx.virusName, 1023);
  std::string line = std::string(action) + "\t" + ctx.message + "\t" + ctx.connector + "\t" +
                     ctx.filter + "\t" + returned + "\t" + o.account + "\t" + o.sender + "\t" +
                     o.client;
  if (!virus.empty()) line += "\t" + virus;
  Put(result, Bounded(line, true));
  av::WriteActivityLog(result);
  std::string text = std::string("Alert=[") + alert + "] Message=[" + ctx.message +
                     "] Connector=[" + ctx.connector + "] Filter=[" + ctx.filter + "] Returned=[" +
                     returned + "] Account=[" + o.account + "] Sender=[" + o.sender +
                     "] IPAddress=[" + o.client + "]";
  if (!virus.empty()) text += " Virus=[" + virus + "]";
  Put(result, Bounded(text, true));
}

void WaitSeconds(int32_t seconds) {
  if (seconds > 0) ksp::Sleep(static_cast<uint32_t>(seconds) * 1000u);
}

// The message could not be judged: the event, the activity-log line and the
// result text; the message stays as it is. reason completes "it was not
// scanned: ...".
int NotScanned(const av::CallContext& ctx, uint32_t status, const char* reason,
               const char* function, char* result) {
  char text[av::kResultSize];
  std::snprintf(text, sizeof text,
                "->%s::[%s] Message %s was not scanned: %s; it was left in the queue as it is\n",
                function, ctx.filter.c_str(), ctx.message.c_str(), reason);
  av::WriteActivityLog(text);
  ksp::SetLastError(status);
  ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text);
  if (result != nullptr) {
    Put(result, Bounded(std::string("Alert=[Message Not Scanned] Message=[") + ctx.message +
                            "] Connector=[" + ctx.connector + "] Filter=[" + ctx.filter +
                            "] Returned=[" + std::to_string(status) + "]",
                        true));
  }
  return 0;
}

int SettingsNotRead(const av::CallContext& ctx, uint32_t status, const char* function,
                    char* result) {
  char reason[128];
  std::snprintf(reason, sizeof reason,
                "the filter's settings could not be read (registry error %u)", status);
  return NotScanned(ctx, status, reason, function, result);
}

// An agent gave no verdict on a file it was to judge (CallContext::unjudged),
// or the message or its scratch folder could not be read or made.
int NoVerdict(av::CallContext& ctx, const char* function, char* result) {
  av::CleanupScratchArea(ctx);
  return NotScanned(ctx, static_cast<uint32_t>(ctx.exitCode),
                    "no verdict could be had on all of it (see the lines above)", function, result);
}

bool MessagePresent(const av::CallContext& ctx) {
  return ksp::fs::GetFileAttributes(ctx.MessagePath()) != ksp::fs::kInvalidAttributes;
}

// After MessagePresent failed: the message is known not to be there (no such
// file or folder), not merely unreadable.
bool MessageKnownAbsent() {
  const uint32_t e = ksp::GetLastError();
  return e == ksp::err::kFileNotFound || e == ksp::err::kPathNotFound;
}

int NoFile(const av::CallContext& ctx, const char* function, char* result) {
  const uint32_t e = ksp::GetLastError();
  char reason[128];
  std::snprintf(reason, sizeof reason, "the message file could not be examined (system error %u)",
                e);
  return NotScanned(ctx, e, reason, function, result);
}

bool Allowed(const av::Origin& o) {
  return o.account.empty() || HasAccessToService(o.account.c_str(), nullptr, "Antivirus") != 0;
}

void LogScratchFailure(const av::CallContext& ctx) {
  char text[av::kResultSize];
  std::snprintf(text, sizeof text,
                "->ExtractAttachments::[%s] Could not create the scratch folder of %s\n",
                ctx.filter.c_str(), ctx.message.c_str());
  av::WriteActivityLog(text);
}

// Notices, log line, result text and deletion of an infected message.
void Delete(av::CallContext& ctx, const av::Origin& o, bool returnNotice, char* result) {
  av::SendPostmasterNotification(ctx, av::kNoticeDeleted);
  if (returnNotice) av::SendSenderNotification(ctx, av::kNoticeDeleted);
  Outcome(ctx, o, "Deleted", "Message Deleted", result);
  av::DeleteInfectedFile(ctx, result);
}

int RunFilterWith(av::CallContext& ctx, av::Handling handling, bool returnNotice, char* result);
int RunProviderWith(av::CallContext& ctx, char* result);

int RunFilter(const char* filter, const char* message, const char* connector, char* result) {
  if (!av::CheckNames(filter, message, connector)) return 1;
  av::CallContext ctx;
  ctx.filter = filter;
  ctx.message = message;
  ctx.connector = connector;
  const std::string key = av::FilterKey(filter);
  // Settings read here and deeper down (agents, processing order) that met an
  // unreadable hive leave the message unjudged, whatever the walk found.
  const uint64_t faultsBefore = ks::RegistryFaultCount();
  ks::RegistryFault fault;
  fault.Note(av::Settings().readFault);
  const av::Handling handling =
      av::HandlingOf(ks::ReadDword(key.c_str(), kVarMessageHandling, kDefMessageHandling, &fault));
  const bool returnNotice = ks::ReadDword(key.c_str(), kVarSendReturnNotification,
                                          kDefSendReturnNotification, &fault) == 1;
  if (fault) return SettingsNotRead(ctx, fault.status, "FilterExecute", result);
  const int value = RunFilterWith(ctx, handling, returnNotice, result);
  if (value == 1 && ks::RegistryFaultCount() != faultsBefore)
    return SettingsNotRead(ctx, ks::LastRegistryFault(), "FilterExecute", result);
  return value;
}

int RunFilterWith(av::CallContext& ctx, av::Handling handling, bool returnNotice, char* result) {
  const std::string key = av::FilterKey(ctx.filter);
  // A message that is not there passes as it would after an empty extraction;
  // one whose presence cannot be known is not scanned.
  if (!MessagePresent(ctx)) {
    if (!MessageKnownAbsent()) return NoFile(ctx, "FilterExecute", result);
    return 1;
  }
  const bool scratchReady = av::PrepareScratch(ctx, true);
  const av::Origin origin = av::GetMessageOrigin(ctx);
  if (!Allowed(origin)) {
    if (ctx.scratch) ctx.scratchRoot.RemoveSubfolder(ctx.message);
    return 1;
  }
  if (!scratchReady) {
    LogScratchFailure(ctx);
    return NotScanned(ctx, ksp::GetLastError(), "its scratch folder could not be made",
                      "FilterExecute", result);
  }

  int value = 1;
  switch (handling) {
    case av::Handling::kClean:
    case av::Handling::kCleanAfterWait: {
      // Every message is judged, as a whole at least.
      av::ExtractAttachments(ctx);
      if (handling == av::Handling::kCleanAfterWait)
        WaitSeconds(ks::ReadDword(key.c_str(), kVarWaitTime, kDefWaitTime));
      bool whole = false;
      if (av::CleanMessageFile(ctx, &whole) < 1) {
        if (ctx.unjudged) return NoVerdict(ctx, "FilterExecute", result);
        break;
      }
      value = 0;
      // No cleaned copy can stand in for a message that is infected as a
      // whole, nor when the copy could not be written or put in place, nor
      // when part of it got no verdict (the copy would keep that part): the
      // message is deleted.
      if (whole || ctx.unjudged || !av::ReplaceWithCleanedCopy(ctx)) {
        Delete(ctx, origin, returnNotice, result);
        break;
      }
      av::SendPostmasterNotification(ctx, av::kNoticeCleaned);
      if (returnNotice) av::SendSenderNotification(ctx, av::kNoticeCleaned);
      Outcome(ctx, origin, "Cleaned", "Cleaned", result);
      break;
    }
    case av::Handling::kDelete:
      av::ExtractAttachments(ctx);
      if (av::ScanAttachments(ctx) < 1) {
        if (ctx.unjudged) return NoVerdict(ctx, "FilterExecute", result);
        break;
      }
      value = 0;
      Delete(ctx, origin, returnNotice, result);
      break;
    case av::Handling::kQuarantine:
      av::ExtractAttachments(ctx);
      if (av::ScanAttachments(ctx) < 1) {
        if (ctx.unjudged) return NoVerdict(ctx, "FilterExecute", result);
        break;
      }
      value = 0;
      av::SendPostmasterNotification(ctx, av::kNoticeQuarantined);
      // The sender is told that the message was deleted.
      if (returnNotice) av::SendSenderNotification(ctx, av::kNoticeDeleted);
      Outcome(ctx, origin, "Quarantined", "Message Quarantined", result);
      av::QuarantineInfectedFile(ctx);
      break;
    case av::Handling::kNone:
      break;
  }
  av::CleanupScratchArea(ctx);
  return value;
}

int RunProvider(const char* filter, const char* message, const char* connector, char* result) {
  if (!av::CheckNames(filter, message, connector)) return 0;
  av::CallContext ctx;
  ctx.filter = filter;
  ctx.message = message;
  ctx.connector = connector;
  const uint64_t faultsBefore = ks::RegistryFaultCount();
  if (const uint32_t status = av::Settings().readFault)
    return SettingsNotRead(ctx, status, "ProviderExecute", nullptr);
  const int value = RunProviderWith(ctx, result);
  if (ks::RegistryFaultCount() != faultsBefore)
    SettingsNotRead(ctx, ks::LastRegistryFault(), "ProviderExecute", nullptr);
  return value;
}

int RunProviderWith(av::CallContext& ctx, char* result) {
  if (!MessagePresent(ctx)) {
    if (!MessageKnownAbsent()) NoFile(ctx, "ProviderExecute", nullptr);
    return 0;
  }
  const bool scratchReady = av::PrepareScratch(ctx, false);
  const av::Origin origin = av::GetMessageOrigin(ctx);
  if (!Allowed(origin)) {
    if (ctx.scratch) ctx.scratchRoot.RemoveSubfolder(ctx.message);
    return 0;
  }
  if (!scratchReady) {
    LogScratchFailure(ctx);
    return NotScanned(ctx, ksp::GetLastError(), "its scratch folder could not be made",
                      "ProviderExecute", nullptr);
  }
  int value = 0;
  const std::string resident = av::FiltersKey() + "\\Resident";
  const int32_t status = ks::ReadDword(resident.c_str(), av::kVarStatus, av::kDefStatus);
  // Every message is judged, as a whole at least.
  av::ExtractAttachments(ctx);
  if (status == 1) WaitSeconds(ks::ReadDword(resident.c_str(), kVarWaitTime, kDefWaitTime));
  bool whole = false;
  if (av::CleanMessageFile(ctx, &whole) >= 1) {
    // No cleaned copy can stand in for a message that is infected as a
    // whole, nor when the copy could not be written or put in place, nor when
    // part of it got no verdict: it must not stay deliverable, so it is
    // deleted.
    if (whole || ctx.unjudged || !av::ReplaceWithCleanedCopy(ctx)) {
      Outcome(ctx, origin, "Deleted", "Message Deleted", result);
      av::DeleteInfectedFile(ctx, result);
    } else {
      value = 1;
      Outcome(ctx, origin, "Cleaned", "Cleaned", result);
      const std::string virus = av::Clean(ctx.virusName, 1023);
      std::string text = "<AVACTION>Cleaned</AVACTION><AVAGENT>" + av::Clean(ctx.agentName, 1023) +
                         "</AVAGENT><AVRESULT>" + std::to_string(ctx.exitCode) + "</AVRESULT>";
      if (!virus.empty()) text += "<AVSTR>" + virus + "</AVSTR>";
      Put(result, Bounded(text, false));
    }
  } else if (ctx.unjudged) {
    return NoVerdict(ctx, "ProviderExecute", nullptr);
  }
  av::CleanupScratchArea(ctx);
  return value;
}

// Reports the exception being handled and gives the export's failure result.
int ReportFailure(const char* function, int result) {
  ks::ReportException(ks::CurrentExceptionText(function, "..\\Agents\\avscan", 0, false));
  return result;
}

}  // namespace

KS_EXPORT int FilterExecute(const char* filter, const char* message, const char* connector,
                            char* result) {
  KS_EXPORT_BODY(ReportFailure("FilterExecute", 1), {
    char scratch[av::kResultSize];
    return RunFilter(filter, message, connector, result ? result : scratch);
  })
}

KS_EXPORT int ProviderExecute(const char* filter, const char* message, const char* connector,
                              char* result) {
  KS_EXPORT_BODY(ReportFailure("ProviderExecute", 0), {
    char scratch[av::kResultSize];
    return RunProvider(filter, message, connector, result ? result : scratch);
  })
}
