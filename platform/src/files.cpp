// Files and folders named with Windows paths (see ksp/files.h for the contract).
//
// A Windows path is checked, split on "\" and "/", reduced lexically ("." is
// dropped, ".." removes the name before it, as the original platform does before
// it touches the file system), and then resolved: the longest prefix that exists
// with the exact case is taken as it is, and each further component is looked
// up without case in its folder (first matching name in byte order when several
// differ only in case). The first component that exists in no case ends the
// resolution; it and the rest keep the caller's spelling.
#include "ksp/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ksp/case_fold.h"
#include "fs_internal.h"
#include "ksp/error.h"
#include "ksp/fault.h"

namespace ksp::fs {

using fault::Op;
using fault::ShouldFail;

namespace detail {

// ---------------------------------------------------------------------------
// The system-call seam.

int SysOpen(const char* path, int flags, mode_t mode) {
  if (ShouldFail(Op::kOpen)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t SysRead(int fd, void* buf, size_t n) {
  if (ShouldFail(Op::kRead)) return -1;
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool SysWriteAll(int fd, const void* buf, size_t n) {
  if (ShouldFail(Op::kWrite)) return false;
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int SysFsync(int fd) {
  if (ShouldFail(Op::kFsync)) return -1;
  return ::fsync(fd);
}

int SysClose(int fd) {
  if (ShouldFail(Op::kClose)) {
    int saved = errno;
    ::close(fd);  // the descriptor is released even when the close "fails"
    errno = saved;
    return -1;
  }
  // No retry on EINTR: the descriptor is gone either way on Linux.
  return ::close(fd);
}

int SysRename(const char* from, const char* to) {
  if (ShouldFail(Op::kRename)) return -1;
  return ::rename(from, to);
}

int SysUnlink(const char* path) {
  if (ShouldFail(Op::kUnlink)) return -1;
  return ::unlink(path);
}

int SysMkdir(const char* path, mode_t mode) {
  if (ShouldFail(Op::kMkdir)) return -1;
  return ::mkdir(path, mode);
}

int SysRmdir(const char* path) {
  if (ShouldFail(Op::kRmdir)) return -1;
  return ::rmdir(path);
}

int SysStat(const char* path, struct statx* st) {
  if (ShouldFail(Op::kStat)) return -1;
  return ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, st);
}

DIR* SysOpendir(const char* path) {
  if (ShouldFail(Op::kOpendir)) return nullptr;
  return ::opendir(path);
}

// ---------------------------------------------------------------------------
// Checking and resolving Windows paths.

namespace {

constexpr size_t kMaxComponent = 255;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Names compare with the Windows-1252 fold, as Windows compares file names.
unsigned char Upper(unsigned char c) { return ksp::Cp1252Upper(c); }

bool IsForbidden(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == ':';
}

// A Windows path taken apart: components after the lexical reduction.
struct Parsed {
  bool absolute = false;
  bool trailingSep = false;
  std::vector<std::string_view> comps;
};

Parsed Parse(std::string_view path) {
  Parsed p;
  p.absolute = !path.empty() && IsSep(path.front());
  p.trailingSep = !path.empty() && IsSep(path.back());
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      if (c == ".") {
        // nothing
      } else if (c == "..") {
        if (!p.comps.empty() && p.comps.back() != "..") {
          p.comps.pop_back();
        } else if (!p.absolute) {
          p.comps.push_back(c);  // above the working folder
        }                        // ".." of the root is the root
      } else {
        p.comps.push_back(c);
      }
    }
    i = j;
  }
  return p;
}

void Append(std::string* base, std::string_view comp) {
  if (!base->empty() && base->back() != '/') base->push_back('/');
  base->append(comp);
}

std::string Join(const Parsed& p, size_t count) {
  std::string s = p.absolute ? "/" : "";
  for (size_t i = 0; i < count; ++i) Append(&s, p.comps[i]);
  return s;
}

bool Exists(const std::string& native) {
  struct stat st;
  return ::lstat(native.empty() ? "." : native.c_str(), &st) == 0;
}

// Looks name up without case in folder; the first match in byte order.
bool ScanFolder(const std::string& folder, std::string_view name, std::string* match) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!ksp::Cp1252EqualNoCase(n, name)) continue;
    if (n == name) {
      *match = n;
      found = true;
      break;
    }
    if (!found || n < std::string_view(*match)) *match = n;
    found = true;
  }
  ::closedir(d);
  return found;
}

// Resolves the first count components of p; the result has no trailing "/"
// (except the root itself).
std::string ResolveParsed(const Parsed& p, size_t count) {
  // The longest prefix that exists exactly needs no scan.
  size_t known = count;
  std::string cur;
  for (;; --known) {
    cur = Join(p, known);
    if (known == 0 || Exists(cur)) break;
  }
  bool resolving = true;
  for (size_t i = known; i < count; ++i) {
    std::string_view comp = p.comps[i];
    if (resolving && comp != "..") {
      std::string match;
      if (i > known) {
        std::string cand = cur;
        Append(&cand, comp);
        if (Exists(cand)) {
          cur = std::move(cand);
          continue;
        }
      }
      if (ScanFolder(cur, comp, &match)) {
        Append(&cur, match);
        continue;
      }
      resolving = false;
    }
    Append(&cur, comp);
  }
  if (cur.empty()) cur = ".";
  return cur;
}

std::string ParentOf(const std::string& native) {
  std::string s = native;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

bool IsDirectoryPath(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t CheckPath(std::string_view path, bool allowWildcards) {
  if (path.empty()) return err::kPathNotFound;
  if (path.size() >= kMaxPath) return err::kFilenameExcedRange;
  size_t lastStart = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSep(path[i])) lastStart = i + 1;
  }
  size_t compLen = 0;
  uint32_t result = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (IsSep(c)) {
      compLen = 0;
      continue;
    }
    if (++compLen > kMaxComponent && result == 0) result = err::kFilenameExcedRange;
    if (IsForbidden(c)) return err::kInvalidName;
    if ((c == '*' || c == '?') && !(allowWildcards && i >= lastStart)) return err::kInvalidName;
  }
  return result;
}

