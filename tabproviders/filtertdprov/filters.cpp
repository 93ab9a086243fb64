// The filter table of a scope: <scope>\FILTER.TAB, one filter per line,
// "Column1 TAB Column2 TAB Column3 TAB Column4 TAB Column5 TAB Column6", in the
// order the filters apply. Column1 is the filter's id and names its task table
// (ACTIONS\<Column1>.TAB in the scope folder); Column3 names its criteria table
// (CRITERIA\<Column3>.TAB).
#include <array>
#include <string>
#include <vector>

#include "filtertdprov_internal.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/records_filter.h"
#include "ks/win.h"
#include "ksp/files.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace filtertdprov {
namespace {

using Split = std::array<std::string_view, 6>;

char* Bytes(FilterRecord* rec) { return reinterpret_cast<char*>(rec); }
const char* Bytes(const FilterRecord* rec) { return reinterpret_cast<const char*>(rec); }

bool EmptyOrPathComponent(std::string_view text) {
  return text.empty() || ks::IsSafePathComponent(text);
}

// A filter written to a table: clean columns, and the ids that name its task
// and criteria tables usable as file names.
bool IsWritableFilter(const FilterRecord& rec) {
  return IsWritable(kFilterFamily, Bytes(&rec)) &&
         EmptyOrPathComponent(TextField(kFilterFamily, Bytes(&rec), 0)) &&
         EmptyOrPathComponent(TextField(kFilterFamily, Bytes(&rec), 2));
}

// Whether one of names names the same file as id: ids name their tables, so
// they compare as the file system compares names (the Windows-1252 fold, under
// which "\xC9" and "\xE9" are one name), not as the table texts compare.
bool NamedBy(const std::vector<std::string>& names, std::string_view id) {
  for (const std::string& name : names) {
    if (ks::Cp1252EqualNoCase(name, id)) return true;
  }
  return false;
}

// The table ("CRITERIA" or "ACTIONS") of an id in a scope folder, which goes
// with its ".BAK" when the filter that names it goes.
void AddIdTable(const Scope& scope, const char* folder, std::string_view id,
                std::vector<ks::tab::DependentTable>* tables) {
  if (!ks::IsSafePathComponent(id)) return;
  tables->push_back({scope.prefix + folder + "\\" + std::string(id), {"TAB", "BAK"}});
}

// Moves the filters matching the match record to place P (from 1): the new
// filter's line goes where P - 1 of the other lines come before it, or at the
// end when there are fewer; the matching lines go.
int MoveFilterToPosition(const FilterRecord& match, const FilterRecord& rec) {
  Target target;
  if (!TargetOf(kFilterFamily, Bytes(&match), &target)) return 0;
  struct Move : ks::tab::TableEdit {
    const FilterRecord& match;
    const FilterRecord& rec;
    const Scope& scope;
    int32_t before;  // lines to keep in front of the filter
    int32_t kept = 0;
    bool placed = false;
    Move(const FilterRecord& m, const FilterRecord& r, const Scope& s)
        : match(m), rec(r), scope(s), before(r.FilterPosition - 1) {}
    void BlockTaken() override { MakeScopeFolders(kFilterFamily, scope, false); }
    void Line(std::string_view line, TableWriter& out) override {
      Split cols{};
      SplitLine(kFilterFamily, line, cols);
      if (Matches(kFilterFamily, Bytes(&match), cols, kFilterFamily.comparedByOthers)) return;
      if (!placed && kept == before) Place(out);
      PutColumns(kFilterFamily, cols, out);
      ++kept;
    }
    void End(TableWriter& out) override {
      if (!placed) Place(out);
    }
    void Place(TableWriter& out) {
      PutRecordLine(kFilterFamily, Bytes(&rec), out);
      placed = true;
    }
  } move(match, rec, target.scope);
  return ks::tab::RunWriteCycle(Store(), target.table, move).status == WriteStatus::kApplied ? 1
                                                                                             : 0;
}

}  // namespace
}  // namespace filtertdprov

using namespace filtertdprov;

KS_EXPORT int FilterAdd(FilterRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || !IsWritableFilter(*rec)) return 0;
    const AddEvents events{kSourceFilter};
    return AddRecord(kFilterFamily, Bytes(rec), false, &events);
  })
}

