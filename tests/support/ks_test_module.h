// A module loaded through the platform loader, with its exports looked up by
// name into typed function pointers. A test API derives from it: Load opens
// the library and looks its exports up with Get; ok() then tells whether the
// library and every export were found.
#pragma once
#include <string>
#include <type_traits>

#include "ksp/loader.h"

namespace kstest {

struct LoadedModule {
  ksp::Module module = nullptr;

  // Opens the library; false when it cannot be loaded.
  bool Open(const std::string& path) {
    module = ksp::LoadLibrary(path);
    found_ = module != nullptr;
    return found_;
  }

  // Sets fn to the export called name; a missing export clears ok().
  template <typename Fn>
  void Get(Fn& fn, const std::string& name) {
    fn = reinterpret_cast<std::remove_reference_t<Fn>>(ksp::GetProcAddress(module, name.c_str()));
    if (fn == nullptr) found_ = false;
  }

  // True when the library and every export asked for were found.
  bool ok() const { return found_; }

  void Free() {
    if (module != nullptr) ksp::FreeLibrary(module);
    module = nullptr;
  }

 private:
  bool found_ = false;
};

}  // namespace kstest
