// Copies that writers killed while making them leave beside a table's files.
#include <vector>

#include "block_internal.h"
#include "ksp/process.h"

namespace ks::tab::internal {

namespace {

// Whether name is "<stem>.<EXT>.<pid>-<n>.tmp" for a backup, a kept backup or a
// removal record (the copies CopyIntoPlace and ReplaceFileContents write
// beside their target); *pid is the process that wrote it.
bool IsAsideCopyName(std::string_view name, std::string_view stem, uint32_t* pid) {
  if (name.size() <= stem.size() + 5 || name[stem.size()] != '.') return false;
  std::string_view rest = name.substr(stem.size() + 1);
  bool known = false;
  for (const char* ext : {"SAV.", "OLD.", "DEL."}) known |= rest.substr(0, 4) == ext;
  if (!known) return false;
  rest.remove_prefix(4);
  auto number = [&rest](uint64_t* value) {
    size_t n = 0;
    *value = 0;
    while (n < rest.size() && n < 10 && rest[n] >= '0' && rest[n] <= '9') {
      *value = *value * 10 + static_cast<uint64_t>(rest[n] - '0');
      ++n;
    }
    rest.remove_prefix(n);
    return n > 0;
  };
  uint64_t writer = 0, count = 0;
  if (!number(&writer) || rest.empty() || rest[0] != '-') return false;
  rest.remove_prefix(1);
  if (!number(&count) || rest != ".tmp" || writer == 0 || writer > UINT32_MAX) return false;
  *pid = static_cast<uint32_t>(writer);
  return true;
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
