// An IPv6 address or address pattern as eight 16-bit groups, printed in one
// fixed long form: every group as four lower-case hexadecimal digits (or "*"
// for a wildcard group), joined by a separator. Access rules and the SQL
// condition builders compare masks as text in this form.
//
// Parse rules: "::" stands for two or more zero groups (at most one gap); a
// single trailing ":" is ignored; a text that begins with a single ":" is
// refused; a group has one to four hexadecimal digits. With allowWildcard a
// group may be "*"; with allowPartial fewer than eight groups are accepted and
// the rest stay zero. A text that does not parse leaves eight zero groups.
//
// Plain values: no shared state, no allocation beyond the printed text; one
// object per thread.
#pragma once
#include <cstdint>
#include <string>

class IPv6Address {
 public:
  class Group {
   public:
    virtual ~Group() = default;
    // "*" for a wildcard group, else the value zero-filled to four digits.
    std::string ToString() const;

    bool wildcard = false;
    uint32_t value = 0;
  };

  IPv6Address(const std::string& text, bool allowWildcard, bool allowPartial);
  virtual ~IPv6Address() = default;

  // Fills the groups from text; the result is also kept in valid. After a
  // failed parse every group is value 0, wildcard false.
  bool Parse(const std::string& text, bool allowWildcard, bool allowPartial);
  // The eight groups with the separator between them (none at the ends).
  std::string ToString(char separator) const;

  Group groups[8];
  bool valid = false;
};
