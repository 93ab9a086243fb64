// The activity log: a daily tab-separated file "avscan-Report-YYMMDD.log" in the
// "Activity Log Directory", shared by every process that loads the filter and
// guarded by the named mutex "KSAVDebugLog". "Activity Log Enabled" (read at
// every write): 1 the file, 2 standard output, 3 standard error (there is no
// debugger channel here), anything else nothing. The file is written in text
// mode, so its lines end in CR LF.

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "avscan/avscan.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/mutex.h"
#include "ks/registry.h"
#include "ksp/files.h"
#include "ksp/time.h"

namespace av {

namespace {

constexpr uint32_t kLogWaitMs = 5000;
constexpr char kLogMutexName[] = "KSAVDebugLog";
// Under the Filters key: where the log goes (see above).
constexpr char kVarActivityLogEnabled[] = "Activity Log Enabled";  // DWORD
constexpr int32_t kDefActivityLogEnabled = 0;

// Process-wide log state, made on first use (by any thread) and kept alive at
// process exit, where the detach entry still writes the End line; freed when
// the module is unloaded. The file and the name are touched only under the log
// mutex (and at detach, when no other thread of the module runs any more).
struct LogState {
  // Taken after the named mutex (so never contended): it makes the ordering
  // of the file's users visible to tools that cannot see the named mutex.
  std::mutex local;
  std::string directory;
  std::unique_ptr<Mutex> mutex;
  std::FILE* file = nullptr;
  std::string fileName;  // the name of the day the file was opened for
};

LogState& Log() {
  static ks::KeptAtExit<LogState> state;
  return *state;
}

int Mode() {
  return ks::ReadDword(FiltersKey().c_str(), kVarActivityLogEnabled, kDefActivityLogEnabled);
}

// Local date and time from the platform's clock (which refreshes the
// time-zone settings each time, and which tests can move forward).
std::string TimeStamp() {
  const ksp::SystemTime t = ksp::GetLocalTime();
  char text[80];
  std::snprintf(text, sizeof text, "%02u/%02u/%02u %02u:%02u:%02u", t.month, t.day, t.year % 100u,
                t.hour, t.minute, t.second);
  return text;
}

std::string TodaysName() {
  const ksp::SystemTime t = ksp::GetLocalTime();
  char name[64];
  std::snprintf(name, sizeof name, "avscan-Report-%02u%02u%02u.log", t.year % 100u, t.month, t.day);
  return name;
}

void CloseActivityLog(LogState& s) {
  if (!s.file) return;
  std::fprintf(s.file, "%s\tEnd\t-\t-\t-\t-\t-\t-\t-\n", TimeStamp().c_str());
  std::fflush(s.file);
  std::fclose(s.file);
  s.file = nullptr;
}

void OpenActivityLog(LogState& s) {
  s.fileName = TodaysName();  // remembered also when the open fails
  if (s.directory.empty()) return;
  s.file = ksp::fs::OpenStream(s.directory + "/" + s.fileName, "a");
  if (!s.file) return;
  std::fputs("Time\tAction\tMessageID\tConnector\tFilter\tResult\tAccount\tSender\tClientIP\n",
             s.file);
  std::fprintf(s.file, "%s\tStart\t-\t-\t-\t-\t-\t-\t-\n", TimeStamp().c_str());
  std::fflush(s.file);
}

// Holds the named mutex (waiting at most 5000 ms) and then the in-process lock
// for one entry; held() is false when the named mutex could not be had.
class EntryLock {
 public:
  explicit EntryLock(LogState& s) : local_(s.local, std::defer_lock) {
    if (!s.mutex) return;
    named_.emplace(*s.mutex, kLogWaitMs, true);
    if (named_->IsLocked()) local_.lock();
  }
  bool held() const { return local_.owns_lock(); }

 private:
  std::optional<MutexLock> named_;  // released last
  std::unique_lock<std::mutex> local_;
};

// Switches to the day's file when the date changed; under the entry lock.
void EnsureTodaysFile(LogState& s) {
  if (!ks::AsciiEqualNoCase(TodaysName(), s.fileName)) {
    CloseActivityLog(s);
    OpenActivityLog(s);
  }
}

}  // namespace

void LogAttach(const std::string& directory) {
  LogState& s = Log();
  s.directory = directory;
  if (!s.mutex) s.mutex = std::make_unique<Mutex>(kLogMutexName, kLogMutexName);
}

void LogDetach(bool processExit) {
  LogState& s = Log();
  if (processExit) {
    // The process is ending: end the file's day, free nothing.
    if (s.file) {
      std::fprintf(s.file, "%s\tEnd\t-\t-\t-\t-\t-\t-\t-\n", TimeStamp().c_str());
      std::fflush(s.file);
    }
    return;
  }
  {
    EntryLock lock(s);
    if (lock.held() && Mode() == 1) CloseActivityLog(s);
  }
  if (s.file) {  // the mutex could not be had: close without the end line
    std::fclose(s.file);
    s.file = nullptr;
  }
}

void WriteActivityLog(const char* text) {
  const int mode = Mode();
  if (mode == 1) {
    LogState& s = Log();
    const std::string stamp = TimeStamp();
    EntryLock lock(s);
    if (!lock.held()) return;  // timed out or failed: the entry is dropped
    EnsureTodaysFile(s);
    if (s.file) {
      std::fprintf(s.file, "%s\t%s", stamp.c_str(), text);
      std::fflush(s.file);
    }
  } else if (mode == 2) {
    std::printf("%s %s", TimeStamp().c_str(), text);
    std::fflush(stdout);
  } else if (mode == 3) {
    std::fputs(text, stderr);
  }
}

void WriteActivityLogText(const char* text) {
  const int mode = Mode();
  if (mode == 1) {
    LogState& s = Log();
    EntryLock lock(s);
    if (!lock.held()) return;
    EnsureTodaysFile(s);
    if (s.file) {
      std::fputs(text, s.file);
      std::fflush(s.file);
    }
  } else if (mode == 2) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  } else if (mode == 3) {
    std::fputs(text, stderr);
  }
}

}  // namespace av
