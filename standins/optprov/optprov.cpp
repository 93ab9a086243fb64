// optprov stand-in: the product's option provider, keeping the options of the
// server (scope 0, owner a section), of postoffices (scope 1, owner the Account)
// and of mailboxes (scope 2, owner "postoffice/mailbox") in a text file.
//
// File: named by the environment variable KESTRUM_OPTIONS_FILE, else by the
// REG_SZ "Options File" under the product root (HKLM). One option per line,
// "scope<TAB>owner<TAB>key<TAB>value" (the value runs to the end of the line);
// lines starting with "#" are comments. Owners and keys compare without case.
// The file is read at every call, so tests and administrators can edit it.
//
// SetOption rewrites the file under an exclusive lock of "<file>.lock" held
// from the read to the rename (processes and threads writing at once lose no
// option), through a temporary file of its own moved over the file in one
// rename; every line other than the option's own (comments, lines that do not
// parse, other options) is kept as it was.
//
// Journal: when KESTRUM_OPTPROV_JOURNAL names a file, every call appends one
// line "function<TAB>scope<TAB>owner<TAB>key<TAB>size<TAB>result". Values are
// never journaled.
//
// Build variants (compile definitions) for the callers' edge cases:
// OPTPROV_NO_GET_OPTION, OPTPROV_NO_GET_OPTION_EX, OPTPROV_NO_SET_OPTION leave
// that export out; OPTPROV_THROWS makes reads of the keys "ThrowStd",
// "ThrowCom" and "ThrowInt" raise a standard exception, a COM error or an int.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/replace.h"
#ifdef OPTPROV_THROWS
#include "ksservices/storeprov_api.h"  // ks::ComError
#endif

namespace {

#ifndef OPTPROV_NO_GET_OPTION
constexpr size_t kUnsizedValueLimit = 1024;  // what a GetOption caller's buffer holds
#endif

struct Option {
  int scope;
  std::string owner, key, value;
};

std::mutex g_fileMutex;

// Under the product root: the options file (REG_SZ; no default: without it, or
// the environment variable, there are no options).
constexpr char kVarOptionsFile[] = "Options File";

std::string OptionsFile() {
  if (const char* e = std::getenv("KESTRUM_OPTIONS_FILE"); e && *e) return e;
  std::string path;
  ks::ReadText(ks::kProductRoot, kVarOptionsFile, ks::KeyPath::kAsGiven, &path);
  return path;
}

bool EqualNoCase(const std::string& a, const char* b) { return ks::AsciiEqualNoCase(a, b); }

// One line of the file as an option: false for a comment, an empty line or
// one that does not parse.
bool ParseOption(std::string line, Option* option) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] == '#') return false;
  size_t a = line.find('\t');
  size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
  size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
  if (c == std::string::npos) return false;
  *option = Option{std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1),
                   line.substr(b + 1, c - b - 1), line.substr(c + 1)};
  return true;
}

