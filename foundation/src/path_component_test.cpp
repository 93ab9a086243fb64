#include <gtest/gtest.h>

#include <string>

#include "ks/module.h"

namespace {

TEST(IsSafePathComponent, AcceptsPlainNamesOnly) {
  for (const char* ok : {"Sales", "sales.example.com", "a b", "x..y", "...", "\xE9t\xE9", "_index.mod"}) {
    EXPECT_TRUE(ks::IsSafePathComponent(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "..\\x", "C:", "a*", "a?", "a<b", "a>b",
                          "a\"b", "a|b", "a\tb", "a\nb", "\x1f"}) {
    EXPECT_FALSE(ks::IsSafePathComponent(bad)) << bad;
  }
  EXPECT_FALSE(ks::IsSafePathComponent(std::string("a\0b", 3)));
}

}  // namespace
