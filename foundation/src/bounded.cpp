// Bounded copies into fixed character buffers. Both cut at dstSize - 1 and
// return null when they had to cut; the cut text stays in the buffer.
#include "ks/bounded.h"

#include <cstring>

char* CopyBounded(char* dst, const char* src, size_t dstSize) {
  if (dst == nullptr || dstSize == 0) return nullptr;
  if (src == nullptr) src = "";
  const size_t len = std::strlen(src);
  if (len < dstSize) {
    std::memcpy(dst, src, len + 1);
    return dst;
  }
  std::memcpy(dst, src, dstSize - 1);
  dst[dstSize - 1] = '\0';
  return nullptr;
}

char* AppendBounded(char* dst, const char* src, size_t dstSize) {
  if (dst == nullptr || dstSize == 0) return nullptr;
  if (src == nullptr) src = "";
  // Never look past the buffer for the end of the text already in it.
  const size_t used = strnlen(dst, dstSize);
  if (used >= dstSize) {
    // The buffer holds no terminator at all: append nothing, but leave a text
    // that ends inside the buffer.
    dst[dstSize - 1] = '\0';
    return nullptr;
  }
  const size_t len = std::strlen(src);
  if (used + len < dstSize) {
    std::memcpy(dst + used, src, len + 1);
    return dst + used;
  }
  const size_t room = dstSize - used - 1;
  std::memcpy(dst + used, src, room);
  dst[dstSize - 1] = '\0';
  return nullptr;
}
