// The filter-action, criteria and task tables and their calls.
//
//   filter action  <scope>\FILTER-ACTION.TAB, one table per scope, lines
//                  "Column1 TAB Column2 TAB ... Column6"; Column1 is an id the
//                  provider makes when it adds the action.
//   criteria       <scope>\CRITERIA\<CriteriaID>.TAB, lines
//                  "Column1 TAB Column2 TAB ... Column6" (Column1 and Column6 numbers).
//   task           <scope>\ACTIONS\<TaskID>.TAB (TaskID: the filter's id), lines
//                  "Column1 TAB ... Column5" (Column1 a number).
#include <cstddef>

#include "filtertdprov_internal.h"
#include "ks/module.h"
#include "ks/records_filter.h"
#include "ks/win.h"

namespace filtertdprov {

using T = ColumnType;

// A text column: the size is the record field's whole width with its terminator, and the buffer
// bounds what a reader takes from a stored line, so a stored column longer than the buffer reads
// as empty.
#define KS_TEXT(Rec, F, buffer) \
  ColumnDef { T::kText, offsetof(Rec, F), sizeof(Rec::F), buffer }
// An int column is always four bytes in the record, whatever its field declares; the buffer still
// bounds the stored text before it is read as a number.
#define KS_INT(Rec, F, buffer) \
  ColumnDef { T::kInt, offsetof(Rec, F), sizeof(int32_t), buffer }

// Get compares columns 1 to 5, so Column6 never decides which line Get copies. Add, Edit, Remove
// and FindNext compare all six. Of the four families only this one makes the postoffice and
// Mailboxes folders, so the others fail in a new postoffice until a filter has been added there.
const TableFamily kFilterFamily{
    .kind = Kind::kFilter,
    .name = "FILTER",
    .byId = false,
    .postofficeOffset = offsetof(FilterRecord, Postoffice),
    .mailboxOffset = offsetof(FilterRecord, Mailbox),
    .columns = 6,
    .cols = {KS_TEXT(FilterRecord, Column1, 1024), KS_INT(FilterRecord, Column2, 1024),
             KS_TEXT(FilterRecord, Column3, 1024), KS_TEXT(FilterRecord, Column4, 1024),
             KS_TEXT(FilterRecord, Column5, 128), KS_TEXT(FilterRecord, Column6, 1024)},
    .comparedByGet = 5,
    .comparedByOthers = 6,
    .makesOwnerFolders = true,
    .tablessLineGivesOne = false,
};

// This family has the filter table's column layout but makes no owner folders. ActionAdd asks for
// a new id, so the caller's Column1 is not the id that is stored.
const TableFamily kActionFamily{
    .kind = Kind::kAction,
    .name = "FILTER-ACTION",
    .byId = false,
    .postofficeOffset = offsetof(FilterActionRecord, Postoffice),
    .mailboxOffset = offsetof(FilterActionRecord, Mailbox),
    .columns = 6,
    .cols = {KS_TEXT(FilterActionRecord, Column1, 1024), KS_INT(FilterActionRecord, Column2, 1024),
             KS_TEXT(FilterActionRecord, Column3, 1024), KS_TEXT(FilterActionRecord, Column4, 1024),
             KS_TEXT(FilterActionRecord, Column5, 128), KS_TEXT(FilterActionRecord, Column6, 1024)},
    .comparedByGet = 5,
    .comparedByOthers = 6,
    .makesOwnerFolders = false,
    .tablessLineGivesOne = false,
};

// The table is chosen by CriteriaID under the CRITERIA folder. With comparedByOthers at 5, Column6
// is stored but never compared, so two criteria differing only there are duplicates. A line "7"
// with no TAB reads as Column1 7 and Column6 1.
const TableFamily kCriteriaFamily{
    .kind = Kind::kCriteria,
    .name = "CRITERIA",
    .byId = true,
    .idOffset = offsetof(CriteriaRecord, CriteriaID),
    .idSize = sizeof(CriteriaRecord::CriteriaID),
    .postofficeOffset = offsetof(CriteriaRecord, Postoffice),
    .mailboxOffset = offsetof(CriteriaRecord, Mailbox),
    .columns = 6,
    .cols = {KS_INT(CriteriaRecord, Column1, 1024), KS_TEXT(CriteriaRecord, Column2, 1024),
             KS_TEXT(CriteriaRecord, Column3, 2048), KS_TEXT(CriteriaRecord, Column4, 128),
             KS_TEXT(CriteriaRecord, Column5, 1024), KS_INT(CriteriaRecord, Column6, 1024)},
    .comparedByGet = 4,
    .comparedByOthers = 5,  // Column6 is never compared
    .makesOwnerFolders = false,
    .tablessLineGivesOne = true,
};

// There are only five columns: the sixth ColumnDef is an empty placeholder past `columns`. Get
// compares columns 1 to 4, so lines that differ only in Column5 cannot be told apart and the first
// one wins.
const TableFamily kTaskFamily{
    .kind = Kind::kTask,
    .name = "ACTIONS",
    .byId = true,
    .idOffset = offsetof(TaskRecord, TaskID),
    .idSize = sizeof(TaskRecord::TaskID),
    .postofficeOffset = offsetof(TaskRecord, Postoffice),
    .mailboxOffset = offsetof(TaskRecord, Mailbox),
    .columns = 5,
    .cols = {KS_INT(TaskRecord, Column1, 1024), KS_TEXT(TaskRecord, Column2, 1024),
             KS_TEXT(TaskRecord, Column3, 1024), KS_TEXT(TaskRecord, Column4, 128),
             KS_TEXT(TaskRecord, Column5, 1024), ColumnDef{}},
    .comparedByGet = 4,
    .comparedByOthers = 5,
    .makesOwnerFolders = false,
    .tablessLineGivesOne = false,
};

#undef KS_TEXT
#undef KS_INT

}  // namespace filtertdprov

