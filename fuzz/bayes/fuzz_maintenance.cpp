// Fuzzes spamtrain's maintenance walks over folders of messages: the input is
// cut at every "\n--\n" into message files, laid alternately into a spam and
// a ham folder of a private folder (files of no message, a message of zero
// bytes and names in any letter case included), then a dictionary is created
// from them (or, with bit 0 of the first byte, the first piece is a
// dictionary file that the folders are merged into), verified against the ham
// folder, pruned and loaded again, as spamtrain -c, -m, -v and -p do.
// Each step starts on a dictionary as new as spamtrain's, but the same object
// serves every step and input: a new one is a table of 200,000 slots on pages
// fresh from the system, and making three per input (their page faults and
// zeroing) took nearly all of the time, a few inputs per second. Clearing
// the table in place reaches the same states at a fraction of the cost.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bayes/dictionary.h"
#include "bayes/dictionary_files.h"
#include "bayes/maintenance.h"
#include "bayes/settings.h"
#include "fuzz_common.h"

namespace {

// The dictionary, as a new one is: every slot and count zero, no path, not
// loaded, no index or texts.
bayes::BayesDictionary& Fresh() {
  static bayes::BayesDictionary* const dict = new bayes::BayesDictionary();
  bayes::ClearDictionary(*dict);
  dict->path[0] = '\0';
  dict->wordsPerToken.store(0);
  dict->phraseWords.store(0);
  dict->loaded.store(0);
  return *dict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static const bool ready = (bayes::LoadSettings(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::string& root = bayes::fuzz::PrivateFolder();
  const std::string spam = root + "/spam", ham = root + "/ham", path = root + "/dict.txt";
  std::error_code ec;
  std::filesystem::remove_all(spam, ec);
  std::filesystem::remove_all(ham, ec);
  std::filesystem::remove(path, ec);
  std::filesystem::create_directories(spam);
  std::filesystem::create_directories(ham);
  const bool merge = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int n = 0; n <= 16; ++n) {
    const size_t cut = n == 16 ? std::string_view::npos : rest.find("\n--\n");
    const std::string_view piece = rest.substr(0, cut);
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    if (n == 0 && merge) {
      bayes::fuzz::WriteInput("dict.txt", bytes, piece.size());
    } else {
      // Names differ in letter case, so the walk's name order is exercised.
      const std::string name = std::string(n % 3 ? "m" : "M") + std::to_string(n) + ".eml";
      bayes::fuzz::WriteInput(((n % 2 ? "spam/" : "ham/") + name).c_str(), bytes, piece.size());
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 4);
  }
  if (merge)
    bayes::MergeIntoDictionary(Fresh(), spam.c_str(), ham.c_str(), path.c_str());
  else
    bayes::CreateDictionary(Fresh(), spam.c_str(), ham.c_str(), path.c_str());
  bayes::BayesDictionary& dict = Fresh();
  bayes::LoadDictionary(dict, path.c_str());
  bayes::VerifyFolder(dict, ham.c_str());
  bayes::UnloadDictionary(dict);
  bayes::PruneDictionary(Fresh(), path.c_str());
  return 0;
}
