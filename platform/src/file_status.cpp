// File identity, kind and mode; locks on open files; the stream owner.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs_internal.h"
#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"

namespace ksp::fs {

using fault::Op;
using fault::ShouldFail;

namespace {

// Device and inode form the identity that IsSameFile compares; mode keeps only the permission and
// special bits (07777), so a regular file with st_mode 0100644 gives mode 0644 and regular true.
void FillStatus(const struct stat& st, FileStatus* out) {
  out->id.device = static_cast<uint64_t>(st.st_dev);
  out->id.inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<uint32_t>(st.st_mode & 07777);
  out->regular = S_ISREG(st.st_mode);
  out->directory = S_ISDIR(st.st_mode);
  out->link = S_ISLNK(st.st_mode);
  out->lastWriteTime = FileTimeFromTimespec(st.st_mtim);
}

}  // namespace

bool File::Lock() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  // An armed kLock fault fails before flock is tried, and FailWithErrno reports the errno the
  // fault layer set.
  if (ShouldFail(Op::kLock)) return FailWithErrno(errno);
  int r;
  // A blocking exclusive lock can be interrupted by a signal, so EINTR retries instead of failing.
  do {
    r = ::flock(fd_, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r == 0 || FailWithErrno(errno);
}

bool File::TryLock() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  int r;
  // The fault path falls through with r = -1, so an armed EWOULDBLOCK is reported as a lock
  // violation, just like a real held lock.
  if (ShouldFail(Op::kLock)) {
    r = -1;
  } else {
    do {
      r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
  }
  if (r == 0) return true;
  // EWOULDBLOCK means another holder has the lock; it gets its own error rather than the errno
  // mapping.
  if (errno == EWOULDBLOCK) {
    SetLastError(err::kLockViolation);
    return false;
  }
  return FailWithErrno(errno);
}

bool File::Unlock() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (ShouldFail(Op::kLock)) return FailWithErrno(errno);
  return ::flock(fd_, LOCK_UN) == 0 || FailWithErrno(errno);
}

bool File::GetStatus(FileStatus* out) const {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  struct stat st;
  // The fault check short-circuits fstat, so an armed kStat fault leaves st unread.
  if (ShouldFail(Op::kStat) || ::fstat(fd_, &st) != 0) return FailWithErrno(errno);
  FillStatus(st, out);
  return true;
}

bool File::SetMode(uint32_t mode) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  // Masking to 07777 drops any file-type bits the caller passed.
  if (ShouldFail(Op::kChmod) || ::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0)
    return FailWithErrno(errno);
  return true;
}

namespace {
// One stat of path by statFn (stat follows links, lstat does not).
bool StatPath(std::string_view path, FileStatus* out, int (*statFn)(const char*, struct stat*)) {
  std::string native;
  if (!detail::Resolve(path, &native)) return false;
  struct stat st;
  // SetErrorForPath looks at the parent folder to choose between file-not-found and
  // path-not-found.
  if (ShouldFail(Op::kStat) || statFn(native.c_str(), &st) != 0) {
    detail::SetErrorForPath(errno, native);
    return false;
  }
  FillStatus(st, out);
  return true;
}
}  // namespace

bool GetFileStatus(std::string_view path, FileStatus* out) { return StatPath(path, out, ::stat); }

bool GetLinkStatus(std::string_view path, FileStatus* out) { return StatPath(path, out, ::lstat); }

bool IsSameFile(std::string_view a, std::string_view b) {
  FileStatus sa, sb;
  // Each path is followed through links, so a link and its target compare equal.
  return GetFileStatus(a, &sa) && GetFileStatus(b, &sb) && sa.id == sb.id;
}

Stream::~Stream() {
  if (f_ != nullptr) std::fclose(f_);
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (f_ != nullptr) std::fclose(f_);
    f_ = o.f_;
    o.f_ = nullptr;
  }
  return *this;
}

bool Stream::Close() {
  if (f_ == nullptr) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  // f_ is cleared first, so the destructor never closes the stream again, even when fclose fails.
  FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) == 0) return true;
  SetLastError(errno == ENOSPC ? err::kDiskFull : ErrorFromErrno(errno));
  return false;
}

}  // namespace ksp::fs
