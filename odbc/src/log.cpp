// The leaf logging: the host's callback and the event-log report.
#include "ksodbc/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "ks/bounded.h"
#include "ks/eventlog.h"
#include "ks/registry.h"
#include "ksp/loader.h"

namespace ks::odbc {

namespace {

// The installation: values first, the callback last, so a concurrent WriteLog
// sees either no callback or a complete installation.
std::atomic<int> g_claimed{0};
std::atomic<void*> g_context{nullptr};
std::atomic<void*> g_user1{nullptr};
std::atomic<void*> g_user2{nullptr};
std::atomic<LoggingFunction> g_callback{nullptr};

constexpr size_t kLineSize = 8192;

// "Event Log Status" 1: set once the first failure is reported.
std::atomic<int> g_reportedOnce{0};

}  // namespace

// Only the first call with a non-null callback installs anything and returns 1. Later calls return
// 0 and leave that installation in place. A null callback returns 2 without claiming the slot.
int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  if (callback == nullptr) return 2;
  int expected = 0;
  // The slot is claimed before the values are stored. A second caller that loses the exchange
  // returns 0 even while the winner is still storing.
  if (!g_claimed.compare_exchange_strong(expected, 1)) return 0;
  g_context.store(context, std::memory_order_relaxed);
  g_user1.store(user1, std::memory_order_relaxed);
  g_user2.store(user2, std::memory_order_relaxed);
  // This release store pairs with the acquire load in WriteLog and WriteLogF, so the relaxed
  // stores above are visible to any thread that sees the callback.
  g_callback.store(reinterpret_cast<LoggingFunction>(callback), std::memory_order_release);
  return 1;
}

int WriteLog(int level, const char* text) {
  const LoggingFunction callback = g_callback.load(std::memory_order_acquire);
  // Nothing is logged and 0 is returned until a callback is installed. A null text reaches the
  // callback as an empty string.
  if (callback == nullptr) return 0;
  callback(g_context.load(std::memory_order_relaxed), g_user1.load(std::memory_order_relaxed),
           g_user2.load(std::memory_order_relaxed), level, text ? text : "");
  return 1;
}

int WriteLogF(int level, const char* format, ...) {
  // The callback is checked before formatting, so no formatting work is done when nothing would
  // receive the line. WriteLog loads the callback again itself.
  if (g_callback.load(std::memory_order_acquire) == nullptr) return 0;
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates output to 8191 characters and terminates it, so an overlong line is cut
  // rather than overflowing the buffer.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return WriteLog(level, line);
}

// Status 0 reports nothing. Status 1 reports only the first failure until ForgetReportedFailure is
// called. Status 2 reports every failure. Any other status builds the text but reports nothing.
// The function always returns 1.
int ReportDatabaseFailure(const char* message, SQLRETURN diagnosticCode, const char* context) {
  const uint64_t faults = ks::RegistryFaultCount();
  int32_t status = ks::ReadProvidersDword(kVarEventLogStatus, kDefEventLogStatus);
  // A status that could not be read silences nothing: every failure is
  // reported, as under 2.
  if (ks::RegistryFaultCount() != faults) status = 2;
  if (status == 0) return 1;
  char text[2048] = "";
  CopyBounded(text, "FAILURE: ", sizeof text);
  AppendBounded(text, "(", sizeof text);
  AppendBounded(text, context ? context : "", sizeof text);
  AppendBounded(text, "), ", sizeof text);
  // For SQL_ERROR or SQL_INVALID_HANDLE the caller's message is left out and a fixed text is used
  // instead.
  if (diagnosticCode == SQL_ERROR || diagnosticCode == SQL_INVALID_HANDLE) {
    AppendBounded(text, "SQLGetDiagRec failed to retrieve error info\n", sizeof text);
  } else {
    char program[261] = "";
    // If fetching the module name throws, program stays empty and the "Module: " field is written
    // blank.
    try {
      CopyBounded(program, ksp::GetModuleFileName(nullptr).c_str(), sizeof program);
    } catch (...) {
    }
    AppendBounded(text, "Module: ", sizeof text);
    AppendBounded(text, FileNamePart(program), sizeof text);
    AppendBounded(text, "; Error: ", sizeof text);
    AppendBounded(text, message ? message : "", sizeof text);
    AppendBounded(text, "\n", sizeof text);
  }
  bool report = false;
  if (status == 1) {
    int expected = 0;
    // Under status 1 the exchange lets exactly one caller win, even when failures arrive on
    // several threads at once.
    report = g_reportedOnce.compare_exchange_strong(expected, 1);
  } else if (status == 2) {
    report = true;
  }
  if (report) ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdDatabase, text);
  return 1;
}

// The result points into path just after its last '/' or '\', so "C:\dir\app.exe" gives "app.exe".
// A trailing separator gives "". The scan starts at the second character, so "/" alone is returned
// whole.
const char* FileNamePart(const char* path) {
  if (path == nullptr) return "";
  const char* part = path;
  for (const char* p = path + (path[0] != '\0' ? 1 : 0); *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') part = p + 1;
  }
  return part;
}

// After this reset, the next failure under status 1 is reported again.
void ForgetReportedFailure() { g_reportedOnce.store(0); }

}  // namespace ks::odbc
