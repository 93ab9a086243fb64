/*
 * Tests that IPv6Address turns text into eight groups under two flags, one allowing '*' groups and
 * one allowing fewer than eight groups, and prints each group as four lowercase hex digits joined
 * by a chosen separator. One table of cases checks validity and the printed form together. Other
 * tests check that a second Parse resets what the first one left, and that wildcards set directly
 * on groups print as '*'.
 */
#include "ks/ipv6address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The printed form of an all-zero address, which every rejected case in the table is expected to
// print.
const std::string kZero = "0000:0000:0000:0000:0000:0000:0000:0000";

// One row: the input text, the wildcard and partial flags given to the constructor, the expected
// valid flag and the expected ToString(':') result.
struct ParseCase {
  std::string text;
  bool wildcard;
  bool partial;
  bool valid;
  std::string printed;
};

TEST(IPv6Address, ParsesAndPrintsTheLongForm) {
  const ParseCase cases[] = {
      {"::", false, false, true, kZero},
      {"::1", false, false, true, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"1::", false, false, true, "0001:0000:0000:0000:0000:0000:0000:0000"},
      {"fe80::1:2", false, false, true, "fe80:0000:0000:0000:0000:0000:0001:0002"},
      {"ABCD:1:2:3:4:5:6:7", false, false, true, "abcd:0001:0002:0003:0004:0005:0006:0007"},
      {"1:2:3:4:5:6:7:8:", false, false, true, "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"1:2:3:4:5::6", false, false, true, "0001:0002:0003:0004:0005:0000:0000:0006"},
      {"::ffff:1", false, false, true, "0000:0000:0000:0000:0000:0000:ffff:0001"},
      // A gap that would stand for one group, nine groups, two gaps.
      {"1:2:3:4:5:6:7::", false, false, false, kZero},
      {"1:2:3:4:5:6:7:8:9", false, false, false, kZero},
      {"1:2:3:4:5:6:7:8::", false, false, false, kZero},
      {"1::2::3", false, false, false, kZero},
      {":::", false, false, false, kZero},
      {"1:::2", false, false, false, kZero},
      // A single leading colon, bad pieces.
      {":1:2:3:4:5:6:7", false, false, false, kZero},
      {":", false, false, false, kZero},
      {"12345::1", false, false, false, kZero},
      {"1::g", false, false, false, kZero},
      {" 1::2", false, false, false, kZero},
      {"1::2 ", false, false, false, kZero},
      {"0x1::", false, false, false, kZero},
      {std::string("1::\0", 4), false, false, false, kZero},
      {"1::2:\xff", false, false, false, kZero},
      // Partial addresses.
      {"1:2:3", false, false, false, kZero},
      {"1:2:3", false, true, true, "0001:0002:0003:0000:0000:0000:0000:0000"},
      {"", false, true, true, kZero},
      {"", false, false, false, kZero},
      {"1:2:3:", false, true, true, "0001:0002:0003:0000:0000:0000:0000:0000"},
      // Wildcards only when allowed; a wildcard flag survives no failure.
      {"2001:db8:*:*:*:*:*:*", true, false, true, "2001:0db8:*:*:*:*:*:*"},
      {"2001:db8::*", true, false, true, "2001:0db8:0000:0000:0000:0000:0000:*"},
      {"2001:db8::*", false, false, false, kZero},
      {"*:*:*", true, false, false, kZero},
      {"*:*:*", true, true, true, "*:*:*:0000:0000:0000:0000:0000"},
      {"*:1::**", true, false, false, kZero},
  };
  // Each failure message carries the input in quotes, so a blank or space-padded text can be seen
  // in the output.
  for (const auto& c : cases) {
    IPv6Address a(c.text, c.wildcard, c.partial);
    EXPECT_EQ(a.valid, c.valid) << '"' << c.text << '"';
    EXPECT_EQ(a.ToString(':'), c.printed) << '"' << c.text << '"';
  }
}

// Parsing fails with "1:2" when partial is false, because it has only two groups. The failure must
// clear the earlier groups, including their wildcards. The same object then accepts the text as a
// partial address, padded with zero groups.
TEST(IPv6Address, ReparseClearsTheEarlierAddress) {
  IPv6Address a("2001:db8::*", true, false);
  ASSERT_TRUE(a.valid);
  EXPECT_FALSE(a.Parse("1:2", true, false));
  EXPECT_FALSE(a.valid);
  EXPECT_EQ(a.ToString(':'), kZero);
  EXPECT_TRUE(a.Parse("1:2", false, true));
  EXPECT_EQ(a.ToString(':'), "0001:0002:0000:0000:0000:0000:0000:0000");
}

TEST(IPv6Address, CallerSetWildcardsAndSeparators) {
  // The condition builders mark trailing groups one by one after parsing.
  IPv6Address a("2001:db8::1", false, false);
  // Groups are public, so a wildcard set after parsing replaces that group's digits with '*' in
  // the printed form.
  a.groups[7].wildcard = true;
  EXPECT_EQ(a.ToString(':'), "2001:0db8:0000:0000:0000:0000:0000:*");
  a.groups[6].wildcard = true;
  EXPECT_EQ(a.ToString('.'), "2001.0db8.0000.0000.0000.0000.*.*");
  // A value set beyond 16 bits prints all its digits.
  IPv6Address::Group g;
  EXPECT_EQ(g.ToString(), "0000");
  g.value = 0x12345;
  EXPECT_EQ(g.ToString(), "12345");
}

}  // namespace
