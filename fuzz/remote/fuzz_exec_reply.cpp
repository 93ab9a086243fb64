// Hostile EXEC replies: reading any parameter into a small record either
// decodes it within the record or leaves the record untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 40000) return 0;
  std::string reply(reinterpret_cast<const char*>(data), size);
  for (int number = 0; number < 3; ++number) {
    const int recordSize = 1 + number * 7;
    std::vector<uint8_t> record(static_cast<size_t>(recordSize), 0xA5);
    if (!ReadExecParameter(reply.c_str(), number, record.data(), recordSize)) {
      for (uint8_t b : record)
        if (b != 0xA5) std::abort();
    }
    std::vector<char> text(16);
    GetExecParameterText(reply.c_str(), number, text.data(), static_cast<int>(text.size()));
  }
  return 0;
}
