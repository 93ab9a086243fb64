#include "ks/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/files.h"
#include "ksp/tls.h"

KS_MODULE_IDENTITY("Kestrum Directory Provider", "VCF")

namespace {

TEST(FormatString, FitsOrLeavesEmpty) {
  struct Case {
    int (*fn)(char*, const char*, ...);
    int capacity;
  };
  const Case cases[] = {{FormatString, 1024}, {FormatString256, 256}, {FormatString512, 512}};
  for (const auto& c : cases) {
    std::string buf(c.capacity + 16, '#');
    const std::string fits(c.capacity - 1, 'a');
    EXPECT_EQ(c.fn(buf.data(), "%s", fits.c_str()), c.capacity - 1);
    EXPECT_EQ(std::string(buf.c_str()), fits);

    const std::string over(c.capacity, 'b');
    EXPECT_EQ(c.fn(buf.data(), "%s", over.c_str()), -1) << c.capacity;
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf.substr(c.capacity), std::string(16, '#')) << "wrote past the capacity";

    EXPECT_EQ(c.fn(buf.data(), "%s error: %d", "T", 5), 10);
    EXPECT_STREQ(buf.c_str(), "T error: 5");
  }
}

TEST(FindNoCase, FoldsAsciiOnly) {
  const char* hay = "SOFTWARE\\KESTRUM\\X";
  EXPECT_EQ(FindNoCase(hay, "software\\kestrum", -1, -1), hay);
  EXPECT_EQ(FindNoCase(hay, "kestrum\\x", -1, -1), hay + 9);
  EXPECT_EQ(FindNoCase(hay, "", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(hay, nullptr, -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(nullptr, "a", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(hay, "kestrumx", -1, -1), nullptr);
  // Bytes above 127 compare as themselves: no locale folding, no sign trouble.
  const char* high =
      "ab\xFF"
      "CD\xE9";
  EXPECT_EQ(FindNoCase(high,
                       "\xFF"
                       "cd",
                       -1, -1),
            high + 2);
  EXPECT_EQ(FindNoCase(high, "\xC9", -1, -1), nullptr);
  EXPECT_EQ(FindNoCase(high, "\xE9", -1, -1), high + 5);
}

TEST(FindNoCase, ExplicitLengthBoundsTheSearch) {
  // Three bytes with no terminator: a four-character needle must not read them.
  const char three[3] = {'a', 'b', 'c'};
  EXPECT_EQ(FindNoCase(three, "abcd", 3, 4), nullptr);
  EXPECT_EQ(FindNoCase(three, "BC", 3, -1), three + 1);
  // The match must lie within the given length even in a longer text.
  const char* text = "xxabc";
  EXPECT_EQ(FindNoCase(text, "abc", 4, -1), nullptr);
  EXPECT_EQ(FindNoCase(text, "abc", 5, -1), text + 2);
}

TEST(GetField, PicksFieldsAndClampsToTheLast) {
  struct Case {
    const char* text;
    const char* delimiter;
    int index;
    char escape;
    int result;
    const char* expect;
  };
  const Case cases[] = {
      {"a,b,c", ",", 2, 0, 1, "b"},
      {"a,b,c", ",", 3, 0, 1, "c"},
      {"a,b,c", ",", 7, 0, 1, "c"},  // past the last field: the last one
      {"a,b,c", ",", 0, 0, 1, "a"},
      {"a,b,c", ",", -3, 0, 1, "a"},
      {"abc", ",", 1, 0, 1, "abc"},
      {"a,,c", ",", 2, 0, 1, ""},
      {"a\\,b,c", ",", 1, '\\', 1, "a\\,b"},  // escaped delimiter, escape kept
      {"a\\,b,c", ",", 2, '\\', 1, "c"},
      {",x", ",", 1, ',', 1, ""},                      // delimiter at the start: no escape test
      {"oneSEPtwoSepthree", "sep", 3, 0, 1, "three"},  // delimiter matched without case
      {"a\tb\tc", "\t", 2, 0, 1, "b"},
  };
  for (const auto& c : cases) {
    char dest[16] = "prev";
    EXPECT_EQ(GetField(c.text, c.delimiter, c.index, dest, sizeof dest, c.escape), c.result)
        << c.text << " #" << c.index;
    EXPECT_STREQ(dest, c.expect) << c.text << " #" << c.index;
  }
}

TEST(GetField, MissingFieldKeepsDestinationAndLongFieldEmptiesIt) {
  char dest[8] = "prev";
  EXPECT_EQ(GetField("abc", ",", 2, dest, sizeof dest, 0), 0);
  EXPECT_STREQ(dest, "prev");

  // A field of size - 1 characters fits; one more empties the destination.
  char small[5] = "prev";
  EXPECT_EQ(GetField("abcd,x", ",", 1, small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(GetField("abcde,x", ",", 1, small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "");
  std::strcpy(small, "prev");
  EXPECT_EQ(GetField("x,abcde", ",", 2, small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "");
  std::strcpy(small, "prev");
  EXPECT_EQ(GetField("abcde", ",", 1, small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "");
}

TEST(ExtractBetween, WalksThroughRepeatedElements) {
  const char* text = "<R><A>x</A><A>y</A></R>";
  char open[8], close[8], dest[16];
  FormatOpenTag("A", open, sizeof open);
  FormatCloseTag("A", close, sizeof close);
  EXPECT_STREQ(open, "<A>");
  EXPECT_STREQ(close, "</A>");

  const char* next = ExtractBetween(text, open, close, dest, sizeof dest);
  EXPECT_STREQ(dest, "x");
  ASSERT_EQ(next, text + 11);
  next = ExtractBetween(next, open, close, dest, sizeof dest);
  EXPECT_STREQ(dest, "y");
  ASSERT_NE(next, nullptr);
  std::strcpy(dest, "keep");
  EXPECT_EQ(ExtractBetween(next, open, close, dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "keep");  // start marker missing: untouched
  EXPECT_EQ(ExtractBetween("<A>open", open, close, dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "keep");  // end marker missing: untouched
}

TEST(ExtractBetween, EdgeForms) {
  char dest[8];
  // Without an end marker the copy starts at the start marker itself.
  EXPECT_EQ(ExtractBetween("ab<A>cd", "<A>", nullptr, dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "<A>cd");
  // ... and is cut to the destination.
  EXPECT_EQ(ExtractBetween("<A>0123456789", "<A>", nullptr, dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "<A>0123");
  // An empty start marker starts at the text.
  EXPECT_NE(ExtractBetween("key=v;", "", ";", dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "key=v");
  // A long value is cut to size - 1; the walk still continues after the end.
  const char* text = "[0123456789]rest";
  EXPECT_EQ(ExtractBetween(text, "[", "]", dest, sizeof dest), text + 12);
  EXPECT_STREQ(dest, "0123456");
  // An end marker found inside the start marker does not end the value.
  EXPECT_EQ(ExtractBetween("<<x>>", "<<", "<", dest, sizeof dest), nullptr);
  const char* t2 = "ab:b:c";
  EXPECT_EQ(ExtractBetween(t2, "ab", "b", dest, sizeof dest), t2 + 4);
  EXPECT_STREQ(dest, ":");
}

TEST(FormatTag, TooSmallDestinationIsEmpty) {
  char dest[4] = "xyz";
  EXPECT_EQ(FormatOpenTag("AB", dest, sizeof dest), dest);
  EXPECT_STREQ(dest, "");
  std::strcpy(dest, "xyz");
  EXPECT_EQ(FormatCloseTag("A", dest, sizeof dest), dest);
  EXPECT_STREQ(dest, "");
  char fits[5];
  EXPECT_STREQ(FormatCloseTag("A", fits, sizeof fits), "</A>");
}

TEST(UniqueNames, GuidDigitsAndModuleExtension) {
  const std::regex guid("[0-9A-F]{32}");
  const std::regex file("[0-9A-F]{32}\\.VCF");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char g[33];
    EXPECT_EQ(GenerateGuidString(g, sizeof g), 0);
    EXPECT_TRUE(std::regex_match(g, guid)) << g;
    char f[40];
    EXPECT_EQ(GenerateUniqueFileName(f, sizeof f), 1);
    EXPECT_EQ(std::strlen(f), 36u);
    EXPECT_TRUE(std::regex_match(f, file)) << f;
    seen.insert(g);
    seen.insert(f);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Too small a destination gets no partial name.
  char small[36] = "x";
  EXPECT_EQ(GenerateUniqueFileName(small, sizeof small), 1);
  EXPECT_STREQ(small, "");
}

TEST(WriteWholeFile, DispositionsAndLength) {
  kstest::TestEnv env;
  const std::string path = env.path("_index.mod");
  EXPECT_EQ(WriteWholeFile(path.c_str(), "hello", -1, ksp::fs::kCreateNew), 1);
  EXPECT_EQ(kstest::ReadFile(path), "hello");
  // Create-new on an existing file fails and leaves it alone.
  EXPECT_EQ(WriteWholeFile(path.c_str(), "other", -1, ksp::fs::kCreateNew), 0);
  EXPECT_EQ(kstest::ReadFile(path), "hello");
  // Create-always replaces; an explicit length writes exactly that many bytes.
  EXPECT_EQ(WriteWholeFile(path.c_str(), "a\nb\0c", 5, ksp::fs::kCreateAlways), 1);
  EXPECT_EQ(kstest::ReadFile(path), std::string("a\nb\0c", 5));
  EXPECT_EQ(WriteWholeFile(path.c_str(), "", 0, ksp::fs::kCreateAlways), 1);
  EXPECT_EQ(kstest::ReadFile(path), "");
  EXPECT_EQ(WriteWholeFile(env.path("missing/x").c_str(), "x", -1, ksp::fs::kCreateAlways), 0);
}

TEST(AllocateTlsIndex, GivesAUsableSlot) {
  DWORD index = 0;
  ASSERT_EQ(AllocateTlsIndex(&index), 1);
  EXPECT_EQ(ksp::TlsGetValue(index), nullptr);
  int value = 7;
  EXPECT_TRUE(ksp::TlsSetValue(index, &value));
  EXPECT_EQ(ksp::TlsGetValue(index), &value);
  EXPECT_TRUE(ksp::TlsFree(index));
}

}  // namespace
