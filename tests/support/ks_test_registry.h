// Settings written into the test's private HKEY_LOCAL_MACHINE, in the 64-bit
// view (where the 64-bit modules and the tools read them): any key, the
// product root's "Configuration Directory", and a value under "Providers".
// Keys are created when missing. The setters return the registry's result
// (0 on success), so a test may assert it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ks/module.h"
#include "ksp/registry.h"

namespace kstest::reg {

// The product root as the 64-bit view names it, and its "Providers" key.
inline constexpr char kProductRoot[] = KS_PRODUCT_ROOT_64;
inline constexpr char kProvidersKey[] = KS_PRODUCT_ROOT_64 "\\Providers";

// The key at path under HKEY_LOCAL_MACHINE, created when missing.
inline ksp::reg::Key LocalMachineKey(std::string_view path) {
  return ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, path, ksp::reg::Flavour::k64);
}

inline uint32_t SetString(std::string_view key, std::string_view name, std::string_view value) {
  return LocalMachineKey(key).SetString(name, value);
}

inline uint32_t SetDword(std::string_view key, std::string_view name, uint32_t value) {
  return LocalMachineKey(key).SetDword(name, value);
}

// "Configuration Directory" (read by a module when it loads).
inline uint32_t SetConfigurationDirectory(std::string_view dir) {
  return SetString(kProductRoot, "Configuration Directory", dir);
}

// One of the DWORD settings under "Providers" (the block-file timings).
inline uint32_t SetProviderSetting(std::string_view name, uint32_t value) {
  return SetDword(kProvidersKey, name, value);
}

}  // namespace kstest::reg
