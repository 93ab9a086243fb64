// Event-log reporting. Each report carries two insertion strings: the module's
// title with the calling thread's last error, and the caller's text unchanged.
#include "ks/eventlog.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "ks/bounded.h"
#include "ks/module.h"
#include "ksp/error.h"
#include "ksp/eventlog.h"

void ReportToEventLog(int type, const char* sourceName, const char* /*reserved*/, int eventId,
                      const char* text, const char* title) {
  // The error number must describe whatever failed before the report, so it is
  // taken before anything else can change it.
  const uint32_t lastError = ksp::GetLastError();
  try {
    char source[256];
    if (sourceName == nullptr || sourceName[0] == '\0') {
      CopyBounded(source, kEventSource, sizeof source);
    } else {
      CopyBounded(source, sourceName, sizeof source);
    }
    // The first string is limited to 255 characters; a longer one is cut.
    char first[256];
    if (title == nullptr) title = ks::ModuleTitle();
    std::snprintf(first, sizeof first, "%s error: %d", title ? title : "",
                  static_cast<int>(lastError));
    const std::string_view strings[2] = {first, text ? std::string_view(text) : std::string_view()};
    (void)ksp::ReportEvent(source, static_cast<uint16_t>(type), 0, static_cast<uint32_t>(eventId),
                           strings, 2);
  } catch (...) {
    // Reporting never fails its caller.
  }
  ksp::SetLastError(lastError);
}

void TraceOutput(const char* /*text*/) {}
