// filtertdprov: per-scope message filters, filter actions, criteria and tasks
// on table files. This unit holds the module's start-up, its reporter, its
// per-thread find positions and its scopes with their folders.
#include <cstdio>
#include <string>

#include "filtertdprov_internal.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/tls.h"

KS_MODULE_IDENTITY("KS-PR-FILTER", "KSD")

namespace filtertdprov {

namespace {

// Freed when the module is unloaded, but left alive at process exit on
// purpose: exports running on host threads while the process ends must not
// find it destroyed.
ks::KeptAtExit<ks::tab::TableStore> g_store;
// Slots in the order filter action, criteria, filter, task.
uint32_t g_slots[4] = {ksp::kTlsOutOfIndexes, ksp::kTlsOutOfIndexes, ksp::kTlsOutOfIndexes,
                       ksp::kTlsOutOfIndexes};

// The module's event reporter: the given source names the event and, followed
// by " error: " and the thread's last system error, makes the first string.
void ReportTableEvent(int type, const char* source, const char* reserved, int eventId,
                      const char* text) {
  const char* name = (source != nullptr && source[0] != '\0') ? source : kEventSource;
  ReportToEventLog(type, name, reserved, eventId, text, name);
}

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  return ks::tab::TableProviderEntry(*g_store, g_slots, &ReportTableEvent, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

void MakeFolder(const std::string& relative) {
  const std::string path = g_store->PathOf(relative);
  if (!path.empty()) ksp::fs::CreateDirectory(path);  // an existing folder is fine
}

}  // namespace

const ks::tab::TableStore& Store() { return *g_store; }

void ReportFilterEvent(const char* source, const char* format, std::string_view arg) {
  const uint32_t lastError = ksp::GetLastError();
  char text[256];
  const std::string value(arg);
  std::snprintf(text, sizeof text, format, value.c_str());
  ksp::SetLastError(lastError);
  ReportTableEvent(ks::tab::kEventTypeInformation, source, "", ks::tab::kEventIdGeneral, text);
}

int32_t Position(Kind kind) {
  const uint32_t slot = g_slots[static_cast<int>(kind)];
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(ksp::TlsGetValue(slot)));
}

void SetPosition(Kind kind, int32_t value) {
  const uint32_t slot = g_slots[static_cast<int>(kind)];
  ksp::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<intptr_t>(value)));
}

bool ScopeOf(std::string_view postoffice, std::string_view mailbox, Scope* scope) {
  *scope = Scope{};
  if (postoffice.empty()) {
    scope->prefix = "FILTERS\\";
    return true;
  }
  if (!ks::IsSafePathComponent(postoffice)) return false;
  scope->postoffice = postoffice;
  if (mailbox.empty()) {
    scope->level = Scope::kPostoffice;
    scope->prefix = "Postoffices\\" + scope->postoffice + "\\RULES\\";
    return true;
  }
  if (!ks::IsSafePathComponent(mailbox)) return false;
  scope->level = Scope::kMailbox;
  scope->mailbox = mailbox;
  scope->prefix =
      "Postoffices\\" + scope->postoffice + "\\Mailboxes\\" + scope->mailbox + "\\RULES\\";
  return true;
}

void MakeScopeFolders(const TableFamily& family, const Scope& scope, bool withIdFolder) {
  const std::string po = "Postoffices\\" + scope.postoffice;
  switch (scope.level) {
    case Scope::kServer:
      MakeFolder("FILTERS");
      break;
    case Scope::kPostoffice:
      if (family.makesOwnerFolders) MakeFolder(po);
      MakeFolder(po + "\\RULES");
      break;
    case Scope::kMailbox:
      if (family.makesOwnerFolders) MakeFolder(po + "\\Mailboxes");
      MakeFolder(po + "\\Mailboxes\\" + scope.mailbox);
      MakeFolder(po + "\\Mailboxes\\" + scope.mailbox + "\\RULES");
      break;
  }
  if (withIdFolder && family.byId) MakeFolder(scope.prefix + family.name);
}

}  // namespace filtertdprov
