// Provider binding of a front-end: which provider is current, loading its
// library once per name, and the look-up of provider functions by name.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "ks/eventlog.h"
#include "ksfrontend/frontend.h"
#include "ks/mutex.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ks/text.h"
#include "ksp/error.h"

namespace ks::frontend {

namespace {
constexpr size_t kNameCapacity = 1024;  // selected and current provider names
constexpr int kDllNameCapacity = 128;   // "Provider DLL"
// ks::kVarCurrentProvider under the provider key names the current provider (a
// string; missing: no provider unless one was selected).
}  // namespace

struct ProviderBinding::State {
  std::mutex namesMutex;  // guards selected and cached
  std::string selected;   // set by SelectProvider only
  std::string cached;     // "Current Provider" once read
  Mutex mapMutex{"provider map", nullptr};
  std::map<std::string, ksp::Module> map;  // exact (case-sensitive) names
};

bool IsAbsoluteRoot(const char* path) { return path && (path[0] == '/' || path[0] == '\\'); }

ProviderBinding::ProviderBinding(const char* providerKey) : providerKey_(providerKey) {}
ProviderBinding::~ProviderBinding() = default;

void ProviderBinding::Select(const char* name) {
  State* s = &*state_;
  size_t n = name ? strnlen(name, kNameCapacity) : 0;
  if (n >= kNameCapacity) return;  // would not fit: keep the selection as it was
  std::lock_guard<std::mutex> g(s->namesMutex);
  s->selected.assign(name ? name : "", n);
}

std::string ProviderBinding::CurrentProviderName() {
  State* s = &*state_;
  {
    std::lock_guard<std::mutex> g(s->namesMutex);
    if (!s->cached.empty()) return s->cached;
  }
  char buffer[kNameCapacity];
  if (!ReadLocalMachineString(providerKey_, ks::kVarCurrentProvider, buffer, sizeof buffer)) {
    uint32_t error = ksp::GetLastError();
    char text[256];  // the report is cut to its buffer
    if (snprintf(text, sizeof text,
                 "An error was reported by the configuration provider abstraction interface "
                 "when accessing Registry Key %s:Current Provider. Error: %ld",
                 providerKey_, static_cast<long>(error)) < 0)
      text[0] = '\0';
    ksp::SetLastError(error);
    ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
    buffer[0] = '\0';
  }
  std::lock_guard<std::mutex> g(s->namesMutex);
  if (buffer[0] != '\0') s->cached = buffer;
  return s->cached;
}

ksp::Module ProviderBinding::ProviderLibrary() {
  State* s = &*state_;
  std::string name;
  {
    std::lock_guard<std::mutex> g(s->namesMutex);
    name = s->selected;
  }
  if (name.empty()) name = CurrentProviderName();
  if (name.empty()) return nullptr;

  MutexLock lock(s->mapMutex, INFINITE, true);
  lock.Lock();
  auto it = s->map.find(name);
  if (it != s->map.end()) return it->second;

  const uint64_t faults = RegistryFaultCount();
  char directory[1024];
  GetApplicationDirectory(directory, sizeof directory);
  char key[1024];
  char file[kDllNameCapacity];
  file[0] = '\0';
  if (FormatString(key, "%s\\%s", providerKey_, name.c_str()) >= 0)
    GetProviderDllName(key, file, sizeof file);
  char path[1024];
  if (FormatString(path, "%s\\%s", directory, file) < 0) path[0] = '\0';

  ksp::Module module = nullptr;
  uint32_t error;
  if (RegistryFaultCount() != faults) {
    // The folder or the file name could not be read: no library is loaded in
    // their place, and the report gives the hive's error.
    error = LastRegistryFault();
  } else if (!IsAbsoluteRoot(directory)) {
    // No application directory: never load relative to the working directory.
    error = ksp::err::kFileNotFound;
  } else {
    module = ksp::LoadLibrary(path);
    error = ksp::GetLastError();
  }
  if (module) {
    s->map.emplace(name, module);
    return module;
  }
  char text[512];  // the report is cut to its buffer
  if (snprintf(text, sizeof text,
               "An error was reported by the configuration provider abstraction interface. "
               "Load Library (%s) Failed. Error: %ld",
               path, static_cast<long>(error)) < 0)
    text[0] = '\0';
  ksp::SetLastError(error);
  ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
  return nullptr;
}

void* ProviderBinding::Function(const char* name) {
  ksp::Module module = ProviderLibrary();
  if (!module) return nullptr;
  return ksp::GetProcAddress(module, name);
}

void ProviderBinding::UnloadProviders() {
  State* s = &*state_;
  MutexLock lock(s->mapMutex, INFINITE, true);
  lock.Lock();
  while (!s->map.empty()) {
    auto it = s->map.begin();
    ksp::Module module = it->second;
    s->map.erase(it);
    ksp::FreeLibrary(module);
  }
}

int ProviderBinding::SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  auto fn = Lookup<SetLoggingFunctionFn>("SetLoggingFunction");
  if (!fn) return 0;
  return fn(context, callback, user1, user2);
}

size_t ProviderBinding::LoadedCount() {
  State* s = &*state_;
  MutexLock lock(s->mapMutex, INFINITE, true);
  lock.Lock();
  return s->map.size();
}

}  // namespace ks::frontend
