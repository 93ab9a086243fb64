// dirprov: the front-end of the directory (address book) entries.
//
// Record calls go to the directory provider named under the provider key, or to
// a remote host. Before most calls a bare mail address is wrapped as
// "[SMTP:address]"; after a local change the postoffice's change marker
// "_index.mod" (in its VCFROOT folder under the mail root) is rewritten.
// Beside them dirprov offers directory sinks and an entry and property API
// (sinks.cpp, entry_api.cpp).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "FileManagement.h"
#include "dirprov_internal.h"
#include "ks/bounded.h"
#include "ksfrontend/forwarder.h"
#include "ks/module.h"
#include "ks/registry_names.h"
#include "ks/registry.h"
#include "ks/remote.h"
#include "ks/text.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"

KS_MODULE_IDENTITY("Kestrum Directory Provider", "VCF")

namespace {

using ks::frontend::FieldString;

constexpr const auto& kProviderKey = ks::kDirectoryFamilyKey;
constexpr const char kOwnLibrary[] = "dirprov.DLL";
// Under the product root: the root of the postoffice folders (REG_SZ, no default).
constexpr const char kVarMailRoot[] = "Mail Root";
constexpr char kMarker[] = "<BASEELEMENT><ACTION>1</ACTION></BASELEMENT>";
static_assert(sizeof kMarker - 1 == 44);

ks::frontend::Forwarder g_forward(kProviderKey, kOwnLibrary);

// The mail root, read while it is empty (a value set later is picked up).
std::mutex g_mailRootMutex;
char g_mailRoot[1024];

std::string MailRoot() {
  std::lock_guard<std::mutex> lock(g_mailRootMutex);
  if (!g_mailRoot[0] &&
      !ReadLocalMachineString(ks::kProductRoot, kVarMailRoot, g_mailRoot, sizeof g_mailRoot)) {
    g_mailRoot[0] = '\0';
    // Not a missing value: the change is made, its marker cannot be, and
    // that is said.
    if (const uint32_t status = ksp::GetLastError(); ks::IsRegistryFault(status))
      ks::ReportUnreadableSettings("The \"Mail Root\"", status,
                                   "The postoffice's change marker was not rewritten.");
  }
  return g_mailRoot;
}

// Rewrites the change marker of the record's postoffice: 1, or 0 when there is
// no usable mail root. Write failures are ignored, as is a marker that is no
// regular file. The postoffice must be one folder name (or empty: the marker
// then lies in the mail root's VCFROOT).
int MarkDirectoryChanged(const DirectoryRecord* record) {
  std::string root = MailRoot();
  if (!ks::frontend::IsAbsoluteRoot(root.c_str())) return 0;
  std::string account = FieldString(record->Account);
  if (!account.empty() && !ks::IsSafePathComponent(account)) return 0;
  std::string folder = root + (account.empty() ? "" : "\\" + account) + "\\VCFROOT";
  FileManagement::EnsureDirectoryExists(folder, true);
  // Only a regular file is written: a FIFO or device in the marker's place
  // would hold the change call in the open for good.
  if (ksp::fs::File marker =
          ksp::fs::CreateRegularFileForWrite(folder + "\\_index.mod", ksp::fs::kCreateAlways))
    (void)marker.Write(kMarker, sizeof kMarker - 1);
  return 1;
}

// An add or a removal: the address wrapped, then made remotely, or by the
// provider with the postoffice's change marker rewritten after a success.
int ChangeCall(const char* name, DirectoryRecord* record) {
  if (!record) return 0;
  dirprov::NormaliseSmtpAddress(record->MailAddress, sizeof record->MailAddress);
  return g_forward.Record(name, record, [&] {
    int result = g_forward.CallProvider(name, record);
    if (result != 0) MarkDirectoryChanged(record);
    return result;
  });
}

int DirprovEntry(ksp::Module, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      g_forward.Attach();
      return dirprov::DirectoryModuleInit();
    case ksp::kProcessDetach:
      // At process exit (reserved non-null) nothing is freed: the system does
      // it, and static destructors may already have run.
      if (reserved != nullptr) return 1;
      dirprov::DirectoryModuleTerm();
      g_forward.Detach();
      return 1;
    case ksp::kThreadAttach:
      if (dirprov::SinksEnabled()) dirprov::ThreadState();
      return 1;
    case ksp::kThreadDetach:
      if (dirprov::SinksEnabled()) dirprov::FreeDirectoryThreadState();
      return 1;
    default:
      return 1;
  }
}

}  // namespace

