// The Windows-1252 case fold of names inside the platform library: registry key
// and value names and file-name components compare as Windows compares them
// (every Windows-1252 letter folds, not only A-Z). The modules use the same
// rule from the foundation's ks/case_fold.h; this copy keeps the platform free
// of any dependency on the layers above it.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace ksp::detail {

constexpr std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7) t[static_cast<size_t>(c)] = static_cast<unsigned char>(c - 0x20);
  }
  t[0x9A] = 0x8A;
  t[0x9C] = 0x8C;
  t[0x9E] = 0x8E;
  t[0xFF] = 0x9F;
  return t;
}
inline constexpr std::array<unsigned char, 256> kFoldUpper = MakeFoldTable();

inline unsigned char FoldUpper(unsigned char c) { return kFoldUpper[c]; }
inline char FoldUpper(char c) {
  return static_cast<char>(kFoldUpper[static_cast<unsigned char>(c)]);
}

inline bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  }
  return true;
}

}  // namespace ksp::detail
