/*
 * Tests the shared file and date helpers against the live process environment: formatting into a
 * 2048-byte buffer, the time-zone offset and date header under chosen TZ values, directory
 * lookups, and text-mode streams. ZoneGuard sets TZ and calls tzset for one scope, so each date
 * case sees its own zone and later tests see the old setting again. The file cases create and
 * check paths given by kstest::TestEnv.
 */
#include "ks/file_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "ks_test_env.h"

namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Remembers whether TZ was set at all, so the destructor can unset it instead of setting it to
    // an empty value.
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// 2047 characters plus the terminator fill the 2048 bytes exactly; one more makes FormatInto empty
// the buffer and return -1, and the 8 guard bytes after it stay untouched both times.
TEST(FormatString2048, ExactFitOrEmpty) {
  std::string buf(2048 + 8, '#');
  const std::string fits(2047, 'a');
  EXPECT_EQ(FormatString2048(buf.data(), "%s", fits.c_str()), 2047);
  EXPECT_EQ(std::string(buf.c_str()), fits);
  EXPECT_EQ(buf.substr(2048), std::string(8, '#'));
  EXPECT_EQ(FormatString2048(buf.data(), "%s%c", fits.c_str(), 'b'), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf.substr(2048), std::string(8, '#'));
}

// The offset is -bias - (bias / 60) * 40 with truncating division: for NST3:30 the bias is 210,
// giving -210 - 3 * 40 = -330; for IST-5:30 it is -330, giving 330 + 200 = 530.
TEST(DateHeader, OffsetFollowsTheTimeZone) {
  struct Case {
    const char* tz;
    int offset;
    const char* suffix;
  };
  const Case cases[] = {
      {"EST5", -500, " -0500"},    {"UTC0", 0, " +0000"},       {"IST-5:30", 530, " +0530"},
      {"NST3:30", -330, " -0330"}, {"NPT-5:45", 545, " +0545"}, {"CET-1", 100, " +0100"},
  };
  // The day of the month has no leading zero because it is printed with %u.
  const std::regex form(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [+-][0-9]{4}");
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(GetTimeZoneOffsetHHMM(), c.offset) << c.tz;
    char* value = FormatDateHeaderValue();
    ASSERT_NE(value, nullptr);
    const std::string text(value);
    std::free(value);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.tz << ": " << text;
  }
}

TEST(DateHeader, MatchesTheClockInEnglish) {
  ZoneGuard zone("UTC0");
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto expected = [&](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return std::string(buf);
  };
  const std::time_t before = std::time(nullptr);
  char* value = FormatDateHeaderValue();
  const std::time_t after = std::time(nullptr);
  ASSERT_NE(value, nullptr);
  const std::string text(value);
  std::free(value);
  // Accepting either clock reading covers a second boundary crossed during the call.
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << text;
}

TEST(DirectoryExists, OnlyExistingFolders) {
  kstest::TestEnv env;
  ASSERT_EQ(mkdir(env.path("Folder").c_str(), 0755), 0);
  kstest::WriteFile(env.path("file.txt"), "x");
  struct Case {
    std::string path;
    int expect;
  };
  const Case cases[] = {
      {env.path("Folder"), 1},        {env.path("FOLDER"), 1},  // existing names match without case
      {env.root() + "\\Folder", 1},   {env.path("file.txt"), 0}, {env.path("missing"), 0},
      {env.path("Folder") + "\\", 0},  // a search for a trailing separator finds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryExists(c.path.c_str()), c.expect) << c.path;
}

TEST(OpenFileStream, TextModeWritesCrLf) {
  kstest::TestEnv env;
  const std::string path = env.path("table.TAB");
  // A non-null value no open would return, so the asserts show that OpenFileStream really stores
  // into *out.
  FILE* f = reinterpret_cast<FILE*>(1);
  EXPECT_EQ(OpenFileStream(&f, path.c_str(), "w"), 0);
  ASSERT_NE(f, nullptr);
  std::fputs("a\tb\nc\td", f);
  std::fclose(f);
  EXPECT_EQ(kstest::ReadFile(path), "a\tb\r\nc\td");

  ASSERT_EQ(OpenFileStream(&f, path.c_str(), "r"), 0);
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "a\tb\n");
  std::fclose(f);

  ASSERT_EQ(OpenFileStream(&f, path.c_str(), "rb"), 0);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "a\tb\r\n");
  std::fclose(f);

  f = reinterpret_cast<FILE*>(1);
  // The call still returns 0 for a missing file; only the null stream shows the failure.
  EXPECT_EQ(OpenFileStream(&f, env.path("missing.TAB").c_str(), "r"), 0);
  EXPECT_EQ(f, nullptr);
}

}  // namespace
