// Records filled from texts: a fixed text field set to a text, cut to fit with
// its end null, and the rest of the field zeroed.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

namespace kstest {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace kstest