// The whole file: true with "" when there is none; false when it exists but
// cannot be read, or is no regular file (a FIFO would hold the call in the
// open for good): its options are not "none".
bool ReadOptionsText(const std::string& path, std::string* text) {
  text->clear();
  if (ksp::fs::GetFileAttributes(path) == ksp::fs::kInvalidAttributes) {
    const uint32_t error = ksp::GetLastError();
    return error == 2 || error == 3;
  }
  ksp::fs::File file = ksp::fs::OpenRegularFileForRead(path);
  if (!file) return false;
  char buffer[16384];
  for (;;) {
    const long n = file.Read(buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

std::vector<Option> ReadOptions(const std::string& path) {
  std::vector<Option> options;
  std::string text;
  if (!ReadOptionsText(path, &text)) return options;
  Option o;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (ParseOption(text.substr(at, end - at), &o)) options.push_back(o);
    at = end + 1;
  }
  return options;
}

#ifndef OPTPROV_NO_SET_OPTION
// The file's text with the option set to value (null: removed): its first
// line replaced, any further line of it dropped, every other line kept.
std::string Rewritten(const std::string& old, int scope, const char* owner, const char* key,
                      const char* value) {
  std::string text;
  bool replaced = false;
  size_t at = 0;
  while (at < old.size()) {
    size_t end = old.find('\n', at);
    std::string line = old.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? old.size() : end + 1;
    Option o;
    if (ParseOption(line, &o) && o.scope == scope && EqualNoCase(o.owner, owner) &&
        EqualNoCase(o.key, key)) {
      if (!value || replaced) continue;
      replaced = true;
      text += std::to_string(scope) + "\t" + o.owner + "\t" + o.key + "\t" + value + "\n";
    } else {
      text += line + "\n";
    }
  }
  if (value && !replaced)
    text += std::to_string(scope) + "\t" + owner + "\t" + key + "\t" + value + "\n";
  return text;
}
#endif

void Journal(const char* function, int scope, const char* owner, const char* key, long size,
             int result) {
  const char* path = std::getenv("KESTRUM_OPTPROV_JOURNAL");
  if (!path || !*path) return;
  std::string line = std::string(function) + "\t" + std::to_string(scope) + "\t" +
                     (owner ? owner : "") + "\t" + (key ? key : "") + "\t" + std::to_string(size) +
                     "\t" + std::to_string(result) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

#ifdef OPTPROV_THROWS
void MaybeThrow(const char* key) {
  if (!key) return;
  if (std::strcmp(key, "ThrowStd") == 0) throw std::runtime_error("option store unavailable");
  if (std::strcmp(key, "ThrowCom") == 0)
    throw ks::ComError(static_cast<int32_t>(0x80070005u), "optprov", "Options are locked");
  if (std::strcmp(key, "ThrowInt") == 0) throw 42;
}
#else
void MaybeThrow(const char*) {}
#endif

// Finds the option and copies its value, cut to fit size bytes with its NUL.
int Lookup(int scope, const char* owner, const char* key, char* value, size_t size) {
  MaybeThrow(key);
  if (!value || size == 0) return 0;
  std::vector<Option> options;
  {
    std::lock_guard<std::mutex> g(g_fileMutex);
    options = ReadOptions(OptionsFile());
  }
  for (const Option& o : options) {
    if (o.scope == scope && EqualNoCase(o.owner, owner ? owner : "") &&
        EqualNoCase(o.key, key ? key : "")) {
      size_t n = std::min(o.value.size(), size - 1);
      std::memcpy(value, o.value.data(), n);
      value[n] = '\0';
      return 1;
    }
  }
  value[0] = '\0';
  return 0;
}

}  // namespace

#ifndef OPTPROV_NO_GET_OPTION
KS_EXPORT int GetOption(int scope, const char* owner, const char* key, char* value) {
  int r = Lookup(scope, owner, key, value, kUnsizedValueLimit);
  Journal("GetOption", scope, owner, key, -1, r);
  return r;
}
#endif

#ifndef OPTPROV_NO_GET_OPTION_EX
KS_EXPORT int GetOption_Ex(int scope, const char* owner, const char* key, char* value,
                           int valueSize) {
  int r = valueSize > 0 ? Lookup(scope, owner, key, value, static_cast<size_t>(valueSize)) : 0;
  Journal("GetOption_Ex", scope, owner, key, valueSize, r);
  return r;
}
#endif

#ifndef OPTPROV_NO_SET_OPTION
// Sets (or with a null value removes) an option; 1 when the file was written.
KS_EXPORT int SetOption(int scope, const char* owner, const char* key, const char* value) {
  if (!owner || !key || std::strpbrk(owner, "\t\r\n") || std::strpbrk(key, "\t\r\n") ||
      (value && std::strpbrk(value, "\r\n"))) {
    Journal("SetOption", scope, owner, key, -1, 0);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_fileMutex);
  const std::string path = OptionsFile();
  int r = 0;
  if (!path.empty()) {
    // Other processes rewrite the file too: the lock is held from the read to
    // the rename, so no writer's change is lost to another's older copy.
    ksp::fs::File lock = ksp::fs::CreateFile(
        path + ".lock", ksp::fs::kGenericRead | ksp::fs::kGenericWrite, ksp::fs::kOpenAlways);
    std::string old;
    if (lock && lock.Lock() && ReadOptionsText(path, &old)) {
      r = ksp::fs::ReplaceFileContents(path, Rewritten(old, scope, owner, key, value), 0600) ? 1
                                                                                             : 0;
      // A writer killed before its move left its temporary file behind.
      if (r == 1) ksp::fs::RemoveAbandonedReplacements(path);
    }
  }
  Journal("SetOption", scope, owner, key, -1, r);
  return r;
}
#endif
