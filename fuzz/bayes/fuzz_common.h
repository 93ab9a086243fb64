// Shared set-up of the engine's fuzz targets: console output is discarded.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bayes/console.h"

namespace bayes::fuzz {
inline void Discard(void*, const char*, size_t) {}
inline void QuietConsole() {
  static const bool done = (SetConsoleSink(&Discard, nullptr), true);
  (void)done;
}
}  // namespace bayes::fuzz
