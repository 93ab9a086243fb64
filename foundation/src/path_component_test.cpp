/*
 * Checks that ks::IsSafePathComponent accepts plain names, including near-misses of Windows device
 * names, and rejects separators, reserved characters, control bytes, dot names, trailing dots or
 * blanks, and device names.
 */
#include <gtest/gtest.h>

#include <string>

#include "ks/module.h"

namespace {

TEST(IsSafePathComponent, AcceptsPlainNamesOnly) {
  for (const char* ok :
       {"Sales", "sales.example.com", "a b", "x..y", ".x", "\xE9t\xE9", "_index.mod", "CONSOLE",
        "nul2", "COM10", "LPT", "xCON", "COMa", "com1x.txt"}) {
    EXPECT_TRUE(ks::IsSafePathComponent(ok)) << ok;
  }
  // Windows would take the last row for devices or drop their final dot or blank.
  for (const char* bad :
       {"",     ".",       "..",      "a\\b",    "a/b",      "..\\x",     "C:",   "a*",   "a?",
        "a<b",  "a>b",     "a\"b",    "a|b",     "a\tb",     "a\nb",      "\x1f", "x.",   "x ",
        " ",    "...",     "CON",     "con",     "Nul",      "PRN",       "aux",  "COM1", "com9",
        "LPT0", "lpt\xB9", "COM\xB3", "nul.txt", "CON .log", "aux.tar.gz"}) {
    EXPECT_FALSE(ks::IsSafePathComponent(bad)) << bad;
  }
  // Built as a std::string so the embedded NUL stays inside the text and reaches the
  // control-character check.
  EXPECT_FALSE(ks::IsSafePathComponent(std::string("a\0b", 3)));
}

}  // namespace
