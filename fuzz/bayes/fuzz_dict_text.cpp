// Fuzzes the text dictionary loader, then saves and reloads what it loaded.
#include <cstdio>
#include <memory>
#include <string>

#include "bayes/dictionary_files.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static auto dict = std::make_unique<bayes::BayesDictionary>();
  static auto again = std::make_unique<bayes::BayesDictionary>();
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  bayes::ResetDictionaryHeader(*dict);
  bayes::LoadDictionaryTextStream(*dict, f);
  std::fclose(f);
  if (dict->usedSlots > bayes::kDictionarySlots) __builtin_trap();
  // What the saver writes loads back with every saved token.
  long skipped = 0;
  const std::string image = bayes::FormatDictionaryText(*dict, &skipped);
  FILE* g = fmemopen(const_cast<char*>(image.data()), image.size(), "rb");
  if (g == nullptr) return 0;
  bayes::ResetDictionaryHeader(*again);
  bayes::LoadDictionaryTextStream(*again, g);
  std::fclose(g);
  if (again->usedSlots != dict->usedSlots - skipped) __builtin_trap();
  return 0;
}
