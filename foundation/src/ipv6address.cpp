// Parsing and printing of IPv6 addresses and patterns in the long form the
// access rules compare as text.
#include "ks/ipv6address.h"

#include "ks/hex.h"
#include <cstdio>
#include <string_view>

// Gives "*" for a wildcard group, otherwise four lower-case hex digits with leading zeros, so 0xab
// becomes "00ab".
std::string IPv6Address::Group::ToString() const {
  if (wildcard) return "*";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(value));
  return buf;
}

IPv6Address::IPv6Address(const std::string& text, bool allowWildcard, bool allowPartial) {
  valid = Parse(text, allowWildcard, allowPartial);
}

bool IPv6Address::Parse(const std::string& text, bool allowWildcard, bool allowPartial) {
  for (Group& g : groups) {
    g.wildcard = false;
    g.value = 0;
  }
  bool ok = true;
  // A leading "::" yields an empty first piece and then a second empty piece; skipping the first
  // leaves one empty piece to stand for the gap, while a single leading colon is refused.
  const bool leadingGap = text.size() >= 2 && text[0] == ':' && text[1] == ':';
  if (!leadingGap && !text.empty() && text[0] == ':') ok = false;

  // Split at every ":"; the end of the text after a final ":" gives no piece.
  // More than nine pieces can never be valid, so stop counting there.
  std::string_view pieces[9];
  int kept = 0;
  if (ok) {
    const std::string_view all(text);
    size_t start = 0;
    bool first = true;
    // "1::" splits into "1" and "", so a trailing gap still gives its empty piece.
    while (start < all.size()) {
      const size_t colon = all.find(':', start);
      const size_t end = colon == std::string_view::npos ? all.size() : colon;
      const std::string_view piece = all.substr(start, end - start);
      if (!(first && leadingGap)) {
        if (kept == 8) {
          ok = false;
          break;
        }
        pieces[kept++] = piece;
      }
      first = false;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }

  int g = 0;
  bool gapSeen = false;
  for (int i = 0; ok && i < kept; ++i) {
    const std::string_view piece = pieces[i];
    if (allowWildcard && piece == "*") {
      groups[g].wildcard = true;
      groups[g].value = 0;
    } else if (piece.empty()) {
      // For "1::2" kept is 3 and n is 5: the loop zeroes five groups and the next line one more,
      // six in all, and ++g below brings g to 8. With eight pieces there is no room, so n < 1
      // refuses the gap.
      const int n = 8 - kept;
      if (gapSeen || n < 1) {
        ok = false;
        break;
      }
      gapSeen = true;
      // The gap stands for n + 1 zero groups.
      for (int k = 0; k < n && g < 7; ++k) groups[g++].value = 0;
      groups[g].value = 0;
    } else {
      if (piece.size() > 4) {
        ok = false;
        break;
      }
      uint32_t v = 0;
      for (char c : piece) {
        const int d = ks::HexDigitValue(c);
        if (d < 0) {
          ok = false;
          break;
        }
        v = v * 16 + static_cast<uint32_t>(d);
      }
      // The break above leaves only the digit loop; this one ends the piece loop.
      if (!ok) break;
      groups[g].value = v;
    }
    ++g;
  }
  // Fewer than eight groups pass only with allowPartial; the groups not parsed stay zero.
  if (ok && g < 8 && !allowPartial) ok = false;
  if (!ok) {
    for (Group& grp : groups) {
      grp.wildcard = false;
      grp.value = 0;
    }
  }
  valid = ok;
  return ok;
}

// Prints all eight groups without compression, 8 * 4 digits plus 7 separators, which is the 39
// reserved.
std::string IPv6Address::ToString(char separator) const {
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i) out += separator;
    out += groups[i].ToString();
  }
  return out;
}
