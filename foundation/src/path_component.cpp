// Validation of a single path component taken from outside input (a record
// field, a configured name) before it is joined into a path.
#include <string_view>

#include "ks/case_fold.h"
#include "ks/module.h"

namespace ks {
namespace {

bool EqualsUpper(std::string_view text, std::string_view upper) {
  return ks::AsciiEqualNoCase(text, upper);
}

}  // namespace

bool IsReservedDeviceName(std::string_view text) {
  // The device names count with any extension ("nul.txt") and with blanks
  // before it ("CON .log"), as Windows resolves them.
  std::string_view stem = text.substr(0, text.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (EqualsUpper(stem, device)) return true;
  }
  if (stem.size() == 4 &&
      (EqualsUpper(stem.substr(0, 3), "COM") || EqualsUpper(stem.substr(0, 3), "LPT"))) {
    const unsigned char d = static_cast<unsigned char>(stem[3]);
    // 0 to 9, and the superscript digits 1, 2 and 3 of Windows-1252.
    return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

bool IsSafePathComponent(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20) return false;  // control characters, NUL included
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '"':
      case '|':
        return false;
      default:
        break;
    }
  }
  // Windows drops a final dot or blank ("x." and "x" are one folder there), so
  // such a name would not mean the same folder on both systems.
  if (text.back() == '.' || text.back() == ' ') return false;
  return !IsReservedDeviceName(text);
}

}  // namespace ks
