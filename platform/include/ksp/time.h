// Clocks and times. Thread safety: any thread.
//
// Every clock here (tick count, monotonic milliseconds, wall time, file times,
// calendar times) includes the offset of the test clock below, which is zero
// unless a test moves it.
#pragma once
#include <cstdint>
#include <ctime>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

// Milliseconds since an arbitrary start, wrapping at 2^32 (compare differences
// as unsigned 32-bit numbers).
uint32_t GetTickCount() noexcept;
// Waits ms milliseconds (0 gives up the time slice). With the test clock's
// virtual sleep on, it returns at once and moves the clocks forward instead.
void Sleep(uint32_t ms) noexcept;
// Milliseconds of a clock that never goes back, from an arbitrary start.
uint64_t MonotonicMs() noexcept;
// The same clock read coarsely (it may lag by a few milliseconds), at a
// fraction of the cost: for periodic checks on hot paths.
uint64_t CoarseMonotonicMs() noexcept;
// Seconds since 1970-01-01 UTC.
int64_t UnixTimeNow() noexcept;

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

// The test hook of the clocks: tests of waits and ages move time forward
// instead of waiting for it. Process-wide; the offset only grows until Reset.
namespace testclock {
// Moves every clock forward by ms.
void Advance(uint64_t ms) noexcept;
// With on, Sleep returns at once and advances the clocks by its time.
void SetVirtualSleep(bool on) noexcept;
// Back to the real clocks: offset zero, real sleeps.
void Reset() noexcept;
}  // namespace testclock

}  // namespace ksp

#pragma GCC visibility pop
