// Internal helpers of the engine: C-locale number parsing and ASCII case folding.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ks/case_fold.h"

namespace bayes::detail {

// Milliseconds since start, for the "Time Taken" lines.
inline long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

inline unsigned char Upper(unsigned char c) { return ks::AsciiUpper(c); }
inline bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// isspace in the C locale.
inline bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when the NUL-terminated text begins with the prefixLen bytes of prefix,
// compared without regard to ASCII case (ks::AsciiStartsWithNoCase).
inline bool StartsWithNoCase(const char* text, const char* prefix, size_t prefixLen) {
  return ks::AsciiStartsWithNoCase(std::string_view(text, strnlen(text, prefixLen)),
                                   std::string_view(prefix, prefixLen));
}
inline bool StartsWithNoCase(const char* text, const char* prefix) {
  return StartsWithNoCase(text, prefix, std::strlen(prefix));
}
inline bool EqualsNoCase(const char* a, const char* b) {
  const size_t n = std::strlen(b);
  return std::strlen(a) == n && StartsWithNoCase(a, b, n);
}

// atol as the original platform's C library gives it: 32-bit, clamped at the
// ends of the range, leading white space skipped, C locale.
int32_t Atol32(const char* text);

// atof in the C locale, whatever locale the host process set.
double AtofC(const char* text);

}  // namespace bayes::detail
