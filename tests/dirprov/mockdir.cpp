// A directory provider for dirprov's tests: keeps DirectoryRecords in memory
// (per process), matches criteria as the database provider does (an empty text
// or an EntryType of -1 matches anything), and journals every call to the file
// named by KESTRUM_MOCKDIR_JOURNAL. KESTRUM_MOCKDIR_RESULT, when set, is the
// result of every call instead. Built as mockdir (exporting SetPosition and
// GetLength) and mockdir_db (exporting DirectorySetPosition and
// DirectoryGetLength instead, as the database provider does).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ks/records_directory.h"
#include "ks_test_journal.h"

// Gives each export C linkage and default visibility, so the host can look it up by its plain name
// even when the build hides symbols by default.
#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards g_rows for every call that reads or changes rows; Journal and Scripted run before it is
// taken.
std::mutex g_mu;
std::vector<DirectoryRecord> g_rowsStore;
std::vector<DirectoryRecord>* const g_rows = &g_rowsStore;
// Index just past the last row Find matched, kept per thread, so each thread walks its own search;
// Add, Edit and Remove do not adjust it.
thread_local size_t t_next = 0;

void Journal(const std::string& line) {
  kstest::AppendJournalLine("KESTRUM_MOCKDIR_JOURNAL", line);
}

std::string Text(const DirectoryRecord* r) {
  return "ID=" + kstest::FieldText(r->DirectoryEntryID) +
         ";Name=" + kstest::FieldText(r->DisplayName) +
         ";Account=" + kstest::FieldText(r->Account) + ";Type=" + std::to_string(r->EntryType) +
         ";DLID=" + kstest::FieldText(r->DirectoryLocatorID) +
         ";Mail=" + kstest::FieldText(r->MailAddress);
}

// Read on every call, so a test can change the result between calls; an unset or empty variable
// means no scripted result, and atoi turns a non-numeric value into 0.
bool Scripted(int* result) {
  const char* r = std::getenv("KESTRUM_MOCKDIR_RESULT");
  if (!r || !*r) return false;
  *result = std::atoi(r);
  return true;
}

// Both arrays have the same size N by type, and strncmp is bounded by N, so a field that fills its
// array with no terminator is still compared within bounds.
template <size_t N>
bool Field(const char (&want)[N], const char (&have)[N]) {
  return want[0] == '\0' || strncmp(want, have, N) == 0;
}

bool Matches(const DirectoryRecord& c, const DirectoryRecord& r) {
  return Field(c.DirectoryEntryID, r.DirectoryEntryID) && Field(c.DisplayName, r.DisplayName) &&
         Field(c.Account, r.Account) && (c.EntryType == -1 || c.EntryType == r.EntryType) &&
         Field(c.DirectoryLocatorID, r.DirectoryLocatorID) && Field(c.MailAddress, r.MailAddress);
}

// Must run with g_mu held. On a match the row overwrites *r, so a FindNext given that same record
// uses the whole found row as criteria: with rows [A, B, A] and criteria A, FindFirst returns
// index 0 with t_next 1, FindNext returns index 2 with t_next 3, and the next FindNext returns 0.
int Find(DirectoryRecord* r, size_t from) {
  for (size_t i = from; i < g_rows->size(); ++i) {
    if (Matches(*r, (*g_rows)[i])) {
      *r = (*g_rows)[i];
      t_next = i + 1;
      return 1;
    }
  }
  // Leaves the cursor at the end, so later FindNext calls keep returning 0 until a new FindFirst
  // or Get.
  t_next = g_rows->size();
  return 0;
}

}  // namespace

// Duplicates are kept; the journal line is written even when the result is scripted.
MOCK_EXPORT int DirectoryAdd(DirectoryRecord* r) {
  Journal("DirectoryAdd " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  g_rows->push_back(*r);
  return 1;
}

// m holds the criteria; every matching row is replaced by *r, and the result is 1 if at least one
// was replaced.
MOCK_EXPORT int DirectoryEdit(DirectoryRecord* m, DirectoryRecord* r) {
  Journal("DirectoryEdit " + Text(m) + " -> " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  int changed = 0;
  for (DirectoryRecord& row : *g_rows)
    if (Matches(*m, row)) {
      row = *r;
      changed = 1;
    }
  return changed;
}

// Removes every matching row; criteria with all texts empty and EntryType -1 empty the store.
MOCK_EXPORT int DirectoryRemove(DirectoryRecord* r) {
  Journal("DirectoryRemove " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  size_t before = g_rows->size();
  std::erase_if(*g_rows, [&](const DirectoryRecord& row) { return Matches(*r, row); });
  return g_rows->size() < before ? 1 : 0;
}

// Does the same as DirectoryFindFirst, including resetting this thread's cursor.
MOCK_EXPORT int DirectoryGet(DirectoryRecord* r) {
  Journal("DirectoryGet " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  return Find(r, 0);
}

MOCK_EXPORT int DirectoryFindFirst(DirectoryRecord* r) {
  Journal("DirectoryFindFirst " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  return Find(r, 0);
}

MOCK_EXPORT int DirectoryFindNext(DirectoryRecord* r) {
  Journal("DirectoryFindNext " + Text(r));
  int result;
  if (Scripted(&result)) return result;
  std::lock_guard<std::mutex> lock(g_mu);
  return Find(r, t_next);
}

#ifdef MOCK_DB_NAMES
#define POSITION_NAME DirectorySetPosition
#define LENGTH_NAME DirectoryGetLength
#else
#define POSITION_NAME SetPosition
#define LENGTH_NAME GetLength
#endif

// Only journals, printing -1 for a null pointer; it never moves the cursor and ignores the
// scripted result.
MOCK_EXPORT int POSITION_NAME(int32_t* position) {
  Journal("SetPosition " + std::to_string(position ? *position : -1));
  return 1;
}

// Counts the matching rows without consulting the scripted result; the journal label is the same
// in both builds.
MOCK_EXPORT int LENGTH_NAME(DirectoryRecord* r) {
  Journal("GetLength " + Text(r));
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  for (const DirectoryRecord& row : *g_rows) n += Matches(*r, row);
  return n;
}
