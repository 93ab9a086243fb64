// Training: TrainHam / TrainSpam add one message to the dictionary; the
// training queue collects users' verdicts until the filter flushes it; and
// auto-training trains scanned messages whose queue command file names a good
// (authenticated) sender or a known-spammer recipient, while the ham and spam
// totals stay within a tolerance of each other.
// Thread safety: the dictionary functions need the caller's serialisation (the
// filter's update mutex); the queue has its own mutex, always taken after the
// update mutex.
// Results: TrainHam / TrainSpam return 1 when the message was trained and 0
// when it was not (no dictionary or path, an unreadable message, a full
// table), with the reason written to the console sink; the Can / Is functions
// return 1 or 0 as their names ask; the queue functions return their own counts
// as stated below; AutoTrainFromCommandFile always returns 1.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bayes/dictionary.h"
#include "ks/mutex.h"

namespace bayes {

// Comma-separated sender patterns under the filter's key (no default: missing
// means an empty list): senders whose mail trains the dictionary as ham, and
// recipients of spam traps whose mail trains it as spam.
inline constexpr char kVarGoodMailAddresses[] = "Good Mail Addresses";
inline constexpr char kVarKnownSpammerAddresses[] = "Known Spammer Addresses";

// 0 when the path is missing (or too long to be a message path), else 1.
int TrainHam(BayesDictionary* dict, const char* path);
int TrainSpam(BayesDictionary* dict, const char* path);

class TrainingQueue {
 public:
  using Callback = std::function<int(const std::string& key, const std::string& path)>;
  TrainingQueue();
  ~TrainingQueue();
  // Adds the pair unless the key is queued already. Returns 1.
  int Add(const std::string& key, const std::string& path);
  // Calls the callback for every entry in ascending key order, then empties
  // the queue when clear is set. Returns 1.
  int Flush(const Callback& callback, bool clear);
  size_t Size();

 private:
  Mutex mutex_;
  std::map<std::string, std::string> entries_;
  Callback callback_;
};

int TrainingQueueAdd(TrainingQueue& queue, const char* key, const char* path);
int TrainingQueueFlush(TrainingQueue& queue, const TrainingQueue::Callback& callback, bool clear);

// The queue keys end in the marker the request added: "_HAM" trains as ham,
// anything else as spam.
inline constexpr char kHamKeySuffix[] = "_HAM";
inline constexpr char kSpamKeySuffix[] = "_SPAM";
bool IsHamQueueKey(const char* key);
// Trains one queued message into dict.
int TrainQueuedMessage(BayesDictionary* dict, const char* key, const char* path);

int CanTrainHam(const BayesDictionary& dict);
int CanTrainSpam(const BayesDictionary& dict);
int IsGoodSender(const char* commandFilePath);
int IsKnownSpammerRecipient(const char* commandFilePath);
// Takes CMDFILE and FILENAME from the request and trains the message as ham or
// spam when the command file and the balance allow. Returns 1.
int AutoTrainFromCommandFile(BayesDictionary* dict, const char* request);

}  // namespace bayes
