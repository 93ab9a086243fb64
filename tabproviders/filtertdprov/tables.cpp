// The record operations that every table family of filtertdprov shares, driven
// by the family's description of its columns.
#include <algorithm>
#include <array>
#include <cstring>

#include "filtertdprov_internal.h"
#include "ks/text.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace filtertdprov {

namespace {

constexpr size_t kMaxColumns = 6;
using Split = std::array<std::string_view, kMaxColumns>;

char* FieldAt(char* rec, size_t offset) { return rec + offset; }
const char* FieldAt(const char* rec, size_t offset) { return rec + offset; }

std::string_view BoundedText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

void SetText(char* rec, size_t offset, size_t size, std::string_view value) {
  const size_t n = std::min(value.size(), size - 1);
  std::memcpy(FieldAt(rec, offset), value.data(), n);
  FieldAt(rec, offset)[n] = '\0';
}

void SetInt(char* rec, size_t offset, int32_t value) {
  std::memcpy(FieldAt(rec, offset), &value, sizeof value);
}

bool HasTab(std::string_view line) { return line.find('\t') != std::string_view::npos; }

// The columns of a line as a reader takes them: each into its buffer (too long
// reads as empty), present when the line gives the column at all.
struct ReadColumns {
  Split text{};
  std::array<bool, kMaxColumns> present{};
};

ReadColumns ReadLine(const FamilySpec& spec, std::string_view line) {
  ReadColumns r;
  for (int i = 0; i < spec.columns; ++i) {
    const ks::tab::Column c = ks::tab::GetColumn(line, i + 1, spec.cols[i].buffer);
    r.text[i] = c.text;
    r.present[i] = c.present;
  }
  if (spec.tablessLineGivesOne && !HasTab(line)) {
    r.text[spec.columns - 1] = "1";
    r.present[spec.columns - 1] = true;
  }
  return r;
}

// Copies into the record every column the line gives.
void Fill(const FamilySpec& spec, char* rec, const ReadColumns& cols) {
  for (int i = 0; i < spec.columns; ++i) {
    if (!cols.present[i]) continue;
    const ColumnSpec& c = spec.cols[i];
    if (c.type == ColumnType::kInt) {
      SetInt(rec, c.offset, ks::tab::ParseInt(cols.text[i]));
    } else {
      SetText(rec, c.offset, c.size, cols.text[i]);
    }
  }
}

// Reads a table (waiting for its block) and hands its lines after start that
// are not empty to take until it accepts one. position names the last line
// examined.
enum class ScanResult { kFound, kEnd, kNotOpened, kFailed };
template <typename Take>
ScanResult Scan(const std::string& table, int32_t start, Take& take, int32_t* position,
                bool stopAtFirst) {
  struct Visitor : ks::tab::LineVisitor {
    Take& take;
    int32_t start;
    int32_t position;
    bool stopAtFirst;
    bool found = false;
    Visitor(Take& t, int32_t s, bool stop) : take(t), start(s), position(s), stopAtFirst(stop) {}
    bool Line(std::string_view line, int number) override {
      if (number <= start) return true;
      position = number;
      if (line.empty() || !take(line)) return true;
      found = true;
      return !stopAtFirst;
    }
  } visitor(take, start, stopAtFirst);
  const ks::tab::ReadOutcome outcome = ks::tab::ReadTable(Store(), table, visitor);
  if (outcome.status == ks::tab::ReadStatus::kNotOpened) return ScanResult::kNotOpened;
  if (outcome.status == ks::tab::ReadStatus::kFailed) return ScanResult::kFailed;
  *position = visitor.position;
  return visitor.found ? ScanResult::kFound : ScanResult::kEnd;
}

// Matching on columns as a reader takes them.
bool MatchesRead(const FamilySpec& spec, const char* rec, const ReadColumns& cols, int compared) {
  return Matches(spec, rec, cols.text, compared);
}

}  // namespace

std::string_view TextField(const FamilySpec& spec, const char* rec, int column) {
  const ColumnSpec& c = spec.cols[column];
  return BoundedText(FieldAt(rec, c.offset), c.size);
}

int32_t IntField(const FamilySpec& spec, const char* rec, int column) {
  int32_t value = 0;
  std::memcpy(&value, FieldAt(rec, spec.cols[column].offset), sizeof value);
  return value;
}

