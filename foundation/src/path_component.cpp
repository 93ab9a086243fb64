// Validation of a single path component taken from outside input (a record
// field, a configured name) before it is joined into a path.
#include <string_view>

#include "ks/module.h"

namespace ks {

bool IsSafePathComponent(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20) return false;  // control characters, NUL included
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?':
      case '<': case '>': case '"': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace ks
