// Directory sink stand-in, built twice as the "LDAP" sink (ldapsink.so) and the
// "VCF" sink (vcfsink.so) from this one source (SINK_SCHEME).
//
// Entries: one file per entry, named by the 32 hexadecimal digits of its locator
// "<SCHEME>://<32 hex>", holding the entry text
// ("<NAME>value</NAME>..."), in the folder KESTRUM_DIRSINK_DIR/<SCHEME>.
// Properties are read from and written into that text; "PRS_DLID" is the
// locator. Each thread has an open entry and a search position.
//
// Memory: values handed out by DirectoryEntry_GetProperty and Memory_Allocate
// come from a tracked allocator; DirectoryEntry_FreeProperty and Memory_Free of
// a pointer this sink did not hand out (or already took back) are refused and
// journaled as "FOREIGN FREE" (never freed).
//
// Writes: DirectoryEntry_SetProperty keeps the value for the entry (which must
// exist) and DirectoryEntry_Commit writes the thread's open entry and every
// entry with kept values; an entry is written whole under a temporary name and
// renamed into place, so a failed write leaves the entry as it was (and a
// failed creation leaves nothing). The platform's fault injector (ksp/fault.h:
// "open" for an open to write, "write", "rename", "unlink") makes these calls
// fail as a read-only or full folder would.
//
// Journal: KESTRUM_DIRSINK_JOURNAL names a file; every call appends one line
// "<SCHEME> <entry point> <arguments>". SINK_LEAN leaves Directory_FindClose,
// Generate_DirectoryLocatorID and Memory_Allocate out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ks_test_journal.h"
#include "ksp/fault.h"

#define SINK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const std::string kScheme = SINK_SCHEME;
const std::string kPrefix = kScheme + "://";

std::mutex g_mu;
std::set<void*> g_liveStore;
std::set<void*>* const g_live = &g_liveStore;

thread_local std::string t_open;     // locator of the thread's open entry
thread_local size_t t_position = 0;  // search position
// Values set since the last commit, per entry locator.
thread_local std::map<std::string, std::map<std::string, std::string>> t_kept;

void Journal(const std::string& line) {
  kstest::AppendJournalLine("KESTRUM_DIRSINK_JOURNAL", kScheme + " " + line);
}

std::string S(const char* s) { return s ? s : "(null)"; }

std::string Folder() {
  const char* d = std::getenv("KESTRUM_DIRSINK_DIR");
  return std::string(d ? d : "/tmp") + "/" + kScheme;
}

// The file of a locator of this sink: only "<SCHEME>://" + 32 hex digits.
bool FileOf(const char* locator, std::string* path) {
  if (!locator) return false;
  std::string loc = locator;
  if (loc.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string id = loc.substr(kPrefix.size());
  if (id.size() != 32) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  *path = Folder() + "/" + id;
  return true;
}

bool ReadText(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  text->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  std::fclose(f);
  return true;
}

// A file-system call the fault injector fails, as the system would.
bool Faulted(ksp::fault::Op op) { return ksp::fault::ShouldFail(op); }

// Writes the entry whole: a temporary file (a dot name, never listed as an
// entry) renamed into place, or nothing at all.
bool WriteText(const std::string& path, const std::string& text) {
  const std::string folder = Folder();
  mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  const std::string temporary = folder + "/." + path.substr(path.rfind('/') + 1);
  if (Faulted(ksp::fault::Op::kOpen)) return false;
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  bool ok = !Faulted(ksp::fault::Op::kWrite) &&
            std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  ok = ok && !Faulted(ksp::fault::Op::kRename) && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

std::string Value(const std::string& text, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

void SetValue(std::string* text, const std::string& name, const std::string& value) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t a = text->find(open);
  if (a != std::string::npos) {
    size_t b = text->find(close, a + open.size());
    if (b != std::string::npos) {
      text->replace(a + open.size(), b - a - open.size(), value);
      return;
    }
  }
  *text += open + value + close;
}

std::string NewLocator() {
  uuid_t u;
  uuid_generate_random(u);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", u[i]);
  return kPrefix + hex;
}

char* Allocate(size_t size) {
  char* p = static_cast<char*>(std::calloc(1, size ? size : 1));
  if (!p) return nullptr;
  std::lock_guard<std::mutex> lock(g_mu);
  g_live->insert(p);
  return p;
}

int Release(void* p, const char* how) {
  if (!p) return 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_live->erase(p) == 0) {
      Journal(std::string("FOREIGN FREE ") + how);
      return 0;
    }
  }
  std::free(p);
  return 1;
}

