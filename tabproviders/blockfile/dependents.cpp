// The dependent tables a removal takes along: blocked before the change is
// applied, and their files deleted while those blocks are still held.
#include <algorithm>

#include "block_internal.h"
#include "ks/case_fold.h"

namespace ks::tab::internal {

// Whether the folder a table lives in exists. A dependent table in an
// existing folder is blocked whether it has files or not: a writer may make
// its first line there at any moment.
bool FolderExists(const TableStore& store, std::string_view table) {
  KeepLastError keep;
  const size_t cut = table.rfind('\\');
  if (cut == std::string_view::npos) return true;
  const std::string folder = store.PathOf(table.substr(0, cut));
  if (folder.empty()) return false;
  const uint32_t attributes = ksp::fs::GetFileAttributes(folder);
  return attributes != ksp::fs::kInvalidAttributes && (attributes & ksp::fs::kAttrDirectory) != 0;
}

void ReleaseDependents(const TableStore& store, HeldDependents& held) {
  for (HeldDependent& h : held) {
    if (h.held) UnblockOwnTable(store, h.recorded.dependent.table, h.token);
    h.held = false;
  }
}

Error TakeDependents(const TableStore& store, std::string_view owner,
                     std::vector<DependentTable> dependents, HeldDependents* held) {
  KeepLastError keep;
  for (DependentTable& d : dependents) {
    d.table = ResolveTableName(store, d.table);
    // Only a table of the owner's own dependent folders: the record that
    // names it must be one the next writer takes.
    if (!IsDependentTableName(d.table) ||
        !ks::Cp1252EqualNoCase(OwnerOfDependent(d.table), owner) ||
        !std::all_of(d.files.begin(), d.files.end(), IsDependentFileExtension)) {
      ReleaseDependents(store, *held);
      return ksp::err::kInvalidName;
    }
    // Named twice, it is blocked once: a second block would wait for the first.
    const bool twice = std::any_of(held->begin(), held->end(), [&d](const HeldDependent& h) {
      return ks::Cp1252EqualNoCase(h.recorded.dependent.table, d.table);
    });
    if (twice || !FolderExists(store, d.table)) continue;
    HeldDependent h{{std::move(d), std::nullopt}, {}, false};
    if (!BlockTable(store, h.recorded.dependent.table, &h.token)) {
      const Error error = LastError();
      ReleaseDependents(store, *held);
      return error;
    }
    h.held = true;
    held->push_back(std::move(h));
  }
  return kOk;
}

Error TableIdentityOf(const TableStore& store, std::string_view table,
                      std::optional<TableIdentity>* identity) {
  identity->reset();
  const std::string tab = store.FileOf(table, "TAB");
  if (tab.empty()) return LastError();
  ksp::fs::FileStatus status;
  if (!ksp::fs::GetFileStatus(tab, &status)) {
    const Error error = LastError();
    return IsNotThere(error) ? kOk : error;
  }
  *identity = TableIdentity{status.id, status.lastWriteTime};
  return kOk;
}

Error DeleteDependentFiles(const TableStore& store, const RecordedDependent& d) {
  KeepLastError keep;
  const std::string& table = d.dependent.table;
  Error first = kOk;
  auto remove = [&](const char* ext) {
    const std::string path = store.FileOf(table, ext);
    if (path.empty()) {
      if (first == kOk) first = ksp::err::kFilenameExcedRange;
      return;
    }
    if (!ksp::fs::DeleteFile(path)) {
      const Error error = LastError();
      if (!IsNotThere(error) && first == kOk) first = error;
    }
  };
  for (const std::string& ext : d.dependent.files) {
    if (ext != "TAB") {
      remove(ext.c_str());
      continue;
    }
    // A table there that is not the recorded file was made after the removal.
    std::optional<TableIdentity> now;
    if (const Error error = TableIdentityOf(store, table, &now); error != kOk) {
      if (first == kOk) first = error;
    } else if (now && d.identity && *now == *d.identity) {
      remove("TAB");
    }
  }
  // A writer's copy left behind (the writer is gone or has lost the block).
  remove("TMP");
  RemoveAbandonedCopies(store, table);
  return first;
}

}  // namespace ks::tab::internal
