// Files and folders named with Windows paths.
//
// Paths: "\" and "/" both separate components; doubled separators count as one;
// a path may be absolute ("/var/x", "\var\x") or relative to the working folder.
// Existing components are matched without regard to case, by the Windows-1252
// case fold as Windows compares file names (an exact match
// first, a scan of the folder only on a miss); components that do not exist keep
// the caller's case. Names the original platform forbids give error 123: control
// characters, < > " |, ":" (no drive letters here), "*" and "?" outside the last
// component of a search pattern (and anywhere in a name to create or open).
// Paths of 1024 bytes or more, or with a component over 255 bytes, give 206.
// An empty path gives 3 (path not found) everywhere, as on the original.
// "." and ".." are reduced before the file system is asked ("a\..\b" is "b"),
// as the original does; trailing dots and blanks are kept.
//
// Every failing call sets the last error (2 file not found, 3 path not found,
// 5 access denied, 80 file exists, 183 already exists, 123 invalid name, ...).
// File-system calls go through a seam that tests can make fail (fault.h); the
// lookups that resolve a path's case do not count there, only the call's own
// open, read, write, fsync, close, rename, unlink, mkdir, rmdir, stat, opendir.
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "ksp/time.h"

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fs {

inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
inline constexpr size_t kMaxPath = 1024;

// True when every component is a name the original platform accepts; false with
// last error 123 (or 206 for an over-long path). allowWildcards admits "*" and
// "?" in the last component.
bool IsValidPath(std::string_view path, bool allowWildcards = false);

// The native path for a Windows path: separators mapped to "/", existing
// components resolved without case. False (last error 123 / 206) when invalid.
// A missing component is kept as given, together with everything after it.
bool ToNativePath(std::string_view path, std::string* native);

// How the last component of a path is found. kAnyCase, the default of every
// call, matches an existing entry without case, listing the folder when the
// exact name is missing. kExactName takes the last component as written and
// never lists its folder: for names the caller built itself (temporary, queue
// and notice files), whose lookup would otherwise cost a listing of a folder
// that may hold thousands of others. The folders before it resolve as always.
enum class NameLookup { kAnyCase, kExactName };

// The native path of the file path leads to, for writers that replace it: a
// symbolic link (or a chain of them) is followed to the file at its end, so
// the link stays a link; any other path resolves as ToNativePath. A link that
// leads nowhere fails with 2 (its target is not created through it), a loop
// with 5. Fault operation "stat".
bool FollowLinks(std::string_view path, std::string* native);

// The native path of an existing entry (every component resolved without case;
// symbolic links followed): for callers that must find a file, e.g. the loader
// after mapping a ".dll" name. False with last error 2 (the last component is
// missing), 3 (a folder is missing), 123 or 206.
bool ResolveExisting(std::string_view path, std::string* native);

// Attributes: kAttrDirectory for a folder, kAttrArchive for a regular file,
// kAttrNormal for anything else, plus kAttrReadOnly when the owner may not write.
// kInvalidAttributes (last error 2 or 3) when the path does not exist.
uint32_t GetFileAttributes(std::string_view path);
bool PathIsDirectory(std::string_view path);

struct FindData {
  uint32_t attributes = 0;
  FileTime creationTime = 0;
  FileTime lastAccessTime = 0;
  FileTime lastWriteTime = 0;
  uint64_t size = 0;
  std::string name;  // the entry's own name, as stored
};

// A search: the last component of the pattern may hold "*" and "?" (matched
// without case; a pattern ending in ".*" also matches names without a dot, so
// "*.*" matches every name). "." and ".." are not reported. Matches come in the
// order of their upper-cased names. A pattern without wildcards finds that one
// entry (without case). Symbolic links are followed; dangling ones are skipped.
// First fails with 3 when the folder is missing, 2 when nothing matches, 123 or
// 206 for a bad pattern, and 3 for an empty one. A pattern ending with a
// separator finds nothing: 2 when that folder exists, else 3. creationTime is
// the birth time where the file system keeps one, else the last-write time.
class Find {
 public:
  Find();
  ~Find();
  Find(Find&&) noexcept;
  Find& operator=(Find&&) noexcept;
  Find(const Find&) = delete;
  Find& operator=(const Find&) = delete;

  bool First(std::string_view pattern, FindData* out);
  bool Next(FindData* out);  // false with last error 18 when no more match
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum Disposition : uint32_t {
  kCreateNew = 1,     // fails with 80 when the file exists (O_EXCL)
  kCreateAlways = 2,  // creates or truncates
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int fd() const { return fd_; }
  // Whole-buffer read and write; false with last error on failure.
  bool Write(const void* data, size_t size);
  // Reads up to size bytes; -1 on failure.
  long Read(void* data, size_t size);
  bool Sync();
  int64_t Size() const;  // -1 on failure
  // Moves the file position to offset bytes from the start; -1 on failure.
  int64_t Seek(int64_t offset);
  bool Close();
  // An exclusive advisory lock on the whole file (flock), waiting as long as
  // another open file description holds it; closing the file releases it.
  // False with the last error (6 for a closed file). Fault operation "lock".
  bool Lock();
  // The same lock without waiting: false with 33 (lock violation) when another
  // open file description holds it, else as Lock.
  bool TryLock();
  bool Unlock();
  // The identity and kind of the open file. False with the last error.
  // Fault operation "stat".
  bool GetStatus(struct FileStatus* out) const;
  // Sets the permission bits (the low 12 bits of mode). False with the last
  // error. Fault operation "chmod".
  bool SetMode(uint32_t mode);

 private:
  int fd_ = -1;
};

// What a file is: its identity (two paths or handles name the same file when
// their ids are equal), its kind, its permission bits and its last-write time.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
struct FileStatus {
  FileId id;
  uint32_t mode = 0;  // permission bits, 07777
  bool regular = false;
  bool directory = false;
  bool link = false;  // a symbolic link (only GetLinkStatus sees one)
  FileTime lastWriteTime = 0;
};

// The status of the entry a path names, symbolic links followed. False with
// the last error (2, 3, 123, 206). Fault operation "stat".
bool GetFileStatus(std::string_view path, FileStatus* out);
// The status of the entry itself: a symbolic link in the last component is
// described (link true), never followed. Otherwise as GetFileStatus.
bool GetLinkStatus(std::string_view path, FileStatus* out);
// True when both paths name one existing file.
bool IsSameFile(std::string_view a, std::string_view b);

// Opens or creates a file (mode 0666 less the umask). A folder gives 5; an
// unknown disposition 87; kCreateNew on an existing file 80.
File CreateFile(std::string_view path, uint32_t access, uint32_t disposition,
                NameLookup lookup = NameLookup::kAnyCase);
// Opens an existing regular file for reading without ever waiting in the open:
// a FIFO, device, socket or folder at the path is refused with 5, so reads
// cannot hang on it either. Fault operation "open".
File OpenRegularFileForRead(std::string_view path);
// As OpenRegularFileForRead, for a file that must be the entry itself: a
// symbolic link in the last component (dangling or not) is refused with 5 and
// never followed.
File OpenRegularFileForReadNoLink(std::string_view path);
// Opens or creates a regular file for writing as CreateFile does, without ever
// waiting in the open: a FIFO (with or without a reader), device, socket or
// folder at the path is refused with 5. Fault operation "open".
File CreateRegularFileForWrite(std::string_view path, uint32_t disposition);

bool CreateDirectory(std::string_view path);  // 183 when it exists, 3 when the parent is missing
// 145 when not empty, 267 when the path is a file.
bool RemoveDirectory(std::string_view path);
bool DeleteFile(std::string_view path,
                NameLookup lookup = NameLookup::kAnyCase);  // 5 for a folder
// Copies the bytes, the permission bits and the last-write time into the target
// (overwritten in place); failIfExists gives 80 for an existing target; a copy
// onto the source itself gives 32. A target left incomplete by a failure is
// removed.
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Renames; with replaceExisting an existing target is replaced atomically,
// without it an existing target gives 183. A rename that changes only the case
// of a name works. Across file systems (files only, else 17): copy to a
// temporary name beside the target, sync, move into place, delete the source.
bool MoveFile(std::string_view from, std::string_view to, bool replaceExisting);
bool GetLastWriteTime(std::string_view path, FileTime* out);
bool SetLastWriteTime(std::string_view path, FileTime time);
int64_t GetFileSize(std::string_view path);  // -1 on failure (5 for a folder)

// fopen with Windows paths. Modes: "r", "w" or "a", then any of "+", "b", "t",
// "x" (exclusive create) and the original runtime's hints "c", "n", "N", "S",
// "R", "T", "D" (ignored); anything else gives 87 / EINVAL. A mode without "b"
// is Windows text mode: a line feed written becomes CR LF on disk; on reading,
// CR LF becomes LF (a lone CR stays) and a Ctrl-Z byte ends the file (nothing
// after it is read); opening to append removes a Ctrl-Z that ends the file.
// Seeking or telling on a text-mode stream fails (returns -1 with errno
// ESPIPE); fileno gives -1; "r+" and "w+" are refused in text mode (87 /
// EINVAL), "a+" reads from the start and writes at the end. fclose reports a failed final write
// with EOF. Modes with "b" are plain stdio streams (fdopen). A folder gives 5. Null with last error
// (and errno) on failure.
// ctrlZ: kEndsFile is the runtime's rule above, kept for the system's own text
// files, where a stored file may end with one; kIsData reads a Ctrl-Z like any
// other byte (and appending leaves a final one in place): for mail, command
// files and every other content from outside, of which each byte counts.
enum class CtrlZ { kEndsFile, kIsData };
FILE* OpenStream(std::string_view path, const char* mode, CtrlZ ctrlZ = CtrlZ::kEndsFile,
                 NameLookup lookup = NameLookup::kAnyCase);

// A stdio stream that is closed when its owner goes. Close() reports a failed
// final write (false, last error set) where the destructor cannot.
class Stream {
 public:
  Stream() = default;
  explicit Stream(FILE* f) : f_(f) {}
  ~Stream();
  Stream(Stream&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  bool Close();
  FILE* Release() {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }

 private:
  FILE* f_ = nullptr;
};

}  // namespace ksp::fs

#pragma GCC visibility pop
