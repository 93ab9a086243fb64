// Feeds arbitrary bytes to the .reg parser; a file that parses is written back
// and must parse again to the same sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ksreg::RegFile file;
  ksreg::ParseError error;
  if (!ksreg::ParseRegFile(bytes, &file, &error)) {
    if (error.message.empty()) std::abort();  // a failure always says why
    return 0;
  }
  // Deletions are written as they were read; the rest must survive the trip
  // through the written form unchanged.
  std::string written = ksreg::WriteRegFile(file.sections);
  ksreg::RegFile again;
  if (!ksreg::ParseRegFile(written, &again, &error)) std::abort();
  if (again.sections.size() != file.sections.size()) std::abort();
  for (size_t i = 0; i < file.sections.size(); ++i) {
    const auto& a = file.sections[i];
    const auto& b = again.sections[i];
    if (a.hive != b.hive || a.path != b.path || a.remove != b.remove ||
        a.values.size() != b.values.size())
      std::abort();
    for (size_t j = 0; j < a.values.size(); ++j) {
      const auto& va = a.values[j];
      const auto& vb = b.values[j];
      if (va.name != vb.name || va.remove != vb.remove) std::abort();
      if (!va.remove && (va.type != vb.type || va.data != vb.data)) std::abort();
    }
  }
  return 0;
}