std::vector<std::string> Entries() {
  std::vector<std::string> out;
  DIR* d = opendir(Folder().c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(kPrefix + e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

#ifndef SINK_LEAN
SINK_EXPORT int Generate_DirectoryLocatorID(char* locOut, const char* text) {
  Journal("Generate_DirectoryLocatorID " + S(text));
  if (!locOut) return 0;
  std::strcpy(locOut, NewLocator().c_str());  // 41 bytes: fits every caller's buffer
  return 1;
}
#endif

SINK_EXPORT int SinkProvider_Open(const char* text) {
  Journal("SinkProvider_Open " + S(text));
  return 1;
}
SINK_EXPORT int SinkProvider_Close() {
  Journal("SinkProvider_Close");
  return 1;
}
SINK_EXPORT int SinkProvider_OpenDirectory(const char* text) {
  Journal("SinkProvider_OpenDirectory " + S(text));
  return 1;
}
SINK_EXPORT int SinkProvider_CloseDirectory() {
  Journal("SinkProvider_CloseDirectory");
  return 1;
}

SINK_EXPORT int Directory_CreateEntry(char* locOut, const char* text) {
  Journal("Directory_CreateEntry " + S(locOut) + " " + S(text));
  if (!locOut) return 0;
  std::string path;
  if (!FileOf(locOut, &path)) {
    std::strcpy(locOut, NewLocator().c_str());
    FileOf(locOut, &path);
  }
  return WriteText(path, text ? text : "") ? 1 : 0;
}

SINK_EXPORT int Directory_DeleteEntry(const char* loc, const char* text) {
  Journal("Directory_DeleteEntry " + S(loc) + " " + S(text));
  std::string path;
  if (!FileOf(loc, &path)) return 0;
  if (Faulted(ksp::fault::Op::kUnlink)) return 0;
  t_kept.erase(loc);
  if (t_open == loc) t_open.clear();
  return unlink(path.c_str()) == 0 ? 1 : 0;
}

static int Open(const char* what, const char* loc, const char* text) {
  Journal(std::string(what) + " " + S(loc) + " " + S(text));
  std::string path, content;
  if (!FileOf(loc, &path) || !ReadText(path, &content)) return 0;
  t_open = loc;
  return 1;
}
SINK_EXPORT int Directory_OpenEntry(const char* loc, const char* text) {
  return Open("Directory_OpenEntry", loc, text);
}
SINK_EXPORT int Directory_SelectEntry(const char* loc, const char* text) {
  return Open("Directory_SelectEntry", loc, text);
}
SINK_EXPORT int Directory_CloseEntry() {
  Journal("Directory_CloseEntry");
  t_open.clear();
  return 1;
}

SINK_EXPORT int GetPropertyType(const char* name) {
  Journal("GetPropertyType " + S(name));
  return 1;
}

SINK_EXPORT int DirectoryEntry_GetProperty(const char* loc, const char* name, char** value,
                                           int* length) {
  Journal("DirectoryEntry_GetProperty " + S(loc) + " " + S(name));
  if (!name || !value) return 0;
  std::string locator = loc && *loc ? loc : t_open;
  std::string path, text;
  if (!FileOf(locator.c_str(), &path) || !ReadText(path, &text)) return 0;
  std::string v = std::strcmp(name, "PRS_DLID") == 0 ? locator : Value(text, name);
  if (v.empty() && std::strcmp(name, "PRS_DLID") != 0 &&
      text.find("<" + std::string(name) + ">") == std::string::npos)
    return 0;
  char* out = Allocate(v.size() + 1);
  if (!out) return 0;
  std::memcpy(out, v.c_str(), v.size() + 1);
  *value = out;
  if (length) *length = static_cast<int>(v.size() + 1);
  return 1;
}

SINK_EXPORT int DirectoryEntry_SetProperty(const char* loc, const char* name, const char* value) {
  Journal("DirectoryEntry_SetProperty " + S(loc) + " " + S(name) + " " + S(value));
  if (!name || !value) return 0;
  std::string locator = loc && *loc ? loc : t_open;
  std::string path, text;
  if (!FileOf(locator.c_str(), &path) || !ReadText(path, &text)) return 0;
  t_kept[locator][name] = value;
  return 1;
}

SINK_EXPORT int DirectoryEntry_FreeProperty(char* value) {
  Journal("DirectoryEntry_FreeProperty");
  return Release(value, "DirectoryEntry_FreeProperty");
}

SINK_EXPORT int DirectoryEntry_Commit() {
  Journal("DirectoryEntry_Commit");
  std::map<std::string, std::map<std::string, std::string>> kept;
  kept.swap(t_kept);
  if (!t_open.empty()) kept[t_open];
  int result = 1;
  for (const auto& [locator, values] : kept) {
    std::string path, text;
    if (!FileOf(locator.c_str(), &path) || !ReadText(path, &text)) {
      result = 0;
      continue;
    }
    for (const auto& [name, value] : values) SetValue(&text, name, value);
    if (!WriteText(path, text)) result = 0;
  }
  return result;
}

#ifndef SINK_LEAN
SINK_EXPORT void* Memory_Allocate(int size) {
  Journal("Memory_Allocate " + std::to_string(size));
  return size < 0 ? nullptr : Allocate(static_cast<size_t>(size));
}
#endif

SINK_EXPORT int Memory_Free(void* p) {
  Journal("Memory_Free");
  return Release(p, "Memory_Free");
}

SINK_EXPORT int Directory_FindFirstEntry() {
  Journal("Directory_FindFirstEntry");
  t_position = 0;
  std::vector<std::string> all = Entries();
  if (all.empty()) return 0;
  t_open = all[0];
  t_position = 1;
  return 1;
}

SINK_EXPORT int Directory_FindNextEntry() {
  Journal("Directory_FindNextEntry");
  std::vector<std::string> all = Entries();
  if (t_position >= all.size()) return 0;
  t_open = all[t_position++];
  return 1;
}

#ifndef SINK_LEAN
SINK_EXPORT int Directory_FindClose() {
  Journal("Directory_FindClose");
  t_position = 0;
  return 1;
}
#endif
