// Copies that writers killed while making them leave beside a table's files.
#include <vector>

#include "block_internal.h"
#include "ksp/process.h"
#include "ksp/replace.h"

namespace ks::tab::internal {

namespace {

// Whether name is "<stem>.<EXT>.<pid>-<n>.tmp" for a backup, a kept backup or a
// removal record (the copies CopyIntoPlace and ReplaceFileContents write
// beside their target); *pid is the process that wrote it.
bool IsAsideCopyName(std::string_view name, std::string_view stem, uint32_t* pid) {
  // The stem as the folder spells it (the search matched it without case).
  const std::string spelled(name.substr(0, stem.size()));
  for (const char* ext : {".SAV", ".OLD", ".DEL"}) {
    if (ksp::fs::IsReplacementName(name, spelled + ext, pid)) return true;
  }
  return false;
}

}  // namespace

// A writer killed while it copied the table into its backup (or made a kept
// backup or a removal record) leaves its partial copy beside the target, and
// nobody else would ever remove it. The block holder removes those whose
// writer no longer runs; a live writer's copy (its own, or a stale writer's
// that is still at work) stays.
void RemoveAbandonedCopies(const TableStore& store, std::string_view table) {
  KeepLastError keep;
  const std::string tab = store.FileOf(table, "TAB");
  if (tab.empty()) return;
  const size_t cut = tab.find_last_of("\\/");
  const std::string folder = tab.substr(0, cut + 1);
  const std::string stem = tab.substr(cut + 1, tab.size() - cut - 5);  // less ".TAB"
  ksp::fs::Find find;
  ksp::fs::FindData data;
  if (!find.First(folder + stem + ".*.tmp", &data)) return;
  std::vector<std::string> abandoned;
  do {
    uint32_t pid = 0;
    if (IsAsideCopyName(data.name, stem, &pid) && !ksp::ProcessIsRunning(pid)) {
      abandoned.push_back(folder + data.name);
    }
  } while (find.Next(&data));
  find.Close();
  for (const std::string& path : abandoned) ksp::fs::DeleteFile(path);
}

}  // namespace ks::tab::internal
