// Shared file and date helpers.
#include "ks/file_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format_internal.h"
#include "ksp/files.h"
#include "ksp/time.h"

int OpenFileStream(FILE** out, const char* path, const char* mode) {
  if (out == nullptr) return 0;
  *out = (path != nullptr && mode != nullptr) ? ksp::fs::OpenStream(path, mode) : nullptr;
  return 0;
}

int FormatString2048(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = ks::detail::FormatInto(dst, 2048, format, args);
  va_end(args);
  return n;
}

int GetTimeZoneOffsetHHMM() {
  // Bias: minutes to add to local time to get UTC, daylight time included.
  const int bias = ksp::GetTimeZoneBiasMinutes();
  return -bias - (bias / 60) * 40;
}

char* FormatDateHeaderValue() {
  // Day and month names as locale 1033 writes them, whatever the host's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int offset = GetTimeZoneOffsetHHMM();
  const ksp::SystemTime now = ksp::GetLocalTime();
  const char* day = now.dayOfWeek < 7 ? kDays[now.dayOfWeek] : "???";
  const char* month = now.month >= 1 && now.month <= 12 ? kMonths[now.month - 1] : "???";

  char text[40];
  // "%4.4d" puts the minus sign of a negative offset in front of four digits.
  const int n = std::snprintf(
      text, sizeof text,
      offset < 0 ? "%s, %u %s %04u %02u:%02u:%02u %4.4d" : "%s, %u %s %04u %02u:%02u:%02u +%4.4d",
      day, static_cast<unsigned>(now.day), month, static_cast<unsigned>(now.year),
      static_cast<unsigned>(now.hour), static_cast<unsigned>(now.minute),
      static_cast<unsigned>(now.second), offset);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return nullptr;
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, static_cast<size_t>(n) + 1);
  return copy;
}

int DirectoryExists(const char* path) {
  if (path == nullptr) return 0;
  ksp::fs::Find find;
  ksp::fs::FindData data;
  if (!find.First(path, &data)) return 0;
  const int isDirectory = (data.attributes & ksp::fs::kAttrDirectory) != 0 ? 1 : 0;
  find.Close();
  return isDirectory;
}
