// Library loading with attach and detach notifications.
//
// Modules are shared objects loaded with dlopen(RTLD_NOW | RTLD_LOCAL) from
// absolute paths only: nothing is searched. The last component of the path is
// resolved like every other path (files.h): without regard to case, and a name
// ending in ".dll" (any case) is looked up as the same name ending in ".so", so
// "C:/x/../POTDPROV.DLL"-style configured names find potdprov.so.
//
// The loader keeps a table of loaded modules with reference counts. A module
// announces its entry function from a static constructor (RegisterModuleEntry,
// normally through KS_MODULE_ENTRY in foundation/module.h). The loader calls the
// entry with kProcessAttach when the module's count goes from 0 to 1 (a false
// result fails the load: as on the original platform the module then gets its
// kProcessDetach and is unloaded; null, last error 1114), with
// kProcessDetach when it goes from 1 to 0 and at process exit for modules still
// loaded (in reverse order of loading). The loading thread counts as attached.
// Other threads attach on first use (ThreadAttach, called by the module's export
// prologue) and detach through a pthread key destructor when they end; the key
// is deleted before the module is unloaded. Loads from inside an attach entry are
// allowed. Thread safety: all functions may be called from any thread.
//
// Note for code that entries reach: the thread detach runs after the ending
// thread's thread_local objects were destroyed, and the detach at process exit
// runs after the main thread's were (the C++ runtime destroys them first). Code
// reachable from an entry must not rely on thread_local objects with destructors
// (a thread_local pointer or plain value is fine).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

struct LoadedModule;
using Module = LoadedModule*;

inline constexpr uint32_t kProcessDetach = 0;
inline constexpr uint32_t kProcessAttach = 1;
inline constexpr uint32_t kThreadAttach = 2;
inline constexpr uint32_t kThreadDetach = 3;

// reserved is non-null for a detach at process exit, as on the original system.
using ModuleEntry = int (*)(Module self, uint32_t reason, void* reserved);

// Loads a module (or takes one more reference). Null with last error 126 (not
// found or relative path), 193 (not a loadable module) or 1114 (attach failed).
Module LoadLibrary(std::string_view path);
// Looks an export up by name. Null with last error 127 when it is missing.
void* GetProcAddress(Module module, const char* name);
// Drops one reference; the last one detaches and unloads. False with last error 6
// for an unknown module.
bool FreeLibrary(Module module);
// The path the module was loaded from; for null, the executable's path.
std::string GetModuleFileName(Module module);
// The reference count of a loaded module (0 when unknown); for tests.
int ModuleRefCount(Module module);

// Called by a module's static constructor while it is being loaded. self is the
// module's own slot, filled by the loader before the attach call.
void RegisterModuleEntry(ModuleEntry entry, Module* self);
// Sends kThreadAttach to the module once for the calling thread (no-op when the
// thread is already attached, is the loading thread, or the module has no entry).
void ThreadAttach(Module module);

// The dynamic loader's explanation of the calling thread's last failed
// LoadLibrary (e.g. an undefined symbol), for diagnostics; empty after success.
std::string LoadErrorDetail();

}  // namespace ksp

#pragma GCC visibility pop

#pragma GCC visibility push(default)
namespace ksp {

// A loaded module freed (one reference) when its owner goes. Thread safety:
// the owner belongs to one thread at a time.
class UniqueModule {
 public:
  UniqueModule() = default;
  explicit UniqueModule(Module m) : m_(m) {}
  ~UniqueModule() {
    if (m_ != nullptr) FreeLibrary(m_);
  }
  UniqueModule(UniqueModule&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  UniqueModule& operator=(UniqueModule&& o) noexcept {
    if (this != &o) {
      if (m_ != nullptr) FreeLibrary(m_);
      m_ = o.m_;
      o.m_ = nullptr;
    }
    return *this;
  }
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  Module get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }
  Module Release() {
    Module m = m_;
    m_ = nullptr;
    return m;
  }

 private:
  Module m_ = nullptr;
};

}  // namespace ksp
#pragma GCC visibility pop
