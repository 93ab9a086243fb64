// Backup copies of a table: NAME.SAV refreshed before a change, NAME.OLD kept
// when a change is refused; each written beside its place and moved into it.
#include <atomic>
#include <vector>

#include "block_internal.h"
#include "ksp/process.h"
#include "ksp/replace.h"

namespace ks::tab::internal {

// The copy is written beside `to`, under a name of this process and call,
// synced and moved over it.
Error CopyIntoPlace(const std::string& from, const std::string& to) {
  static std::atomic<unsigned> counter{0};
  const std::string aside = to + "." + std::to_string(ksp::GetProcessId()) + "-" +
                            std::to_string(counter.fetch_add(1)) + ".tmp";
  ksp::fs::File in = ksp::fs::CreateFile(from, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
  ksp::FileTime lastWrite = 0;
  ksp::fs::FileStatus source;
  if (!in || !in.GetStatus(&source) || !ksp::fs::GetLastWriteTime(from, &lastWrite)) {
    return LastError();
  }
  ksp::fs::ReplacementFile copy;
  // A first backup takes the table's permission bits; a later one keeps its own.
  if (!copy.Create(to, aside, source.mode)) return LastError();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const long n = in.Read(buf.data(), buf.size());
    if (n < 0 || (n > 0 && !copy.Write(buf.data(), static_cast<size_t>(n)))) {
      const Error error = LastError();
      copy.Abandon();
      return error;
    }
    if (n == 0) break;
  }
  if (!copy.Finish() || !ksp::fs::SetLastWriteTime(aside, lastWrite)) {
    const Error error = LastError();
    copy.Abandon();
    return error;
  }
  return copy.Commit() ? kOk : LastError();
}

int RefuseForLostBlock(const TableStore& store, std::string_view table) {
  store.Report(kEventTypeError, kEventIdGeneral,
               "About to apply changes for %s but no block file exists", table);
  KeepLastError keep;
  const std::string sav = store.FileOf(table, "SAV");
  const std::string old = store.FileOf(table, "OLD");
  if (!sav.empty() && !old.empty()) CopyIntoPlace(sav, old);
  return 0;
}

}  // namespace ks::tab::internal
