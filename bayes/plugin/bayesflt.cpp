// bayesflt: the spam filter the mail transfer agent loads as a content filter.
//
// The MTA initialises it once with a request naming the dictionary, calls
// KS_Execute for every queued message (a scan) or for a user's verdict (a
// training request, which is only queued), and cleans it up before unloading.
// Requests are texts with tags: <FILENAME>..</FILENAME>, <ACTION>..</ACTION>,
// <CMDFILE>..</CMDFILE>. A scan answers with the result text of the classifier.
//
// Locking: the named mutex "bayesfltUpdate", shared with every process that
// loads the filter, guards the in-memory dictionary: the reload, the
// classification step of a scan, the queue flush, auto-training and the
// signalled save. Parsing and tokenising a message run outside it. The queue's
// own mutex is always taken after it. A holder that dies leaves the mutex
// abandoned; the next waiter owns it and releases it as usual.
//
// Other processes (spamtrain, other filter instances) reach a running filter
// only through the dictionary file and the two registry signals
// "Bayesian-Reload" and "Bayesian-Save" under the filter's key, which the
// filter resets to 0 after acting on them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bayes/classify.h"
#include "bayes/console.h"
#include "bayes/dictionary.h"
#include "bayes/dictionary_files.h"
#include "bayes/helpers.h"
#include "bayes/markup.h"
#include "bayes/settings.h"
#include "bayes/training.h"
#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/mutex.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/handle.h"

KS_MODULE_IDENTITY("Spam Filter", "KSD")

namespace {

constexpr char kUpdateMutexName[] = "bayesfltUpdate";
// Request values and the result text live in buffers of this size.
constexpr size_t kValueSize = 1024;
constexpr char kHeaderName[] = "X-KS-Bayesian";
// Under the filter's key: the dictionary file loaded when a request names none
// (REG_SZ, no default).
constexpr char kVarDefaultDictionary[] = "Bayesian Filtering Default Dictionary";

// Work records of scans in progress (about 37 KB each), kept for reuse: a
// fresh allocation per message costs more than scoring a small message when
// the MTA's threads allocate from their own malloc arenas.
class MessagePool {
 public:
  std::unique_ptr<bayes::MessageTokens> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<bayes::MessageTokens> m = std::move(free_.back());
        free_.pop_back();
        return m;
      }
    }
    return std::unique_ptr<bayes::MessageTokens>(new (std::nothrow) bayes::MessageTokens);
  }
  void Give(std::unique_ptr<bayes::MessageTokens> m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(m));
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mutex_;
  std::vector<std::unique_ptr<bayes::MessageTokens>> free_;
};

struct Filter {
  bayes::BayesDictionary dict;
  MessagePool messages;
  bayes::TrainingQueue queue;
  std::unique_ptr<Mutex> updateMutex;
  // Seconds (low 32 bits) of the last queue flush; 0 before the first
  // initialisation, so a KS_Execute before any KS_Initialize flushes at once.
  std::atomic<uint32_t> lastFlushTime{0};
  // Set while one scan auto-trains; other scans skip auto-training meanwhile.
  std::atomic<bool> autoTrainBusy{false};
  std::mutex attachMutex;
  std::atomic<bool> attached{false};
  // Set once unreadable settings have been reported, until they are read.
  std::atomic<bool> settingsReported{false};
  // Settings whose read met a hive that could not be read: they are read
  // again before every scan, and no message is scored or marked until they
  // are. The markup status is read at attach; the configured dictionary path
  // at initialisation (the dictionary is loaded once the path is read).
  std::atomic<bool> markupUnread{false};
  std::atomic<bool> dictionaryPathUnread{false};
};

// Left alive at process exit on purpose: a host thread or the loader's exit
// detach may still reach it after static destructors have run.
Filter& State() {
  static ks::KeptAtExit<Filter> filter;
  return *filter;
}

