// podbprov: postoffices, mailboxes, groups and group members on an ODBC
// database. This unit holds the module's start-up and shut-down and its
// per-thread enumeration state; the tables are in postoffice.cpp, mailbox.cpp
// and groups.cpp.
#include "podbprov_internal.h"

#include <string>

#include "ks/module.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace podbprov {

namespace {

dbframe::ThreadCursor g_postofficeCursor;
dbframe::ThreadCursor g_mailboxCursor;
dbframe::ThreadLastId g_groupLastId;
dbframe::ThreadLastId g_memberLastId;

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach: {
      if (!g_mailboxCursor.Allocate() || !g_postofficeCursor.Allocate()) return 0;
      const std::string key = std::string(ks::kProductRoot) + kProviderSubkey;
      dbframe::StartProvider(key.c_str());
      if (!g_groupLastId.Allocate() || !g_memberLastId.Allocate()) return 0;
      return 1;
    }
    case ksp::kThreadAttach:
      g_groupLastId.Reset();
      g_memberLastId.Reset();
      g_postofficeCursor.ThreadAttach();
      g_mailboxCursor.ThreadAttach();
      return 1;
    case ksp::kThreadDetach:
      g_mailboxCursor.ThreadDetach();
      g_postofficeCursor.ThreadDetach();
      return 1;
    case ksp::kProcessDetach:
      // At process exit the host may already be tearing down: free nothing.
      if (reserved != nullptr) return 1;
      g_mailboxCursor.CloseAndFree();
      g_postofficeCursor.CloseAndFree();
      dbframe::StopProvider();
      g_groupLastId.Free();
      g_memberLastId.Free();
      return 1;
    default:
      return 1;
  }
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace

dbframe::ThreadCursor& PostofficeCursor() { return g_postofficeCursor; }
dbframe::ThreadCursor& MailboxCursor() { return g_mailboxCursor; }
dbframe::ThreadLastId& GroupLastId() { return g_groupLastId; }
dbframe::ThreadLastId& MemberLastId() { return g_memberLastId; }

}  // namespace podbprov
