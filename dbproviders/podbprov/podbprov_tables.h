// The tables of podbprov as the frame sees them: one description per table,
// shared by the provider and the tests of its statements.
#pragma once
#include <array>

#include "dbframe/frame.h"
#include "ks/records_postoffice.h"

namespace podbprov {

inline constexpr dbframe::Column kPostofficeColumns[] = {
    DBF_TEXT_FLAGS(PostofficeRecord, Name, kEqual, kString, dbframe::kKey),
    DBF_INT(PostofficeRecord, Status, kNone, kNumberIfSet),
    DBF_TEXT_FLAGS(PostofficeRecord, Account, kEqual, kString, dbframe::kKey),
};
inline constexpr dbframe::Table kPostofficeTable =
    DBF_TABLE("POSTOFFICE", PostofficeRecord, kPostofficeColumns, "Name");

// The removal of a postoffice named by its Account takes, in the same
// transaction as its own row (deleted by the frame from kPostofficeTable):
// its options and those of its mailboxes (markers: the Account, then the
// Account with LIKE characters escaped followed by "/%")...
inline constexpr char kRemoveOptionsStatement[] =
    "DELETE FROM OPTIONS WHERE (Scope = 1 AND Query = ?) OR (Scope = 2 AND Query LIKE ?);";
// ...and the rows of other tables that name it by its Account (one marker).
inline constexpr std::array<const char*, 9> kRemoveOwnedRowsStatements = {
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

// Size is selected but never fetched (the caller's Size selects how poprov
// fills it) and always stored as 0; SizeLimit is written also when -1.
inline constexpr dbframe::Column kMailboxColumns[] = {
    DBF_TEXT_FLAGS(MailboxRecord, Postoffice, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(MailboxRecord, Mailbox, kEqual, kString, dbframe::kKey),
    DBF_TEXT(MailboxRecord, RedirectAddress, kNone, kString),
    DBF_INT(MailboxRecord, RedirectStatus, kNone, kNumberIfSet),
    DBF_INT(MailboxRecord, Status, kNone, kNumberIfSet),
    DBF_INT(MailboxRecord, SizeLimit, kNone, kNumber),
    DBF_INT_FLAGS(MailboxRecord, Size, kNone, kNone, dbframe::kNotFetched | dbframe::kInsertZero),
};
inline constexpr dbframe::Table kMailboxTable = {"MAILBOX", kMailboxColumns, sizeof(MailboxRecord),
                                                 "Mailbox", "count(*) As 'RowCount'"};

inline constexpr dbframe::Column kGroupColumns[] = {
    DBF_TEXT(GroupRecord, RecipientAddress, kEqual, kString),
    DBF_TEXT_FLAGS(GroupRecord, Postoffice, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(GroupRecord, GroupName, kEqual, kString, dbframe::kKey),
    DBF_TEXT(GroupRecord, GroupFile, kNone, kString),
    DBF_INT(GroupRecord, GroupStatus, kNone, kNumberIfSet),
};
inline constexpr dbframe::Table kGroupTable =
    DBF_TABLE("PO_GROUP", GroupRecord, kGroupColumns, nullptr);

inline constexpr dbframe::Column kMemberColumns[] = {
    DBF_TEXT_FLAGS(GroupMemberRecord, Address, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(GroupMemberRecord, Postoffice, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(GroupMemberRecord, Mailbox, kEqual, kString, dbframe::kKey),
};
inline constexpr dbframe::Table kMemberTable =
    DBF_TABLE("GROUP_MEMBER", GroupMemberRecord, kMemberColumns, nullptr);

}  // namespace podbprov
