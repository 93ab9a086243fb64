// The Windows-1252 case fold: every letter of Windows-1252, the system's ANSI
// code page, folds to its upper-case partner, as Windows compares registry key
// and value names and file names ("CAF\xC9" and "caf\xE9" are one name; "\x8A"
// and "\x9A" too). Letters without a Windows-1252 partner (\xB5, \xDF, \x83)
// stay as they are. The one table of this rule: the platform compares names
// with it, and the foundation's ks/case_fold.h builds on it.
//
// Everything here is constexpr or inline, header-only, re-entrant, free of
// state and independent of the host's locale.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace ksp {

namespace fold_detail {
constexpr std::array<unsigned char, 256> MakeCp1252Upper() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7)
      t[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 0x20);  // not the division sign
  }
  t[0x9A] = 0x8A;  // s caron
  t[0x9C] = 0x8C;  // oe
  t[0x9E] = 0x8E;  // z caron
  t[0xFF] = 0x9F;  // y diaeresis
  return t;
}
}  // namespace fold_detail

// Each byte's folded (upper-case) form.
inline constexpr std::array<unsigned char, 256> kCp1252Upper = fold_detail::MakeCp1252Upper();

constexpr unsigned char Cp1252Upper(unsigned char c) { return kCp1252Upper[c]; }
constexpr char Cp1252Upper(char c) {
  return static_cast<char>(kCp1252Upper[static_cast<unsigned char>(c)]);
}

inline bool Cp1252EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Cp1252Upper(a[i]) != Cp1252Upper(b[i])) return false;
  }
  return true;
}

}  // namespace ksp
