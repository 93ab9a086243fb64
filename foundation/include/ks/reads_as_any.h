// The record texts that a provider's query by example reads as "any value":
// empty, or exactly "(Nil)". A criterion of such a text adds no condition, so
// a record stored with one in a field that identifies it could never be named
// alone: its removal would match every record of its scope. Re-entrant; no
// state.
#pragma once
#include <string_view>

#include "ks/case_fold.h"

namespace ks {

inline constexpr std::string_view kNilText = "(Nil)";

inline bool ReadsAsAny(std::string_view text) { return text.empty() || text == kNilText; }

// Whether some store may read text as "any value": once the trailing blanks
// that a database's comparison ignores are gone, empty or "(Nil)" in any case.
// A call that must name one record refuses such a text as its only criterion.
inline bool MayReadAsAny(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text.empty() || AsciiEqualNoCase(text, kNilText);
}

}  // namespace ks
