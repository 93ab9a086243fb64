// Where a provider keeps its tables and how it reports; the module entry of a
// table-file provider.
#include <cstdio>

#include "block_internal.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksp/tls.h"

namespace ks::tab {

using namespace internal;

// unreadable_ records a fault only when the registry fault count rose during the read. An absent
// value leaves it 0 with an empty configDir_, which Usable later reports as not absolute.
void TableStore::ReadConfigurationDirectory() {
  char dir[1024];
  const uint64_t faults = ks::RegistryFaultCount();
  unreadable_ = 0;
  if (ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, dir, sizeof dir)) {
    configDir_ = dir;
  } else {
    configDir_.clear();
    if (ks::RegistryFaultCount() != faults) unreadable_ = ks::LastRegistryFault();
  }
}

// Both failure cases share reportedUnusable_, so only one of them is ever logged. Every call still
// sets the last error before returning false.
bool TableStore::Usable() const {
  if (unreadable_ != 0) {
    if (!reportedUnusable_.exchange(true)) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "The configuration directory could not be read from the registry (error "
                    "%lu); the table files cannot be used.",
                    static_cast<unsigned long>(unreadable_));
      ReportText(kEventTypeError, kEventIdGeneral, text);
    }
    ksp::SetLastError(unreadable_);
    return false;
  }
  // Only a leading '/' or '\' counts as absolute here.
  if (!configDir_.empty() && (configDir_[0] == '/' || configDir_[0] == '\\')) return true;
  if (!reportedUnusable_.exchange(true)) {
    Report(kEventTypeError, kEventIdGeneral,
           "The configuration directory \"%s\" is empty or not an absolute path; the table files "
           "cannot be used.",
           configDir_);
  }
  ksp::SetLastError(ksp::err::kPathNotFound);
  return false;
}

// Joins the directory and the relative path with a backslash. An over-long result comes back as an
// empty string with the last error set, so callers must test for empty.
std::string TableStore::PathOf(std::string_view relative) const {
  std::string path;
  path.reserve(configDir_.size() + 1 + relative.size());
  path.append(configDir_).append("\\").append(relative);
  if (path.size() > kMaxTablePath) {
    ksp::SetLastError(ksp::err::kFilenameExcedRange);
    return {};
  }
  return path;
}

// For example, table "Sales" with ext "DAT" gives configDir_ + "\Sales.DAT". The name limit is
// checked before PathOf checks the full length.
std::string TableStore::FileOf(std::string_view table, const char* ext) const {
  if (table.size() > kMaxTableName) {
    ksp::SetLastError(ksp::err::kFilenameExcedRange);
    return {};
  }
  std::string rel(table);
  rel.append(".").append(ext);
  return PathOf(rel);
}

namespace {
// The reports this thread made, so that a failing call can tell whether its
// failure was reported on the way.
thread_local uint64_t t_reports = 0;
}  // namespace

namespace internal {
uint64_t ReportsOnThisThread() { return t_reports; }
}  // namespace internal

void TableStore::Report(int type, int eventId, const char* format, std::string_view table) const {
  // The count rises even without a reporter, so ReportsOnThisThread reflects every report
  // attempted on this thread. The format must take exactly one %s.
  ++t_reports;
  if (report_ == nullptr) return;
  KeepLastError keep;
  char text[256];
  const std::string name(table);
  std::snprintf(text, sizeof text, format, name.c_str());
  report_(type, kEventSource, "", eventId, text);
}

void TableStore::ReportText(int type, int eventId, std::string_view text) const {
  ++t_reports;
  if (report_ == nullptr) return;
  KeepLastError keep;
  const std::string cut(text.substr(0, kMaxReportText));
  report_(type, kEventSource, "", eventId, cut.c_str());
}

void TableStore::ReportLineTooLong(std::string_view table) const {
  // The set, guarded by tooLongMu_, lets each table name be logged only once per store.
  ++t_reports;  // reported now or before: the failure is known to the log
  {
    std::lock_guard<std::mutex> lock(tooLongMu_);
    if (!tooLongReported_.emplace(table).second) return;
  }
  static_assert(kMaxLineLength == 1048576, "the text names the limit");
  Report(kEventTypeError, kEventIdGeneral,
         "The table %s holds a line longer than 1048576 characters and can neither be read nor "
         "changed.",
         table);
}

// Process attach stores the reporter, reads the directory and allocates one TLS index per slot,
// returning 0 as soon as an allocation fails. Thread attach clears this thread's values. A normal
// detach frees the indexes and marks each slot kTlsOutOfIndexes.
int TableProviderEntry(TableStore& store, std::span<uint32_t> slots, EventReporter report,
                       uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      store.SetReporter(report);
      store.ReadConfigurationDirectory();
      for (uint32_t& slot : slots) {
        slot = ksp::TlsAlloc();
        if (slot == ksp::kTlsOutOfIndexes) return 0;
      }
      return 1;
    case ksp::kThreadAttach:
      for (uint32_t slot : slots) ksp::TlsSetValue(slot, nullptr);
      return 1;
    case ksp::kProcessDetach:
      if (reserved != nullptr) return 1;  // process exit: nothing is released
      for (uint32_t& slot : slots) {
        // Skipping slots already marked kTlsOutOfIndexes keeps a repeated detach from freeing an
        // index twice.
        if (slot != ksp::kTlsOutOfIndexes) ksp::TlsFree(slot);
        slot = ksp::kTlsOutOfIndexes;
      }
      return 1;
    default:
      return 1;
  }
}

}  // namespace ks::tab
