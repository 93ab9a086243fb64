// Clocks and the calendar arithmetic of file times.
#include "ksp/time.h"

#include <sched.h>

#include <atomic>
#include <cerrno>

namespace ksp {
namespace {

// FileTime counts 100 ns ticks since 1601-01-01 UTC, so one second is ten million ticks.
constexpr int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11'644'473'600;
// The original platform refuses file times with the top bit set.
constexpr FileTime kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFFull;

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Shifting by 719468 days counts from 0000-03-01, so each computed year starts in March and a
  // leap day falls last. Example: z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, then day
  // 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // Eras are 400-year cycles of 146097 days. Subtracting 146096 first makes the division round
  // down for negative z, so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. January and February (mp 10 and 11) therefore belong to the
  // following civil year, which is why a year is added when the month is 2 or less.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

SystemTime FromTm(const struct tm& tm, long nsec) {
  SystemTime st{};
  st.year = static_cast<uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  // tm_sec may be 60 on a leap second; it is clamped because the field is limited to 59.
  st.second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.milliseconds = static_cast<uint16_t>(nsec / 1'000'000);
  return st;
}

// The test clock: an offset added to every clock, and whether sleeps are
// virtual. Plain atomics, so they outlive every static destructor.
std::atomic<uint64_t> g_offsetMs{0};
std::atomic<bool> g_virtualSleep{false};

// Relaxed ordering is enough because the offset is a single value that is read on its own, with no
// other data tied to it.
uint64_t OffsetMs() { return g_offsetMs.load(std::memory_order_relaxed); }

// A real-time timespec moved by the test clock's offset.
void AddOffset(struct timespec* ts) {
  // Example: an offset of 1500 ms on tv_nsec 700,000,000 adds 1 s and gives 1,200,000,000 ns; the
  // carry then makes it 2 s and 200,000,000 ns.
  const uint64_t off = OffsetMs();
  if (off == 0) return;
  ts->tv_sec += static_cast<time_t>(off / 1000);
  ts->tv_nsec += static_cast<long>(off % 1000) * 1'000'000L;
  if (ts->tv_nsec >= 1'000'000'000L) {
    ts->tv_nsec -= 1'000'000'000L;
    ++ts->tv_sec;
  }
}

struct timespec RealtimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  AddOffset(&ts);
  return ts;
}

}  // namespace

namespace testclock {
// The offset moves the monotonic, coarse and real-time readings alike, so tick counts and file
// times stay consistent with each other.
void Advance(uint64_t ms) noexcept { g_offsetMs.fetch_add(ms, std::memory_order_relaxed); }
void SetVirtualSleep(bool on) noexcept { g_virtualSleep.store(on, std::memory_order_relaxed); }
void Reset() noexcept {
  g_virtualSleep.store(false, std::memory_order_relaxed);
  g_offsetMs.store(0, std::memory_order_relaxed);
}
}  // namespace testclock

uint64_t MonotonicMs() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u +
         OffsetMs();
}

uint64_t CoarseMonotonicMs() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u +
         OffsetMs();
}

int64_t UnixTimeNow() noexcept { return static_cast<int64_t>(RealtimeNow().tv_sec); }

// The cast keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days.
uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(MonotonicMs()); }

void Sleep(uint32_t ms) noexcept {
  // In virtual mode the sleep moves the test clock forward instead of waiting. The yield still
  // gives other threads a turn.
  if (g_virtualSleep.load(std::memory_order_relaxed)) {
    testclock::Advance(ms);
    sched_yield();
    return;
  }
  if (ms == 0) {
    sched_yield();
    return;
  }
  struct timespec req;
  // Example: 2500 ms splits into 2 s and 500,000,000 ns.
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
  // When a signal interrupts the sleep, it restarts with the remaining time, so the total wait is
  // kept.
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

FileTime FileTimeFromTimespec(const struct timespec& ts) noexcept {
  // Example: {0, 0} gives 11644473600 s, which is 116444736000000000 ticks. A time before 1601
  // clamps to 0.
  int64_t sec = static_cast<int64_t>(ts.tv_sec) + kEpochDelta;
  if (sec < 0) return 0;
  return static_cast<FileTime>(sec) * kTicksPerSecond + static_cast<FileTime>(ts.tv_nsec / 100);
}

struct timespec TimespecFromFileTime(FileTime ft) noexcept {
  struct timespec ts;
  // The inverse conversion divides into whole seconds and multiplies the remaining ticks by 100 to
  // get nanoseconds.
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(ft / kTicksPerSecond) - kEpochDelta);
  ts.tv_nsec = static_cast<long>(ft % kTicksPerSecond) * 100;
  return ts;
}

FileTime FileTimeNow() noexcept { return FileTimeFromTimespec(RealtimeNow()); }

bool FileTimeToSystemTime(FileTime ft, SystemTime* out) noexcept {
  if (!out || ft > kMaxFileTime) return false;
  const uint64_t totalSeconds = ft / kTicksPerSecond;
  const uint64_t days = totalSeconds / 86400;
  const uint64_t secOfDay = totalSeconds % 86400;
  int64_t y;
  unsigned m, d;
  // kEpochDelta / 86400 is 134774 days exactly, so days since 1601 become days since 1970. For
  // example, ft 0 maps to 1601-01-01.
  CivilFromDays(static_cast<int64_t>(days) - kEpochDelta / 86400, &y, &m, &d);
  out->year = static_cast<uint16_t>(y);
  out->month = static_cast<uint16_t>(m);
  out->day = static_cast<uint16_t>(d);
  // 1601-01-01 was a Monday; 0 is Sunday.
  out->dayOfWeek = static_cast<uint16_t>((days + 1) % 7);
  out->hour = static_cast<uint16_t>(secOfDay / 3600);
  out->minute = static_cast<uint16_t>(secOfDay / 60 % 60);
  out->second = static_cast<uint16_t>(secOfDay % 60);
  // The ticks left within the second, divided by 10,000, give milliseconds from 0 to 999.
  out->milliseconds = static_cast<uint16_t>(ft % kTicksPerSecond / 10'000);
  return true;
}

SystemTime GetSystemTime() noexcept {
  SystemTime st{};
  FileTimeToSystemTime(FileTimeNow(), &st);
  return st;
}

SystemTime GetLocalTime() noexcept {
  const struct timespec ts = RealtimeNow();
  tzset();  // follow changes of TZ made while the process runs
  struct tm tm;
  // When the local conversion fails, UTC fields are returned instead.
  if (!localtime_r(&ts.tv_sec, &tm)) return GetSystemTime();
  return FromTm(tm, ts.tv_nsec);
}

int32_t GetTimeZoneBiasMinutes() noexcept {
  time_t now = RealtimeNow().tv_sec;
  tzset();
  struct tm tm;
  if (!localtime_r(&now, &tm)) return 0;
  // tm_gmtoff is seconds east of UTC, while the bias is minutes west. UTC-5 gives -18000 s and a
  // bias of 300; UTC+5:30 gives 19800 s and a bias of -330.
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

}  // namespace ksp
