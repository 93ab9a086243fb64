// The PO_GROUP and GROUP_MEMBER tables. Both enumerate by a per-thread last ID.
// A group call reports a database failure as -1, a member call as 0 (the same
// as "not found").
#include "ks/module.h"
#include "podbprov_internal.h"
#include "podbprov_tables.h"

namespace podbprov {
namespace {

// Passed to every frame call of the group table as the result for a database failure, and returned
// directly for a null record.
constexpr int kGroupFailure = -1;
// Member calls share 0 with "not found", so a caller cannot tell a database failure from a missing
// row.
constexpr int kMemberFailure = 0;

// Short aliases for the table descriptions in podbprov_tables.h.
constexpr const dbframe::Table& kGroups = kGroupTable;
constexpr const dbframe::Table& kMembers = kMemberTable;

}  // namespace
}  // namespace podbprov

using namespace podbprov;

// A null record gives the failure value without touching the database.
KS_EXPORT int GroupAdd(GroupRecord* rec) {
  KS_EXPORT_BODY(kGroupFailure,
                 return rec ? dbframe::Add(kGroups, rec, kGroupFailure) : kGroupFailure;)
}

// Edit needs both the record to match and the new values; either one null fails.
KS_EXPORT int GroupEdit(GroupRecord* match, GroupRecord* values) {
  KS_EXPORT_BODY(kGroupFailure, return match && values
                                           ? dbframe::Edit(kGroups, match, values, kGroupFailure)
                                           : kGroupFailure;)
}

KS_EXPORT int GroupRemove(GroupRecord* rec) {
  KS_EXPORT_BODY(kGroupFailure,
                 return rec ? dbframe::Remove(kGroups, rec, kGroupFailure) : kGroupFailure;)
}

KS_EXPORT int GroupGet(GroupRecord* rec) {
  KS_EXPORT_BODY(kGroupFailure,
                 return rec ? dbframe::Get(kGroups, rec, kGroupFailure) : kGroupFailure;)
}

// Starts this thread's enumeration of groups; the ID it leaves in GroupLastId is where
// GroupFindNext goes on.
KS_EXPORT int GroupFindFirst(GroupRecord* rec) {
  KS_EXPORT_BODY(kGroupFailure,
                 return rec ? GroupLastId().FindFirst(kGroups, rec, kGroupFailure) : kGroupFailure;)
}

KS_EXPORT int GroupFindNext(GroupRecord* rec) {
  KS_EXPORT_BODY(kGroupFailure,
                 return rec ? GroupLastId().FindNext(kGroups, rec, kGroupFailure) : kGroupFailure;)
}

// From here on the member calls mirror the group calls, with 0 as their failure.
KS_EXPORT int GroupMemberAdd(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(kMemberFailure,
                 return rec ? dbframe::Add(kMembers, rec, kMemberFailure) : kMemberFailure;)
}

KS_EXPORT int GroupMemberEdit(GroupMemberRecord* match, GroupMemberRecord* values) {
  KS_EXPORT_BODY(kMemberFailure, return match && values
                                            ? dbframe::Edit(kMembers, match, values, kMemberFailure)
                                            : kMemberFailure;)
}

KS_EXPORT int GroupMemberRemove(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(kMemberFailure,
                 return rec ? dbframe::Remove(kMembers, rec, kMemberFailure) : kMemberFailure;)
}

KS_EXPORT int GroupMemberGet(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(kMemberFailure,
                 return rec ? dbframe::Get(kMembers, rec, kMemberFailure) : kMemberFailure;)
}

// Uses MemberLastId, separate from the groups' ID, so a thread can enumerate groups and members
// interleaved.
KS_EXPORT int GroupMemberFindFirst(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(
      kMemberFailure,
      return rec ? MemberLastId().FindFirst(kMembers, rec, kMemberFailure) : kMemberFailure;)
}

KS_EXPORT int GroupMemberFindNext(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(kMemberFailure, return rec ? MemberLastId().FindNext(kMembers, rec, kMemberFailure)
                                            : kMemberFailure;)
}
