// Case folding on bytes, independent of the host's locale (a module shares the
// host process's locale, so <cctype> and strcasecmp must not decide this).
//
// Two rules, one home:
//   Ascii...   folds only A-Z and a-z. The system's own text helpers use it:
//              table lines, request texts, message headers, wire texts.
//   Cp1252...  folds every letter of Windows-1252, the system's ANSI code page,
//              as Windows compares registry key and value names and file names
//              ("CAF\xC9" and "caf\xE9" are one name; "\x8A" and "\x9A" too).
//              Letters without a Windows-1252 partner (\xB5, \xDF, \x83) stay.
//              The table is the platform's own (ksp/case_fold.h), so modules and
//              platform fold names alike.
//
// Everything here is constexpr or inline, header-only, re-entrant and free of
// state, so tools that do not link the foundation may include it as well (with
// the platform's include folder).
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ksp/case_fold.h"

namespace ks {

constexpr unsigned char AsciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
constexpr unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The Windows-1252 fold is the platform's (ksp/case_fold.h): one table.
constexpr unsigned char Cp1252Upper(unsigned char c) { return ksp::Cp1252Upper(c); }

inline bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(static_cast<unsigned char>(a[i])) !=
        AsciiUpper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// True when text begins with prefix, ASCII letters compared without case.
inline bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

inline bool Cp1252EqualNoCase(std::string_view a, std::string_view b) {
  return ksp::Cp1252EqualNoCase(a, b);
}

// <0, 0, >0 as a sorts before, with or after b once both are folded (byte order
// of the folded texts, a prefix first).
inline int Cp1252CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const int x = Cp1252Upper(static_cast<unsigned char>(a[i]));
    const int y = Cp1252Upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline std::string Cp1252ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(Cp1252Upper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string AsciiToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(AsciiUpper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace ks