bool Resolve(std::string_view path, std::string* native) {
  if (uint32_t e = CheckPath(path, false)) {
    SetLastError(e);
    return false;
  }
  Parsed p = Parse(path);
  std::string s = ResolveParsed(p, p.comps.size());
  if (p.trailingSep && !p.comps.empty()) s.push_back('/');
  *native = std::move(s);
  return true;
}

bool Resolve(std::string_view path, NameLookup lookup, std::string* native) {
  if (lookup == NameLookup::kAnyCase) return Resolve(path, native);
  if (uint32_t e = CheckPath(path, false)) {
    SetLastError(e);
    return false;
  }
  Parsed p = Parse(path);
  if (p.comps.empty() || p.comps.back() == "..") return Resolve(path, native);
  std::string s = ResolveParsed(p, p.comps.size() - 1);
  if (s == "." && !p.absolute) s.clear();
  Append(&s, p.comps.back());
  if (p.trailingSep) s.push_back('/');
  *native = std::move(s);
  return true;
}

void SetErrorForPath(int errnum, const std::string& native, uint32_t existsError) {
  switch (errnum) {
    case ENOENT:
      SetLastError(IsDirectoryPath(ParentOf(native)) ? err::kFileNotFound : err::kPathNotFound);
      return;
    case ENOTDIR:
      SetLastError(err::kPathNotFound);
      return;
    case EISDIR:
    case EPERM:
    case EACCES:
      SetLastError(err::kAccessDenied);
      return;
    case EEXIST:
      SetLastError(existsError);
      return;
    case ENOTEMPTY:
      SetLastError(err::kDirNotEmpty);
      return;
    case ENAMETOOLONG:
      SetLastError(err::kFilenameExcedRange);
      return;
    case ENOSPC:
    case EDQUOT:
      SetLastError(err::kDiskFull);
      return;
    default:
      SetLastError(ErrorFromErrno(errnum));
  }
}

bool CloseIfFolder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ::close(fd);
  SetLastError(err::kAccessDenied);
  return true;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr uint32_t kErrorDirectory = 267;  // "The directory name is invalid."
constexpr uint32_t kErrorNotSameDevice = 17;

uint32_t AttributesOf(uint32_t mode) {
  uint32_t a = 0;
  if (S_ISDIR(mode))
    a |= kAttrDirectory;
  else if (S_ISREG(mode))
    a |= kAttrArchive;
  if (!(mode & S_IWUSR)) a |= kAttrReadOnly;
  return a ? a : kAttrNormal;
}

FileTime ToFileTime(const struct statx_timestamp& t) {
  struct timespec ts;
  ts.tv_sec = t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return FileTimeFromTimespec(ts);
}

