// Directory sinks: libraries registered under the "Sinks" key that hold
// directory entries elsewhere, chosen per call by the thread's locator, its
// protocol or the postoffice's option, and loaded on first use.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dirprov_internal.h"
#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ksfrontend/frontend.h"
#include "ks/module.h"
#include "ks/registry_names.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ks/win.h"
#include "ksp/loader.h"
#include "ksliboption/lib_option.h"

namespace dirprov {
namespace {

constexpr const char kSinksKey[] = KS_PRODUCT_ROOT KS_DIRECTORY_FAMILY_SUBKEY "\\Sinks";
// Under kSinksKey: whether the sinks below it are used at all.
constexpr const char kVarSinksEnabled[] = "Sinks Enabled";  // DWORD
constexpr int32_t kDefSinksEnabled = 0;
// Under each sink's subkey: 1 when the sink is used, and its library's file
// name (REG_SZ of at most 255 characters; no default: the sink has none).
constexpr const char kVarStatus[] = "Status";  // DWORD; one with no bytes counts as missing
constexpr uint32_t kDefStatus = 1;
constexpr const char kVarLibrary[] = "Library";
constexpr size_t kMaxLibraryLength = 255;

std::atomic<bool> g_sinksEnabled{false};
ks::PerThread<DirectoryThreadState> g_threadState;
std::mutex g_loadMutex;

struct Sinks {
  // Filled at process attach, then only read.
  std::map<std::string, std::unique_ptr<SinkRecord>> byName;
  // The values handed out and not yet freed, with the sink that allocated each.
  std::mutex valuesMutex;
  std::map<const void*, SinkRecord*> values;
};
// Left alive while the process ends (a host may call in until then) and freed
// only when dirprov is unloaded.
ks::KeptAtExit<Sinks> g_sinks;

void AddSink(const std::string& name, const char* library) {
  auto record = std::make_unique<SinkRecord>();
  CopyBounded(record->name, name.c_str(), sizeof record->name);
  CopyBounded(record->library, library, sizeof record->library);
  g_sinks->byName[name] = std::move(record);
}

template <typename F>
void Resolve(ksp::Module module, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(ksp::GetProcAddress(module, name));
}

}  // namespace

bool SinksEnabled() { return g_sinksEnabled.load(std::memory_order_acquire); }

DirectoryThreadState* ThreadState() {
  if (!SinksEnabled()) return nullptr;
  return g_threadState.Get();
}

void FreeDirectoryThreadState() { g_threadState.Release(); }

int LoadSinkRegistry() {
  if (!ks::HasKey(kSinksKey)) return 0;
  for (const std::string& name : ks::ListSubkeys(kSinksKey)) {
    if (name.size() > 255) continue;
    const std::string sinkKey = std::string(kSinksKey) + "\\" + name;
    if (ks::ReadNonEmptyDword(sinkKey.c_str(), kVarStatus, kDefStatus) != 1) continue;
    std::string library;
    if (!ks::ReadText(sinkKey.c_str(), kVarLibrary, ks::KeyPath::kAsGiven, &library) ||
        library.size() > kMaxLibraryLength) {
      library.clear();
    }
    AddSink(name, library.c_str());
  }
  return 1;
}

int LoadSinkLibrary(SinkRecord* sink) {
  if (!sink) return 0;
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (sink->module) return 1;
  char dir[1024];
  if (!GetApplicationDirectory(dir, sizeof dir) || !ks::frontend::IsAbsoluteRoot(dir)) return 0;
  // A library name is a file in the application directory, never a path.
  if (!ks::IsSafePathComponent(sink->library)) return 0;
  ksp::Module module = ksp::LoadLibrary(std::string(dir) + "\\" + sink->library);
  if (!module) return 0;
  Resolve(module, "Generate_DirectoryLocatorID", &sink->Generate_DirectoryLocatorID);
  Resolve(module, "SinkProvider_Open", &sink->SinkProvider_Open);
  Resolve(module, "SinkProvider_Close", &sink->SinkProvider_Close);
  Resolve(module, "SinkProvider_OpenDirectory", &sink->SinkProvider_OpenDirectory);
  Resolve(module, "SinkProvider_CloseDirectory", &sink->SinkProvider_CloseDirectory);
  Resolve(module, "Directory_CreateEntry", &sink->Directory_CreateEntry);
  Resolve(module, "Directory_DeleteEntry", &sink->Directory_DeleteEntry);
  Resolve(module, "Directory_OpenEntry", &sink->Directory_OpenEntry);
  Resolve(module, "Directory_SelectEntry", &sink->Directory_SelectEntry);
  Resolve(module, "Directory_CloseEntry", &sink->Directory_CloseEntry);
  Resolve(module, "GetPropertyType", &sink->GetPropertyType);
  Resolve(module, "DirectoryEntry_GetProperty", &sink->DirectoryEntry_GetProperty);
  Resolve(module, "DirectoryEntry_SetProperty", &sink->DirectoryEntry_SetProperty);
  Resolve(module, "DirectoryEntry_FreeProperty", &sink->DirectoryEntry_FreeProperty);
  Resolve(module, "DirectoryEntry_Commit", &sink->DirectoryEntry_Commit);
  Resolve(module, "Memory_Allocate", &sink->Memory_Allocate);
  Resolve(module, "Memory_Free", &sink->Memory_Free);
  Resolve(module, "Directory_FindFirstEntry", &sink->Directory_FindFirstEntry);
  Resolve(module, "Directory_FindNextEntry", &sink->Directory_FindNextEntry);
  Resolve(module, "Directory_FindClose", &sink->Directory_FindClose);
  sink->module = module;
  return 1;
}

SinkRecord* FindSink(const char* name) {
  std::string key;
  DirectoryThreadState* state = ThreadState();
  if (state && state->locator[0]) {
    std::string locator = state->locator;
    size_t scheme = locator.find("://");
    key = scheme == std::string::npos ? locator : locator.substr(0, scheme);
  } else if (name && *name) {
    key = name;
  } else {
    return nullptr;
  }
  auto it = g_sinks->byName.find(key);
  return it == g_sinks->byName.end() ? nullptr : it->second.get();
}

SinkRecord* LoadedSink(const char* name) {
  SinkRecord* sink = FindSink(name);
  return LoadSinkLibrary(sink) ? sink : nullptr;
}

const char* GetCurrentSinkName() {
  DirectoryThreadState* state = ThreadState();
  if (!state) return "VCF";
  std::string name;
  if (state->locator[0]) {
    name = state->locator;
    name = name.substr(0, name.find(':'));
  } else if (state->protocol[0]) {
    name = state->protocol;
  } else {
    // The postoffice's default sink: the filter's postoffice, else the entry's.
    char value[kOptionValueSize] = {};
    const std::string account = ks::frontend::FieldString(
        state->filter.Account[0] ? state->filter.Account : state->current.Account);
    GetOptionString(1, account.c_str(), "DefaultDirectorySink", value);
    name = value;
  }
  const char* result = ks::AsciiEqualNoCase(name, "LDAP") ? "LDAP" : "VCF";
  if (!state->protocol[0]) CopyBounded(state->protocol, result, sizeof state->protocol);
  return result;
}

bool IsAlternateSinkMode(const char* postoffice) {
  if (GetOptionValue(0, "LDAP", "Mode") != 0)
    return GetOptionValue(1, postoffice ? postoffice : "", "Alternate Sink Mode") == 1;
  return GetOptionValue(0, "LDAP", "Alternate Sink Mode") == 1;
}

bool LocatorFits(const char* locator) { return strnlen(locator, kLocatorSize) < kLocatorSize; }

void SetThreadLocator(const char* locator) {
  DirectoryThreadState* state = ThreadState();
  if (!state) return;
  if (!locator || !LocatorFits(locator)) locator = "";
  CopyBounded(state->locator, locator, sizeof state->locator);
}

void RememberValue(const void* value, SinkRecord* sink) {
  if (!value || !sink) return;
  std::lock_guard<std::mutex> lock(g_sinks->valuesMutex);
  g_sinks->values[value] = sink;
}

SinkRecord* TakeValueOwner(const void* value) {
  std::lock_guard<std::mutex> lock(g_sinks->valuesMutex);
  auto it = g_sinks->values.find(value);
  if (it == g_sinks->values.end()) return nullptr;
  SinkRecord* sink = it->second;
  g_sinks->values.erase(it);
  return sink;
}

void GetLocatorScheme(char* name, DirectoryThreadState* state) {
  if (!state || !state->locator[0]) return;
  std::string locator = state->locator;
  CopyBounded(name, locator.substr(0, locator.find(':')).c_str(), 1024);
}

int DirectoryModuleInit() {
  // Sinks that could not be read are not "no sinks": the directory's changes
  // would reach none of them. The load is refused instead.
  const uint64_t faults = ks::RegistryFaultCount();
  const int32_t enabled = ks::ReadDword(kSinksKey, kVarSinksEnabled, kDefSinksEnabled);
  if (enabled != 0 && ks::RegistryFaultCount() == faults) LoadSinkRegistry();
  if (ks::RegistryFaultCount() != faults) {
    ks::ReportUnreadableSettings("The directory provider's sink settings", ks::LastRegistryFault(),
                                 "The module was not loaded.");
    return 0;
  }
  if (enabled != 0) {
    if (!g_threadState.Allocate()) return 0;
    g_sinksEnabled.store(true, std::memory_order_release);
  }
  InitializeOptionProvider();
  return 1;
}

int DirectoryModuleTerm() {
  if (DirectoryThreadState* state = ThreadState()) {
    state->locator[0] = '\0';
    state->entryOpen = 0;
  }
  CleanUpOptionProvider();
  // dirprov is being unloaded (never called at process exit): the sink
  // libraries stay loaded; the slot goes here, dirprov's own records with
  // the module.
  if (SinksEnabled()) {
    g_sinksEnabled.store(false, std::memory_order_release);
    g_threadState.Free();
  }
  return 1;
}

int GenerateLocator(char* locator, const char* text) {
  if (!ThreadState()) return 0;
  SinkRecord* sink = LoadedSink(GetCurrentSinkName());
  if (!sink || !sink->Generate_DirectoryLocatorID || !locator) return 0;
  int result = sink->Generate_DirectoryLocatorID(locator, text);
  if (locator[0]) SetThreadLocator(locator);
  return result;
}

// The sink choice of Directory_OpenEntry and Directory_SelectEntry.
static SinkRecord* ChooseSink(const char* locator, const char* text) {
  std::string name = GetCurrentSinkName();
  if (locator && *locator) {
    SetThreadLocator(locator);
  } else if (text && *text) {
    char protocol[1024] = {};
    if (ExtractBetween(text, "<PROTOCOL>", "</PROTOCOL>", protocol, sizeof protocol))
      name = protocol;
    else
      name = GetCurrentSinkName();
  }
  return LoadedSink(name.c_str());
}

int OpenEntry(const char* locator, const char* text) {
  if (!ThreadState()) return 0;
  SinkRecord* sink = ChooseSink(locator, text);
  return sink && sink->Directory_OpenEntry ? sink->Directory_OpenEntry(locator, text) : 0;
}

}  // namespace dirprov