KS_MODULE_ENTRY(DirprovEntry);

namespace dirprov {

void ClearDirectoryRecord(DirectoryRecord* record) { std::memset(record, 0, sizeof *record); }

int NormaliseSmtpAddress(char* address, int size) {
  if (!address || size <= 0) return 1;
  size_t n = strnlen(address, static_cast<size_t>(size));
  if (n == 0 || address[0] == '[' || n > kMaxWrappableAddress || n >= static_cast<size_t>(size))
    return 1;
  char work[1024];
  std::snprintf(work, sizeof work, "[SMTP:%.*s]", static_cast<int>(n), address);
  CopyBounded(address, work, static_cast<size_t>(size));
  return 1;
}

int DirectoryAdd(DirectoryRecord* record) { return ChangeCall("DirectoryAdd", record); }
int DirectoryRemove(DirectoryRecord* record) { return ChangeCall("DirectoryRemove", record); }

int DirectoryGet(DirectoryRecord* record) {
  if (!record) return 0;
  NormaliseSmtpAddress(record->MailAddress, sizeof record->MailAddress);
  return g_forward.Record("DirectoryGet", record);
}

int DirectoryEdit(DirectoryRecord* match, DirectoryRecord* record) {
  if (!match || !record) return 0;
  NormaliseSmtpAddress(record->MailAddress, sizeof record->MailAddress);
  return g_forward.Edit("DirectoryEdit", match, record, [&] {
    int result = g_forward.CallProvider("DirectoryEdit", match, record);
    if (result != 0) MarkDirectoryChanged(match);  // the postoffice the entry had
    return result;
  });
}

int DirectoryFindFirst(DirectoryRecord* record) {
  return g_forward.Record("DirectoryFindFirst", record);
}
int DirectoryFindNext(DirectoryRecord* record) {
  return g_forward.Record("DirectoryFindNext", record);
}
int DirectoryFindClose(DirectoryRecord*) { return 1; }

}  // namespace dirprov

// ---------------------------------------------------------------------------
// Exports. No exception leaves them: anything unexpected gives 0.

KS_EXPORT int DirectoryAdd(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryAdd(record);)
}
KS_EXPORT int DirectoryEdit(DirectoryRecord* match, DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryEdit(match, record);)
}
KS_EXPORT int DirectoryRemove(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryRemove(record);)
}
KS_EXPORT int DirectoryFindFirst(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryFindFirst(record);)
}
KS_EXPORT int DirectoryFindNext(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryFindNext(record);)
}
KS_EXPORT int DirectoryGet(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return dirprov::DirectoryGet(record);)
}
KS_EXPORT int DirectoryGetLastError() { KS_EXPORT_BODY(0, return 0;) }
KS_EXPORT int SetCurrentHost(const char* host) {
  KS_EXPORT_BODY(0, return ks::SetCurrentHost(host);)
}
KS_EXPORT int SetPosition(int32_t* position) {
  KS_EXPORT_BODY(0, return g_forward.Position("SetPosition", position);)
}
KS_EXPORT int GetLength(DirectoryRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Length("GetLength", record);)
}
KS_EXPORT int DirectoryFindClose(DirectoryRecord*) { KS_EXPORT_BODY(0, return 1;) }
KS_EXPORT int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  KS_EXPORT_BODY(0, return g_forward.binding().SetLoggingFunction(context, callback, user1, user2);)
}
KS_EXPORT int SelectProvider(const char* name) {
  KS_EXPORT_BODY(0, {
    g_forward.binding().Select(name);
    return 1;
  })
}
