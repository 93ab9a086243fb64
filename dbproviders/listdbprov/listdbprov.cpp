// listdbprov: mailing lists (LIST) and their members (LIST_MEMBER) on an ODBC
// database. Both enumerate by a process-wide last ID: each FindNext is one
// complete single-row select after the ID returned last by any thread, with the
// criteria of the record given to that very call. A FindFirst on any thread
// restarts the enumeration for every thread.
#include <string>

#include "dbframe/frame.h"
#include "ks/module.h"
#include "ks/records_list.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace listdbprov {
namespace {

constexpr const char kProviderSubkey[] = "\\Connectors\\LS\\Providers\\Configuration";

// The first eleven fields are criteria; Edit writes every field (an integer
// of -1 is left out).
constexpr dbframe::Column kListColumns[] = {
    DBF_TEXT_FLAGS(ListRecord, ListName, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(ListRecord, AccountName, kEqual, kString, dbframe::kKey),
    DBF_INT(ListRecord, ListType, kNumber, kNumberIfSet),
    DBF_TEXT(ListRecord, ModeratorAddress, kEqual, kString),
    DBF_INT(ListRecord, Status, kNumber, kNumberIfSet),
    DBF_TEXT(ListRecord, Description, kEqual, kString),
    DBF_INT(ListRecord, HeaderAnnotationStatus, kNumber, kNumberIfSet),
    DBF_TEXT(ListRecord, HeaderAnnotation, kEqual, kString),
    DBF_INT(ListRecord, FooterAnnotationStatus, kNumber, kNumberIfSet),
    DBF_TEXT(ListRecord, FooterAnnotation, kEqual, kString),
    DBF_TEXT(ListRecord, ListAddress, kEqual, kString),
    DBF_INT(ListRecord, SubscribeMessageFileStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, SubscribeMessageFile, kNone, kString),
    DBF_INT(ListRecord, UnsubscribeMessageFileStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, UnsubscribeMessageFile, kNone, kString),
    DBF_INT(ListRecord, SubjectSuffixStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, SubjectSuffix, kNone, kString),
    DBF_INT(ListRecord, SubjectPrefixStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, SubjectPrefix, kNone, kString),
    DBF_TEXT(ListRecord, Owner, kNone, kString),
    DBF_INT(ListRecord, HelpMessageFileStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, HelpMessageFile, kNone, kString),
    DBF_INT(ListRecord, RemovalMessageFileStatus, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, RemovalMessageFile, kNone, kString),
    DBF_INT(ListRecord, ReplyToMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, MaxMessageSize, kNone, kNumberIfSet),
    DBF_INT(ListRecord, PostingMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, SubScriptionMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, AuthenticationMode, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, Password, kNone, kString),
    DBF_INT(ListRecord, DigestMode, kNone, kNumberIfSet),
    DBF_TEXT(ListRecord, DigestMailbox, kNone, kString),
    DBF_INT(ListRecord, DigestAnnotationMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, DigestAttachmentMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, DigestMessageSeparationMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, DigestSchedulingStatus, kNone, kNumberIfSet),
    DBF_INT(ListRecord, DigestSchedulingMode, kNone, kNumberIfSet),
    DBF_INT(ListRecord, DigestSchedulingInterval, kNone, kNumberIfSet),
    DBF_INT(ListRecord, FromAddressMode, kNone, kNumberIfSet),
};
// Pinning the count makes adding or dropping a column fail the build; only the first eleven
// columns carry a criterion other than kNone, so a value set in a later field never narrows a
// match.
static_assert(std::size(kListColumns) == 39);
constexpr dbframe::Table kLists = DBF_TABLE("LIST", ListRecord, kListColumns, nullptr);

// All three member columns are both keys and equality criteria, so a record with empty texts and
// "(Nil)" as its criteria sets no criterion at all.
constexpr dbframe::Column kMemberColumns[] = {
    DBF_TEXT_FLAGS(ListMemberRecord, Address, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(ListMemberRecord, Postoffice, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(ListMemberRecord, Mailbox, kEqual, kString, dbframe::kKey),
};
constexpr dbframe::Table kMembers =
    DBF_TABLE("LIST_MEMBER", ListMemberRecord, kMemberColumns, nullptr);

// Lists and members each keep their own last ID, so walking members leaves the list position where
// it was, and the reverse.
dbframe::SharedLastId g_lastList;
// The member position is shared by every thread in the same way as the list position.
dbframe::SharedLastId g_lastMember;
dbframe::ThreadCursor g_cursor;  // kept for the layer; no call opens it

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  // The cursor is registered with the layer, and the layer's result is returned unchanged.
  return dbframe::ProviderEntry(kProviderSubkey, {&g_cursor}, {}, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace
}  // namespace listdbprov

using namespace listdbprov;

KS_EXPORT int ListAdd(ListRecord* rec) {
  // A null record returns 0 without reaching the database.
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kLists, rec, 0) : 0;)
}

// Without criteria the values are written into every list.
KS_EXPORT int ListEdit(ListRecord* match, ListRecord* values) {
  // If rewriting every row gives two lists the same name and account, the database refuses the
  // whole update, so 0 comes back and no row changes.
  KS_EXPORT_BODY(0, {
    return match && values
               ? dbframe::Edit(kLists, match, values, 0, dbframe::NoCriteria::kUpdateAll)
               : 0;
  })
}

KS_EXPORT int ListRemove(ListRecord* match) {
  // A record that matches anything (empty texts, integers of -1) removes every list.
  KS_EXPORT_BODY(0, return match ? dbframe::Remove(kLists, match, 0) : 0;)
}

KS_EXPORT int ListGet(ListRecord* rec) {
  // A match fills the record and returns 1; a criterion such as Status that no row equals gives 0.
  KS_EXPORT_BODY(0, return rec ? dbframe::Get(kLists, rec, 0) : 0;)
}

KS_EXPORT int ListFindFirst(ListRecord* rec) {
  // The list position moves back to the start whichever thread calls this, but the member position
  // is not touched.
  KS_EXPORT_BODY(0, return rec ? g_lastList.FindFirst(kLists, rec, 0) : 0;)
}

KS_EXPORT int ListFindNext(ListRecord* rec) {
  // Example: after l1 comes back, a blank record here returns l2 even on another thread. Passing
  // the returned l1 record back returns 0, because no later row equals it. Past the end this keeps
  // returning 0 until a new row is added, and then it returns that row.
  KS_EXPORT_BODY(0, return rec ? g_lastList.FindNext(kLists, rec, 0) : 0;)
}

KS_EXPORT int ListMemberAdd(ListMemberRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kMembers, rec, 0) : 0;)
}

KS_EXPORT int ListMemberEdit(ListMemberRecord* match, ListMemberRecord* values) {
  // Here no NoCriteria option is passed, so a match with no criteria is refused with 0 instead of
  // rewriting every member.
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kMembers, match, values, 0) : 0;)
}

KS_EXPORT int ListMemberRemove(ListMemberRecord* match) {
  // A match with no criteria deletes every member.
  KS_EXPORT_BODY(0, return match ? dbframe::Remove(kMembers, match, 0) : 0;)
}

KS_EXPORT int ListMemberGet(ListMemberRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Get(kMembers, rec, 0) : 0;)
}

KS_EXPORT int ListMemberFindFirst(ListMemberRecord* rec) {
  // This restarts only the member enumeration and leaves the list position alone.
  KS_EXPORT_BODY(0, return rec ? g_lastMember.FindFirst(kMembers, rec, 0) : 0;)
}

KS_EXPORT int ListMemberFindNext(ListMemberRecord* rec) {
  // Threads calling this together can read the same last ID and get the same row twice, but no row
  // is skipped.
  KS_EXPORT_BODY(0, return rec ? g_lastMember.FindNext(kMembers, rec, 0) : 0;)
}
