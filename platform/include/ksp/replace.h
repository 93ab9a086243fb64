// Replacing a file's contents atomically: the new contents are written to a
// temporary file beside the target, synced to disk, and moved over the target
// in one rename, so a reader sees the old file or the new one, never a part.
// The temporary file takes the target's permission bits (the target keeps its
// mode across the replacement), or defaultMode when there is no target yet.
//
// Failures return false with the last error set (that of the failing call:
// 112 disk full, 5 access denied, ...). Every step passes the fault seam of
// fault.h (open, write, fsync, close, rename, unlink, stat, chmod).
// Thread safety: a ReplacementFile is used by one thread at a time;
// ReplaceFileContents may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ksp/files.h"

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fs {

// defaultMode value: a new file gets 0666 less the umask, as CreateFile gives.
inline constexpr uint32_t kModeFromUmask = 0xFFFFFFFFu;

class ReplacementFile {
 public:
  ReplacementFile() = default;
  // Deletes the temporary file unless it was committed or kept.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file temp exclusively (a stale file of that name is
  // deleted first, so a link planted there is never followed; the name is
  // taken as written, NameLookup::kExactName) with the
  // target's permission bits, or defaultMode when the target does not exist.
  bool Create(std::string_view target, std::string_view temp,
              uint32_t defaultMode = kModeFromUmask);
  // The status of the target when Create ran; null when it did not exist.
  const FileStatus* targetStatus() const { return haveTarget_ ? &target_ : nullptr; }
  // The open temporary file, for writers that take a File.
  File& file() { return file_; }
  bool Write(const void* data, size_t size) { return file_.Write(data, size); }
  // Syncs and closes the temporary file; it stays until Commit or Abandon.
  bool Finish();
  // Finishes (when not done yet) and moves the temporary over the target.
  // On failure the temporary file is deleted.
  bool Commit();
  // Deletes the temporary file (the last error is kept).
  void Abandon();
  // Leaves the temporary file in place whatever happens: the caller moves or
  // deletes it under its own rules.
  void Keep() { keep_ = true; }

 private:
  File file_;
  std::string target_path_;
  std::string temp_;
  FileStatus target_{};
  bool haveTarget_ = false;
  bool finished_ = false;
  bool done_ = false;  // committed or abandoned
  bool keep_ = false;
};

// Replaces path's contents with data through a temporary file named
// "<path>.<process id>-<n>.tmp". A path that is a symbolic link is replaced
// at the file it leads to (FollowLinks: a link that leads nowhere fails with
// 2), so the link stays. False with the last error on failure; then the target
// is untouched and no temporary file is left.
bool ReplaceFileContents(std::string_view path, std::string_view data,
                         uint32_t defaultMode = kModeFromUmask);

// Whether the file name (a leaf) is "<leaf>.<process id>-<n>.tmp", the name
// ReplaceFileContents gives its temporary file for a target named leaf (the
// leaf compared as written); *pid is the process that made it.
bool IsReplacementName(std::string_view name, std::string_view leaf, uint32_t* pid);

// A process killed between making its temporary file and moving it leaves
// the file beside the target, and nobody else would ever remove it: deletes
// the temporary files of ReplaceFileContents beside path (a link followed
// as ReplaceFileContents does) whose writer no longer runs. A live writer's
// file stays. Best effort: failures are not reported, the last error is kept.
void RemoveAbandonedReplacements(std::string_view path);

}  // namespace ksp::fs

#pragma GCC visibility pop
