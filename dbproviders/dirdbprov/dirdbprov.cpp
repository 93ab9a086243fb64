// dirdbprov: the directory (address book) entries on an ODBC database, one row
// of DIRECTORY per DirectoryRecord. Entries enumerate through a per-thread
// cursor ordered by DisplayName; an entry added without an ID gets a generated
// one, written back into the caller's record.
#include <string>

#include "dbframe/frame.h"
#include "dirdbprov_tables.h"
#include "ks/module.h"
#include "ks/records_directory.h"
#include "ks/registry_names.h"
#include "ks/text.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace dirdbprov {
namespace {

constexpr const auto& kProviderSubkey = ks::kDirectoryFamilySubkey;

constexpr const auto& kColumns = kDirectoryColumns;
constexpr const dbframe::Table& kTable = kDirectoryTable;

dbframe::ThreadCursor g_cursor;

// Called once the connection is acquired: an entry without an ID gets
// 32 hexadecimal digits of a fresh GUID, ".", "KSD". It stays in the caller's
// record whatever the insert then does.
void NameNewEntry(void* rec) {
  auto* r = static_cast<DirectoryRecord*>(rec);
  if (dbframe::FieldText(r, kColumns[0]).empty())
    GenerateUniqueFileName(r->DirectoryEntryID, sizeof r->DirectoryEntryID);
}

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  return dbframe::ProviderEntry(kProviderSubkey, {&g_cursor}, {}, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace
}  // namespace dirdbprov

using namespace dirdbprov;

KS_EXPORT int DirectoryAdd(DirectoryRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kTable, rec, 0, &NameNewEntry) : 0;)
}

KS_EXPORT int DirectoryEdit(DirectoryRecord* match, DirectoryRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kTable, match, values, 0) : 0;)
}

KS_EXPORT int DirectoryRemove(DirectoryRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::Remove(kTable, match, 0) : 0;)
}

KS_EXPORT int DirectoryFindFirst(DirectoryRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_cursor.FindFirst(kTable, rec) : 0;)
}

KS_EXPORT int DirectoryFindNext(DirectoryRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_cursor.FindNext(kTable, rec) : 0;)
}

KS_EXPORT int DirectoryGet(DirectoryRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Get(kTable, rec, 0) : 0;)
}

// Kept for callers that bind it: the enumeration continues where FindNext left it.
KS_EXPORT int DirectorySetPosition(int32_t* /*position*/) { KS_EXPORT_BODY(0, return 1;) }

KS_EXPORT int DirectoryGetLength(DirectoryRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::GetLength(kTable, match) : 0;)
}
