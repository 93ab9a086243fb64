// The foundation's file-system unit over the platform layer: path checks, the
// parent of a path and directory creation with its parents, failures raised as
// Exception with the unit's own source name; also the process-wide table of
// file mutexes.
#include "FileManagement.h"

#include "ksp/error.h"
#include "ksp/files.h"

namespace {

// The unit's name as it travels in the exceptions it raises.
constexpr const char kSourceFile[] = "..\\CLIENTS\\KSMAPI\\KSMSLIB\\common\\FileManagement";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::map<std::string, UnknownPtr<FileMutex>> FileManagement::fileMutexes;
Mutex FileManagement::fileMutexesMutex("FileManagement::fileMutexesMutex", nullptr);

std::string Exception::ToString() const {
  std::string out = text_;
  if (!text_.empty()) out += ' ';
  if (!file_.empty()) {
    out += '(';
    out += file_;
    if (line_ > 0) {
      out += ':';
      out += std::to_string(line_);
    }
    out += ')';
  }
  return out;
}

bool FileManagement::IsValidPath(const std::string& path) {
  // Names the file system rejects anywhere in the path (wildcards included:
  // this is a path, not a search pattern).
  if (!ksp::fs::IsValidPath(path, false) && ksp::GetLastError() == ksp::err::kInvalidName) {
    return false;
  }
  ksp::fs::Find find;
  ksp::fs::FindData data;
  if (find.First(path, &data)) return true;
  return ksp::GetLastError() != ksp::err::kInvalidName;
}

bool FileManagement::PathExists(const std::string& path) {
  ksp::fs::Find find;
  ksp::fs::FindData data;
  const bool found = find.First(path, &data);
  find.Close();
  return found;
}

std::string FileManagement::GetParentPath(const std::string& path) {
  // Trailing separators are ignored.
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  size_t sep = end;
  while (sep > 0 && !IsSeparator(path[sep - 1])) --sep;
  if (sep <= 1) return std::string();  // no separator, or only the leading one
  --sep;                               // the separator itself
  while (sep > 0 && IsSeparator(path[sep - 1])) --sep;
  return path.substr(0, sep);
}

bool FileManagement::EnsureDirectoryExists(const std::string& path, bool noThrow) {
  try {
    if (path.empty()) throw Exception("Empty path", kSourceFile, 153);
    if (!IsValidPath(path)) throw Exception("Invalid path: " + path, kSourceFile, 158);
    if (PathExists(path)) return true;
    const std::string parent = GetParentPath(path);
    if (parent.empty()) return true;
    EnsureDirectoryExists(parent, true);
    if (!ksp::fs::CreateDirectory(path)) {
      const uint32_t error = ksp::GetLastError();
      // Another thread or process may have made it in the meantime.
      const bool madeMeanwhile =
          error == ksp::err::kAlreadyExists && ksp::fs::PathIsDirectory(path);
      ksp::SetLastError(error);
      if (!madeMeanwhile) {
        throw Exception("Failed to create directory (" + path + ")", kSourceFile, 173);
      }
    }
    return true;
  } catch (const Exception& e) {
    if (noThrow) return false;
    throw Exception(e);
  }
}
