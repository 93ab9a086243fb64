// Clocks and times. Thread safety: any thread.
#pragma once
#include <cstdint>
#include <ctime>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

// Milliseconds since an arbitrary start, wrapping at 2^32 (compare differences
// as unsigned 32-bit numbers).
uint32_t GetTickCount() noexcept;
void Sleep(uint32_t ms) noexcept;

// A calendar time with the fields of the original platform's SYSTEMTIME.
struct SystemTime {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = uint64_t;
FileTime FileTimeNow() noexcept;
FileTime FileTimeFromTimespec(const struct timespec& ts) noexcept;
struct timespec TimespecFromFileTime(FileTime ft) noexcept;
// UTC calendar fields of a file time; false when out of range.
bool FileTimeToSystemTime(FileTime ft, SystemTime* out) noexcept;
SystemTime GetSystemTime() noexcept;  // now, UTC
SystemTime GetLocalTime() noexcept;   // now, local time zone
// Minutes to add to local time to get UTC (Windows "Bias", daylight time
// included): -tm_gmtoff / 60 of the current local time.
int32_t GetTimeZoneBiasMinutes() noexcept;

}  // namespace ksp

#pragma GCC visibility pop
