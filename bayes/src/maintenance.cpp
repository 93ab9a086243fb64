// Dictionary maintenance operations.
#include "bayes/maintenance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "bayes/classify.h"
#include "bayes/console.h"
#include "bayes/dictionary_files.h"
#include "bayes/extract.h"
#include "bayes/helpers.h"
#include "bayes/settings.h"
#include "bayes/tokenize.h"
#include "ksp/files.h"
#include "util.h"

namespace bayes {
namespace {

using Clock = std::chrono::steady_clock;

// Paths are built with a backslash separator, matching the "\\*.*" listing pattern.
std::string Join(const char* folder, const std::string& name) {
  return std::string(folder) + "\\" + name;
}

// Name order of the original file system: letters compared as upper case
// (file names fold by the Windows-1252 rule).
bool NameLess(const std::string& a, const std::string& b) {
  // Compares character by character after Cp1252Upper, and a name that is a prefix of the other
  // sorts first. Names equal apart from case fall back to byte order, so the sort keeps a strict
  // order: "a" and "A" tie at first, then "A" < "a".
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = ks::Cp1252Upper(static_cast<unsigned char>(a[i]));
    const unsigned char y = ks::Cp1252Upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Trains the next file of a listing; false when the listing has no more.
bool TrainNext(BayesDictionary& dict, const std::vector<std::string>& files, size_t* next,
               const char* folder, bool ham, int* added, MessageTokens& message) {
  // The index advances even when a file cannot be opened or parsed, and true is still returned, so
  // one bad file never ends the listing.
  if (*next >= files.size()) return false;
  const std::string path = Join(folder, files[(*next)++]);
  // trainMode and countAsHam are set before parsing so the tokens are filed as ham or spam. Counts
  // and tokens are added only for a message that parsed.
  dict.trainMode = ham ? 1 : 0;
  message.ClearBag();
  message.countAsHam = dict.trainMode;
  if (!message.SetPath(path.c_str())) return true;
  if (ParseMessageFile(message)) {
    if (ham) {
      dict.hamMessages = SaturatingAdd(dict.hamMessages, 1);
    } else {
      dict.spamMessages = SaturatingAdd(dict.spamMessages, 1);
    }
    ++*added;
    TokenizeForTraining(message, dict);
    AddMessageTokens(message, dict);
    FreeMessageTokens(message);
  }
  return true;
}

}  // namespace

// Returns nullopt when the folder cannot be listed, an empty list for an existing empty folder,
// and otherwise the names of plain files sorted by NameLess. Left out are entries whose attributes
// are exactly the directory flag, empty names, names starting with '.', any directory, and entries
// without the archive attribute.
std::optional<std::vector<std::string>> ListMessageFiles(const char* folder) {
  if (folder == nullptr) return std::nullopt;
  const std::string pattern = std::string(folder) + "\\*.*";
  ksp::fs::Find find;
  ksp::fs::FindData data;
  std::vector<std::string> files;
  if (!find.First(pattern, &data)) {
    // An existing folder without entries lists as empty.
    if (ksp::fs::PathIsDirectory(folder)) return files;
    return std::nullopt;
  }
  do {
    if (data.attributes == ksp::fs::kAttrDirectory || data.name.empty() || data.name[0] == '.')
      continue;
    if ((data.attributes & ksp::fs::kAttrDirectory) != 0) continue;
    // Only regular files are messages: a FIFO would block its reader.
    if ((data.attributes & ksp::fs::kAttrArchive) == 0) continue;
    files.push_back(data.name);
  } while (find.Next(&data));
  std::sort(files.begin(), files.end(), NameLess);
  return files;
}

// A folder that cannot be listed counts as 0, the same as an empty one.
int CountFiles(const char* folder) {
  const auto files = ListMessageFiles(folder);
  return files ? static_cast<int>(files->size()) : 0;
}

// Interleaves the two listings so spam and ham are trained in proportion. Each round gives ham one
// credit and spam s / h credits, and a listing trains one file per whole credit. With 6 spam and 3
// ham files, spam takes two files each round; with 3 spam and 6 ham, it takes one every second
// round. A missing folder or failed allocation trains nothing, and the result is always 1.
int TrainFromFolders(BayesDictionary& dict, const char* spamFolder, const char* hamFolder) {
  dict.cleanseCount = 0;
  const auto spamFiles = ListMessageFiles(spamFolder);
  const auto hamFiles = ListMessageFiles(hamFolder);
  std::unique_ptr<MessageTokens> message(new (std::nothrow) MessageTokens);
  if (spamFiles && hamFiles && message) {
    const double s = static_cast<double>(spamFiles->size());
    const double h = static_cast<double>(hamFiles->size());
    double spamStep = 0.0, hamStep = 0.0;
    // An empty ham listing leaves both steps at 0, so no file is tried and the first round ends
    // the loop.
    if (h > 0) {
      spamStep = s / h;
      hamStep = 1.0;
    }
    double spamCredit = 0.0, hamCredit = 0.0;
    size_t spamNext = 0, hamNext = 0;
    int spamAdded = 0, hamAdded = 0;
    // A listing that never takes a step has found no further entry.
    bool spamEnd = true, hamEnd = true;
    for (;;) {
      spamCredit += spamStep;
      hamCredit += hamStep;
      while (spamCredit >= 1.0) {
        spamEnd = !TrainNext(dict, *spamFiles, &spamNext, spamFolder, false, &spamAdded, *message);
        spamCredit -= 1.0;
      }
      while (hamCredit >= 1.0) {
        hamEnd = !TrainNext(dict, *hamFiles, &hamNext, hamFolder, true, &hamAdded, *message);
        hamCredit -= 1.0;
      }
      // Progress is printed once per round.
      ConsolePrintf("Ham added=%d, Spam added=%d\n", hamAdded, spamAdded);
      // The loop ends once the latest attempt on each side found no further file.
      if (spamEnd && hamEnd) break;
    }
  }
  ConsoleWrite("\n");
  return 1;
}

// Starts from an empty dictionary of one word per token; a path that does not fit dict.path is
// reported and replaced by "". Only the training is timed, and the purge and save come after it.
int CreateDictionary(BayesDictionary& dict, const char* spamFolder, const char* hamFolder,
                     const char* path) {
  dict.wordsPerToken.store(1);
  dict.phraseWords.store(0);
  const size_t n = path != nullptr ? std::strlen(path) : 0;
  if (n >= sizeof dict.path) {
    ConsolePrintf("Error: the dictionary path is too long (%lu characters)\n",
                  static_cast<unsigned long>(n));
    dict.path[0] = '\0';
  } else {
    std::memcpy(dict.path, path != nullptr ? path : "", n + 1);
  }
  ClearDictionary(dict);
  dict.trainMode = 0;
  const Clock::time_point start = Clock::now();
  TrainFromFolders(dict, spamFolder, hamFolder);
  const long taken = detail::ElapsedMs(start);
  PurgeDictionary(dict);
  SaveDictionary(dict);
  ReleaseDictionary(dict);
  ConsoleWrite("\nDictionary Creation Completed:\n");
  ConsolePrintf("Time Taken: %ld milliseconds\n", taken);
  // Summed in 64 bits so two large counts cannot overflow before the cast.
  ConsolePrintf("Files Parsed: %ld\n",
                static_cast<long>(static_cast<int64_t>(dict.spamMessages) + dict.hamMessages));
  ConsolePrintf("Dictionary Size: %ld tokens\n", static_cast<long>(dict.usedSlots));
  return 1;
}

// Loads the dictionary at path, trains the folders on top of it and saves it back.
int MergeIntoDictionary(BayesDictionary& dict, const char* spamFolder, const char* hamFolder,
                        const char* path) {
  dict.wordsPerToken.store(1);
  dict.phraseWords.store(0);
  LoadDictionary(dict, path);
  TrainFromFolders(dict, spamFolder, hamFolder);
  SaveDictionary(dict);
  ReleaseDictionary(dict);
  return 1;
}

// Loads, cleanses and saves the dictionary, with no training.
int PruneDictionary(BayesDictionary& dict, const char* path) {
  dict.wordsPerToken.store(1);
  dict.phraseWords.store(0);
  LoadDictionary(dict, path);
  CleanseDictionary(dict);
  SaveDictionary(dict);
  ReleaseDictionary(dict);
  return 1;
}

// Scores each listed file and buckets its SP value by tens: 57.3 goes to bucket 5, and 100 would
// land in bucket 10 so it is folded into 9. Returns the number of files listed, scored or not. A
// folder that cannot be listed returns 0 before any summary is printed.
int VerifyFolder(BayesDictionary& dict, const char* folder) {
  // The calculation mode is refreshed from the stored settings so scoring uses the current value.
  Engine().calculationMode.store(GetCalculationMode());
  int buckets[10] = {};
  const Clock::time_point start = Clock::now();
  const auto files = ListMessageFiles(folder);
  if (!files) return 0;
  int count = 0;
  char result[1024];
  for (const std::string& name : *files) {
    ++count;
    ConsolePrintf("%s: ", name.c_str());
    const std::string path = Join(folder, name);
    ScoreMessageFile(dict, path.c_str(), result, sizeof result);
    // Each file is judged by its own result: a FAIL carries no SP and goes in
    // no bucket, and neither does a value outside 0 to 100.
    char sp[1024] = "";
    if (ExtractTagValue(result, "<SP>", "</SP>", sp, sizeof sp) == nullptr) continue;
    const double value = detail::AtofC(sp);
    // The comparison is false for a NaN too, so such a value is never bucketed.
    if (!(value >= 0.0 && value <= 100.0)) continue;
    int bucket = static_cast<int>(value / 10.0);
    if (bucket > 9) bucket = 9;
    ++buckets[bucket];
  }
  ConsoleWrite("Results: \r\n");
  for (int i = 0; i < 10; ++i) ConsolePrintf("Percentile: %d%% %d\n", i * 10, buckets[i]);
  ConsoleWrite("\nDictionary Verify Completed:\n");
  ConsolePrintf("Time Taken: %ld milliseconds\n", detail::ElapsedMs(start));
  ConsolePrintf("Verified: %ld files\n", static_cast<long>(count));
  ConsolePrintf("Dictionary Size: %ld tokens\n", static_cast<long>(dict.usedSlots));
  return count;
}

// Writes 1 to valueName under the filter key and returns the status, with its text in errorText on
// failure.
uint32_t SignalFilters(const char* valueName, std::string* errorText) {
  return WriteRegistryDword(RootKey::kLocalMachine, MtaFilterKey(), valueName, 1, errorText);
}

// The write's result is ignored; the function always returns 1.
int SignalDictionaryReload() {
  SetRegistryDword(kHkeyLocalMachine, MtaFilterKey(), kVarReloadSignal, 1);
  return 1;
}

}  // namespace bayes
