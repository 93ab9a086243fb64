// Training, the training queue and auto-training.
#include "bayes/training.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bayes/console.h"
#include "bayes/extract.h"
#include "bayes/helpers.h"
#include "bayes/settings.h"
#include "bayes/tokenize.h"
#include "ks/file_helpers.h"
#include "ks/text.h"
#include "ksp/files.h"
#include "util.h"

namespace bayes {
namespace {

// fgets reads at most kCommandLineSize - 1 bytes, so a longer line comes back in pieces, each
// tested as a line of its own.
constexpr int kCommandLineSize = 25000;  // command-file lines up to 24999 characters
constexpr char kAddressDelimiters[] = "\r\n,;";

// Returns 0 only for a null dictionary or an empty path. Allocation failure, an overlong path or a
// parse failure still return 1 and still write the counter, but leave the message count unchanged.
int Train(BayesDictionary* dict, const char* path, bool ham) {
  if (dict == nullptr || path == nullptr || path[0] == '\0') return 0;
  ConsoleWrite(ham ? "Training: Adding White\n" : "Training: Adding Black\n");
  dict->trainMode = ham ? 1 : 0;
  std::unique_ptr<MessageTokens> message(new (std::nothrow) MessageTokens);
  bool pathOk = false;
  if (message) {
    message->ClearBag();
    // The tokenizer counts a message as ham or spam by countAsHam, so it must copy trainMode,
    // which is set just above.
    message->countAsHam = dict->trainMode;
    pathOk = message->SetPath(path);
    if (!pathOk) ConsolePrintf("Error: the message path is too long to train: %.64s...\n", path);
  }
  // The message count rises only when the file parsed. Tokens are then tokenized, added to the
  // dictionary and the message's token storage freed, in that order.
  if (message && pathOk && ParseMessageFile(*message)) {
    if (ham) {
      dict->hamMessages = SaturatingAdd(dict->hamMessages, 1);
    } else {
      dict->spamMessages = SaturatingAdd(dict->spamMessages, 1);
    }
    TokenizeForTraining(*message, *dict);
    AddMessageTokens(*message, *dict);
    FreeMessageTokens(*message);
  }
  // The counter is written on every call that passed the first check, whether or not a message was
  // trained, so it always mirrors the dictionary's count.
  if (ham) {
    UpdateCounter(MtaFilterCountersKey(), kVarCurrentHamCount,
                  static_cast<DWORD>(dict->hamMessages));
  } else {
    UpdateCounter(MtaFilterCountersKey(), kVarCurrentSpamCount,
                  static_cast<DWORD>(dict->spamMessages));
  }
  return 1;
}

// Only the '\n' goes. In a CRLF file the value keeps its '\r', and the delimiter set passed to
// MatchAddressPattern includes '\r'.
void DropLineEnd(char* line) {
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

// Reads the command file line by line and tests the list entries against the
// value of each line holding key; with a status key, the sender must also have
// authenticated.
int MatchCommandFile(const char* commandFilePath, const char* listName, const char* key,
                     bool needStatus) {
  // The comma list is read from the registry before the path is checked. n is the number of its
  // items; with an empty list no entry is ever tried.
  char list[2048];
  ReadRegistryStringDirect(MtaFilterKey(), listName, sizeof list, list);
  const int n = CountListItems(list, ",");
  if (commandFilePath == nullptr || commandFilePath[0] == '\0') return 0;
  ksp::fs::Stream file(OpenMessageFile(commandFilePath, "r"));
  if (!file) return 0;
  FILE* f = file.get();
  std::vector<char> line(kCommandLineSize);
  std::vector<char> entry(kCommandLineSize);
  bool matched = false;
  int32_t status = 0;
  const size_t keyLen = std::strlen(key);
  while (std::fgets(line.data(), kCommandLineSize, f) != nullptr) {
    if (line[0] == '\0') continue;
    DropLineEnd(line.data());
    // The key may appear anywhere in the line; the value tested is everything after it. Empty
    // fields are skipped, and once an entry matches, matched stays true for the rest of the file.
    if (const char* at = std::strstr(line.data(), key)) {
      for (int i = 1; i <= n && !matched; ++i) {
        entry[0] = '\0';
        if (GetField(list, ",", i, entry.data(), kCommandLineSize, '\0') == 0) continue;
        if (MatchAddressPattern(at + keyLen, entry.data(), kAddressDelimiters)) matched = true;
      }
    }
    // AuthenticationStatus may come before or after the Sender line, and status keeps the last
    // value read. Unless both hold early, the whole file is read and the final values decide. In
    // the test's unauth.cmd, status is 0, so the result is 0.
    if (needStatus) {
      if (const char* at = std::strstr(line.data(), "AuthenticationStatus=")) {
        status = detail::Atol32(at + std::strlen("AuthenticationStatus="));
      }
      if (matched && status == 1) break;
    } else if (matched) {
      break;
    }
  }
  if (needStatus) return (matched && status == 1) ? 1 : 0;
  return matched ? 1 : 0;
}

}  // namespace

int TrainHam(BayesDictionary* dict, const char* path) { return Train(dict, path, true); }
int TrainSpam(BayesDictionary* dict, const char* path) { return Train(dict, path, false); }

TrainingQueue::TrainingQueue() : mutex_("TrainingQueue", nullptr) {}
TrainingQueue::~TrainingQueue() = default;

int TrainingQueue::Add(const std::string& key, const std::string& path) {
  MutexLock lock(mutex_, INFINITE, true);
  // emplace leaves an existing key's path in place, so adding a duplicate key does not replace the
  // first path.
  entries_.emplace(key, path);
  return 1;
}

int TrainingQueue::Flush(const Callback& callback, bool clear) {
  MutexLock lock(mutex_, INFINITE, true);
  // The callback is kept in callback_ and called under the lock with copies of each key and path.
  // Without clear the entries stay, and the next flush hands them over again.
  callback_ = callback;
  for (const auto& [key, path] : entries_) {
    if (callback_) callback_(std::string(key), std::string(path));
  }
  if (clear) entries_.clear();
  return 1;
}

size_t TrainingQueue::Size() {
  MutexLock lock(mutex_, INFINITE, true);
  return entries_.size();
}

// Null pointers become empty strings, so the queue never holds a null key or path.
int TrainingQueueAdd(TrainingQueue& queue, const char* key, const char* path) {
  return queue.Add(key != nullptr ? key : "", path != nullptr ? path : "");
}

int TrainingQueueFlush(TrainingQueue& queue, const TrainingQueue::Callback& callback, bool clear) {
  return queue.Flush(callback, clear);
}

// Case-insensitive test that the key ends with kHamKeySuffix; a key shorter than the suffix is not
// a ham key. "NEWS_HAMBURG.EML_SPAM" fails because only the end of the key is compared.
bool IsHamQueueKey(const char* key) {
  if (key == nullptr) return false;
  const size_t n = std::strlen(key);
  const size_t s = sizeof(kHamKeySuffix) - 1;
  return n >= s && detail::StartsWithNoCase(key + n - s, kHamKeySuffix, s);
}

// Every key without the ham suffix, a null key included, trains spam.
int TrainQueuedMessage(BayesDictionary* dict, const char* key, const char* path) {
  if (IsHamQueueKey(key)) return TrainHam(dict, path);
  return TrainSpam(dict, path);
}

// Ham may run ahead of spam by at most hamTolerance. With spam 100 and a tolerance of 5, ham 105
// may still train and ham 106 may not. CanTrainSpam below applies the same rule the other way.
int CanTrainHam(const BayesDictionary& dict) {
  const uint32_t ham = static_cast<uint32_t>(dict.hamMessages);
  const uint32_t spam = static_cast<uint32_t>(dict.spamMessages);
  return ham <= spam + Engine().hamTolerance.load() ? 1 : 0;
}

int CanTrainSpam(const BayesDictionary& dict) {
  const uint32_t ham = static_cast<uint32_t>(dict.hamMessages);
  const uint32_t spam = static_cast<uint32_t>(dict.spamMessages);
  return spam <= ham + Engine().spamTolerance.load() ? 1 : 0;
}

int IsGoodSender(const char* commandFilePath) {
  return MatchCommandFile(commandFilePath, kVarGoodMailAddresses, "Sender=", true);
}

int IsKnownSpammerRecipient(const char* commandFilePath) {
  return MatchCommandFile(commandFilePath, kVarKnownSpammerAddresses, "Recipients=", false);
}

// Both buffers start empty, so a tag that is not copied leaves an empty path, which the
// command-file checks and Train refuse. Spam is tried only when the ham test fails, whether by
// balance or by sender. The result is always 1.
int AutoTrainFromCommandFile(BayesDictionary* dict, const char* request) {
  if (dict == nullptr || request == nullptr) return 1;
  char commandFile[1024] = "";
  char message[1024] = "";
  ExtractTagValue(request, "<CMDFILE>", "</CMDFILE>", commandFile, sizeof commandFile);
  ExtractTagValue(request, "<FILENAME>", "</FILENAME>", message, sizeof message);
  if (CanTrainHam(*dict) && IsGoodSender(commandFile)) {
    TrainHam(dict, message);
  } else if (CanTrainSpam(*dict) && IsKnownSpammerRecipient(commandFile)) {
    TrainSpam(dict, message);
  }
  return 1;
}

}  // namespace bayes