// Process attach: the shared update mutex and the markup setting. Runs from
// the loader's attach notification or, for a host that did not load the module
// through the platform loader, from the first export called.
void Attach() {
  Filter& f = State();
  if (f.attached.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(f.attachMutex);
  if (f.attached.load(std::memory_order_relaxed)) return;
  f.updateMutex = std::make_unique<Mutex>(kUpdateMutexName, kUpdateMutexName);
  f.dict.updateMutex = f.updateMutex->GetHandle();
  if (f.dict.updateMutex == nullptr) {
    bayes::ConsolePrintf("Error: could not open the update mutex %s (error %u)\n", kUpdateMutexName,
                         static_cast<unsigned>(ksp::GetLastError()));
  }
  ks::RegistryFault fault;
  bayes::Engine().markupStatus.store(bayes::GetMarkupStatus(&fault));
  f.markupUnread.store(static_cast<bool>(fault));
  f.attached.store(true, std::memory_order_release);
}

// Process detach: releases the update mutex (which fails, harmlessly, when this
// thread does not own it) and closes it.
void Detach() {
  Filter& f = State();
  std::lock_guard<std::mutex> lock(f.attachMutex);
  if (f.dict.updateMutex != nullptr) ksp::ReleaseMutex(f.dict.updateMutex);
  f.dict.updateMutex = nullptr;
  f.updateMutex.reset();
  f.attached.store(false, std::memory_order_release);
}

int Entry(ksp::Module, uint32_t reason, void* reserved) {
  if (reason == ksp::kProcessAttach) {
    Attach();
  } else if (reason == ksp::kProcessDetach && reserved == nullptr) {
    // At process exit (reserved non-null) nothing is released: the system
    // reclaims it, and static destructors may already have run.
    Detach();
  }
  return TRUE;
}

KS_MODULE_ENTRY(Entry);

enum class Value { kMissing, kFound, kTooLong };

// The text between the first <tag> and the following </tag>. A value that does
// not fit the buffer is refused rather than cut: a cut path names another file.
Value RequestValue(const char* request, const char* name, char (&dest)[kValueSize]) {
  dest[0] = '\0';
  if (request == nullptr) return Value::kMissing;
  const std::string open = std::string("<") + name + ">";
  const std::string close = std::string("</") + name + ">";
  if (bayes::ExtractTagValue(request, open.c_str(), close.c_str(), dest, kValueSize) != nullptr) {
    return Value::kFound;
  }
  dest[0] = '\0';
  const char* start = std::strstr(request, open.c_str());
  if (start == nullptr || std::strstr(start + open.size(), close.c_str()) == nullptr) {
    return Value::kMissing;
  }
  bayes::ConsolePrintf("Error: the %s value of the request is too long\n", name);
  return Value::kTooLong;
}

bool EqualsAsciiNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    x = ks::AsciiUpper(x);
    y = ks::AsciiUpper(y);
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool ReadSignal(const char* name) {
  int32_t value = 0;
  if (ReadLocalMachineDword(bayes::MtaFilterKey(), name, &value) == 0) return false;
  return value == 1;
}

void ResetSignal(const char* name) {
  bayes::SetRegistryDword(bayes::kHkeyLocalMachine, bayes::MtaFilterKey(), name, 0);
}

void WriteCounters(const bayes::BayesDictionary& dict) {
  bayes::UpdateCounter(bayes::MtaFilterCountersKey(), bayes::kVarCurrentSpamCount,
                       static_cast<DWORD>(dict.spamMessages));
  bayes::UpdateCounter(bayes::MtaFilterCountersKey(), bayes::kVarCurrentHamCount,
                       static_cast<DWORD>(dict.hamMessages));
}

// Holds the update mutex for a scope; without a mutex the work runs unlocked.
// A busy mutex is polled for a short while before the thread goes to sleep on
// it: the classification step holds it for tens of microseconds, and waking a
// sleeping waiter costs about as much again, which would serialise the MTA's
// threads on the hand-over rather than on the work. The wait as a whole has no
// time limit. Console texts written while it is held go out after it is
// released: a console nobody reads must not stall the other scans and
// processes waiting on the mutex.
class UpdateLock {
 public:
  explicit UpdateLock(const bayes::BayesDictionary& dict) {
    HANDLE h = dict.updateMutex;
    if (h == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + kPollFor;
    for (;;) {
      lock_.emplace(h, 0, true);
      if (lock_->IsLocked() || lock_->State() == 0) break;  // taken, or failed
      lock_.reset();
      if (std::chrono::steady_clock::now() >= deadline) break;
      for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
    }
    if (!lock_ || !lock_->IsLocked()) lock_.emplace(h, INFINITE, true);
  }

 private:
  static constexpr std::chrono::microseconds kPollFor{100};
  bayes::ConsoleHold hold_;  // outlives lock_
  std::optional<MutexLock> lock_;
};

// Swaps the dictionary for the file's current contents (after saving the
// in-memory one over it in training mode).
void Reload(Filter& f) {
  {
    UpdateLock lock(f.dict);
    if (f.dict.loaded.load() == 1) bayes::UnloadDictionary(f.dict);
    bayes::LoadDictionary(f.dict, f.dict.path);
    WriteCounters(f.dict);
  }
  ResetSignal(bayes::kVarReloadSignal);
}

void AutoTrain(Filter& f, const char* request) {
  if (bayes::Engine().trainingMode.load() != 1) return;
  if (f.autoTrainBusy.exchange(true)) return;  // another scan is auto-training
  struct ClearBusy {
    std::atomic<bool>& busy;
    ~ClearBusy() { busy.store(false); }
  } clearBusy{f.autoTrainBusy};
  UpdateLock lock(f.dict);
  bayes::AutoTrainFromCommandFile(&f.dict, request);
  WriteCounters(f.dict);
  if (ReadSignal(bayes::kVarSaveSignal)) {
    bayes::SaveDictionary(f.dict);
    ResetSignal(bayes::kVarSaveSignal);
  }
}

// The configured dictionary into path ("" when none is configured or when it
// does not fit); a hive that could not be read is noted in *fault.
void ConfiguredDictionary(char (&path)[kValueSize], ks::RegistryFault* fault) {
  path[0] = '\0';
  const uint64_t faults = ks::RegistryFaultCount();
  // A configured path that does not fit is refused like a request value.
  char configured[2 * kValueSize] = "";
  ReadLocalMachineString(bayes::MtaFilterKey(), kVarDefaultDictionary, configured,
                         sizeof configured);
  if (ks::RegistryFaultCount() != faults) {
    fault->Note(ks::LastRegistryFault());
    return;
  }
  if (std::strlen(configured) < kValueSize) {
    std::memcpy(path, configured, std::strlen(configured) + 1);
  } else {
    bayes::ConsoleWrite("Error: the default dictionary path is too long\n");
  }
}

// Reads again what a fault left unknown: the engine settings, the markup
// status, the auto-train interval and the configured dictionary path (and
// then loads that dictionary). Unknown settings leave every message unscored
// and unmarked: a score made from defaults would be another filter's, and
// one from an empty stand-in dictionary no score at all. Read again at each
// scan until they are read; reported once per spell. True while any is
// unknown.
bool SettingsUnread(Filter& f) {
  bayes::EngineValues& e = bayes::Engine();
  ks::RegistryFault fault;
  if (e.settingsFault.load() != 0 && !bayes::LoadSettings()) fault.Note(e.settingsFault.load());
  if (!fault && f.markupUnread.load()) {
    const int markup = bayes::GetMarkupStatus(&fault);
    if (!fault) {
      e.markupStatus.store(markup);
      f.markupUnread.store(false);
    }
  }
  if (!fault) bayes::GetAutoTrainInterval(&fault);
  if (!fault && f.dictionaryPathUnread.load()) {
    char path[kValueSize];
    ConfiguredDictionary(path, &fault);
    if (!fault) {
      UpdateLock lock(f.dict);
      if (f.dictionaryPathUnread.load()) {
        if (f.dict.loaded.load() == 1) bayes::UnloadDictionary(f.dict);
        bayes::LoadDictionary(f.dict, path);
        WriteCounters(f.dict);
        f.dictionaryPathUnread.store(false);
      }
    }
  }
  if (!fault) {
    f.settingsReported.store(false);
    return false;
  }
  if (!f.settingsReported.exchange(true)) {
    const uint32_t status = fault.status;
    char text[256];
    std::snprintf(text, sizeof text,
                  "The spam filter's settings could not be read (registry error %u): messages "
                  "are not scored and get no score header until they can be read",
                  status);
    ksp::SetLastError(status);
    ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text);
  }
  return true;
}

void ScoreMessage(Filter& f, const char* path, char* result) {
  std::snprintf(result, kValueSize, "%s", bayes::kFailResult);
  std::unique_ptr<bayes::MessageTokens> message = f.messages.Take();
  if (!message) return;
  bayes::ScoreResult score;
  if (bayes::PrepareMessageScore(f.dict, path, *message, score)) {
    {
      // ClassifyMessage takes the (recursive) mutex again inside.
      UpdateLock lock(f.dict);
      bayes::ClassifyMessage(f.dict, *message, score);
    }
    bayes::FormatScoreResult(score, result, kValueSize);
    bayes::FreeMessageTokens(*message);
  }
  f.messages.Give(std::move(message));
}

int ProcessScanRequest(Filter& f, const char* request, char* result, int* resultLength) {
  char path[kValueSize];
  const Value pathState = RequestValue(request, "FILENAME", path);

  // Settings first: a reload before the dictionary's path is known would
  // load no dictionary.
  const bool unread = SettingsUnread(f);
  if (!unread && ReadSignal(bayes::kVarReloadSignal)) Reload(f);

  if (pathState == Value::kTooLong || unread) {
    std::snprintf(result, kValueSize, "%s", bayes::kFailResult);
  } else {
    ScoreMessage(f, path, result);
    if (bayes::Engine().markupStatus.load() == 1) {
      char value[kValueSize] = "";
      ExtractBetween(result, "<SP>", "</SP>", value, sizeof value);
      bayes::SetMessageHeader(path, kHeaderName, value, 0);
    }
  }
  if (resultLength != nullptr) *resultLength = static_cast<int>(std::strlen(result));

  // Training waits for the settings too: the dictionary may not be loaded yet.
  if (!unread) AutoTrain(f, request);
  return 1;
}

void QueueForTraining(Filter& f, const char* request, const char* suffix) {
  char path[kValueSize];
  if (RequestValue(request, "FILENAME", path) == Value::kTooLong) return;
  const std::string key = bayes::GetFileNamePart(path) + suffix;
  bayes::TrainingQueueAdd(f.queue, key.c_str(), path);
}

void FlushWhenDue(Filter& f) {
  // Queued verdicts wait while settings or the dictionary are unknown.
  if (bayes::Engine().settingsFault.load() != 0 || f.dictionaryPathUnread.load()) return;
  const uint32_t now = static_cast<uint32_t>(bayes::GetTimeAsLong());
  if (now - f.lastFlushTime.load() <= bayes::GetAutoTrainInterval()) return;
  UpdateLock lock(f.dict);
  bayes::TrainingQueueFlush(
      f.queue,
      [&f](const std::string& key, const std::string& path) {
        return bayes::TrainQueuedMessage(&f.dict, key.c_str(), path.c_str());
      },
      true);
  f.lastFlushTime.store(static_cast<uint32_t>(bayes::GetTimeAsLong()));
}

// The result of an export that failed unexpectedly: the failure is written to
// the console and the export still gives 1.
int Failed(std::string_view text) {
  bayes::ConsoleWrite(text);
  return 1;
}

}  // namespace

