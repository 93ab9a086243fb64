// Files and folders named with Windows paths.
//
// Paths: "\" and "/" both separate components; doubled separators count as one;
// a path may be absolute ("/var/x", "\var\x") or relative to the working folder.
// Existing components are matched without regard to ASCII case (an exact match
// first, a scan of the folder only on a miss); components that do not exist keep
// the caller's case. Names the original platform forbids give error 123: control
// characters, < > " |, ":" (no drive letters here), "*" and "?" outside the last
// component of a search pattern (and anywhere in a name to create or open).
// Paths of 1024 bytes or more give 206.
//
// Every failing call sets the last error (2 file not found, 3 path not found,
// 5 access denied, 80 file exists, 183 already exists, 123 invalid name, ...).
// File-system calls go through a seam that tests can make fail (fault.h).
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "ksp/time.h"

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
// without case; "*.*" also matches names without a dot). "." and ".." are not
// reported. A pattern ending with a separator finds nothing (last error 2... as
// the original: 3 for a missing folder, 2 for no match, 123 for a bad name).
class Find {
 public:
  Find() = default;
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
  kCreateNew = 1,         // fails with 80 when the file exists (O_EXCL)
  kCreateAlways = 2,      // creates or truncates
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
  bool Close();

 private:
  int fd_ = -1;
};

File CreateFile(std::string_view path, uint32_t access, uint32_t disposition);

bool CreateDirectory(std::string_view path);  // 183 when it exists, 3 when the parent is missing
bool RemoveDirectory(std::string_view path);  // 145 when not empty
bool DeleteFile(std::string_view path);
// Copies the bytes and the last-write time; failIfExists gives 80 for an existing target.
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Renames; with replaceExisting an existing target is replaced atomically.
// Across file systems: copy, sync, then delete the source.
bool MoveFile(std::string_view from, std::string_view to, bool replaceExisting);
bool GetLastWriteTime(std::string_view path, FileTime* out);
bool SetLastWriteTime(std::string_view path, FileTime time);
int64_t GetFileSize(std::string_view path);  // -1 on failure

// fopen with Windows paths. A mode without "b" is Windows text mode: a line feed
// written becomes CR LF on disk; on reading, CR LF becomes LF (a lone CR stays)
// and a Ctrl-Z byte ends the file. Seeking or telling on a text-mode stream
// fails (returns -1 with errno ESPIPE). Modes with "b" are plain stdio streams.
// Null with last error (and errno) on failure.
FILE* OpenStream(std::string_view path, const char* mode);

}  // namespace ksp::fs
