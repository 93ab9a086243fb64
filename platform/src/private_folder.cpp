// Private working folders reached by descriptor (see ksp/folder.h).
#include "ksp/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs_internal.h"
#include "ksp/error.h"
#include "ksp/fault.h"

namespace ksp::fs {

using fault::Op;
using fault::ShouldFail;

namespace {

// A name is refused when it is empty, "." or "..", longer than 255 bytes, or holds '/', '\\' or
// NUL. For example "a/b" fails with kInvalidName, so no call can reach outside its own folder.
bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    SetLastError(err::kInvalidName);
    return false;
  }
  return true;
}

// This makes a NUL-terminated copy, because a string_view may not end in a terminator and the *at
// calls need one.
std::string Z(std::string_view s) { return std::string(s); }

// Each caller chooses what EEXIST becomes through existsError. ELOOP comes from O_NOFOLLOW meeting
// a symbolic link as the last path component.
uint32_t ErrorAt(int e, uint32_t existsError) {
  switch (e) {
    case ENOENT:
      return err::kFileNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    case ELOOP:
      return err::kAccessDenied;  // a link where none may be
    case EISDIR:
      return err::kAccessDenied;
    case EEXIST:
      return existsError;
    case ENOTEMPTY:
      return err::kDirNotEmpty;
    default:
      return ErrorFromErrno(e);
  }
}

// The open is retried while it is interrupted by a signal. O_NOFOLLOW makes a link in place of the
// name fail with ELOOP, which ErrorAt reports as access denied.
int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  if (ShouldFail(Op::kOpen)) return -1;
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor already held is closed before the other one's is taken. The source is left at -1
// so its destructor closes nothing.
PrivateFolder& PrivateFolder::operator=(PrivateFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// If the name already exists, the call opens it instead of failing, and *created becomes true only
// when this call made the folder.
PrivateFolder PrivateFolder::MakeSubfolder(std::string_view name, bool* created) const {
  if (created) *created = false;
  if (!ValidName(name)) return PrivateFolder();
  const std::string n = Z(name);
  if (ShouldFail(Op::kMkdir)) {
    SetLastError(ErrorAt(errno, err::kAlreadyExists));
    return PrivateFolder();
  }
  // The folder is made with mode 0700, so only the owner can enter it. An EEXIST error falls
  // through to the open below.
  if (::mkdirat(fd_, n.c_str(), 0700) == 0) {
    if (created) *created = true;
  } else if (errno != EEXIST) {
    SetLastError(ErrorAt(errno, err::kAlreadyExists));
    return PrivateFolder();
  }
  // O_DIRECTORY with O_NOFOLLOW refuses a plain file or a link standing at that name. A plain file
  // gives ENOTDIR, which is reported as access denied rather than path not found.
  const int fd = OpenAt(fd_, n.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    SetLastError(errno == ENOTDIR ? err::kAccessDenied : ErrorAt(errno, err::kAlreadyExists));
    return PrivateFolder();
  }
  return PrivateFolder(fd, path_ + "/" + n);
}

File PrivateFolder::CreateNewFile(std::string_view name, bool replace) const {
  if (!ValidName(name)) return File();
  const std::string n = Z(name);
  // With replace set, a file or link of that name is removed first, and a folder is kept. A failed
  // unlink is not checked here; the O_EXCL open then fails with EEXIST, which becomes kFileExists.
  if (replace) {
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      ::unlinkat(fd_, n.c_str(), 0);
    }
  }
  // O_CREAT with O_EXCL only ever makes a new file, with mode 0600, and never opens an existing
  // entry.
  const int fd = OpenAt(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    SetLastError(ErrorAt(errno, err::kFileExists));
    return File();
  }
  return File(fd);
}

File PrivateFolder::OpenFile(std::string_view name) const {
  if (!ValidName(name)) return File();
  // A read-only open also succeeds on a folder, so the descriptor is passed to CloseIfFolder. When
  // that returns true, an empty File is returned.
  const int fd = OpenAt(fd_, Z(name).c_str(), O_RDONLY, 0);
  if (fd < 0) {
    SetLastError(ErrorAt(errno, err::kFileExists));
    return File();
  }
  if (detail::CloseIfFolder(fd)) return File();
  return File(fd);
}

bool PrivateFolder::Exists(std::string_view name) const {
  if (!ValidName(name)) return false;
  if (ShouldFail(Op::kStat)) return FailWithErrno(errno);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW checks the entry itself, so a link whose target is missing still counts as
  // existing.
  if (::fstatat(fd_, Z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  SetLastError(ErrorAt(errno, err::kFileExists));
  return false;
}

bool PrivateFolder::DeleteFile(std::string_view name) const {
  if (!ValidName(name)) return false;
  if (ShouldFail(Op::kUnlink) || ::unlinkat(fd_, Z(name).c_str(), 0) != 0) {
    // Unlinking a folder without AT_REMOVEDIR may fail with EPERM instead of EISDIR, so EPERM is
    // folded into EISDIR and reported as access denied.
    SetLastError(ErrorAt(errno == EPERM ? EISDIR : errno, err::kFileExists));
    return false;
  }
  return true;
}

bool PrivateFolder::RemoveSubfolder(std::string_view name) const {
  if (!ValidName(name)) return false;
  if (ShouldFail(Op::kRmdir) || ::unlinkat(fd_, Z(name).c_str(), AT_REMOVEDIR) != 0) {
    // A non-empty folder can be reported as EEXIST instead of ENOTEMPTY, so both become
    // kDirNotEmpty.
    SetLastError(ErrorAt(errno == EEXIST ? ENOTEMPTY : errno, err::kAlreadyExists));
    return false;
  }
  return true;
}

bool PrivateFolder::List(std::vector<std::string>* names) const {
  names->clear();
  if (ShouldFail(Op::kOpendir)) return FailWithErrno(errno);
  // A second descriptor is opened on "." because fdopendir takes ownership of the one it gets and
  // closedir closes it. This leaves fd_ usable.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return FailWithErrno(errno);
  }
  // Names come in the order readdir returns them, with no sorting. "." and ".." are left out.
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names->emplace_back(n);
  }
  ::closedir(d);
  return true;
}

// With create set, a missing folder is made with mode 0700 and an existing one is accepted. Either
// way the folder is then opened, and its resolved native path is kept.
PrivateFolder OpenPrivateFolder(std::string_view path, bool create) {
  std::string native;
  if (!detail::Resolve(path, &native)) return PrivateFolder();
  if (create) {
    if (detail::SysMkdir(native.c_str(), 0700) != 0 && errno != EEXIST) {
      detail::SetErrorForPath(errno, native, err::kAlreadyExists);
      return PrivateFolder();
    }
  }
  const int fd = detail::SysOpen(native.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    detail::SetErrorForPath(errno, native, err::kAlreadyExists);
    return PrivateFolder();
  }
  return PrivateFolder(fd, native);
}

PrivateFolder CreateTempFolder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path, and "/tmp" otherwise. For prefix "ks" the
  // template is "/tmp/ksXXXXXX", and mkdtemp replaces the six X's and creates the folder with mode
  // 0700.
  std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + Z(prefix) + "XXXXXX";
  if (ShouldFail(Op::kMkdir) || ::mkdtemp(tmpl.data()) == nullptr) {
    FailWithErrno(errno);
    return PrivateFolder();
  }
  // O_NOFOLLOW refuses the open if a link has taken the new folder's place.
  const int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    FailWithErrno(errno);
    return PrivateFolder();
  }
  return PrivateFolder(fd, tmpl);
}

}  // namespace ksp::fs
