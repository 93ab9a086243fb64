// The record texts that a provider's query by example reads as "any value":
// empty, or exactly "(Nil)". A criterion of such a text adds no condition, so
// a record stored with one in a field that identifies it could never be named
// alone: its removal would match every record of its scope. Re-entrant; no
// state.
#pragma once
#include <string_view>

namespace ks {

inline constexpr std::string_view kNilText = "(Nil)";

inline bool ReadsAsAny(std::string_view text) { return text.empty() || text == kNilText; }

}  // namespace ks
