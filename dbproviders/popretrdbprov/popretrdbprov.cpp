// popretrdbprov: POP retriever accounts on an ODBC database (table POPC). Each
// account gets a name for its download-tracking files when it is added; the
// files (kept by the POP retriever in the local mailbox's folder) are removed
// when the account is removed or pointed at another server, port or user.
// Accounts enumerate through a per-thread cursor in ID order.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbframe/frame.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/records_login.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksodbc/settings.h"
#include "ksp/files.h"
#include "ksp/guid.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace popretrdbprov {
namespace {

constexpr const char kProviderSubkey[] = "\\Connectors\\POP\\Providers\\Configuration";

// POPC columns in table order; the criteria are LocalPostoffice, LocalMailbox,
// Port, MailServer and UserName; an Edit never changes DownloadedMessagesFile.
constexpr dbframe::Column kColumns[] = {
    DBF_TEXT_FLAGS(POPRetreiverRecord, LocalPostoffice, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(POPRetreiverRecord, LocalMailbox, kEqual, kString, dbframe::kKey),
    DBF_INT(POPRetreiverRecord, APOP, kNone, kNumberIfSet),
    DBF_INT(POPRetreiverRecord, Port, kNumber, kNumberIfSet),
    DBF_INT(POPRetreiverRecord, Status, kNone, kNumberIfSet),
    DBF_TEXT_FLAGS(POPRetreiverRecord, MailServer, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(POPRetreiverRecord, UserName, kEqual, kString, dbframe::kKey),
    DBF_TEXT(POPRetreiverRecord, Password, kNone, kString),
    DBF_INT(POPRetreiverRecord, DownloadNewOnly, kNone, kNumberIfSet),
    DBF_INT(POPRetreiverRecord, CheckEvery, kNone, kNumberIfSet),
    DBF_INT(POPRetreiverRecord, LastUsed, kNone, kNumberIfSet),
    DBF_INT(POPRetreiverRecord, LeaveOnServer, kNone, kNumberIfSet),
    DBF_TEXT(POPRetreiverRecord, DownloadedMessagesFile, kNone, kNone),
};
constexpr dbframe::Table kTable = DBF_TABLE("POPC", POPRetreiverRecord, kColumns, "ID");

dbframe::ThreadCursor g_cursor;

// A fresh tracking-file name: the GUID's fields printed "%X" one after the
// other (Data1, Data2, Data3, the first seven bytes of Data4).
void MakeDownloadFileName(void* rec) {
  auto* r = static_cast<POPRetreiverRecord*>(rec);
  ksp::Guid g{};
  ksp::CreateGuid(&g);
  std::snprintf(r->DownloadedMessagesFile, sizeof r->DownloadedMessagesFile, "%X%X%X%X%X%X%X%X%X%X",
                g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6]);
}

std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// The "Mail Root Directory" ("" when it is not set); false when its hive could
// not be read: then the tracking files cannot be found, and a change that
// would leave them behind is not made (reported once per process).
bool ReadMailRoot(std::string* root) {
  char mailRoot[1024] = {};
  const uint64_t faults = ks::RegistryFaultCount();
  if (ReadLocalMachineString(ks::kMailConnectorKey, ks::kVarMailRootDirectory, mailRoot,
                             sizeof mailRoot)) {
    *root = Text(mailRoot, sizeof mailRoot);
    return true;
  }
  root->clear();
  if (ks::RegistryFaultCount() == faults) return true;
  ks::odbc::ReportUnreadableSettings(ks::LastRegistryFault(), ks::kVarMailRootDirectory);
  return false;
}

// Deletes <mail root>\<postoffice>\mailroot\<mailbox>\<name>.TAB, .BLK, .TMP;
// nothing when the mail root is not set or a part is not a plain name.
void RemoveDownloadFiles(const std::string& root, const POPRetreiverRecord& where,
                         const char* name) {
  const std::string postoffice = Text(where.LocalPostoffice, sizeof where.LocalPostoffice);
  const std::string mailbox = Text(where.LocalMailbox, sizeof where.LocalMailbox);
  const std::string file = Text(name, sizeof where.DownloadedMessagesFile);
  if (root.empty() || !ks::IsSafePathComponent(postoffice) || !ks::IsSafePathComponent(mailbox) ||
      !ks::IsSafePathComponent(file))
    return;
  for (const char* extension : {".TAB", ".BLK", ".TMP"})
    ksp::fs::DeleteFile(root + "\\" + postoffice + "\\mailroot\\" + mailbox + "\\" + file +
                        extension);
}

int Get(POPRetreiverRecord* rec) {
  rec->APOP = -1;
  rec->LeaveOnServer = -1;
  rec->Port = -1;
  rec->Status = -1;
  return dbframe::Get(kTable, rec, 0);
}

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  return dbframe::ProviderEntry(kProviderSubkey, {&g_cursor}, {}, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace
}  // namespace popretrdbprov

using namespace popretrdbprov;

KS_EXPORT int POPRetreiverAdd(POPRetreiverRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kTable, rec, 0, &MakeDownloadFileName) : 0;)
}

KS_EXPORT int POPRetreiverGet(POPRetreiverRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? Get(rec) : 0;)
}

KS_EXPORT int POPRetreiverEdit(POPRetreiverRecord* match, POPRetreiverRecord* values) {
  KS_EXPORT_BODY(0, {
    if (!match || !values) return 0;
    ks::odbc::ScopedConnection connection;
    if (!connection.ok()) return 0;
    std::string root;
    if (!ReadMailRoot(&root)) return 0;
    // The match record becomes the first matching row (its own call).
    const bool found = Get(match) == 1;
    if (dbframe::EditOn(connection.get(), kTable, match, values, 0) != 1) return 0;
    const bool moved = values->Port != match->Port ||
                       !ks::AsciiEqualNoCase(Text(values->MailServer, sizeof values->MailServer),
                                             Text(match->MailServer, sizeof match->MailServer)) ||
                       !ks::AsciiEqualNoCase(Text(values->UserName, sizeof values->UserName),
                                             Text(match->UserName, sizeof match->UserName));
    if (found && moved) RemoveDownloadFiles(root, *values, match->DownloadedMessagesFile);
    return 1;
  })
}

KS_EXPORT int POPRetreiverRemove(POPRetreiverRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    ks::odbc::ScopedConnection connection;
    if (!connection.ok()) return 0;
    std::string root;
    if (!ReadMailRoot(&root)) return 0;
    const bool found = Get(rec) == 1;
    if (dbframe::RemoveOn(connection.get(), kTable, rec, 0) != 1) return 0;
    if (found) RemoveDownloadFiles(root, *rec, rec->DownloadedMessagesFile);
    return 1;
  })
}

KS_EXPORT int POPRetreiverFindFirst(POPRetreiverRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_cursor.FindFirst(kTable, rec) : 0;)
}

KS_EXPORT int POPRetreiverFindNext(POPRetreiverRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_cursor.FindNext(kTable, rec) : 0;)
}
