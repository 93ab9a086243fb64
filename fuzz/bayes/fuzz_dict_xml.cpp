// Fuzzes the XML dictionary loader, then saves and reloads what it loaded.
#include <memory>
#include <string>

#include "bayes/dictionary_files.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static auto dict = std::make_unique<bayes::BayesDictionary>();
  static auto again = std::make_unique<bayes::BayesDictionary>();
  bayes::ResetDictionaryHeader(*dict);
  bayes::LoadDictionaryXmlBuffer(*dict, data, size);
  if (dict->usedSlots > bayes::kDictionarySlots) __builtin_trap();
  std::string image;
  long skipped = 0;
  if (!bayes::FormatDictionaryXml(*dict, &image, &skipped)) return 0;
  bayes::ResetDictionaryHeader(*again);
  // An XML dictionary the saver wrote always loads again, with every token it holds.
  if (bayes::LoadDictionaryXmlBuffer(*again, image.data(), image.size()) != 1) __builtin_trap();
  if (again->usedSlots != dict->usedSlots - skipped) __builtin_trap();
  return 0;
}
