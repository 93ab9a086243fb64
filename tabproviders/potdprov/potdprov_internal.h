// What the record calls of potdprov share: the module's table store, the
// per-thread find positions, record field access and the access-error report.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ks/reads_as_any.h"
#include "ks/records_postoffice.h"
#include "kstab/block_file.h"

namespace potdprov {

// The tables of this module and how their failures are reported.
const ks::tab::TableStore& Store();

// Find positions, per thread and per kind of table (not per table): the
// number of the last line a FindNext examined, or one set by SetPosition.
enum class Kind { kPostoffice = 0, kMailbox = 1, kGroup = 2, kMember = 3 };
int32_t Position(Kind kind);
void SetPosition(Kind kind, int32_t value);

// A record's text field: up to its first NUL, and never more than N - 1
// characters, as the field holds with its terminator (a field without a NUL
// is read up to its width, and what is written from it reads back whole).
template <size_t N>
std::string_view Text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N - 1));
}

// Copies into a record's text field, cut to fit with its terminator.
template <size_t N>
void SetText(char (&field)[N], std::string_view value) {
  const size_t n = std::min(value.size(), N - 1);
  if (n > 0) std::memcpy(field, value.data(), n);  // an empty text may have no data
  field[n] = '\0';
}

// A text written into a table must not hold a TAB, CR or LF: it would forge
// columns or lines.
inline bool IsCleanText(std::string_view text) {
  return text.find_first_of("\t\r\n") == std::string_view::npos;
}

// A text that identifies a line (a field its removal matches by) must name
// it alone: empty matches every line, and "(Nil)" is "any" in the database
// providers, so a record moved between the stores keeps its meaning.
inline bool IsIdentifying(std::string_view text) { return !ks::ReadsAsAny(text); }

// A value that becomes one component of a path: one plain name, never "." or
// "..", no separator, control or reserved character.
bool IsPathComponent(std::string_view text);

// As IsPathComponent, or empty.
inline bool IsEmptyOrPathComponent(std::string_view text) {
  return text.empty() || IsPathComponent(text);
}

// A column as the writers compare it: read into a buffer of 1024 bytes, so a
// longer column compares as empty.
inline std::string_view Compared(std::string_view column, size_t bufferSize = 1024) {
  return column.size() >= bufferSize ? std::string_view() : column;
}

// A criterion that is empty matches every line.
inline bool Matches(std::string_view criterion, std::string_view column) {
  return criterion.empty() || ks::tab::EqualNoCase(column, criterion);
}

// The columns of a line of a table of N columns (a short line repeats its last
// column).
template <size_t N>
using Columns = std::array<std::string_view, N>;
template <size_t N>
Columns<N> Split(std::string_view line) {
  Columns<N> cols;
  ks::tab::SplitColumns(line, cols);
  return cols;
}

// The table of a postoffice's folder, "POSTOFFICES\<postoffice>\<name>"; empty
// when the postoffice cannot name a folder.
std::string PostofficeTable(std::string_view postoffice, std::string_view name);

// The number of lines of a table (every line counts, empty ones too), read
// without waiting for a block; -1 when the table cannot be read.
int CountLines(const std::string& table);

// Reports why a file could not be accessed, naming the account the thread runs
// as; error is the system's error number. Returns 1.
int ReportAccessError(const std::string& resource, uint32_t error);

// The result of FindNext over a table from the thread's position of a kind:
// take is given the lines after the position, in order, until it accepts one
// (returns true). The position then names the last line examined; at the end
// of the table it names the last line. Empty lines count but are never given.
enum class FindResult { kFound, kEnd, kNotOpened, kFailed };
template <typename Take>
FindResult FindNextLine(const std::string& table, Kind kind, Take take);

// Like FindNextLine from the top of the table, leaving every find position as
// it is: the first line take accepts.
template <typename Take>
FindResult FindFirstLine(const std::string& table, Take take);

// ---- Write cycles over a table of N columns ----
// Every line that is not empty is split into the table's columns; a line that
// stays is written back normalised. matches(cols) picks the lines an operation
// is about; put(out) writes the record's own line.

struct AddOutcome {
  ks::tab::WriteOutcome write{};
  bool duplicate = false;  // a line matched: nothing was added
  bool created = false;    // the table was missing and was made holding the line
};
struct NoBlockHook {
  void operator()() const {}
};
struct NoDependents {
  std::vector<ks::tab::DependentTable> operator()(int /*removed*/) const { return {}; }
};

// Appends the record's line unless a line matches; a missing table is created
// holding it. blockTaken runs once the table's block is held.
template <size_t N, typename Match, typename Put, typename Hook = NoBlockHook>
AddOutcome AddLine(const std::string& table, Match matches, Put put, Hook blockTaken = {});

