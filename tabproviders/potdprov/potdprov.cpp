// potdprov: the postoffice provider on table files. This unit holds the
// module's start-up, its per-thread find positions and its reports.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ksp/error.h"
#include "ksp/process.h"
#include "ksp/tls.h"
#include "potdprov_internal.h"

KS_MODULE_IDENTITY("Kestrum Postoffice Service", "KSD")

namespace potdprov {

namespace {

// Freed when the module is unloaded, but left alive at process exit on
// purpose: exports running on host threads while the process ends must not
// find it destroyed.
ks::KeptAtExit<ks::tab::TableStore> g_store;
// Enumeration slots in the order postoffice, mailbox, group, group member.
uint32_t g_slots[4] = {ksp::kTlsOutOfIndexes, ksp::kTlsOutOfIndexes, ksp::kTlsOutOfIndexes,
                       ksp::kTlsOutOfIndexes};

// The module's event reporter: always under the product's event source, with the
// module's title in the first insertion string.
void ReportTableEvent(int type, const char* /*source*/, const char* /*reserved*/, int eventId,
                      const char* text) {
  ReportToEventLog(type, kEventSource, "", eventId, text);
}

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  return ks::tab::TableProviderEntry(*g_store, g_slots, &ReportTableEvent, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

// "DOMAIN\account" of the account the calling thread runs as; the domain of a
// local account is the machine's name. False when the account has no name.
bool GetThreadAccountName(char* dest, size_t destSize) {
  dest[0] = '\0';
  std::string account, host;
  if (!ksp::GetAccountName(&account)) return false;
  if (!ksp::GetHostName(&host)) host.clear();
  host = host.substr(0, host.find('.'));
  host = ks::AsciiToUpper(host);
  std::snprintf(dest, destSize, "%.255s\\%.255s", host.c_str(), account.c_str());
  return true;
}

}  // namespace

const ks::tab::TableStore& Store() { return *g_store; }

int32_t Position(Kind kind) {
  const uint32_t slot = g_slots[static_cast<int>(kind)];
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(ksp::TlsGetValue(slot)));
}

void SetPosition(Kind kind, int32_t value) {
  const uint32_t slot = g_slots[static_cast<int>(kind)];
  ksp::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<intptr_t>(value)));
}

bool IsPathComponent(std::string_view text) { return ks::IsSafePathComponent(text); }

int ReportAccessError(const std::string& resource, uint32_t error) {
  char user[512];
  if (!GetThreadAccountName(user, sizeof user)) std::snprintf(user, sizeof user, "UNKNOWN");
  char text[1024];
  std::snprintf(text, sizeof text,
                "An error occurred when accessing the resource: \"%s\" as user \"%s\". The error "
                "reported was: (%ld) %s.",
                resource.c_str(), user, static_cast<long>(error), ksp::ErrorMessage(error));
  ksp::SetLastError(error);
  ReportTableEvent(ks::tab::kEventTypeError, kEventSource, "", ks::tab::kEventIdGeneral, text);
  return 1;
}

}  // namespace potdprov
