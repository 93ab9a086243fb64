// Hostile base64 texts: validation and counting agree with decoding, and what
// decodes comes back unchanged through the encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as the decoder reads it
  const size_t cap = size % 64 == 0 ? kBase64TextLimit : size % 64;
  std::vector<uint8_t> out(std::min(cap, kBase64TextLimit));
  int n = Base64Decode(text.c_str(), out.data(), cap);
  int counted = Base64Decode(text.c_str(), nullptr, 0);
  if (n >= 0 && n != counted) std::abort();
  if (n > static_cast<int>(out.size())) std::abort();
  if (n >= 0) {
    std::vector<char> again(kBase64TextLimit);
    int chars = Base64Encode(out.data(), static_cast<size_t>(n), again.data(), again.size());
    if (chars < 0) return 0;
    std::vector<uint8_t> back(static_cast<size_t>(n) + 2);
    if (Base64Decode(again.data(), back.data(), back.size()) != n ||
        std::memcmp(back.data(), out.data(), n) != 0)
      std::abort();
  }
  return 0;
}
