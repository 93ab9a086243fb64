// What the record calls of potdprov share: the module's table store, the
// per-thread find positions, record field access and the access-error report.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ks/records_postoffice.h"
#include "ks/tab/block_file.h"

namespace potdprov {

// The tables of this module and how their failures are reported.
const ks::tab::TableStore& Store();

// Find positions, per thread and per kind of table (not per table): the
// number of the last line a FindNext examined, or one set by SetPosition.
enum class Kind { kPostoffice = 0, kMailbox = 1, kGroup = 2, kMember = 3 };
int32_t Position(Kind kind);
void SetPosition(Kind kind, int32_t value);

// A record's text field: up to its first NUL, never past its end.
template <size_t N>
std::string_view Text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Copies into a record's text field, cut to fit with its terminator.
template <size_t N>
void SetText(char (&field)[N], std::string_view value) {
  const size_t n = std::min(value.size(), N - 1);
  std::memcpy(field, value.data(), n);
  field[n] = '\0';
}

// A text written into a table must not hold a TAB, CR or LF: it would forge
// columns or lines.
inline bool IsCleanText(std::string_view text) {
  return text.find_first_of("\t\r\n") == std::string_view::npos;
}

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

// ---- template implementation ----

template <typename Take>
FindResult FindNextLine(const std::string& table, Kind kind, Take take) {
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
  } visitor(take, Position(kind));
  const ks::tab::ReadOutcome outcome = ks::tab::ReadTable(Store(), table, visitor);
  switch (outcome.status) {
    case ks::tab::ReadStatus::kNotOpened:
      return FindResult::kNotOpened;
    case ks::tab::ReadStatus::kFailed:
      return FindResult::kFailed;
    case ks::tab::ReadStatus::kRead:
      break;
  }
  SetPosition(kind, visitor.position);
  return visitor.found ? FindResult::kFound : FindResult::kEnd;
}

}  // namespace potdprov
