// Shared set-up of the engine's fuzz targets: console output is discarded, and
// inputs that the engine reads from files are written into a private folder.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bayes/console.h"
#include "ks_fuzz_env.h"

namespace bayes::fuzz {
inline void Discard(void*, const char*, size_t) {}
inline void QuietConsole() {
  static const bool done = (SetConsoleSink(&Discard, nullptr), true);
  (void)done;
}

// A folder of this process's own, removed when it exits.
inline const std::string& PrivateFolder() { return ksfuzz::PrivateFolder("bayes"); }

// Writes bytes to a file of the private folder (replacing it); its path.
inline std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
  const std::string path = PrivateFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}
}  // namespace bayes::fuzz
