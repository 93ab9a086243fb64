// Internals of the files layer shared by files.cpp and textstream.cpp: the
// system-call seam (every call passes the fault counters of fault.h) and the
// Windows-path resolver.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ksp/files.h"

namespace ksp::fs::detail {

// System calls through the fault seam. They behave like the calls they wrap
// (-1 or null with errno set); EINTR is retried where that is safe.
int SysOpen(const char* path, int flags, mode_t mode);
ssize_t SysRead(int fd, void* buf, size_t n);
// Writes everything (short writes continue); false with errno.
bool SysWriteAll(int fd, const void* buf, size_t n);
int SysFsync(int fd);
int SysClose(int fd);
int SysRename(const char* from, const char* to);
int SysUnlink(const char* path);
int SysMkdir(const char* path, mode_t mode);
int SysRmdir(const char* path);
int SysStat(const char* path, struct statx* st);  // follows symbolic links
DIR* SysOpendir(const char* path);

// 0 when the path is acceptable, else the error number (123 or 206; 3 for an
// empty path).
uint32_t CheckPath(std::string_view path, bool allowWildcards);

// Validates and resolves a Windows path to its native form (existing
// components matched without case). False with the last error set.
bool Resolve(std::string_view path, std::string* native);
// The same, with the last component taken as written under kExactName.
bool Resolve(std::string_view path, NameLookup lookup, std::string* native);

// Sets the last error for a failed call on native path p: ENOENT gives 2 when
// the parent folder exists and 3 when it does not; ENOTDIR gives 3; EISDIR 5;
// EEXIST gives existsError (80 for files, 183 for folders and renames).
void SetErrorForPath(int errnum, const std::string& native, uint32_t existsError = 80);

// A folder is not a file: when fd is open on a folder, closes it and sets the
// last error 5 (access denied), as the original refuses it. True when it did.
bool CloseIfFolder(int fd);

}  // namespace ksp::fs::detail