bool TargetOf(const FamilySpec& spec, const char* rec, Target* target) {
  const std::string_view po = BoundedText(FieldAt(rec, spec.postofficeOffset), 128);
  const std::string_view mb = BoundedText(FieldAt(rec, spec.mailboxOffset), 128);
  if (!ScopeOf(po, mb, &target->scope)) return false;
  target->table = target->scope.prefix + spec.name;
  if (spec.byId) {
    const std::string_view id = BoundedText(FieldAt(rec, spec.idOffset), spec.idSize);
    if (!IsPathComponent(id)) return false;
    target->table.append("\\").append(id);
  }
  return true;
}

bool IsWritable(const FamilySpec& spec, const char* rec, bool skipColumn1) {
  for (int i = skipColumn1 ? 1 : 0; i < spec.columns; ++i) {
    if (spec.cols[i].type != ColumnType::kText) continue;
    if (TextField(spec, rec, i).find_first_of("\t\r\n") != std::string_view::npos) return false;
  }
  return true;
}

void SplitLine(const FamilySpec& spec, std::string_view line, std::span<std::string_view, 6> cols) {
  ks::tab::SplitColumns(line, cols.first(static_cast<size_t>(spec.columns)));
  if (spec.tablessLineGivesOne && !HasTab(line)) cols[spec.columns - 1] = "1";
}

bool Matches(const FamilySpec& spec, const char* rec, std::span<const std::string_view, 6> cols,
             int compared) {
  for (int i = 0; i < compared; ++i) {
    const ColumnSpec& c = spec.cols[i];
    // A column longer than a reader's buffer reads as empty.
    const std::string_view column = cols[i].size() >= c.buffer ? std::string_view() : cols[i];
    if (c.type == ColumnType::kInt) {
      const int32_t want = IntField(spec, rec, i);
      if (want != -1 && ks::tab::ParseInt(column) != want) return false;
    } else {
      const std::string_view want = TextField(spec, rec, i);
      if (!want.empty() && !ks::tab::EqualNoCase(column, want)) return false;
    }
  }
  return true;
}

void PutRecordLine(const FamilySpec& spec, const char* rec, TableWriter& out, const std::string* column1) {
  out.BeginLine();
  for (int i = 0; i < spec.columns; ++i) {
    if (i > 0) out.PutTab();
    if (i == 0 && column1 != nullptr) {
      out.Put(*column1);
    } else if (spec.cols[i].type == ColumnType::kInt) {
      out.PutInt(IntField(spec, rec, i));
    } else {
      out.Put(TextField(spec, rec, i));
    }
  }
}

void PutColumns(const FamilySpec& spec, std::span<const std::string_view, 6> cols, TableWriter& out) {
  out.PutLine(cols.first(static_cast<size_t>(spec.columns)));
}

int AddRecord(const FamilySpec& spec, char* rec, bool newId, const AddEvents* events) {
  Target target;
  if (!TargetOf(spec, rec, &target) || !IsWritable(spec, rec, newId)) return 0;
  if (!Store().Usable()) return 0;
  MakeScopeFolders(spec, target.scope, true);

  std::string id;
  if (newId) {
    char name[128];
    GenerateUniqueFileName(name, sizeof name);
    id = name;
    if (id.empty()) return 0;
  }
  struct Add : ks::tab::TableEdit {
    const FamilySpec& spec;
    const char* rec;
    const std::string* id;
    const AddEvents* events;
    const std::string& table;
    bool blockTaken = false;
    bool copying = false;
    bool created = false;
    bool duplicate = false;
    Add(const FamilySpec& s, const char* r, const std::string* i, const AddEvents* e, const std::string& t)
        : spec(s), rec(r), id(i), events(e), table(t) {}
    void BlockTaken() override { blockTaken = true; }
    void Line(std::string_view line, TableWriter& out) override {
      copying = true;
      Split cols{};
      SplitLine(spec, line, cols);
      if (Matches(spec, rec, cols, spec.comparedByOthers)) duplicate = true;
      PutColumns(spec, cols, out);
    }
    void End(TableWriter& out) override {
      copying = true;
      if (!duplicate) PutRecordLine(spec, rec, out, id);
    }
    bool CreateWhenMissing(TableWriter& out) override {
      created = true;
      if (events != nullptr) {
        ReportFilterEvent(events->source, "KS-IF-100 creating new filter file %s\n",
                          Store().FileOf(table, "TAB"));
      }
      PutRecordLine(spec, rec, out, id);
      return true;
    }
  } add(spec, rec, newId ? &id : nullptr, events, target.table);

  const ks::tab::WriteOutcome outcome = ks::tab::RunWriteCycle(Store(), target.table, add);
  if (events != nullptr) {
    if (outcome.status == WriteStatus::kNotBlocked) {
      ReportFilterEvent(events->source, "KS-EF-100 Could not access block file %s\n", target.table);
    } else if (outcome.status == WriteStatus::kFailed && add.blockTaken && !add.copying && !add.created) {
      // The table opened but its new copy could not be made.
      ReportFilterEvent(events->source, "KS-EF-100 unable to create Temp File %s\n",
                        Store().FileOf(target.table, "TMP"));
    }
  }
  if (outcome.status != WriteStatus::kApplied || add.duplicate) return 0;
  if (newId) SetText(rec, spec.cols[0].offset, spec.cols[0].size, id);
  return 1;
}

