// The dependent tables a removal takes along: blocked before the change is
// applied, and their files deleted while those blocks are still held.
#include <algorithm>

#include "block_internal.h"
#include "ks/case_fold.h"

namespace ks::tab::internal {

namespace {

// The folder a table lives in; empty for a table of the configuration folder.
std::string FolderPathOf(const TableStore& store, std::string_view table) {
  const size_t cut = table.rfind('\\');
  return cut == std::string_view::npos ? std::string() : store.PathOf(table.substr(0, cut));
}

// Makes the folder of a dependent table that has none: a writer of the table
// would make it at any moment, and its block can only be taken in it.
Error MakeFolderOf(const TableStore& store, std::string_view table, FolderState* state) {
  const std::string folder = FolderPathOf(store, table);
  if (folder.empty()) return LastError();
  if (ksp::fs::CreateDirectory(folder)) {
    *state = FolderState::kFolder;
    return kOk;
  }
  const Error error = LastError();
  if (error != ksp::err::kAlreadyExists) return error;
  return FolderOf(store, table, state);  // made meanwhile by a writer of the table
}

}  // namespace

// A dependent table is blocked whether it has files or not: a writer may make
// its first line there at any moment.
Error FolderOf(const TableStore& store, std::string_view table, FolderState* state) {
  KeepLastError keep;
  *state = FolderState::kFolder;
  if (table.rfind('\\') == std::string_view::npos) return kOk;
  const std::string folder = FolderPathOf(store, table);
  if (folder.empty()) return LastError();
  ksp::fs::FileStatus status;
  if (!ksp::fs::GetFileStatus(folder, &status)) {
    const Error error = LastError();
    if (!IsNotThere(error)) return error;
    *state = FolderState::kAbsent;
    return kOk;
  }
  *state = status.directory ? FolderState::kFolder : FolderState::kOther;
  return kOk;
}

Error DeleteBackups(const TableStore& store, std::string_view table) {
  KeepLastError keep;
  for (const char* ext : {"SAV", "OLD"}) {
    const std::string path = store.FileOf(table, ext);
    if (path.empty()) return LastError();
    if (!ksp::fs::DeleteFile(path)) {
      const Error error = LastError();
      if (!IsNotThere(error)) return error;
    }
  }
  return kOk;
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
    if (twice) continue;
    // Its folder is made first when there is none (the owner's block is
    // held), so that its block excludes the writer that would make the table.
    FolderState state = FolderState::kFolder;
    Error error = FolderOf(store, d.table, &state);
    const bool probed = error == kOk;
    if (probed && state == FolderState::kAbsent) error = MakeFolderOf(store, d.table, &state);
    if (error != kOk) {
      const std::string folder = ShownPath(FolderPathOf(store, d.table));
      ReportRecordRefusal(store, error,
                          "The folder " + folder + " of the table " + d.table + " could not be " +
                              (probed ? "made" : "checked") + " (error " + std::to_string(error) +
                              ": " + ksp::ErrorMessage(error) + "); the change of " +
                              std::string(owner) + " is not made.");
      ReleaseDependents(store, *held);
      return error;
    }
    // Something else than a folder there: no table can be made in it.
    if (state == FolderState::kOther) continue;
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
  // A table there that is not the recorded file was made after the removal,
  // and its backups are its own. Otherwise the backups hold removed lines:
  // they go first, and the table only once they are gone, so that a table
  // made after the removal never inherits them.
  std::optional<TableIdentity> now;
  const Error probe = TableIdentityOf(store, table, &now);
  if (probe != kOk) first = probe;
  // The backups belong to the table: they go only when the record names the
  // table itself as gone, never beside a table that stays.
  const auto& files = d.dependent.files;
  const bool namesTable = std::find(files.begin(), files.end(), "TAB") != files.end();
  const bool removed = probe == kOk && (!now || (d.identity && *now == *d.identity));
  if (removed && namesTable) first = DeleteBackups(store, table);
  for (const std::string& ext : files) {
    if (ext != "TAB") {
      remove(ext.c_str());
    } else if (removed && now && first == kOk) {
      remove("TAB");
    }
  }
  // A writer's copy left behind (the writer is gone or has lost the block).
  remove("TMP");
  RemoveAbandonedCopies(store, table);
  return first;
}

}  // namespace ks::tab::internal
