// Formatting into a buffer of fixed capacity, shared by the FormatString*
// helpers: a text that does not fit leaves the buffer empty and gives -1.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace ks::detail {

inline int FormatInto(char* dest, size_t capacity, const char* format, va_list args) {
  if (dest == nullptr || capacity == 0) return -1;
  if (format == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  const int n = std::vsnprintf(dest, capacity, format, args);
  if (n < 0 || static_cast<size_t>(n) >= capacity) {
    dest[0] = '\0';
    return -1;
  }
  return n;
}

}  // namespace ks::detail
