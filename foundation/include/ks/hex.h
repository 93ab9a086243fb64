// Hexadecimal digits, header-only for the modules and the tools alike.
#pragma once

namespace ks {

// The value of one hexadecimal digit of either case (0 to 15), else -1. Takes
// char, unsigned char and char32_t alike; a negative char is no digit.
constexpr int HexDigitValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace ks
