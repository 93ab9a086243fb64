// podbprov: postoffices, mailboxes, groups and group members on an ODBC
// database. This unit holds the module's start-up and shut-down and its
// per-thread enumeration state; the tables are in postoffice.cpp, mailbox.cpp
// and groups.cpp.
#include "podbprov_internal.h"

#include "ks/module.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace podbprov {

namespace {

dbframe::ThreadCursor g_postofficeCursor;
dbframe::ThreadCursor g_mailboxCursor;
dbframe::ThreadLastId g_groupLastId;
dbframe::ThreadLastId g_memberLastId;

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  return dbframe::ProviderEntry(kProviderSubkey, {&g_mailboxCursor, &g_postofficeCursor},
                                {&g_groupLastId, &g_memberLastId}, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace

dbframe::ThreadCursor& PostofficeCursor() { return g_postofficeCursor; }
dbframe::ThreadCursor& MailboxCursor() { return g_mailboxCursor; }
dbframe::ThreadLastId& GroupLastId() { return g_groupLastId; }
dbframe::ThreadLastId& MemberLastId() { return g_memberLastId; }

}  // namespace podbprov
