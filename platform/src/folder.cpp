// Folders held open for listing and by-name work; no-follow tree deletion.
#include "ksp/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"

namespace ksp::fs {

using fault::Op;
using fault::ShouldFail;

namespace {

// Stores the platform error mapped from errnum and returns false, so callers can write return
// Fail(errno).
bool Fail(int errnum) {
  SetLastError(ErrorFromErrno(errnum));
  return false;
}

}  // namespace

Folder::~Folder() { Close(); }

// The source is left with no stream and no descriptor, so its destructor closes nothing.
Folder::Folder(Folder&& o) noexcept : dir_(o.dir_), fd_(o.fd_) {
  o.dir_ = nullptr;
  o.fd_ = -1;
}

// The self-move guard keeps Close from dropping the handles that would then be copied back.
Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    Close();
    dir_ = o.dir_;
    fd_ = o.fd_;
    o.dir_ = nullptr;
    o.fd_ = -1;
  }
  return *this;
}

// Once Next has made a DIR stream, that stream owns fd_, so closedir alone closes both; a close of
// fd_ as well would close it twice.
void Folder::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));  // closes fd_ as well
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  dir_ = nullptr;
  fd_ = -1;
}

// Only a descriptor is opened here; the listing stream is made on the first Next, and an open
// interrupted by a signal is retried.
bool Folder::OpenNative(const std::string& native) {
  Close();
  if (ShouldFail(Op::kOpendir)) return Fail(errno);
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(errno);
  fd_ = fd;
  return true;
}

// The name is opened relative to the parent's descriptor with O_NOFOLLOW, so a symbolic link in
// that place fails instead of being followed.
bool Folder::OpenChild(const Folder& parent, std::string_view name) {
  Close();
  if (parent.fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (ShouldFail(Op::kOpendir)) return Fail(errno);
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(parent.fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(errno);
  fd_ = fd;
  return true;
}

bool Folder::Next(FolderEntry* out) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (dir_ == nullptr) {
    // The stream takes its own descriptor, so fd_ stays usable for *at calls.
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int e = errno;
      ::close(dup);
      return Fail(e);
    }
    ::close(fd_);
    fd_ = dup;
    dir_ = d;
  }
  for (;;) {
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0) return Fail(errno);
      SetLastError(err::kNoMoreFiles);
      return false;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    out->name = name;
    out->folder = entry->d_type == DT_DIR;
    // When the entry type is unknown, fstatat without following links decides, so a link to a
    // folder is never reported as a folder, and a failed stat counts as not a folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      out->folder = !ShouldFail(Op::kStat) && ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
    }
    return true;
  }
}

// Adds read, write and search for the owner and keeps the other mode bits, so the entries can be
// listed and removed; nothing is changed when all three are already set.
bool Folder::MakeOwnerWritable() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(errno);
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return true;
  if (ShouldFail(Op::kChmod) || ::fchmod(fd_, (st.st_mode & 07777) | S_IRWXU) != 0)
    return Fail(errno);
  return true;
}

bool Folder::DeleteFileAt(std::string_view name) const {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  const std::string n(name);
  // Flag 0 removes files and links but refuses folders.
  if (ShouldFail(Op::kUnlink) || ::unlinkat(fd_, n.c_str(), 0) != 0) return Fail(errno);
  return true;
}

bool Folder::RemoveFolderAt(std::string_view name) const {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  const std::string n(name);
  if (ShouldFail(Op::kRmdir) || ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return Fail(errno);
  return true;
}

namespace {

// Deletes the folder name inside parent; pathLength is the length of its full
// path as the caller named it.
bool DeleteTreeAt(const Folder& parent, const std::string& name, size_t pathLength,
                  size_t maxPathLength) {
  // Every entry is read before any is deleted; files are unlinked, subfolders handled by
  // recursion, and the folder itself is removed last through its parent.
  Folder folder;
  if (!folder.OpenChild(parent, name)) return false;
  folder.MakeOwnerWritable();  // a failure shows when the entries cannot go
  bool stopped = false;
  uint32_t stopError = 0;
  FolderEntry entry;
  // The entries are read first: deleting while a listing is open may skip some.
  std::vector<FolderEntry> entries;
  while (folder.Next(&entry)) entries.push_back(entry);
  // Next ends on an error as well as at the end of the listing; only kNoMoreFiles means the
  // listing is complete.
  if (GetLastError() != err::kNoMoreFiles) return false;
  for (const FolderEntry& e : entries) {
    // For a path of 10 bytes and an entry named abc, the child length is 10 + 1 + 3 = 14.
    const size_t childLength = pathLength + 1 + e.name.size();
    if (childLength > maxPathLength) {
      stopped = true;
      stopError = err::kFilenameExcedRange;
      break;
    }
    if (e.folder) {
      // A subfolder that could not be emptied makes the final RemoveFolderAt fail, so its error is
      // not taken here.
      DeleteTreeAt(folder, e.name, childLength, maxPathLength);  // shows when the folder goes
      continue;
    }
    if (!folder.DeleteFileAt(e.name)) {
      stopped = true;
      stopError = GetLastError();
      break;
    }
  }
  // The folder's own descriptor is closed before the parent removes it.
  folder.Close();
  if (stopped) {
    SetLastError(stopError);
    return false;
  }
  return parent.RemoveFolderAt(name);
}

}  // namespace

bool DeleteTree(std::string_view path, const char* root, size_t maxPathLength) {
  if (path.empty()) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  // The limit is checked against the caller's spelling, before conversion.
  if (path.size() > maxPathLength) {
    SetLastError(err::kFilenameExcedRange);
    return false;
  }
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  while (native.size() > 1 && native.back() == '/') native.pop_back();

  // The folders to pass on the way: from the root (or the parent) down.
  std::string start;
  std::vector<std::string> below;
  if (root != nullptr) {
    if (!ToNativePath(root, &start)) return false;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    // The path must lie strictly below the root: with start /a, both /a and /ab are refused.
    if (native.size() <= start.size() + 1 || native.compare(0, start.size(), start) != 0 ||
        native[start.size()] != '/') {
      SetLastError(err::kInvalidName);
      return false;
    }
    // Splits the part below the root: start /r and native /r/s/t give s and t.
    for (size_t at = start.size() + 1; at <= native.size();) {
      size_t next = native.find('/', at);
      if (next == std::string::npos) next = native.size();
      below.push_back(native.substr(at, next - at));
      at = next + 1;
    }
  } else {
    const size_t slash = native.rfind('/');
    // Without a root the walk starts at the parent: /x gives / and x, and a bare x gives . and x.
    start = slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
    below.push_back(slash == std::string::npos ? native : native.substr(slash + 1));
  }
  for (const std::string& name : below) {
    // Refusing empty, . and .. components keeps every step of the walk inside the folder it starts
    // from.
    if (name.empty() || name == "." || name == "..") {
      SetLastError(err::kInvalidName);
      return false;
    }
  }
  Folder at;
  if (!at.OpenNative(start)) return false;
  // Every component but the last is opened without following links; the last is handed to
  // DeleteTreeAt.
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    Folder next;
    if (!next.OpenChild(at, below[i])) return false;
    at = std::move(next);
  }
  return DeleteTreeAt(at, below.back(), path.size(), maxPathLength);
}

}  // namespace ksp::fs