// Writes the record's line in place of every matching line.
template <size_t N, typename Match, typename Put>
ks::tab::WriteOutcome ReplaceLines(const std::string& table, Match matches, Put put);

// Drops every matching line; removed counts them. dependents(count) names the
// tables that go with the removed lines (each under its own block, with the
// change: see ks::tab::TableEdit::RemovedTables).
template <size_t N, typename Match, typename Dependents = NoDependents>
ks::tab::WriteOutcome RemoveLines(const std::string& table, Match matches, int* removed = nullptr,
                                  Dependents dependents = {});

// ---- template implementation ----

namespace detail {

// Reads the table, giving take the lines after start until it accepts one;
// position names the last line examined.
template <typename Take>
FindResult ScanLines(const std::string& table, int32_t start, Take& take, int32_t& position) {
  struct Visitor : ks::tab::LineVisitor {
    Take& take;
    int32_t start;
    int32_t position;
    bool found = false;
    Visitor(Take& t, int32_t p) : take(t), start(p), position(p) {}
    bool Line(std::string_view line, int number) override {
      if (number <= start) return true;
      position = number;
      if (line.empty() || !take(line)) return true;
      found = true;
      return false;
    }
  } visitor(take, start);
  const ks::tab::ReadOutcome outcome = ks::tab::ReadTable(Store(), table, visitor);
  switch (outcome.status) {
    case ks::tab::ReadStatus::kNotOpened:
      return FindResult::kNotOpened;
    case ks::tab::ReadStatus::kFailed:
      return FindResult::kFailed;
    case ks::tab::ReadStatus::kRead:
      break;
  }
  position = visitor.position;
  return visitor.found ? FindResult::kFound : FindResult::kEnd;
}

}  // namespace detail

template <typename Take>
FindResult FindNextLine(const std::string& table, Kind kind, Take take) {
  int32_t position = 0;
  const FindResult r = detail::ScanLines(table, Position(kind), take, position);
  if (r == FindResult::kFound || r == FindResult::kEnd) SetPosition(kind, position);
  return r;
}

template <typename Take>
FindResult FindFirstLine(const std::string& table, Take take) {
  int32_t position = 0;
  return detail::ScanLines(table, 0, take, position);
}

template <size_t N, typename Match, typename Put, typename Hook>
AddOutcome AddLine(const std::string& table, Match matches, Put put, Hook blockTaken) {
  struct Add : ks::tab::TableEdit {
    Match& matches;
    Put& put;
    Hook& hook;
    AddOutcome& result;
    Add(Match& m, Put& p, Hook& h, AddOutcome& r) : matches(m), put(p), hook(h), result(r) {}
    void BlockTaken() override { hook(); }
    void Line(std::string_view line, ks::tab::TableWriter& out) override {
      const Columns<N> cols = Split<N>(line);
      if (matches(cols)) result.duplicate = true;
      out.PutLine(cols);
    }
    void End(ks::tab::TableWriter& out) override {
      if (!result.duplicate) put(out);
    }
    bool CreateWhenMissing(ks::tab::TableWriter& out) override {
      result.created = true;
      put(out);
      return true;
    }
  };
  AddOutcome result;
  Add add(matches, put, blockTaken, result);
  result.write = ks::tab::RunWriteCycle(Store(), table, add);
  return result;
}

template <size_t N, typename Match, typename Put>
ks::tab::WriteOutcome ReplaceLines(const std::string& table, Match matches, Put put) {
  struct Replace : ks::tab::TableEdit {
    Match& matches;
    Put& put;
    Replace(Match& m, Put& p) : matches(m), put(p) {}
    void Line(std::string_view line, ks::tab::TableWriter& out) override {
      const Columns<N> cols = Split<N>(line);
      if (matches(cols)) {
        put(out);
      } else {
        out.PutLine(cols);
      }
    }
  } replace(matches, put);
  return ks::tab::RunWriteCycle(Store(), table, replace);
}

template <size_t N, typename Match, typename Dependents>
ks::tab::WriteOutcome RemoveLines(const std::string& table, Match matches, int* removed,
                                  Dependents dependents) {
  struct Remove : ks::tab::TableEdit {
    Match& matches;
    Dependents& dependents;
    int removed = 0;
    Remove(Match& m, Dependents& d) : matches(m), dependents(d) {}
    std::vector<ks::tab::DependentTable> RemovedTables() override { return dependents(removed); }
    void Line(std::string_view line, ks::tab::TableWriter& out) override {
      const Columns<N> cols = Split<N>(line);
      if (matches(cols)) {
        ++removed;
      } else {
        out.PutLine(cols);
      }
    }
  } remove(matches, dependents);
  const ks::tab::WriteOutcome outcome = ks::tab::RunWriteCycle(Store(), table, remove);
  if (removed != nullptr) *removed = remove.removed;
  return outcome;
}

}  // namespace potdprov
