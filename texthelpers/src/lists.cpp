// Separator-delimited lists and tagged values of request texts.
#include "kstext/lists.h"

#include <cstring>

namespace kstext {

int CountListItems(const char* text, const char* separator) {
  if (text == nullptr || text[0] == '\0') return 0;
  if (separator == nullptr || separator[0] == '\0') return 1;
  int count = 1;
  const char* p = std::strstr(text + 1, separator);
  while (p != nullptr && count < 1000) {
    ++count;
    p = std::strstr(p + 1, separator);
  }
  return count;
}

const char* ExtractTagValue(const char* text, const char* startTag, const char* endTag, char* dest,
                            size_t destSize) {
  if (text == nullptr || startTag == nullptr || endTag == nullptr || dest == nullptr)
    return nullptr;
  const char* from = text;
  if (startTag[0] != '\0') {
    const char* s = std::strstr(text, startTag);
    if (s == nullptr) return nullptr;
    from = s + std::strlen(startTag);
  }
  const char* e = std::strstr(from, endTag);
  if (e == nullptr) return nullptr;
  const size_t len = static_cast<size_t>(e - from);
  // A value that does not fit is not cut: a cut value (a path above all) would
  // name something else.
  if (len >= destSize) return nullptr;
  std::memcpy(dest, from, len);
  dest[len] = '\0';
  return e + std::strlen(endTag);
}

}  // namespace kstext