int GetRecord(const FamilySpec& spec, char* rec) {
  Target target;
  if (!TargetOf(spec, rec, &target) || !Store().Usable()) return 0;
  MakeScopeFolders(spec, target.scope, false);
  // Every matching line is copied in; the lines after it are compared with
  // the record as it then stands.
  auto take = [&spec, rec](std::string_view line) {
    const ReadColumns cols = ReadLine(spec, line);
    if (!MatchesRead(spec, rec, cols, spec.comparedByGet)) return false;
    Fill(spec, rec, cols);
    return true;
  };
  int32_t position = 0;
  return Scan(target.table, 0, take, &position, false) == ScanResult::kFound ? 1 : 0;
}

int FindNextRecord(const FamilySpec& spec, char* rec) {
  Target target;
  if (!TargetOf(spec, rec, &target) || !Store().Usable()) return 0;
  MakeScopeFolders(spec, target.scope, false);
  auto take = [&spec, rec](std::string_view line) {
    const ReadColumns cols = ReadLine(spec, line);
    if (!MatchesRead(spec, rec, cols, spec.comparedByOthers)) return false;
    Fill(spec, rec, cols);
    return true;
  };
  int32_t position = 0;
  const ScanResult r = Scan(target.table, Position(spec.kind), take, &position, true);
  if (r == ScanResult::kFound || r == ScanResult::kEnd) SetPosition(spec.kind, position);
  return r == ScanResult::kFound ? 1 : 0;
}

int FindFirstRecord(const FamilySpec& spec, char* rec) {
  SetPosition(spec.kind, 0);
  return FindNextRecord(spec, rec);
}

int EditRecord(const FamilySpec& spec, const char* match, const char* rec) {
  Target target;
  if (!TargetOf(spec, match, &target) || !IsWritable(spec, rec)) return 0;
  if (!Store().Usable()) return 0;
  struct Replace : ks::tab::TableEdit {
    const FamilySpec& spec;
    const char* match;
    const char* rec;
    const Scope& scope;
    Replace(const FamilySpec& s, const char* m, const char* r, const Scope& sc)
        : spec(s), match(m), rec(r), scope(sc) {}
    void BlockTaken() override { MakeScopeFolders(spec, scope, false); }
    void Line(std::string_view line, TableWriter& out) override {
      Split cols{};
      SplitLine(spec, line, cols);
      if (Matches(spec, match, cols, spec.comparedByOthers)) {
        PutRecordLine(spec, rec, out);
      } else {
        PutColumns(spec, cols, out);
      }
    }
  } replace(spec, match, rec, target.scope);
  return ks::tab::RunWriteCycle(Store(), target.table, replace).status == WriteStatus::kApplied ? 1 : 0;
}

int RemoveRecord(const FamilySpec& spec, const char* match) {
  Target target;
  if (!TargetOf(spec, match, &target) || !Store().Usable()) return 0;
  struct Remove : ks::tab::TableEdit {
    const FamilySpec& spec;
    const char* match;
    const Scope& scope;
    int removed = 0;
    Remove(const FamilySpec& s, const char* m, const Scope& sc) : spec(s), match(m), scope(sc) {}
    void BlockTaken() override { MakeScopeFolders(spec, scope, false); }
    void Line(std::string_view line, TableWriter& out) override {
      Split cols{};
      SplitLine(spec, line, cols);
      if (Matches(spec, match, cols, spec.comparedByOthers)) {
        ++removed;
      } else {
        PutColumns(spec, cols, out);
      }
    }
  } remove(spec, match, target.scope);
  const auto outcome = ks::tab::RunWriteCycle(Store(), target.table, remove);
  return outcome.status == WriteStatus::kApplied && remove.removed > 0 ? 1 : 0;
}

}  // namespace filtertdprov
