// The optprov stand-in (standins/optprov) for tests of the option provider's
// callers: the folder the build puts it in, or one of its variants in, and
// the product's "Application Directory" pointed there.
#pragma once
#include <string>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

namespace kstest {

// variant "" is the ordinary stand-in; otherwise e.g. "noget", "throws".
inline std::string OptprovDirectory(const std::string& variant) {
  return variant.empty() ? BuildDir() + "/lib"
                         : BuildDir() + "/variants/optprov-" + variant + "/lib";
}

inline void UseOptprovVariant(const std::string& variant) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot, ks::kRegistryFlavour)
      .SetString("Application Directory", OptprovDirectory(variant));
}

}  // namespace kstest