// Initialises the filter: settings, dictionary (from the request's FILENAME,
// else the configured default), counters. Only the request is read.
KS_EXPORT int KS_Initialize(const char* request, void*, void*, void*) {
  KS_EXPORT_BODY(Failed("Error: the filter could not be initialised\n"), {
    Attach();
    Filter& f = State();
    f.lastFlushTime.store(static_cast<uint32_t>(bayes::GetTimeAsLong()));
    if (f.dict.loaded.load() == 1) bayes::UnloadDictionary(f.dict);

    char path[kValueSize];
    ks::RegistryFault pathFault;
    if (RequestValue(request, "FILENAME", path) != Value::kFound || path[0] == '\0') {
      ConfiguredDictionary(path, &pathFault);
    }
    f.settingsReported.store(false);
    bayes::LoadSettings();
    if (pathFault) {
      // The dictionary is loaded once its path can be read (before a scan).
      f.dictionaryPathUnread.store(true);
      f.dict.path[0] = '\0';
    } else {
      f.dictionaryPathUnread.store(false);
      bayes::LoadDictionary(f.dict, path);
      WriteCounters(f.dict);
    }
    SettingsUnread(f);  // reported now rather than at the first scan
    return 1;
  })
}

// One request of the MTA: a training verdict (queued) or a scan (scored, marked
// and possibly auto-trained). result must hold 1024 bytes; the second argument
// is not read. Every call may flush the training queue when it is due.
KS_EXPORT int KS_Execute(const char* request, int, char* result, int* resultLength) {
  KS_EXPORT_BODY(Failed("Error: the request could not be processed\n"), {
    Attach();
    Filter& f = State();
    char action[kValueSize];
    RequestValue(request, "ACTION", action);
    if (EqualsAsciiNoCase(action, "TRAIN-HAM")) {
      QueueForTraining(f, request, bayes::kHamKeySuffix);
    } else if (EqualsAsciiNoCase(action, "TRAIN-SPAM")) {
      QueueForTraining(f, request, bayes::kSpamKeySuffix);
    } else {
      char scratch[kValueSize];
      ProcessScanRequest(f, request, result != nullptr ? result : scratch, resultLength);
    }
    FlushWhenDue(f);
    return 1;
  })
}

// Unloads the dictionary (saving it first in training mode). Queued training
// requests stay queued until the library is unloaded.
KS_EXPORT int KS_CleanUp(void*, int, void*, void*) {
  KS_EXPORT_BODY(Failed("Error: the filter could not be cleaned up\n"), {
    Filter& f = State();
    if (f.dict.loaded.load() == 1) bayes::UnloadDictionary(f.dict);
    return 1;
  })
}
