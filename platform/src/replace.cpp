// Atomic replacement of a file's contents through a synced temporary file.
#include "ksp/replace.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "ksp/error.h"
#include "ksp/process.h"

namespace ksp::fs {

// The temporary is deleted here only if Keep was not called and neither Commit nor Abandon has
// already run. After Keep, the finished temporary outlives the object so the caller can move it.
ReplacementFile::~ReplacementFile() {
  if (!keep_ && !done_ && !temp_.empty()) Abandon();
}

bool ReplacementFile::Create(std::string_view target, std::string_view temp, uint32_t defaultMode) {
  target_path_.assign(target);
  temp_.assign(temp);
  finished_ = done_ = false;
  {
    // The status probe and the stale-file delete may fail harmlessly, for example when there is no
    // target yet. Restoring the saved error keeps those failures out of what a caller reads after
    // a successful Create.
    const uint32_t saved = GetLastError();
    haveTarget_ = GetFileStatus(target, &target_);
    // A leftover file under the temporary name is removed first, because kCreateNew below would
    // otherwise refuse to create it.
    DeleteFile(temp_, NameLookup::kExactName);
    SetLastError(saved);
  }
  // The temporary name is the caller's own: it is never looked up by
  // listing its folder, which may hold thousands of files.
  file_ = CreateFile(temp_, kGenericWrite, kCreateNew, NameLookup::kExactName);
  if (!file_) {
    done_ = true;  // nothing of ours to delete
    return false;
  }
  // An existing target's mode is copied so the replacement keeps its permissions, and a new file
  // gets defaultMode. kModeFromUmask leaves the mode that creation gave.
  const uint32_t mode = haveTarget_ ? target_.mode : defaultMode;
  if (mode != kModeFromUmask && !file_.SetMode(mode)) {
    Abandon();
    return false;
  }
  return true;
}

// This runs at most once, guarded by finished_. The sync comes before the close, so the data is on
// disk before a rename makes it visible. If the sync fails, its error is put back after Close so
// Close cannot replace it.
bool ReplacementFile::Finish() {
  if (finished_) return true;
  finished_ = true;
  if (!file_.Sync()) {
    const uint32_t error = GetLastError();
    file_.Close();
    SetLastError(error);
    return false;
  }
  return file_.Close();
}

// If Finish or the rename fails, Abandon deletes the temporary, so the target keeps its old
// contents. A call after done_ is set, or before Create, is refused.
bool ReplacementFile::Commit() {
  if (done_ || temp_.empty()) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!Finish() || !MoveFile(temp_, target_path_, true)) {
    Abandon();
    return false;
  }
  done_ = true;
  return true;
}

void ReplacementFile::Abandon() {
  // The failing step's error is saved and restored around Close and DeleteFile. A write that
  // failed with ENOSPC therefore still reports kDiskFull.
  const uint32_t error = GetLastError();
  if (file_) file_.Close();
  if (!temp_.empty()) DeleteFile(temp_, NameLookup::kExactName);
  done_ = true;
  SetLastError(error);
}

bool ReplaceFileContents(std::string_view path, std::string_view data, uint32_t defaultMode) {
  if (path.empty()) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  // A link is replaced at the file it leads to, and stays a link.
  std::string target;
  if (!FollowLinks(path, &target)) return false;
  path = target;
  // The process id and the per-process counter make the name unique across processes and threads.
  // For example, pid 42's third call gives "dict.42-2.tmp", the exact form IsReplacementName
  // parses back.
  static std::atomic<unsigned> counter{0};
  const std::string temp = std::string(path) + "." + std::to_string(GetProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".tmp";
  ReplacementFile file;
  if (!file.Create(path, temp, defaultMode)) return false;
  if (!file.Write(data.data(), data.size())) {
    file.Abandon();
    return false;
  }
  return file.Commit();
}

// This accepts only leaf, '.', digits, '-', digits, ".tmp", with a nonzero pid that fits in 32
// bits. For example, leaf "a.SAV" and "a.SAV.42-0.tmp" give pid 42.
bool IsReplacementName(std::string_view name, std::string_view leaf, uint32_t* pid) {
  if (name.size() <= leaf.size() + 1 || name.substr(0, leaf.size()) != leaf ||
      name[leaf.size()] != '.') {
    return false;
  }
  std::string_view rest = name.substr(leaf.size() + 1);
  auto number = [&rest](uint64_t* value) {
    size_t n = 0;
    *value = 0;
    // Reading at most 10 digits caps the value at 9999999999, which cannot overflow uint64_t and
    // is then range-checked.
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

void RemoveAbandonedReplacements(std::string_view path) {
  // The caller's last error is restored on every path, so clean-up never changes what the caller
  // sees.
  const uint32_t saved = GetLastError();
  std::string target;
  if (!path.empty() && FollowLinks(path, &target)) {
    // If there is no '/', npos + 1 wraps to 0, making folder empty and leaf the whole name.
    const size_t cut = target.find_last_of('/');
    const std::string folder = target.substr(0, cut + 1);
    const std::string leaf = target.substr(cut + 1);
    Find find;
    FindData data;
    std::vector<std::string> abandoned;
    // The wildcard only narrows the listing; IsReplacementName does the exact match. Matching
    // files are collected first and deleted only after the search is closed.
    if (!leaf.empty() && find.First(folder + leaf + ".*.tmp", &data)) {
      do {
        uint32_t pid = 0;
        if (IsReplacementName(data.name, leaf, &pid) && !ProcessIsRunning(pid)) {
          abandoned.push_back(folder + data.name);
        }
      } while (find.Next(&data));
      find.Close();
    }
    for (const std::string& file : abandoned) DeleteFile(file, NameLookup::kExactName);
  }
  SetLastError(saved);
}

}  // namespace ksp::fs