KS_EXPORT int FilterGet(FilterRecord* rec) {
  KS_EXPORT_BODY(0, { return rec == nullptr ? 0 : GetRecord(kFilterFamily, Bytes(rec)); })
}

KS_EXPORT int FilterEdit(FilterRecord* match, FilterRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr || !IsWritableFilter(*rec)) return 0;
    if (!Store().Usable()) return 0;
    if (rec->FilterPosition > 0) return MoveFilterToPosition(*match, *rec);
    return EditRecord(kFilterFamily, Bytes(match), Bytes(rec));
  })
}

KS_EXPORT int FilterRemove(FilterRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    Target target;
    if (!TargetOf(kFilterFamily, Bytes(match), &target) || !Store().Usable()) return 0;
    struct Remove : ks::tab::TableEdit {
      const FilterRecord& match;
      const Scope& scope;
      std::vector<std::string> droppedIds;
      std::string lastDroppedCriteria;
      std::vector<std::string> keptIds;
      std::vector<std::string> keptCriteria;
      Remove(const FilterRecord& m, const Scope& s) : match(m), scope(s) {}
      void BlockTaken() override { MakeScopeFolders(kFilterFamily, scope, false); }
      // The tables of the removed filters go with them, unless a remaining
      // filter still names them; the match record's id goes too when no filter
      // names it any more (a task table left behind by an earlier remove).
      // The decision rests on the table as this change leaves it, made while
      // the block is held: no filter added meanwhile loses its tables.
      std::vector<ks::tab::DependentTable> RemovedTables() override {
        std::vector<std::string> ids = droppedIds;
        ids.emplace_back(TextField(kFilterFamily, Bytes(&match), 0));
        std::vector<ks::tab::DependentTable> tables;
        std::vector<std::string> taken;
        for (const std::string& id : ids) {
          if (id.empty() || NamedBy(keptIds, id) || NamedBy(taken, id)) continue;
          AddIdTable(scope, "ACTIONS", id, &tables);
          taken.push_back(id);
        }
        if (!droppedIds.empty() && !lastDroppedCriteria.empty() &&
            !NamedBy(keptCriteria, lastDroppedCriteria)) {
          AddIdTable(scope, "CRITERIA", lastDroppedCriteria, &tables);
        }
        return tables;
      }
      void Line(std::string_view line, TableWriter& out) override {
        Split cols{};
        SplitLine(kFilterFamily, line, cols);
        if (Matches(kFilterFamily, Bytes(&match), cols, kFilterFamily.comparedByOthers)) {
          droppedIds.emplace_back(cols[0]);
          lastDroppedCriteria = cols[2];
        } else {
          keptIds.emplace_back(cols[0]);
          keptCriteria.emplace_back(cols[2]);
          PutColumns(kFilterFamily, cols, out);
        }
      }
    } remove(*match, target.scope);

    const ks::tab::WriteOutcome outcome = ks::tab::RunWriteCycle(Store(), target.table, remove);
    switch (outcome.status) {
      case WriteStatus::kApplied:
        break;
      case WriteStatus::kNotBlocked:
        ReportFilterEvent(kSourceFilterRemove,
                          "Unable to block during filter delete operation %s\n", target.table);
        return 0;
      case WriteStatus::kMissing:
      case WriteStatus::kOpenFailed:
        ReportFilterEvent(kSourceFilterRemove,
                          "Unable to locate Filter.tab during delete operation %s\n",
                          Store().FileOf(target.table, "TAB"));
        return 0;
      case WriteStatus::kFailed:
        return 0;
    }
    return remove.droppedIds.empty() ? 0 : 1;
  })
}

KS_EXPORT int FilterFindFirst(FilterRecord* rec) {
  KS_EXPORT_BODY(0, { return rec == nullptr ? 0 : FindFirstRecord(kFilterFamily, Bytes(rec)); })
}

KS_EXPORT int FilterFindNext(FilterRecord* rec) {
  KS_EXPORT_BODY(0, { return rec == nullptr ? 0 : FindNextRecord(kFilterFamily, Bytes(rec)); })
}
