// Clocks, file times and their calendar fields.
#include "ksp/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSecond = 10'000'000;

TEST(TimeTest, FileTimeMatchesUnixTime) {
  struct timespec ts {
    946684800, 123456789
  };  // 2000-01-01 00:00:00.123456789 UTC
  ksp::FileTime ft = ksp::FileTimeFromTimespec(ts);
  EXPECT_EQ(ft, 125911584001234567ull);
  struct timespec back = ksp::TimespecFromFileTime(ft);
  EXPECT_EQ(back.tv_sec, 946684800);
  EXPECT_EQ(back.tv_nsec, 123456700);  // 100 ns resolution
  EXPECT_EQ(ksp::FileTimeFromTimespec({0, 0}), 116444736000000000ull);
  EXPECT_EQ(ksp::FileTimeFromTimespec({-11644473601, 0}), 0u);  // before 1601
  ksp::FileTime now = ksp::FileTimeNow();
  EXPECT_GT(now, 133000000000000000ull);  // after 2022
}

TEST(TimeTest, SystemTimeFieldsOfKnownInstants) {
  struct Case {
    ksp::FileTime ft;
    ksp::SystemTime st;  // year, month, dayOfWeek, day, hour, minute, second, ms
  };
  const std::vector<Case> cases = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},  // a Monday
      {125911584001234567ull, {2000, 1, 6, 1, 0, 0, 0, 123}},
      {116444736000000000ull - 1, {1969, 12, 3, 31, 23, 59, 59, 999}},
      // 2024-02-29 12:34:56.789, a Thursday.
      {(1709210096ull + 11644473600ull) * kSecond + 7890000, {2024, 2, 4, 29, 12, 34, 56, 789}},
      // 2100 is not a leap year: the day after 2100-02-28 is 03-01 (a Monday).
      {(4107542400ull + 11644473600ull) * kSecond, {2100, 3, 1, 1, 0, 0, 0, 0}},
      // Ages as the block-file protocol computes them: a difference read as a
      // moment since 1601. 90 s; 6 days and 1 hour.
      {90 * kSecond, {1601, 1, 1, 1, 0, 1, 30, 0}},
      {(6 * 86400 + 3600) * kSecond, {1601, 1, 0, 7, 1, 0, 0, 0}},
      {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const auto& c : cases) {
    ksp::SystemTime st{};
    ASSERT_TRUE(ksp::FileTimeToSystemTime(c.ft, &st)) << c.ft;
    EXPECT_EQ(st.year, c.st.year) << c.ft;
    EXPECT_EQ(st.month, c.st.month) << c.ft;
    EXPECT_EQ(st.dayOfWeek, c.st.dayOfWeek) << c.ft;
    EXPECT_EQ(st.day, c.st.day) << c.ft;
    EXPECT_EQ(st.hour, c.st.hour) << c.ft;
    EXPECT_EQ(st.minute, c.st.minute) << c.ft;
    EXPECT_EQ(st.second, c.st.second) << c.ft;
    EXPECT_EQ(st.milliseconds, c.st.milliseconds) << c.ft;
  }
  // A negative difference (a time in the future) wraps to a huge count that
  // cannot be converted.
  ksp::SystemTime st{};
  EXPECT_FALSE(ksp::FileTimeToSystemTime(0x8000000000000000ull, &st));
  EXPECT_FALSE(ksp::FileTimeToSystemTime(static_cast<ksp::FileTime>(0) - 5 * kSecond, &st));
}

TEST(TimeTest, LocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Zone {
    const char* tz;
    int32_t bias;
  };
  for (const auto& z :
       {Zone{"EST5", 300}, Zone{"UTC0", 0}, Zone{"IST-5:30", -330}, Zone{"NPT-5:45", -345}}) {
    setenv("TZ", z.tz, 1);
    EXPECT_EQ(ksp::GetTimeZoneBiasMinutes(), z.bias) << z.tz;
    ksp::SystemTime utc = ksp::GetSystemTime();
    ksp::SystemTime local = ksp::GetLocalTime();
    int du = utc.hour * 60 + utc.minute, dl = local.hour * 60 + local.minute;
    int diff = ((du - dl) % 1440 + 1440) % 1440;  // minutes, modulo a day
    int expected = ((z.bias % 1440) + 1440) % 1440;
    EXPECT_LE(std::abs(diff - expected) % 1439, 1) << z.tz;  // a minute may tick between
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(TimeTest, TickCountAdvances) {
  uint32_t a = ksp::GetTickCount();
  ksp::Sleep(20);
  uint32_t b = ksp::GetTickCount();
  EXPECT_GE(static_cast<uint32_t>(b - a), 19u);
  EXPECT_LT(static_cast<uint32_t>(b - a), 5000u);
}

}  // namespace
