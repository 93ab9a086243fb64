// The record operations that every table family of filtertdprov shares, driven
// by the family's description of its columns.
#include <algorithm>
#include <array>
#include <cstring>

#include "filtertdprov_internal.h"
#include "ks/module.h"
#include "ks/text.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace filtertdprov {

namespace {

// Every family uses only the first `columns` of these six slots, so six is the widest family the
// shared code can handle.
constexpr size_t kMaxColumns = 6;
using Split = std::array<std::string_view, kMaxColumns>;

// Field offsets come from the family's ColumnDef, so rec must point at a record of that family's
// type.
char* FieldAt(char* rec, size_t offset) { return rec + offset; }
const char* FieldAt(const char* rec, size_t offset) { return rec + offset; }

// A record's text field: what it holds up to its first NUL, and never more
// than size - 1 characters, as the field can hold with its terminator (a
// caller's field without a NUL is read up to its width, not past it, and what
// is written from it reads back whole).
std::string_view BoundedText(const char* field, size_t size) {
  // size must be at least 1; for a 128-byte field at most 127 characters are read, even if the
  // field has no NUL.
  return std::string_view(field, strnlen(field, size - 1));
}

void SetText(char* rec, size_t offset, size_t size, std::string_view value) {
  // Text is cut to the field's width and always terminated: in an 8-byte field "abcdefghij" is
  // stored as "abcdefg" followed by a NUL at index 7.
  const size_t n = std::min(value.size(), size - 1);
  if (n > 0) std::memcpy(FieldAt(rec, offset), value.data(), n);  // an empty text may have no data
  FieldAt(rec, offset)[n] = '\0';
}

void SetInt(char* rec, size_t offset, int32_t value) {
  // memcpy writes the integer at any byte offset, without needing the field to be aligned for
  // int32_t.
  std::memcpy(FieldAt(rec, offset), &value, sizeof value);
}

bool HasTab(std::string_view line) { return line.find('\t') != std::string_view::npos; }

// The columns of a line as a reader takes them: each into its buffer (too long
// reads as empty), present when the line gives the column at all.
struct ReadColumns {
  // Only the first family.columns entries are filled; the rest stay empty.
  Split text{};
  std::array<bool, kMaxColumns> present{};
};

ReadColumns ReadLine(const TableFamily& family, std::string_view line) {
  ReadColumns r;
  for (int i = 0; i < family.columns; ++i) {
    // GetColumn numbers columns from 1, hence i + 1.
    const ks::tab::Column c = ks::tab::GetColumn(line, i + 1, family.cols[i].buffer);
    r.text[i] = c.text;
    r.present[i] = c.writes();
  }
  // For families that take a tabless line as giving its last column, that column reads "1"
  // whatever GetColumn returned for it.
  if (family.tablessLineGivesOne && !HasTab(line)) {
    r.text[family.columns - 1] = "1";
    r.present[family.columns - 1] = true;
  }
  return r;
}

// Copies into the record every column the line gives.
void Fill(const TableFamily& family, char* rec, const ReadColumns& cols) {
  // Columns the line does not give keep the record's current values; integer columns go through
  // ParseInt.
  for (int i = 0; i < family.columns; ++i) {
    if (!cols.present[i]) continue;
    const ColumnDef& c = family.cols[i];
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
// With stopAtFirst false every line after start is offered to take, and found is set if any is
// accepted; with it true, reading stops at the first accepted line.
template <typename Take>
ScanResult Scan(const std::string& table, int32_t start, Take& take, int32_t* position,
                bool stopAtFirst) {
  struct Visitor : ks::tab::LineVisitor {
    Take& take;
    int32_t start;
    int32_t position;
    bool stopAtFirst;
    bool found = false;
    // position starts at start, so when no line lies after start the caller gets start back.
    Visitor(Take& t, int32_t s, bool stop) : take(t), start(s), position(s), stopAtFirst(stop) {}
    bool Line(std::string_view line, int number) override {
      // Lines already examined by an earlier scan are skipped by number.
      if (number <= start) return true;
      // position advances even over empty or rejected lines, so a later scan from it does not
      // offer them again.
      position = number;
      if (line.empty() || !take(line)) return true;
      found = true;
      return !stopAtFirst;
    }
  } visitor(take, start, stopAtFirst);
  const ks::tab::ReadOutcome outcome = ks::tab::ReadTable(Store(), table, visitor);
  // When the table did not open or reading failed, *position is left as it was.
  if (outcome.status == ks::tab::ReadStatus::kNotOpened) return ScanResult::kNotOpened;
  if (outcome.status == ks::tab::ReadStatus::kFailed) return ScanResult::kFailed;
  *position = visitor.position;
  return visitor.found ? ScanResult::kFound : ScanResult::kEnd;
}

// Matching on columns as a reader takes them.
bool MatchesRead(const TableFamily& family, const char* rec, const ReadColumns& cols,
                 int compared) {
  return Matches(family, rec, cols.text, compared);
}

}  // namespace

std::string_view TextField(const TableFamily& family, const char* rec, int column) {
  const ColumnDef& c = family.cols[column];
  return BoundedText(FieldAt(rec, c.offset), c.size);
}

int32_t IntField(const TableFamily& family, const char* rec, int column) {
  int32_t value = 0;
  std::memcpy(&value, FieldAt(rec, family.cols[column].offset), sizeof value);
  return value;
}

// ScopeOf decides from the postoffice and mailbox whether the record names a usable scope; the
// table is the scope's prefix plus the family name, plus "\" and the record's id for families kept
// one table per id.
bool TargetOf(const TableFamily& family, const char* rec, Target* target) {
  const std::string_view po = BoundedText(FieldAt(rec, family.postofficeOffset), 128);
  const std::string_view mb = BoundedText(FieldAt(rec, family.mailboxOffset), 128);
  if (!ScopeOf(po, mb, &target->scope)) return false;
  target->table = target->scope.prefix + family.name;
  if (family.byId) {
    const std::string_view id = BoundedText(FieldAt(rec, family.idOffset), family.idSize);
    // An id that is not a safe path component fails the whole lookup, so no table outside the
    // scope is named.
    if (!ks::IsSafePathComponent(id)) return false;
    target->table.append("\\").append(id);
  }
  return true;
}

// Tab, CR or LF in a text column would split it into extra columns or lines when written;
// skipColumn1 is for an add whose column 1 will be replaced by a generated id.
bool IsWritable(const TableFamily& family, const char* rec, bool skipColumn1) {
  for (int i = skipColumn1 ? 1 : 0; i < family.columns; ++i) {
    if (family.cols[i].type != ColumnType::kText) continue;
    if (TextField(family, rec, i).find_first_of("\t\r\n") != std::string_view::npos) return false;
  }
  return true;
}

void SplitLine(const TableFamily& family, std::string_view line,
               std::span<std::string_view, 6> cols) {
  ks::tab::SplitColumns(line, cols.first(static_cast<size_t>(family.columns)));
  // Slots past family.columns are left as the caller set them.
  if (family.tablessLineGivesOne && !HasTab(line)) cols[family.columns - 1] = "1";
}

bool Matches(const TableFamily& family, const char* rec, std::span<const std::string_view, 6> cols,
             int compared) {
  // Only the first `compared` columns count; an integer of -1 or an empty text in the record
  // matches any line, and text is compared without regard to case.
  for (int i = 0; i < compared; ++i) {
    const ColumnDef& c = family.cols[i];
    // A column longer than a reader's buffer reads as empty.
    const std::string_view column = cols[i].size() >= c.buffer ? std::string_view() : cols[i];
    if (c.type == ColumnType::kInt) {
      const int32_t want = IntField(family, rec, i);
      if (want != -1 && ks::tab::ParseInt(column) != want) return false;
    } else {
      const std::string_view want = TextField(family, rec, i);
      if (!want.empty() && !ks::tab::EqualNoCase(column, want)) return false;
    }
  }
  return true;
}

void PutRecordLine(const TableFamily& family, const char* rec, TableWriter& out,
                   const std::string* column1) {
  out.BeginLine();
  for (int i = 0; i < family.columns; ++i) {
    if (i > 0) out.PutTab();
    // column1, when given, takes the place of the record's first column; a new id is written this
    // way.
    if (i == 0 && column1 != nullptr) {
      out.Put(*column1);
    } else if (family.cols[i].type == ColumnType::kInt) {
      out.PutInt(IntField(family, rec, i));
    } else {
      out.Put(TextField(family, rec, i));
    }
  }
}

void PutColumns(const TableFamily& family, std::span<const std::string_view, 6> cols,
                TableWriter& out) {
  // Copied lines go back through SplitLine, so a tabless line is rewritten with its last column
  // "1" written out.
  out.PutLine(cols.first(static_cast<size_t>(family.columns)));
}

// Returns 1 when the record was appended, 0 when it was rejected, a line already matched it, or
// the write cycle did not apply.
int AddRecord(const TableFamily& family, char* rec, bool newId, const AddEvents* events) {
  Target target;
  if (!TargetOf(family, rec, &target) || !IsWritable(family, rec, newId)) return 0;
  if (!Store().Usable()) return 0;
  MakeScopeFolders(family, target.scope, true);

  std::string id;
  if (newId) {
    char name[128];
    GenerateUniqueFileName(name, sizeof name);
    id = name;
    // An empty generated name fails the add before the table is touched.
    if (id.empty()) return 0;
  }
  struct Add : ks::tab::TableEdit {
    const TableFamily& family;
    const char* rec;
    const std::string* id;
    const AddEvents* events;
    const std::string& table;
    // The flags record how far the write cycle got, so that a failure can be reported against the
    // right file.
    bool blockTaken = false;
    bool copying = false;
    bool created = false;
    bool duplicate = false;
    Add(const TableFamily& s, const char* r, const std::string* i, const AddEvents* e,
        const std::string& t)
        : family(s), rec(r), id(i), events(e), table(t) {}
    void BlockTaken() override { blockTaken = true; }
    void Line(std::string_view line, TableWriter& out) override {
      copying = true;
      Split cols{};
      SplitLine(family, line, cols);
      // A line counts as a duplicate on the comparedByOthers columns, with the record's -1 and
      // empty values matching anything; every existing line is still copied.
      if (Matches(family, rec, cols, family.comparedByOthers)) duplicate = true;
      PutColumns(family, cols, out);
    }
    void End(TableWriter& out) override {
      copying = true;
      if (!duplicate) PutRecordLine(family, rec, out, id);
    }
    bool CreateWhenMissing(TableWriter& out) override {
      created = true;
      if (events != nullptr) {
        ReportFilterEvent(events->source, "KS-IF-100 creating new filter file %s\n",
                          Store().FileOf(table, "TAB"));
      }
      PutRecordLine(family, rec, out, id);
      return true;
    }
  } add(family, rec, newId ? &id : nullptr, events, target.table);

  const ks::tab::WriteOutcome outcome = ks::tab::RunWriteCycle(Store(), target.table, add);
  if (events != nullptr) {
    if (outcome.status == WriteStatus::kNotBlocked) {
      ReportFilterEvent(events->source, "KS-EF-100 Could not access block file %s\n", target.table);
    } else if (outcome.status == WriteStatus::kFailed && add.blockTaken && !add.copying &&
               !add.created) {
      // The table opened but its new copy could not be made.
      ReportFilterEvent(events->source, "KS-EF-100 unable to create Temp File %s\n",
                        Store().FileOf(target.table, "TMP"));
    }
  }
  if (outcome.status != WriteStatus::kApplied || add.duplicate) return 0;
  // The generated id is written into the caller's record only after a successful add, so a failed
  // add leaves the record as it was passed.
  if (newId) SetText(rec, family.cols[0].offset, family.cols[0].size, id);
  return 1;
}

// Scans every line, and does not touch the family's find position.
int GetRecord(const TableFamily& family, char* rec) {
  Target target;
  if (!TargetOf(family, rec, &target) || !Store().Usable()) return 0;
  MakeScopeFolders(family, target.scope, false);
  // Every matching line is copied in; the lines after it are compared with
  // the record as it then stands.
  auto take = [&family, rec](std::string_view line) {
    const ReadColumns cols = ReadLine(family, line);
    if (!MatchesRead(family, rec, cols, family.comparedByGet)) return false;
    Fill(family, rec, cols);
    return true;
  };
  // Scan needs somewhere to write position, but GetRecord does not use it.
  int32_t position = 0;
  return Scan(target.table, 0, take, &position, false) == ScanResult::kFound ? 1 : 0;
}

// The record is both pattern and result: after a match it holds the line's values, and a following
// call matches against those unless the caller resets it.
int FindNextRecord(const TableFamily& family, char* rec) {
  Target target;
  if (!TargetOf(family, rec, &target) || !Store().Usable()) return 0;
  MakeScopeFolders(family, target.scope, false);
  auto take = [&family, rec](std::string_view line) {
    const ReadColumns cols = ReadLine(family, line);
    if (!MatchesRead(family, rec, cols, family.comparedByOthers)) return false;
    Fill(family, rec, cols);
    return true;
  };
  int32_t position = 0;
  const ScanResult r = Scan(target.table, Position(family.kind), take, &position, true);
  // After kEnd the saved position is the last line, so further calls return 0 until FindFirst
  // resets it or lines are appended.
  if (r == ScanResult::kFound || r == ScanResult::kEnd) SetPosition(family.kind, position);
  return r == ScanResult::kFound ? 1 : 0;
}

int FindFirstRecord(const TableFamily& family, char* rec) {
  SetPosition(family.kind, 0);
  return FindNextRecord(family, rec);
}

// The table and the lines to replace come from match, while rec supplies only the new content, and
// only rec is checked for tabs and line breaks; every matching line is replaced.
int EditRecord(const TableFamily& family, const char* match, const char* rec) {
  Target target;
  if (!TargetOf(family, match, &target) || !IsWritable(family, rec)) return 0;
  if (!Store().Usable()) return 0;
  struct Replace : ks::tab::TableEdit {
    const TableFamily& family;
    const char* match;
    const char* rec;
    const Scope& scope;
    Replace(const TableFamily& s, const char* m, const char* r, const Scope& sc)
        : family(s), match(m), rec(r), scope(sc) {}
    // Scope folders are made only once the table's block is held.
    void BlockTaken() override { MakeScopeFolders(family, scope, false); }
    void Line(std::string_view line, TableWriter& out) override {
      Split cols{};
      SplitLine(family, line, cols);
      if (Matches(family, match, cols, family.comparedByOthers)) {
        PutRecordLine(family, rec, out);
      } else {
        PutColumns(family, cols, out);
      }
    }
  } replace(family, match, rec, target.scope);
  // Returns 1 whenever the write cycle applies, even if no line matched.
  return ks::tab::RunWriteCycle(Store(), target.table, replace).status == WriteStatus::kApplied ? 1
                                                                                                : 0;
}

// Drops every line matching on the comparedByOthers columns, and returns 1 only when at least one
// was removed and the rewrite applied.
int RemoveRecord(const TableFamily& family, const char* match) {
  Target target;
  if (!TargetOf(family, match, &target) || !Store().Usable()) return 0;
  struct Remove : ks::tab::TableEdit {
    const TableFamily& family;
    const char* match;
    const Scope& scope;
    int removed = 0;
    Remove(const TableFamily& s, const char* m, const Scope& sc) : family(s), match(m), scope(sc) {}
    void BlockTaken() override { MakeScopeFolders(family, scope, false); }
    void Line(std::string_view line, TableWriter& out) override {
      Split cols{};
      SplitLine(family, line, cols);
      if (Matches(family, match, cols, family.comparedByOthers)) {
        ++removed;
      } else {
        PutColumns(family, cols, out);
      }
    }
  } remove(family, match, target.scope);
  const auto outcome = ks::tab::RunWriteCycle(Store(), target.table, remove);
  return outcome.status == WriteStatus::kApplied && remove.removed > 0 ? 1 : 0;
}

}  // namespace filtertdprov
