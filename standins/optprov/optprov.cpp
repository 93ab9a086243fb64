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
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/win.h"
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

std::vector<Option> ReadOptions(const std::string& path) {
  std::vector<Option> options;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    options.push_back(Option{std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1),
                             line.substr(b + 1, c - b - 1), line.substr(c + 1)});
  }
  return options;
}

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
    std::vector<Option> options = ReadOptions(path);
    std::string text;
    bool replaced = false;
    for (const Option& o : options) {
      bool same = o.scope == scope && EqualNoCase(o.owner, owner) && EqualNoCase(o.key, key);
      if (same) {
        if (!value || replaced) continue;
        replaced = true;
        text += std::to_string(scope) + "\t" + o.owner + "\t" + o.key + "\t" + value + "\n";
      } else {
        text += std::to_string(o.scope) + "\t" + o.owner + "\t" + o.key + "\t" + o.value + "\n";
      }
    }
    if (value && !replaced)
      text += std::to_string(scope) + "\t" + owner + "\t" + key + "\t" + value + "\n";
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                ::fsync(fd) == 0;
      ok = ::close(fd) == 0 && ok;
      r = ok && ::rename(temp.c_str(), path.c_str()) == 0 ? 1 : 0;
      if (!r) ::unlink(temp.c_str());
    }
  }
  Journal("SetOption", scope, owner, key, -1, r);
  return r;
}
#endif