// ---------------------------------------------------------------------------
// Exports passing a call to the chosen sink.

using namespace dirprov;

namespace {
SinkRecord* CurrentSink() { return ThreadState() ? LoadedSink(GetCurrentSinkName()) : nullptr; }

// The sink search: a found entry's "PRS_DLID" becomes the thread's locator.
int SinkSearch(bool first) {
  SinkRecord* sink = CurrentSink();
  if (!sink) return 0;
  VoidFn find = first ? sink->Directory_FindFirstEntry : sink->Directory_FindNextEntry;
  if (!find || find() == 0) return 0;
  if (!sink->DirectoryEntry_GetProperty) return 1;
  char* value = nullptr;
  int length = 0;
  if (sink->DirectoryEntry_GetProperty(nullptr, "PRS_DLID", &value, &length) <= 0) return 1;
  if (value) {
    SetThreadLocator(value);
    if (sink->DirectoryEntry_FreeProperty) sink->DirectoryEntry_FreeProperty(value);
  }
  return 1;
}
}  // namespace

KS_EXPORT int Generate_DirectoryLocatorID(char* locator, const char* text) {
  KS_EXPORT_BODY(0, return GenerateLocator(locator, text);)
}
KS_EXPORT int Directory_OpenEntry(const char* locator, const char* text) {
  KS_EXPORT_BODY(0, return OpenEntry(locator, text);)
}
KS_EXPORT int Directory_SelectEntry(const char* locator, const char* text) {
  KS_EXPORT_BODY(0, {
    if (!ThreadState()) return 0;
    SinkRecord* sink = ChooseSink(locator, text);
    return sink && sink->Directory_SelectEntry ? sink->Directory_SelectEntry(locator, text) : 0;
  })
}
KS_EXPORT int Directory_CloseEntry() {
  KS_EXPORT_BODY(0, {
    SinkRecord* sink = CurrentSink();
    return sink && sink->Directory_CloseEntry ? sink->Directory_CloseEntry() : 0;
  })
}
KS_EXPORT int GetPropertyType(const char* property) {
  KS_EXPORT_BODY(0, {
    SinkRecord* sink = CurrentSink();
    return sink && sink->GetPropertyType ? sink->GetPropertyType(property) : 0;
  })
}
KS_EXPORT int DirectoryEntry_FreeProperty(char* value) {
  KS_EXPORT_BODY(0, {
    // A value dirprov handed out goes back to its own sink; any other value to
    // the thread's sink.
    SinkRecord* sink = TakeValueOwner(value);
    if (!sink) sink = CurrentSink();
    return sink && sink->DirectoryEntry_FreeProperty ? sink->DirectoryEntry_FreeProperty(value) : 0;
  })
}
KS_EXPORT int Directory_SinkFindFirstEntry() { KS_EXPORT_BODY(0, return SinkSearch(true);) }
KS_EXPORT int Directory_SinkFindNextEntry() { KS_EXPORT_BODY(0, return SinkSearch(false);) }
KS_EXPORT int Directory_SinkFindClose() {
  KS_EXPORT_BODY(0, {
    SinkRecord* sink = CurrentSink();
    return sink && sink->Directory_FindClose ? sink->Directory_FindClose() : 1;
  })
}
