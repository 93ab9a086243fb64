#include "ks/bounded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CopyCase {
  const char* src;
  size_t size;
  const char* expect;
  bool cut;
};

TEST(CopyBounded, CopiesWholeOrCutsAtSizeLessOne) {
  const CopyCase cases[] = {
      {"abcd", 5, "abcd", false},  // exactly size - 1 characters
      {"abcde", 5, "abcd", true},  // one more: cut, null
      {"", 5, "", false},
      {"x", 1, "", true},
  };
  for (const auto& c : cases) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    char* r = CopyBounded(buf, c.src, c.size);
    EXPECT_STREQ(buf, c.expect) << c.src << "/" << c.size;
    EXPECT_EQ(r, c.cut ? nullptr : buf) << c.src << "/" << c.size;
    EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
  }
}

struct AppendCase {
  const char* initial;
  const char* src;
  size_t size;
  const char* expect;
  long result;  // offset of the returned pointer, -1 for null
};

TEST(AppendBounded, AppendsWholeOrCuts) {
  const AppendCase cases[] = {
      {"ab", "cd", 5, "abcd", 2},   {"ab", "cde", 5, "abcd", -1},  // cut to size - 1
      {"abcd", "x", 5, "abcd", -1},                                // already full: nothing appended
      {"abcd", "", 5, "abcd", 4},  // empty source: pointer to the terminator
      {"", "", 1, "", 0},
  };
  for (const auto& c : cases) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    std::strcpy(buf, c.initial);
    char* r = AppendBounded(buf, c.src, c.size);
    EXPECT_STREQ(buf, c.expect) << c.initial << "+" << c.src;
    EXPECT_EQ(r, c.result < 0 ? nullptr : buf + c.result) << c.initial << "+" << c.src;
    EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
  }
}

TEST(AppendBounded, OverFullDestinationGetsNothingAndStaysInsideItsBuffer) {
  // No terminator within the buffer at all: nothing is appended and the text
  // is ended at the buffer's last byte; nothing past it is read or written.
  char buf[6] = {'a', 'b', 'c', 'd', 'e', '#'};
  EXPECT_EQ(AppendBounded(buf, "xyz", 5), nullptr);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], '#');
  char one = 'q';
  EXPECT_EQ(AppendBounded(&one, "x", 0), nullptr);
  EXPECT_EQ(CopyBounded(&one, "x", 0), nullptr);
  EXPECT_EQ(one, 'q');
}

}  // namespace
