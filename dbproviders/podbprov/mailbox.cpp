// The MAILBOX table. Mailboxes enumerate through a per-thread cursor ordered
// by Mailbox, which the positioning calls share: whichever call opens it fixes
// its criteria.
#include <string>

#include "ks/module.h"
#include "ksodbc/builders.h"
#include "podbprov_internal.h"
#include "podbprov_tables.h"

namespace podbprov {
namespace {

constexpr const auto& kColumns = kMailboxColumns;
constexpr const dbframe::Table& kTable = kMailboxTable;

}  // namespace
}  // namespace podbprov

using namespace podbprov;

KS_EXPORT int MailboxAdd(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kTable, rec, 0) : 0;)
}

KS_EXPORT int MailboxGet(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Get(kTable, rec, 0) : 0;)
}

KS_EXPORT int MailboxEdit(MailboxRecord* match, MailboxRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kTable, match, values, 0) : 0;)
}

// After the mailboxes went, the options of a mailbox named by Postoffice and
// Mailbox go too (scope 2, key "Postoffice/Mailbox" matched literally), by the
// names as stored when a row matched: the database found them equal to the
// ones given (it ignores case and trailing blanks), the options' LIKE would
// not.
KS_EXPORT int MailboxRemove(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    dbframe::Session session;
    if (!session.ok()) return 0;
    const bool named = !ks::odbc::MatchesAnything(dbframe::FieldText(rec, kColumns[0])) &&
                       !ks::odbc::MatchesAnything(dbframe::FieldText(rec, kColumns[1]));
    // The LIKE of the options already ignores case: only a trailing blank
    // makes a given name differ from the stored one there.
    const bool blank = named && (dbframe::FieldText(rec, kColumns[0]).back() == ' ' ||
                                 dbframe::FieldText(rec, kColumns[1]).back() == ' ');
    MailboxRecord stored = *rec;
    const int found = blank ? session.GetMatching(kTable, &stored) : 0;
    if (found < 0) return 0;
    if (session.RemoveMatching(kTable, rec) != 1) return 0;
    if (named) {
      const MailboxRecord& names = found == 1 ? stored : *rec;
      const std::string key =
          dbframe::EscapeLike(std::string(dbframe::FieldText(&names, kColumns[0])) + "/" +
                              std::string(dbframe::FieldText(&names, kColumns[1])));
      const char* const values[] = {key.c_str()};
      session.Execute("DELETE FROM OPTIONS WHERE Scope = 2 AND Query LIKE ?;", values);
    }
    return 1;
  })
}

KS_EXPORT int MailboxFindFirst(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? MailboxCursor().FindFirst(kTable, rec) : 0;)
}

KS_EXPORT int MailboxFindNext(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? MailboxCursor().FindNext(kTable, rec) : 0;)
}

KS_EXPORT int MailboxGetLength(MailboxRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::GetLength(kTable, match) : 0;)
}

// Stands the cursor (opened without criteria when none is open) on row n+1:
// the next MailboxFindNext on this thread returns row n+2.
KS_EXPORT int MailboxSetPosition(int32_t* n) {
  KS_EXPORT_BODY(0, {
    if (!n) return 0;
    return MailboxCursor().FetchAbsolute(kTable, nullptr, int64_t{*n} + 1);
  })
}

KS_EXPORT int MailboxFindClose(MailboxRecord* /*rec*/) {
  KS_EXPORT_BODY(0, return MailboxCursor().Close();)
}

// Row n (from 1) of the mailboxes matching rec's criteria (those of the call
// that opened the cursor); n of 0 closes the cursor. A following
// MailboxFindNext returns row n+1.
KS_EXPORT int MailboxGetByPosition(MailboxRecord* rec, int32_t* n) {
  KS_EXPORT_BODY(0, {
    if (!rec || !n) return 0;
    if (*n == 0) return MailboxCursor().Close();
    return MailboxCursor().FetchAbsolute(kTable, rec, *n);
  })
}
