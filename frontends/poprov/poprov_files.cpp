// Folder and file work of poprov: redirect addresses, tree deletion, the size
// cache and the welcome message.
#include "poprov_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/file_helpers.h"
#include "ks/module.h"
#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"

namespace poprov {

namespace {

constexpr size_t kTreePathLimit = 511;
constexpr size_t kWelcomeLineLimit = 4095;
constexpr size_t kCopyBlock = 2047;

int Fail(int errnum) {
  ksp::SetLastError(ksp::ErrorFromErrno(errnum));
  return 0;
}

// A folder whose owner may not write or search it cannot have its entries
// removed: give the owner those rights first (the read-only attribute cleared).
void MakeRemovable(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Deletes the folder name inside the open folder parentFd; pathLength is the
// length of its full path as the caller named it.
int DeleteTreeAt(int parentFd, const char* name, size_t pathLength) {
  if (ksp::fault::ShouldFail(ksp::fault::Op::kOpendir)) return Fail(errno);
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  MakeRemovable(fd);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return Fail(e);
  }
  bool stopped = false;
  int stopError = 0;
  while (dirent* entry = readdir(dir)) {
    const char* child = entry->d_name;
    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
    size_t childLength = pathLength + 1 + std::strlen(child);
    if (childLength > kTreePathLimit) {
      stopped = true;
      stopError = ENAMETOOLONG;
      break;
    }
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isFolder = fstatat(dirfd(dir), child, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder) {
      DeleteTreeAt(dirfd(dir), child, childLength);  // its outcome shows when the folder goes
      continue;
    }
    if (ksp::fault::ShouldFail(ksp::fault::Op::kUnlink) || unlinkat(dirfd(dir), child, 0) != 0) {
      stopped = true;
      stopError = errno;
      break;
    }
  }
  closedir(dir);
  if (stopped) return Fail(stopError);
  if (ksp::fault::ShouldFail(ksp::fault::Op::kRmdir) ||
      unlinkat(parentFd, name, AT_REMOVEDIR) != 0)
    return Fail(errno);
  return 1;
}

// Reads one line of at most limit bytes (the line feed included when it comes
// within them) into line; the byte count, 0 at the end of the file.
size_t ReadLine(FILE* in, std::string* line, size_t limit) {
  line->clear();
  int c;
  while (line->size() < limit && (c = std::fgetc(in)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return line->size();
}

bool Write(FILE* out, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace

int NormaliseRedirectAddress(char* address, size_t size) {
  if (!address || size == 0) return 1;
  size_t length = strnlen(address, size);
  if (length == 0 || length == size) return 1;  // empty, or not terminated within the field
  if (address[0] == '[' || std::memchr(address, ':', length) || address[length - 1] == ']')
    return 1;
  static constexpr char kPrefix[] = "[SMTP:";
  size_t wrapped = length + sizeof kPrefix - 1 + 1;
  if (wrapped + 1 > size) return 1;  // would be cut: leave it as it is
  std::memmove(address + sizeof kPrefix - 1, address, length);
  std::memcpy(address, kPrefix, sizeof kPrefix - 1);
  address[wrapped - 1] = ']';
  address[wrapped] = '\0';
  return 1;
}

int DeleteDirectoryTree(const char* path, const char* root) {
  if (!path || !*path) {
    ksp::SetLastError(ksp::err::kPathNotFound);
    return 0;
  }
  size_t pathLength = std::strlen(path);
  if (pathLength > kTreePathLimit) {
    ksp::SetLastError(ksp::err::kFilenameExcedRange);
    return 0;
  }
  std::string native;
  if (!ksp::fs::ToNativePath(path, &native)) return 0;
  while (native.size() > 1 && native.back() == '/') native.pop_back();

  // The folders to pass on the way: from the root (or the parent) down.
  std::string start;
  std::vector<std::string> below;
  if (root) {
    if (!ksp::fs::ToNativePath(root, &start)) return 0;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    if (native.size() <= start.size() + 1 || native.compare(0, start.size(), start) != 0 ||
        native[start.size()] != '/') {
      ksp::SetLastError(ksp::err::kInvalidName);
      return 0;
    }
    for (size_t at = start.size() + 1; at <= native.size();) {
      size_t next = native.find('/', at);
      if (next == std::string::npos) next = native.size();
      below.push_back(native.substr(at, next - at));
      at = next + 1;
    }
  } else {
    size_t slash = native.rfind('/');
    start = slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
    below.push_back(slash == std::string::npos ? native : native.substr(slash + 1));
  }
  for (const std::string& name : below) {
    if (name.empty() || name == "." || name == "..") {
      ksp::SetLastError(ksp::err::kInvalidName);
      return 0;
    }
  }
  int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    int next = openat(fd, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(fd);
    if (next < 0) return Fail(e);
    fd = next;
  }
  int result = DeleteTreeAt(fd, below.back().c_str(), pathLength);
  uint32_t error = ksp::GetLastError();
  close(fd);
  ksp::SetLastError(error);
  return result;
}

int ReadDirSizeCache(const char* mailRoot, const char* postoffice, const char* mailbox) {
  if (!mailRoot || (mailRoot[0] != '/' && mailRoot[0] != '\\')) return 0;
  if (!postoffice || !mailbox || !ks::IsSafePathComponent(postoffice) ||
      !ks::IsSafePathComponent(mailbox))
    return 0;
  char path[2048];
  if (FormatString2048(path, "%s\\%s\\MAILROOT\\%s\\_DIRSIZE.TMP", mailRoot, postoffice, mailbox) <
      0)
    return 0;
  FILE* in = nullptr;
  OpenFileStream(&in, path, "r");
  if (!in) return 0;
  char line[2048];
  int size = std::fgets(line, sizeof line, in) ? std::atoi(line) : 0;
  std::fclose(in);
  return size;
}

int CopyWelcomeMessage(const char* source, const char* target) {
  FILE* in = nullptr;
  OpenFileStream(&in, source, "rb");
  if (!in) return 0;
  FILE* out = nullptr;
  OpenFileStream(&out, target, "wb");
  if (!out) {
    std::fclose(in);
    return 0;
  }
  char* value = FormatDateHeaderValue();
  const std::string dateLine = std::string("Date: ") + (value ? value : "") + "\r\n";
  std::free(value);

  bool dateWritten = false;
  bool headerEnded = false;
  bool lastLineEnded = true;  // the last header line written ends with its line feed
  std::string line;
  while (ReadLine(in, &line, kWelcomeLineLimit) > 0) {
    if (line.size() >= 6 && strncasecmp(line.c_str(), "Date: ", 6) == 0) {
      Write(out, dateLine);
      dateWritten = true;
      lastLineEnded = true;
      continue;
    }
    if (line[0] == '\r' || line[0] == '\n') {
      if (dateWritten) {
        Write(out, line);
      } else {
        Write(out, dateLine + "\r\n");
        dateWritten = true;
      }
      headerEnded = true;
      break;
    }
    Write(out, line);
    lastLineEnded = line.back() == '\n';
  }
  if (!headerEnded && !dateWritten) {
    // A header without its closing empty line: the Date line and the empty line
    // go at the end, on a line of their own.
    if (!lastLineEnded) Write(out, "\r\n");
    Write(out, dateLine + "\r\n");
  }
  if (headerEnded) {
    char block[kCopyBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) std::fwrite(block, 1, n, out);
  }
  std::fclose(in);
  std::fclose(out);
  return 1;
}

}  // namespace poprov
