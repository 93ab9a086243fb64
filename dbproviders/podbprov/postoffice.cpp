// The POSTOFFICE table, and the removal of a postoffice with the rows that
// belong to it in the other tables. Postoffices enumerate through a per-thread
// cursor ordered by Name.
#include <cstring>
#include <string>
#include <string_view>

#include "ks/module.h"
#include "ksodbc/builders.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/statement.h"
#include "podbprov_internal.h"
#include "podbprov_tables.h"

namespace podbprov {
namespace {

constexpr const auto& kColumns = kPostofficeColumns;
constexpr const dbframe::Table& kTable = kPostofficeTable;

// The postoffice's options (scope 1, key = its Account) and those of its
// mailboxes (scope 2, keys "Account/mailbox"), then its rows in the other
// tables. The account is matched literally: LIKE characters in it are
// escaped. True when every statement ran.
bool RemoveOwnedRows(dbframe::Session& session, const PostofficeRecord& rec) {
  const std::string account(dbframe::FieldText(&rec, kColumns[2]));
  const std::string mailboxes = dbframe::EscapeLike(account) + "/%";
  const char* const optionValues[] = {account.c_str(), mailboxes.c_str()};
  if (session.Execute(kRemoveOptionsStatement, optionValues) != 1) return false;
  const char* const accountValue[] = {account.c_str()};
  for (const char* statement : kRemoveOwnedRowsStatements)
    if (session.Execute(statement, accountValue) != 1) return false;
  return true;
}

enum class Outcome : uint8_t { kRemoved, kNotRemoved, kFailed, kLostConflict };

Outcome Failed() {
  return ks::odbc::LastFailureLostWriteConflict() ? Outcome::kLostConflict : Outcome::kFailed;
}

// One try at removing a postoffice named by its Account, in one transaction.
// What it owns goes first (the owned rows' foreign keys keep a postoffice
// that still owns rows), by the Account as stored, which the database found
// equal to the one given (it ignores case and trailing blanks): the options'
// LIKE would not. Then its own row: when that delete matches nothing, or
// leaves another row with the Account, the transaction is rolled back whole.
Outcome RemoveNamed(const PostofficeRecord& rec) {
  if (dbframe::UnterminatedCriteria(kTable, &rec)) return Outcome::kFailed;
  dbframe::Session session(dbframe::Session::Kind::kTransaction);
  if (!session.ok()) return Outcome::kFailed;
  // The LIKE of the options already ignores case: only a trailing blank
  // makes the given Account differ from the stored one there.
  PostofficeRecord stored = rec;
  const std::string_view given = dbframe::FieldText(&rec, kColumns[2]);
  if (given.back() == ' ') {
    const int found = session.GetMatching(kTable, &stored);
    if (found < 0) return Failed();
    if (found == 0) return Outcome::kNotRemoved;
  }
  if (!RemoveOwnedRows(session, stored)) return Failed();
  int64_t removed = -1;
  if (session.RemoveMatching(kTable, &rec, &removed) != 1) return Failed();
  if (removed <= 0) return Outcome::kNotRemoved;
  if (!ks::odbc::MatchesAnything(dbframe::FieldText(&rec, kColumns[0]))) {
    // Deleted by Name and Account: the Account may still have another row
    // (only without the unique index), which keeps what it owns.
    PostofficeRecord byAccount{};
    std::memcpy(byAccount.Account, rec.Account, sizeof byAccount.Account);
    byAccount.Status = -1;
    const int64_t left = session.CountMatching(kTable, &byAccount);
    if (left < 0) return Failed();
    if (left != 0) return Outcome::kNotRemoved;
  }
  return session.Commit() ? Outcome::kRemoved : Failed();
}

}  // namespace
}  // namespace podbprov

using namespace podbprov;

KS_EXPORT int PostofficeAdd(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kTable, rec, 0) : 0;)
}

KS_EXPORT int PostofficeGet(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Get(kTable, rec, 0) : 0;)
}

KS_EXPORT int PostofficeEdit(PostofficeRecord* match, PostofficeRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kTable, match, values, 0) : 0;)
}

// Without an Account (empty or "(Nil)") only the POSTOFFICE rows matching the
// criteria go: 1 when the delete ran, 0 when it failed, also when a postoffice
// it matched still owns rows (their foreign keys keep it). With one, what the
// postoffice owns and then its row go in one transaction: 1 when all of it
// went; 0, with nothing deleted, when any statement or the commit fails (a
// transaction that lost a write conflict is tried again after a short pause,
// as a single statement is), when the delete matched nothing, or when it left
// the Account in use.
KS_EXPORT int PostofficeRemove(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    if (ks::odbc::MatchesAnything(dbframe::FieldText(rec, kColumns[2]))) {
      dbframe::Session session;
      if (!session.ok()) return 0;
      return session.RemoveMatching(kTable, rec);
    }
    for (int attempt = 0;; ++attempt) {
      const Outcome outcome = RemoveNamed(*rec);
      if (outcome == Outcome::kLostConflict && attempt < ks::odbc::kWriteConflictRetries) {
        ks::odbc::WriteLogF(ks::odbc::kLogTolerated,
                            "KS-IXXXX: Write conflict, transaction run again.\n");
        ks::odbc::PauseBeforeConflictRerun(attempt);
        continue;
      }
      return outcome == Outcome::kRemoved ? 1 : 0;
    }
  })
}

KS_EXPORT int PostofficeFindFirst(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? PostofficeCursor().FindFirst(kTable, rec) : 0;)
}

KS_EXPORT int PostofficeFindNext(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? PostofficeCursor().FindNext(kTable, rec) : 0;)
}

KS_EXPORT int PostofficeGetLength(PostofficeRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::GetLength(kTable, match) : 0;)
}

// The next PostofficeFindNext on this thread returns row n+1 of all
// postoffices in Name order.
KS_EXPORT int PostofficeSetPosition(int32_t* n) {
  KS_EXPORT_BODY(0, {
    if (!n) return 0;
    PostofficeCursor().Close();
    return PostofficeCursor().SkipRows(kTable, *n);
  })
}

KS_EXPORT int PostofficeFindClose(PostofficeRecord* /*rec*/) {
  KS_EXPORT_BODY(0, return PostofficeCursor().Close();)
}
