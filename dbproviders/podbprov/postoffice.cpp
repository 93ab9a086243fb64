// The POSTOFFICE table, and the removal of a postoffice with the rows that
// belong to it in the other tables. Postoffices enumerate through a per-thread
// cursor ordered by Name.
#include <array>
#include <cstring>

#include "ks/module.h"
#include "ksodbc/builders.h"
#include "podbprov_internal.h"
#include "podbprov_tables.h"

namespace podbprov {
namespace {

constexpr const auto& kColumns = kPostofficeColumns;
constexpr const dbframe::Table& kTable = kPostofficeTable;

// Rows of other tables that name a postoffice by its Account, deleted with it.
constexpr std::array<const char*, 9> kOwnedRows = {
    "DELETE FROM LIST WHERE AccountName = ?;",
    "DELETE FROM GROUP_MEMBER WHERE Postoffice = ?;",
    "DELETE FROM PO_GROUP WHERE Postoffice = ?;",
    "DELETE FROM MAILBOX WHERE Postoffice = ?;",
    "DELETE FROM LIST_MEMBER WHERE Postoffice = ?;",
    "DELETE FROM DOMAIN WHERE Account = ?;",
    "DELETE FROM SMTP_BLACKLIST WHERE Account = ?;",
    "DELETE FROM SMTP_ACCESS WHERE Account = ?;",
    "DELETE FROM ADDRESS_MAP WHERE Account = ?;",
};

// The postoffice's options (scope 1, key = its Account) and those of its
// mailboxes (scope 2, keys "Account/mailbox"). The account is matched
// literally: LIKE characters in it are escaped.
int RemoveOwnedRows(dbframe::Session& session, const PostofficeRecord& rec) {
  const std::string account(dbframe::FieldText(&rec, kColumns[2]));
  const std::string mailboxes = dbframe::EscapeLike(account) + "/%";
  const char* const optionValues[] = {account.c_str(), mailboxes.c_str()};
  session.Execute(
      "DELETE FROM OPTIONS WHERE (Scope = 1 AND Query = ?) OR (Scope = 2 AND Query LIKE ?);",
      optionValues);
  const char* const accountValue[] = {account.c_str()};
  for (const char* statement : kOwnedRows) session.Execute(statement, accountValue);
  return 1;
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
// criteria go: 1 when the delete ran. With one, the postoffice's rows elsewhere
// go only when its own row was deleted and no row with that Account remains; a
// delete that matched nothing, or that left the Account in use, touches nothing
// else and gives 0.
KS_EXPORT int PostofficeRemove(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    dbframe::Session session;
    if (!session.ok()) return 0;
    const bool named = !ks::odbc::MatchesAnything(dbframe::FieldText(rec, kColumns[2]));
    int64_t removed = -1;
    const int result = session.RemoveMatching(kTable, rec, &removed);
    if (!named) return result;
    if (result != 1 || removed <= 0) return 0;
    if (!ks::odbc::MatchesAnything(dbframe::FieldText(rec, kColumns[0]))) {
      // Deleted by Name and Account: the Account may still have another row.
      PostofficeRecord byAccount{};
      std::memcpy(byAccount.Account, rec->Account, sizeof byAccount.Account);
      byAccount.Status = -1;
      if (session.CountMatching(kTable, &byAccount) != 0) return 0;
    }
    RemoveOwnedRows(session, *rec);
    return 1;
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
