// What every module built on the foundation shares: its build flavour, the
// product's registry root in the flavour's own form, its identity (title for the
// event log and the extension of its unique file names), its attach entry and
// the prologue of its exports.
// Results as stated per function; nothing here fails, throws, logs or sets the
// last error. Thread safety: any thread. The identity is constant, the module
// handle is set by the loader before the attach entry runs, the unloading mark
// is written only by the FreeLibrary detach, and the thread-attach mark is per
// thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "ks/win.h"
#include "ksp/loader.h"
#include "ksp/registry.h"
#include "ksp/tls.h"

namespace ks {

// The product's registry root as a string literal, so keys below it are
// written KS_PRODUCT_ROOT "\\Providers" and the root is spelled only here.
#define KS_PRODUCT_ROOT_32 "SOFTWARE\\Kestrum\\Kestrum"
#define KS_PRODUCT_ROOT_64 "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum"
#ifdef KS_FLAVOUR_32
// The 32-bit flavour names the root in its own view (redirected by the registry).
#define KS_PRODUCT_ROOT KS_PRODUCT_ROOT_32
inline constexpr bool kIs32BitFlavour = true;
inline constexpr ksp::reg::Flavour kRegistryFlavour = ksp::reg::Flavour::k32;
#else
// The 64-bit flavour names the 32-bit view explicitly.
#define KS_PRODUCT_ROOT KS_PRODUCT_ROOT_64
inline constexpr bool kIs32BitFlavour = false;
inline constexpr ksp::reg::Flavour kRegistryFlavour = ksp::reg::Flavour::k64;
#endif
inline constexpr const char kProductRoot[] = KS_PRODUCT_ROOT;

// The module's identity. Each module states it once with KS_MODULE_IDENTITY;
// without it the title is "" and the extension "KSD".
const char* ModuleTitle();
const char* UniqueNameExtension();

// The module's own handle as the loader knows it (null when the code is not
// running inside a module loaded through the platform loader, e.g. unit tests).
ksp::Module SelfModule();

// Registers the module's attach entry with the loader; used by KS_MODULE_ENTRY.
// The loader then calls it through the module glue, which notes a process
// detach from FreeLibrary (reserved null) for ModuleUnloading.
struct ModuleRegistrar {
  explicit ModuleRegistrar(ksp::ModuleEntry entry);
};

// True once the module's detach for FreeLibrary has run: its static
// destructors then run because the module is unloaded, not because the
// process ends. Always false in a program that does not load the code as a
// module (unit tests, spamtrain).
bool ModuleUnloading();

// State that an export can reach, kept alive while the process ends: a host
// thread, or the loader's exit-time detach, may still use it after the static
// destructors have begun. It is freed when the module is unloaded by
// FreeLibrary, so loading and freeing a module leaks nothing. Use as a
// function-local static (`static ks::KeptAtExit<T> state; return *state;`) or
// a namespace-scope object. Thread safety: that of T.
template <class T>
class KeptAtExit {
 public:
  template <class... Args>
  explicit KeptAtExit(Args&&... args) : p_(new T(std::forward<Args>(args)...)) {}
  ~KeptAtExit() {
    if (ModuleUnloading()) delete p_;
  }
  KeptAtExit(const KeptAtExit&) = delete;
  KeptAtExit& operator=(const KeptAtExit&) = delete;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }

 private:
  T* const p_;
};

// A T of each thread's own, held in a platform thread slot and owned here: made
// on the thread's first Get and destroyed by Release in that thread (its
// thread detach). Allocate takes the slot at process attach; Free, at unload,
// releases the calling thread's T and gives the slot back. A thread that ends
// without a thread detach, or the process ending, leaves its T behind as the
// system does with any thread's memory. Thread safety: each thread reaches
// only its own T; Allocate and Free run in the attach and detach.
template <class T>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // False when no slot is left.
  bool Allocate() {
    const uint32_t index = ksp::TlsAlloc();
    index_.store(index, std::memory_order_release);
    return index != ksp::kTlsOutOfIndexes;
  }
  // The calling thread's T, or null when it has none (or no slot was taken).
  T* Find() const {
    return static_cast<T*>(ksp::TlsGetValue(index_.load(std::memory_order_acquire)));
  }
  // The calling thread's T, made when it has none; null without a slot, or
  // when the slot cannot hold it.
  T* Get() {
    if (T* held = Find()) return held;
    const uint32_t index = index_.load(std::memory_order_acquire);
    if (index == ksp::kTlsOutOfIndexes) return nullptr;
    auto made = std::make_unique<T>();
    if (!ksp::TlsSetValue(index, made.get())) return nullptr;
    return made.release();  // owned through the slot from here on
  }
  // Destroys the calling thread's T.
  void Release() {
    const uint32_t index = index_.load(std::memory_order_acquire);
    std::unique_ptr<T> held(static_cast<T*>(ksp::TlsGetValue(index)));
    if (held) ksp::TlsSetValue(index, nullptr);
  }
  void Free() {
    Release();
    const uint32_t index = index_.exchange(ksp::kTlsOutOfIndexes, std::memory_order_acq_rel);
    if (index != ksp::kTlsOutOfIndexes) ksp::TlsFree(index);
  }

 private:
  std::atomic<uint32_t> index_{ksp::kTlsOutOfIndexes};
};

// Runs the thread-attach notification once per thread; the first statement of
// every export, which KS_EXPORT_BODY runs under the guard.
void EnsureThreadAttached();

// True when text is usable as one folder or file name that means the same on
// Windows: not empty, no separator, no ":", no wildcard, no control character,
// no < > " |, no final dot or blank ("." and ".." included), and no device name
// (IsReservedDeviceName).
bool IsSafePathComponent(std::string_view text);

// True when Windows takes the name for a device: CON, PRN, AUX, NUL, COM0-9 and
// LPT0-9 (also with the superscript digits 1-3), in any case, with or without
// an extension.
bool IsReservedDeviceName(std::string_view text);

}  // namespace ks

#define KS_MODULE_IDENTITY(title, extension)              \
  namespace ks {                                          \
  const char* ModuleTitle() { return title; }             \
  const char* UniqueNameExtension() { return extension; } \
  }

#define KS_MODULE_ENTRY(fn) static ::ks::ModuleRegistrar ks_module_registrar_instance_(fn)
// A part of KS_EXPORT_BODY; an export never writes it itself.
#define KS_EXPORT_PROLOGUE() ::ks::EnsureThreadAttached()

// The guard alone, for a function that is no export but must let no exception
// out (a module entry's caller, a frame call shared by many exports): anything
// thrown gives the failure result (0, -1, FALSE, ... as the function states);
// the result may be a call that reports the failure and yields the value.
//   KS_EXPORT_GUARD(0, {
//     ...
//   })
// An export uses KS_EXPORT_BODY instead.
#define KS_EXPORT_GUARD(failure, ...) \
  try {                               \
    __VA_ARGS__                       \
  } catch (...) {                     \
    return failure;                   \
  }

// The whole body of an export, its one spelling: the prologue, then the
// statements, all under the export guard, so nothing the export does runs
// outside it (tests/layering/check_export_guards.sh refuses any other form).
//   KS_EXPORT int Foo(Record* rec) {
//     KS_EXPORT_BODY(0, {
//       ...
//     })
//   }
#define KS_EXPORT_BODY(failure, ...) \
  try {                              \
    KS_EXPORT_PROLOGUE();            \
    __VA_ARGS__                      \
  } catch (...) {                    \
    return failure;                  \
  }