using namespace filtertdprov;

namespace {

// The record operations see records only as bytes and find fields by the family's offsets, so each
// call must pair a record type with its own family.
template <typename Rec>
char* Bytes(Rec* rec) {
  return reinterpret_cast<char*>(rec);
}

}  // namespace

// ---- Filter actions ----

KS_EXPORT int ActionAdd(FilterActionRecord* rec) {
  // A null record gives 0, the same as a failed call. newId true: Column1 becomes a new unique
  // name, written back into the record when the line was added.
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return AddRecord(kActionFamily, Bytes(rec), true);
  })
}

KS_EXPORT int ActionGet(FilterActionRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return GetRecord(kActionFamily, Bytes(rec));
  })
}

KS_EXPORT int ActionEdit(FilterActionRecord* match, FilterActionRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr) return 0;
    return EditRecord(kActionFamily, Bytes(match), Bytes(rec));
  })
}

// Every line matching the filled columns goes, and empty text or -1 matches anything. The call
// gives 0 when nothing was removed.
KS_EXPORT int ActionRemove(FilterActionRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    return RemoveRecord(kActionFamily, Bytes(match));
  })
}

// Find positions are kept per thread and per kind. FindFirst and FindNext on different scopes or
// ids share one line counter, so a walk must stay on one table.
KS_EXPORT int ActionFindFirst(FilterActionRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindFirstRecord(kActionFamily, Bytes(rec));
  })
}

KS_EXPORT int ActionFindNext(FilterActionRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindNextRecord(kActionFamily, Bytes(rec));
  })
}

// ---- Criteria ----

KS_EXPORT int CriteriaAdd(CriteriaRecord* rec) {
  // newId false: the caller's Column1, a number here, is stored as given. CriteriaID names the
  // table file and must be one path component.
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return AddRecord(kCriteriaFamily, Bytes(rec), false);
  })
}

KS_EXPORT int CriteriaGet(CriteriaRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return GetRecord(kCriteriaFamily, Bytes(rec));
  })
}

KS_EXPORT int CriteriaEdit(CriteriaRecord* match, CriteriaRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr) return 0;
    return EditRecord(kCriteriaFamily, Bytes(match), Bytes(rec));
  })
}

KS_EXPORT int CriteriaRemove(CriteriaRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    return RemoveRecord(kCriteriaFamily, Bytes(match));
  })
}

KS_EXPORT int CriteriaFindFirst(CriteriaRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindFirstRecord(kCriteriaFamily, Bytes(rec));
  })
}

KS_EXPORT int CriteriaFindNext(CriteriaRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindNextRecord(kCriteriaFamily, Bytes(rec));
  })
}

// ---- Tasks ----

KS_EXPORT int TaskAdd(TaskRecord* rec) {
  // TaskID is the filter's id: FilterRemove deletes this table when the last filter naming it
  // goes.
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return AddRecord(kTaskFamily, Bytes(rec), false);
  })
}

// Only columns 1 to 4 are compared, so a probe's Column5 is overwritten by the first line that
// matches them.
KS_EXPORT int TaskGet(TaskRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return GetRecord(kTaskFamily, Bytes(rec));
  })
}

KS_EXPORT int TaskEdit(TaskRecord* match, TaskRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr) return 0;
    return EditRecord(kTaskFamily, Bytes(match), Bytes(rec));
  })
}

KS_EXPORT int TaskRemove(TaskRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    return RemoveRecord(kTaskFamily, Bytes(match));
  })
}

KS_EXPORT int TaskFindFirst(TaskRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindFirstRecord(kTaskFamily, Bytes(rec));
  })
}

KS_EXPORT int TaskFindNext(TaskRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindNextRecord(kTaskFamily, Bytes(rec));
  })
}
