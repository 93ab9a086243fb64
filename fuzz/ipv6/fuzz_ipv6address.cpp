// IPv6 address texts from arbitrary bytes, under each combination of the
// wildcard and partial flags. A failed parse leaves the all-zero address; a
// successful one prints a form that parses back to itself; the trailing
// wildcard patterns built from it (as the SQL condition builders build them)
// parse back with wildcards allowed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ks/ipv6address.h"

namespace {

const std::string kZero = "0000:0000:0000:0000:0000:0000:0000:0000";

void Check(const std::string& text, bool wildcard, bool partial) {
  IPv6Address a(text, wildcard, partial);
  const std::string printed = a.ToString(':');
  if (!a.valid) {
    if (printed != kZero) std::abort();
    return;
  }
  int stars = 0;
  for (const auto& g : a.groups) {
    if (g.value > 0xFFFF) std::abort();
    if (g.wildcard) {
      if (!wildcard || g.value != 0) std::abort();
      ++stars;
    }
  }
  if (printed.size() != 39 - 3 * static_cast<size_t>(stars)) std::abort();

  // The long form is a full address: it parses back to itself.
  IPv6Address back(printed, true, false);
  if (!back.valid || back.ToString(':') != printed) std::abort();

  // Trailing groups marked one by one print patterns that parse back.
  IPv6Address mask = a;
  for (int i = 7; i >= 0; --i) {
    mask.groups[i].wildcard = true;
    const std::string pattern = mask.ToString(':');
    IPv6Address p(pattern, true, false);
    if (!p.valid || p.ToString(':') != pattern) std::abort();
    IPv6Address plain(pattern, false, false);
    if (plain.valid) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int flags = 0; flags < 4; ++flags) Check(text, flags & 1, flags & 2);
  return 0;
}