void FillFindData(const struct statx& st, std::string_view name, FindData* out) {
  out->attributes = AttributesOf(st.stx_mode);
  out->lastWriteTime = ToFileTime(st.stx_mtime);
  out->lastAccessTime = ToFileTime(st.stx_atime);
  out->creationTime = (st.stx_mask & STATX_BTIME) ? ToFileTime(st.stx_btime) : out->lastWriteTime;
  out->size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
  out->name.assign(name);
}

// Stats a resolved path; false with the last error set.
bool StatPath(const std::string& native, struct statx* st) {
  if (SysStat(native.c_str(), st) == 0) return true;
  SetErrorForPath(errno, native);
  return false;
}

// Windows wildcard match without case: "*" any run, "?" one character, and a
// pattern ending in ".*" also matches the name without an extension ("*.*"
// matches every name, "readme.*" matches "README").
bool GlobNoCase(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() &&
               (pat[p] == '?' || Upper(static_cast<unsigned char>(pat[p])) ==
                                     Upper(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool MatchPattern(std::string_view pat, std::string_view name) {
  if (GlobNoCase(pat, name)) return true;
  if (pat.size() >= 2 && pat.substr(pat.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos) {
    return GlobNoCase(pat.substr(0, pat.size() - 2), name);
  }
  return false;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool LessForListing(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Upper(static_cast<unsigned char>(a[i]));
    unsigned char y = Upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Copies the bytes of from to an already open target; false with errno.
bool CopyBytes(int in, int out) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = SysRead(in, buf.data(), buf.size());
    if (r < 0) return false;
    if (r == 0) return true;
    if (!SysWriteAll(out, buf.data(), static_cast<size_t>(r))) return false;
  }
}

// Opens a source file for copying; -1 with the last error set.
int OpenSource(const std::string& native, struct stat* st) {
  int fd = SysOpen(native.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    SetErrorForPath(errno, native);
    return -1;
  }
  if (::fstat(fd, st) != 0 || S_ISDIR(st->st_mode)) {
    ::close(fd);
    SetLastError(err::kAccessDenied);
    return -1;
  }
  return fd;
}

// Writes the content of the open source fd into target (created with flags),
// keeping the last-write time; a target left incomplete is removed. With
// syncData the data reach the disk before the target is closed.
bool CopyInto(int in, const struct stat& srcSt, const std::string& target, int createFlags,
              uint32_t existsError, bool syncData) {
  int out = SysOpen(target.c_str(), O_WRONLY | O_CREAT | createFlags, srcSt.st_mode & 0777);
  if (out < 0) {
    SetErrorForPath(errno, target, existsError);
    return false;
  }
  if (CloseIfFolder(out)) return false;
  bool ok = CopyBytes(in, out);
  if (ok) {
    struct timespec times[2] = {srcSt.st_atim, srcSt.st_mtim};
    ok = ::futimens(out, times) == 0;
  }
  if (ok && syncData) ok = SysFsync(out) == 0;
  int saved = errno;
  if (SysClose(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(target.c_str());
    SetErrorForPath(saved, target, existsError);
  }
  return ok;
}

bool SameFile(const struct stat& a, const std::string& native) {
  struct stat b;
  return ::stat(native.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The target of a rename: like Resolve, but when the last component matches
// the source itself without case (a rename that changes only the case), the
// caller's spelling is kept.
bool ResolveRenameTarget(std::string_view path, const std::string& fromNative,
                         std::string* native) {
  if (!Resolve(path, native)) return false;
  struct stat fromSt;
  if (::lstat(fromNative.c_str(), &fromSt) != 0) return true;
  struct stat toSt;
  std::string t = *native;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (::lstat(t.c_str(), &toSt) != 0) return true;
  if (fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino) return true;
  // Same entry: keep the caller's last component.
  Parsed p = Parse(path);
  if (p.comps.empty()) return true;
  std::string parent = ParentOf(t);
  std::string fresh = parent == "." && !t.starts_with("./") ? std::string() : parent;
  Append(&fresh, p.comps.back());
  *native = fresh;
  return true;
}

// Moves a file across file systems: copy to a temporary name beside the
// target, sync, move it into place, then delete the source.
bool MoveAcrossDevices(const std::string& from, const std::string& to, bool replaceExisting) {
  struct stat st;
  int in = OpenSource(from, &st);
  if (in < 0) {
    if (GetLastError() == err::kAccessDenied) SetLastError(kErrorNotSameDevice);  // a folder
    return false;
  }
  std::string tmp = to;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  tmp += ".ksmove-" + std::to_string(::getpid());
  bool ok = CopyInto(in, st, tmp, O_EXCL, err::kFileExists, true);
  ::close(in);
  if (!ok) return false;
  int r;
  if (replaceExisting) {
    r = SysRename(tmp.c_str(), to.c_str());
  } else {
    r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  if (r != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    SetErrorForPath(e, to, err::kAlreadyExists);
    return false;
  }
  if (SysUnlink(from.c_str()) != 0) {
    // The target is complete; the source stays behind as on a failed delete.
    SetErrorForPath(errno, from);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

bool IsValidPath(std::string_view path, bool allowWildcards) {
  if (uint32_t e = CheckPath(path, allowWildcards)) {
    SetLastError(e);
    return false;
  }
  return true;
}

bool ToNativePath(std::string_view path, std::string* native) {
  std::string s;
  if (!Resolve(path, &s)) return false;
  if (native) *native = std::move(s);
  return true;
}

bool FollowLinks(std::string_view path, std::string* native) {
  std::string s;
  if (!Resolve(path, &s)) return false;
  if (ShouldFail(Op::kStat)) {
    SetErrorForPath(errno, s);
    return false;
  }
  struct stat st;
  if (::lstat(s.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *native = std::move(s);
    return true;
  }
  char* end = ::realpath(s.c_str(), nullptr);
  if (end == nullptr) {
    const int e = errno;
    SetLastError(e == ENOENT  ? err::kFileNotFound
                 : e == ELOOP ? err::kAccessDenied
                              : ErrorFromErrno(e));
    return false;
  }
  *native = end;
  std::free(end);
  return true;
}

bool ResolveExisting(std::string_view path, std::string* native) {
  std::string s;
  if (!Resolve(path, &s)) return false;
  struct stat st;
  if (::stat(s.c_str(), &st) != 0) {
    SetErrorForPath(errno, s);
    return false;
  }
  if (native) *native = std::move(s);
  return true;
}

uint32_t GetFileAttributes(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return kInvalidAttributes;
  struct statx st;
  if (!StatPath(native, &st)) return kInvalidAttributes;
  return AttributesOf(st.stx_mode);
}

bool PathIsDirectory(std::string_view path) {
  uint32_t a = GetFileAttributes(path);
  return a != kInvalidAttributes && (a & kAttrDirectory);
}

// ---------------------------------------------------------------------------
// Find

struct Find::State {
  std::string folder;              // native folder, "" for the working folder
  std::vector<std::string> names;  // matching names, in listing order
  size_t next = 0;
};

Find::Find() = default;
Find::~Find() = default;
Find::Find(Find&&) noexcept = default;
Find& Find::operator=(Find&&) noexcept = default;

void Find::Close() { state_.reset(); }

bool Find::First(std::string_view pattern, FindData* out) {
  state_.reset();
  if (uint32_t e = CheckPath(pattern, true)) {
    SetLastError(e);
    return false;
  }
  Parsed p = Parse(pattern);
  if (p.trailingSep) {
    // A search for "folder\" finds nothing: 2 when the folder is there, else 3.
    std::string folder = ResolveParsed(p, p.comps.size());
    SetLastError(IsDirectoryPath(folder) ? err::kFileNotFound : err::kPathNotFound);
    return false;
  }
  if (p.comps.empty() || p.comps.back() == "..") {
    // "." or a path that reduces to the working folder: the folder itself.
    std::string native = ResolveParsed(p, p.comps.size());
    struct statx st;
    if (!StatPath(native, &st)) return false;
    if (out)
      FillFindData(st, p.comps.empty() ? std::string_view(".") : std::string_view(".."), out);
    return true;
  }
  std::string_view last = p.comps.back();
  std::string folder = ResolveParsed(p, p.comps.size() - 1);
  if (!IsDirectoryPath(folder)) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  auto state = std::make_unique<State>();
  state->folder = folder;
  if (!HasWildcard(last)) {
    std::string entry = folder;
    Append(&entry, last);
    std::string name(last);
    struct stat lst;
    if (::lstat(entry.c_str(), &lst) != 0 && !ScanFolder(folder, last, &name)) {
      SetLastError(err::kFileNotFound);
      return false;
    }
    state->names.push_back(std::move(name));
  } else {
    DIR* d = SysOpendir(folder.c_str());
    if (!d) {
      SetErrorForPath(errno, folder + "/x");
      return false;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (MatchPattern(last, n)) state->names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(state->names.begin(), state->names.end(), LessForListing);
  }
  state_ = std::move(state);
  if (Next(out)) return true;
  state_.reset();
  if (GetLastError() == err::kNoMoreFiles) SetLastError(err::kFileNotFound);
  return false;
}

bool Find::Next(FindData* out) {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  while (state_->next < state_->names.size()) {
    const std::string& name = state_->names[state_->next++];
    std::string entry = state_->folder;
    Append(&entry, name);
    struct statx st;
    // Entries that vanished since the listing, and dangling links, are skipped.
    if (SysStat(entry.c_str(), &st) != 0) continue;
    if (out) FillFindData(st, name, out);
    return true;
  }
  SetLastError(err::kNoMoreFiles);
  return false;
}

// ---------------------------------------------------------------------------
// File

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool File::Write(const void* data, size_t size) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (SysWriteAll(fd_, data, size)) return true;
  SetLastError(errno == ENOSPC || errno == EDQUOT ? err::kDiskFull : ErrorFromErrno(errno));
  return false;
}

long File::Read(void* data, size_t size) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return -1;
  }
  ssize_t r = SysRead(fd_, data, size);
  if (r < 0) {
    SetLastError(errno == EISDIR ? err::kAccessDenied : ErrorFromErrno(errno));
    return -1;
  }
  return static_cast<long>(r);
}

bool File::Sync() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (SysFsync(fd_) == 0) return true;
  SetLastError(errno == ENOSPC ? err::kDiskFull : ErrorFromErrno(errno));
  return false;
}

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t File::Seek(int64_t offset) {
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) {
    FailWithErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(r);
}

bool File::Close() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (SysClose(fd) == 0) return true;
  SetLastError(errno == ENOSPC ? err::kDiskFull : ErrorFromErrno(errno));
  return false;
}

namespace {

// The open flags of a disposition: false (87 set) for an unknown one.
bool DispositionFlags(uint32_t disposition, int* out) {
  int& flags = *out;
  switch (disposition) {
    case kCreateNew:
      flags = O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
      flags = O_CREAT | O_TRUNC;
      break;
    case kOpenExisting:
      flags = 0;
      break;
    case kOpenAlways:
      flags = O_CREAT;
      break;
    case kTruncateExisting:
      flags = O_TRUNC;
      break;
    default:
      SetLastError(err::kInvalidParameter);
      return false;
  }
  return true;
}

// Makes a descriptor opened with O_NONBLOCK blocking again, once it is known
// to be a regular file: anything else is closed with 5.
File KeepIfRegular(File file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return File();
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(err::kAccessDenied);
    return File();
  }
  int fl = ::fcntl(file.fd(), F_GETFL);
  if (fl < 0 || ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return File();
  }
  return file;
}

}  // namespace

File CreateFile(std::string_view path, uint32_t access, uint32_t disposition, NameLookup lookup) {
  std::string native;
  if (!Resolve(path, lookup, &native)) return File();
  int flags;
  if (!DispositionFlags(disposition, &flags)) return File();
  bool rd = access & kGenericRead, wr = access & kGenericWrite;
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  int fd = SysOpen(native.c_str(), flags, 0666);
  if (fd < 0) {
    SetErrorForPath(errno, native);
    return File();
  }
  if (CloseIfFolder(fd)) return File();
  return File(fd);
}

File OpenRegularFileForRead(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return File();
  // Non-blocking, so a FIFO without a writer cannot hold up the open.
  int fd = SysOpen(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) {
    SetErrorForPath(errno, native);
    return File();
  }
  return KeepIfRegular(File(fd));
}

File OpenRegularFileForReadNoLink(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return File();
  int fd = SysOpen(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0);
  if (fd < 0) {
    // O_NOFOLLOW refuses a link in the last component with ELOOP.
    SetErrorForPath(errno == ELOOP ? EACCES : errno, native);
    return File();
  }
  return KeepIfRegular(File(fd));
}

File CreateRegularFileForWrite(std::string_view path, uint32_t disposition) {
  std::string native;
  if (!Resolve(path, &native)) return File();
  int flags;
  if (!DispositionFlags(disposition, &flags)) return File();
  // Non-blocking, so a FIFO without a reader fails the open (6 / ENXIO) at once.
  int fd = SysOpen(native.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    SetErrorForPath(errno == ENXIO ? EACCES : errno, native);
    return File();
  }
  return KeepIfRegular(File(fd));
}

// ---------------------------------------------------------------------------
// Folders and whole-file operations

bool CreateDirectory(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return false;
  if (SysMkdir(native.c_str(), 0777) == 0) return true;
  int e = errno;
  if (e == ENOENT) {
    SetLastError(err::kPathNotFound);  // a missing parent
    return false;
  }
  SetErrorForPath(e, native, err::kAlreadyExists);
  return false;
}

bool RemoveDirectory(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return false;
  if (SysRmdir(native.c_str()) == 0) return true;
  int e = errno;
  if (e == EEXIST) e = ENOTEMPTY;
  if (e == ENOTDIR) {
    std::string t = native;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    struct stat st;
    if (::stat(t.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      SetLastError(kErrorDirectory);
      return false;
    }
  }
  SetErrorForPath(e, native);
  return false;
}

bool DeleteFile(std::string_view path, NameLookup lookup) {
  std::string native;
  if (!Resolve(path, lookup, &native)) return false;
  if (SysUnlink(native.c_str()) == 0) return true;
  SetErrorForPath(errno, native);  // a folder gives EISDIR: access denied
  return false;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  std::string src, dst;
  if (!Resolve(from, &src) || !Resolve(to, &dst)) return false;
  struct stat st;
  int in = OpenSource(src, &st);
  if (in < 0) return false;
  if (!failIfExists && SameFile(st, dst)) {
    // Truncating the target would destroy the source.
    ::close(in);
    SetLastError(err::kSharingViolation);
    return false;
  }
  bool ok = CopyInto(in, st, dst, failIfExists ? O_EXCL : O_TRUNC, err::kFileExists, false);
  ::close(in);
  return ok;
}

bool MoveFile(std::string_view from, std::string_view to, bool replaceExisting) {
  std::string src, dst;
  if (!Resolve(from, &src)) return false;
  if (!ResolveRenameTarget(to, src, &dst)) return false;
  int r;
  if (replaceExisting) {
    r = SysRename(src.c_str(), dst.c_str());
  } else if (ShouldFail(Op::kRename)) {
    r = -1;
  } else {
    r = ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot rename without replacing: link, then unlink.
      struct stat st;
      if (::lstat(src.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        r = ::link(src.c_str(), dst.c_str());
        if (r == 0) ::unlink(src.c_str());
      } else if (::lstat(dst.c_str(), &st) == 0) {
        errno = EEXIST;
        r = -1;
      } else {
        r = ::rename(src.c_str(), dst.c_str());
      }
    }
  }
  if (r == 0) return true;
  int e = errno;
  if (e == EXDEV) return MoveAcrossDevices(src, dst, replaceExisting);
  if (e == ENOENT) {
    // Which side is missing decides between 2 and 3.
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) {
      SetErrorForPath(ENOENT, src);
    } else {
      SetLastError(err::kPathNotFound);  // the target's folder
    }
    return false;
  }
  if (e == ENOTEMPTY) e = EACCES;  // a folder over a non-empty folder
  SetErrorForPath(e, dst, err::kAlreadyExists);
  return false;
}

bool GetLastWriteTime(std::string_view path, FileTime* out) {
  std::string native;
  if (!Resolve(path, &native)) return false;
  struct statx st;
  if (!StatPath(native, &st)) return false;
  if (out) *out = ToFileTime(st.stx_mtime);
  return true;
}

bool SetLastWriteTime(std::string_view path, FileTime time) {
  std::string native;
  if (!Resolve(path, &native)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = TimespecFromFileTime(time);
  if (::utimensat(AT_FDCWD, native.c_str(), times, 0) == 0) return true;
  SetErrorForPath(errno, native);
  return false;
}

int64_t GetFileSize(std::string_view path) {
  std::string native;
  if (!Resolve(path, &native)) return -1;
  struct statx st;
  if (!StatPath(native, &st)) return -1;
  if (S_ISDIR(st.stx_mode)) {
    SetLastError(err::kAccessDenied);
    return -1;
  }
  return static_cast<int64_t>(st.stx_size);
}

}  // namespace ksp::fs
