#include "ks/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFold, TwoRulesOnEveryPairThatDiffers) {
  struct Case {
    std::string a, b;
    bool ascii, cp1252;
  };
  const Case cases[] = {
      {"Block Timeout", "BLOCK TIMEOUT", true, true},
      {"CAF\xC9", "caf\xE9", false, true},                    // E acute
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", false, true},  // S/OE/Z caron, Y diaeresis
      {"\xD7", "\xF7", false, false},                         // multiplication and division signs
      {"\xB5", "\xB5", true, true},                           // micro sign has no partner
      {"\xDF", "SS", false, false},                           // sharp s does not expand
      {"[", "{", false, false},                               // 0x5B/0x7B are not letters
      {"@", "`", false, false},
      {"ab", "abc", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ks::AsciiEqualNoCase(c.a, c.b), c.ascii) << c.a << " / " << c.b;
    EXPECT_EQ(ks::Cp1252EqualNoCase(c.a, c.b), c.cp1252) << c.a << " / " << c.b;
    EXPECT_EQ(ks::Cp1252CompareNoCase(c.a, c.b) == 0, c.cp1252) << c.a << " / " << c.b;
  }
}

TEST(CaseFold, AsciiPrefixes) {
  struct Case {
    std::string text, prefix;
    bool starts;
  };
  const Case cases[] = {
      {"Content-Type: text/plain", "content-type:", true},
      {"date: x", "Date: ", true},
      {"Date:", "Date: ", false},     // shorter than the prefix
      {"CAF\xC9", "caf\xE9", false},  // only ASCII letters fold
      {"insert into", "INSERT", true},
      {"", "", true},
      {"x", "", true},
      {"[abc", "{ABC", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ks::AsciiStartsWithNoCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
}

TEST(CaseFold, OrderFoldsToUpperCase) {
  // Upper-case folding sorts "_" after the letters, as the registry lists names.
  EXPECT_LT(ks::Cp1252CompareNoCase("abc", "ABD"), 0);
  EXPECT_LT(ks::Cp1252CompareNoCase("Zeta", "_x"), 0);
  EXPECT_LT(ks::Cp1252CompareNoCase("ab", "AB_"), 0);
  EXPECT_EQ(ks::Cp1252ToUpper("caf\xE9 \xFF"), "CAF\xC9 \x9F");
  for (int c = 0; c < 256; ++c) {  // folding is idempotent
    const auto u = ks::Cp1252Upper(static_cast<unsigned char>(c));
    EXPECT_EQ(ks::Cp1252Upper(u), u) << c;
  }
}

TEST(CaseFold, AsciiTextFoldsOnlyAsciiLetters) {
  // A host name or a file name folded here never meets the host's locale: "i"
  // is "I" (never a dotted capital), bytes above 127 stay as they are.
  EXPECT_EQ(ks::AsciiToUpper("mail-i01.\xE9x"), "MAIL-I01.\xE9X");
  EXPECT_EQ(ks::AsciiToLower("POTDPROV.DLL\xC9"), "potdprov.dll\xC9");
}

}  // namespace
