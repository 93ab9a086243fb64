// Access to the message store library: load on demand, resolve every entry
// point once, and one thin wrapper per entry point.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ks/eventlog.h"
#include "ks/module.h"
#include "ksservices/exception_report.h"
#include "ks/registry.h"
#include "ksservices/store_library.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/loader.h"

namespace {

constexpr const char kStoreLibraryName[] = "storeprov.DLL";
constexpr const char kSourceUnit[] = "..\\..\\SERVICES\\Library\\LIBStoreLibrary";

// The entry-point table: one address per entry point, null when missing.
struct EntryTable {
#define KS_STORE_TABLE_FIELD(name, kind, ret, params, args) \
  std::atomic<ret(*) params> name{nullptr};
  KS_STORE_ENTRY_POINTS(KS_STORE_TABLE_FIELD)
#undef KS_STORE_TABLE_FIELD
};

EntryTable g_table;
std::atomic<ksp::Module> g_library{nullptr};
std::mutex g_loadMutex;  // serialises loading and unloading

bool IsLoaded() { return g_library.load(std::memory_order_acquire) != nullptr; }

// The failure result of an entry point: the exception being handled is
// reported and the call gives 0.
int Failed(const char* function, int line) {
  ks::ReportException(ks::CurrentExceptionText(function, kSourceUnit, line, true));
  return 0;
}

// At process exit the store is shut down as its user's detach would shut it
// down on the original platform: before the store's own detach and before its
// objects are destroyed. The handler is registered right after each load, so
// exit runs it ahead of everything the store registered while loading. Nothing
// is freed and the table is left as it is; StoreLibrary_UnInit is called once.
// After a normal unload (or when this module itself is unloaded, which runs its
// handlers) there is nothing to do.
void UnInitAtExit() {
  if (!IsLoaded()) return;
  if (auto fn = g_table.StoreLibrary_UnInit.exchange(nullptr, std::memory_order_acq_rel)) fn();
}

}  // namespace

std::string StoreErrorMeaning(int32_t hr) { return ks::ComErrorMeaning(hr); }

int LoadStoreLibrary() {
  if (IsLoaded()) return 1;
  std::lock_guard<std::mutex> guard(g_loadMutex);
  if (IsLoaded()) return 1;
  char directory[1024];
  if (!GetApplicationDirectory(directory, sizeof directory)) {
    // Reported once: every call of the store tries to load it again.
    static std::atomic<bool> reported{false};
    if (const uint32_t status = ksp::GetLastError();
        ks::IsRegistryFault(status) && !reported.exchange(true))
      ks::ReportUnreadableSettings("The \"Application Directory\"", status,
                                   "The message store library was not loaded.");
    return 0;
  }
  // Only ever from an absolute application directory.
  if (directory[0] != '/' && directory[0] != '\\') return 0;
  char path[1024];
  if (FormatString(path, "%s\\%s", directory, kStoreLibraryName) < 0) return 0;
  ksp::Module module = ksp::LoadLibrary(path);
  if (!module) return 0;
#define KS_STORE_RESOLVE(name, kind, ret, params, args)                                   \
  g_table.name.store(reinterpret_cast<ret(*) params>(ksp::GetProcAddress(module, #name)), \
                     std::memory_order_release);
  KS_STORE_ENTRY_POINTS(KS_STORE_RESOLVE)
#undef KS_STORE_RESOLVE
  g_library.store(module, std::memory_order_release);
  std::atexit(&UnInitAtExit);
  return 1;
}

// The common shape: load, then call when resolved.
#define KS_STORE_WRAPPER_COMMON(name, ret, params, args)    \
  ret Lib_##name params {                                   \
    using Result = ret;                                     \
    if (LoadStoreLibrary() != 1) return Result{};           \
    auto fn = g_table.name.load(std::memory_order_acquire); \
    return fn ? fn args : Result{};                         \
  }
// Calls only when the library is already loaded.
#define KS_STORE_WRAPPER_NOLOAD(name, ret, params, args)    \
  ret Lib_##name params {                                   \
    using Result = ret;                                     \
    if (!IsLoaded()) return Result{};                       \
    auto fn = g_table.name.load(std::memory_order_acquire); \
    return fn ? fn args : Result{};                         \
  }
#define KS_STORE_WRAPPER_CUSTOM(name, ret, params, args)
#define KS_STORE_WRAPPER_NONE(name, ret, params, args)
#define KS_STORE_WRAPPER(name, kind, ret, params, args) \
  KS_STORE_WRAPPER_##kind(name, ret, params, args)
KS_STORE_ENTRY_POINTS(KS_STORE_WRAPPER)
#undef KS_STORE_WRAPPER

int Lib_StoreLibrary_UnInit() {
  std::lock_guard<std::mutex> guard(g_loadMutex);
  ksp::Module module = g_library.load(std::memory_order_acquire);
  if (!module) return 0;
  int result = 0;
  if (auto fn = g_table.StoreLibrary_UnInit.load(std::memory_order_acquire)) result = fn();
  g_library.store(nullptr, std::memory_order_release);
#define KS_STORE_FORGET(name, kind, ret, params, args) \
  g_table.name.store(nullptr, std::memory_order_release);
  KS_STORE_ENTRY_POINTS(KS_STORE_FORGET)
#undef KS_STORE_FORGET
  ksp::FreeLibrary(module);
  return result;
}

int Lib_Direct_StoreIndex_InsertItemEx(const char* folder, const char* itemId, void* item,
                                       int32_t flags, void* extra) {
  KS_EXPORT_GUARD(Failed("Lib_Direct_StoreIndex_InsertItemEx", 984), {
    if (LoadStoreLibrary() != 1) return 0;
    auto ex = g_table.Direct_StoreIndex_InsertItemEx.load(std::memory_order_acquire);
    if (ex && extra) return ex(folder, itemId, item, flags, extra);
    auto plain = g_table.Direct_StoreIndex_InsertItem.load(std::memory_order_acquire);
    if (plain) return plain(folder, itemId, item, flags);
    return 0;
  })
}

int Lib_Direct_StoreIndex_InsertItem(const char* folder, const char* itemId, void* item,
                                     int32_t flags) {
  KS_EXPORT_GUARD(Failed("Lib_Direct_StoreIndex_InsertItem", 998), {
    if (LoadStoreLibrary() != 1) return 0;
    auto plain = g_table.Direct_StoreIndex_InsertItem.load(std::memory_order_acquire);
    return plain ? plain(folder, itemId, item, flags) : 0;
  })
}

int32_t GetItemModifiedDate() {
  void* value = nullptr;
  int32_t type = 0;
  int result = Lib_StoreItem_GetProperty("KS_ITEM_MODIFIEDDATE", &value, &type);
  int32_t date = value ? *static_cast<const int32_t*>(value) : 0;
  if (result == 2) Lib_StoreItem_FreeProperty(value);
  return date;
}
