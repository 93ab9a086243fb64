// Provider binding shared by the configuration front-ends (poprov, dirprov,
// smtpprov).
//
// A front-end keeps no records itself: each record call goes to the storage
// provider library named in the registry under the front-end's provider key, or
// to a remote server (frontend_remote.h). This unit chooses and loads the
// provider:
//   - the provider name is the one given to SelectProvider, else "Current
//     Provider" under the provider key (read once, then cached for the life of
//     the module; a failed read is reported and retried by the next call);
//   - the library is provider key + "\" + name, value "Provider DLL", loaded from
//     the application directory ("Application Directory", with "64" appended in
//     the 64-bit flavour) through the platform loader, once per name and process;
//   - the loaded libraries are kept in a map by exact name under an unnamed
//     recursive mutex and freed when the front-end is unloaded (at process
//     exit they stay: the loader detaches them itself);
//   - every call looks its provider function up by name (no address is kept).
// A library that cannot be loaded is reported to the event log and the call
// gives 0; the next call tries again. Libraries are only ever loaded from an
// absolute application directory: without one the load fails like a missing
// file (last error 2), so nothing is picked up from the working directory.
//
// Each front-end module carries its own copy of this library (hidden symbols),
// so two front-ends in one process keep separate bindings.
// The binding's state lives as long as the module (ks::KeptAtExit): it is
// freed when the module is unloaded, never while the process ends.
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <string>

#include "ks/module.h"
#include "ksp/loader.h"

namespace ks::frontend {

// The provider functions' shape for SetLoggingFunction: four pointers passed on.
using SetLoggingFunctionFn = int (*)(void* context, void* callback, void* user1, void* user2);

class ProviderBinding {
 public:
  // providerKey: the front-end's provider key in the flavour's own form.
  explicit ProviderBinding(const char* providerKey);
  ~ProviderBinding();
  ProviderBinding(const ProviderBinding&) = delete;
  ProviderBinding& operator=(const ProviderBinding&) = delete;

  // SelectProvider: name overrides "Current Provider"; empty hands the choice
  // back. A name of 1024 bytes or more is refused and the selection kept.
  void Select(const char* name);
  // The cached "Current Provider", read (and on failure reported) when empty.
  std::string CurrentProviderName();
  // The library of the provider to use now, loading it on first use; null when
  // there is no name or the library cannot be loaded (reported).
  ksp::Module ProviderLibrary();
  // The provider's export of that name, or null (no library or no such export).
  void* Function(const char* name);
  template <typename F>
  F Lookup(const char* name) {
    return reinterpret_cast<F>(Function(name));
  }
  // Frees every loaded provider library, in map order.
  void UnloadProviders();
  // SetLoggingFunction: passed on to the provider's export of that name; 0 when
  // there is no provider library or it lacks the export.
  int SetLoggingFunction(void* context, void* callback, void* user1, void* user2);

  // Number of libraries in the map; for tests and diagnostics.
  size_t LoadedCount();

 private:
  struct State;
  const char* providerKey_;
  KeptAtExit<State> state_;  // constructed and destroyed in provider_binding.cpp
};

// True when the text is an absolute path ("/..." or "\..."): the only kind of
// root the front-ends do folder work under or load libraries from.
bool IsAbsoluteRoot(const char* path);

// Length of a fixed record text field: up to its first NUL, at most its width.
template <size_t N>
inline size_t FieldLength(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return n;
}
// The field as a std::string (bounded by its width).
template <size_t N>
inline std::string FieldString(const char (&field)[N]) {
  return std::string(field, FieldLength(field));
}

}  // namespace ks::frontend
