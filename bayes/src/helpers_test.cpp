/*
 * Unit tests for the shared helpers: list counting, address patterns, tag and header parameter
 * extraction, file name parts, the base64 and quoted-printable decoders, Windows-1252 text
 * conversion and the 32-bit number parser. The RegistryHelpers fixture gives each registry test
 * its own TestEnv and EngineDefaults. Registry writes, counter updates and settings reads in those
 * tests then run against that environment and the engine's shared settings.
 */
#include "bayes/helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bayes/settings.h"
#include "ksp/registry.h"
#include "ks/module.h"
#include "test_support.h"
#include "util.h"

namespace bayes {
namespace {

TEST(CountListItems, CountsItemsUpToAThousand) {
  EXPECT_EQ(CountListItems("", ","), 0);
  EXPECT_EQ(CountListItems("a,b,c", ","), 3);
  EXPECT_EQ(CountListItems(",a", ","), 1);  // a leading separator is not counted
  // The count is capped at 1000, though the text holds far more separators than that.
  EXPECT_EQ(CountListItems(std::string(1500, ',').insert(0, "x").c_str(), ","), 1000);
}

TEST(MatchAddressPattern, PatternTable) {
  const char* delims = "\r\n,;";
  // Two bracketed addresses joined by ',' exercise the rule that the character after a star
  // pattern's last segment is passed over.
  const char* two = "[SMTP:ab],[SMTP:cd]";
  struct Case {
    const char* text;
    const char* pattern;
    int expected;
  } cases[] = {
      {two, "*b", 1},  // after b: "]" then ","
      {two, "*d", 1},  // the last address closes the text with "]"
      {two, "*d*", 1},
      {two, "[SMTP:cd]", 1},
      {two, "cd", 0},  // preceded by ":"
      {two, "", 0},
      {two, "[smtp:AB]", 1},  // letters without regard to case
      {"[SMTP:joe@example.com]", "*@example.com", 1},
      {"[SMTP:joe@example.com]", "*@EXAMPLE.COM", 1},
      {"[SMTP:joe@example.comx]", "*@example.com", 0},  // a passed-over character then the end
      {"[SMTP:joe@example.org]", "*@example.com", 0},
      {"[SMTP:a**b]", "a**b", 1},  // "**" is matched literally
      {"[SMTP:ab]", "a**b", 0},
      {"[SMTP:x@y]", "*", 1},
      {"[SMTP:x@y]", "[SMTP:*", 1},
      {"[SMTP:x@y]", "[SMTP:*@y]", 1},
      {"[SMTP:x@y]", "[POP:*", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchAddressPattern(c.text, c.pattern, delims), c.expected)
        << c.text << " with " << c.pattern;
  }
}

TEST(ExtractTagValue, FindsValuesAndLeavesDestinationOnFailure) {
  char dest[16] = "keep";
  EXPECT_EQ(ExtractTagValue("<A>x</A>", "<B>", "</B>", dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "keep");
  const char* text = "abc</A>rest";
  // An empty opening tag takes the value from the text's start. The returned pointer is just past
  // the closing tag, 3 + 4 = 7 characters in.
  EXPECT_EQ(ExtractTagValue(text, "", "</A>", dest, sizeof dest), text + 7);
  EXPECT_STREQ(dest, "abc");
  // A value that does not fit is not cut.
  std::strcpy(dest, "keep");
  // Sixteen characters plus the terminator need 17 bytes, one more than dest holds.
  EXPECT_EQ(ExtractTagValue("<A>0123456789abcdef</A>", "<A>", "</A>", dest, sizeof dest), nullptr);
  EXPECT_STREQ(dest, "keep");
}

TEST(GetFileNamePart, AfterTheLastSeparator) {
  EXPECT_EQ(GetFileNamePart("C:\\Q\\A.EML"), "A.EML");
  EXPECT_EQ(GetFileNamePart("/q/r\\B.EML"), "B.EML");
  EXPECT_EQ(GetFileNamePart("A.EML"), "");
  EXPECT_EQ(GetFileNamePart("C:\\Q\\"), "");
}

TEST(GetHeaderParameter, QuotedAndPlainValues) {
  char d[64] = "old";
  EXPECT_EQ(GetHeaderParameter("Content-Type: multipart/mixed; boundary=\"abc\"; x=y",
                               "boundary=", d, sizeof d),
            1);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(GetHeaderParameter(" BOUNDARY= a b;c\r\n", "boundary=", d, sizeof d), 1);
  EXPECT_STREQ(d, "a b");
  std::strcpy(d, "old");
  EXPECT_EQ(GetHeaderParameter("no parameter", "boundary=", d, sizeof d), 0);
  // A name that ends the line gives 0 as well, and neither failure touches d.
  EXPECT_EQ(GetHeaderParameter("x boundary=", "boundary=", d, sizeof d), 0);
  EXPECT_STREQ(d, "old");
  char small[4];
  // The value is cut to three characters to leave room for the terminator in the four-byte buffer.
  EXPECT_EQ(GetHeaderParameter("boundary=abcdef", "boundary=", small, sizeof small), 1);
  EXPECT_STREQ(small, "abc");
}

TEST(Base64DecodeToBuffer, GroupsPaddingAndCapacity) {
  unsigned char buf[64];
  // Each case gives a text, a capacity and the expected count, or -1 for a rejected text. Rejected
  // texts have missing or misplaced padding, data after padding, a character outside the alphabet,
  // or output too big for the room given: 12 characters need 9 bytes against a capacity of 3.
  // Spaces and line breaks between characters are passed over.
  struct Case {
    const char* text;
    int size;
    int expected;
  } cases[] = {
      {"SGVsbG8=", 64, 5},  {"SGVsbG8", 64, -1},  {"SGVsbG8=x", 64, -1}, {"SGVsbG8gV29y", 3, -1},
      {"SGVs", 3, 3},       {"SGVsbA==", 64, 4},  {"SGVsbA= =", 64, 4},  {"SGVsbA=x", 64, -1},
      {"S===", 64, -1},     {"SGVsbB==", 64, -1},  // padding leaves bits set
      {"SG Vs\r\n", 64, 3}, {"SG*s", 64, -1},     {"", 64, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64DecodeToBuffer(c.text, buf, c.size), c.expected) << c.text;
  }
  ASSERT_EQ(Base64DecodeToBuffer("SGVsbG8gV29ybGQ=", buf, sizeof buf), 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), "Hello World");
  EXPECT_EQ(Base64DecodeToBuffer("SGVsbG8=", nullptr, 0), 5);  // counting only
}

TEST(QuotedPrintableDecode, EscapesSoftBreaksAndStrayEquals) {
  char out[64];
  // A hex escape in either case becomes its byte, a soft line break keeps only the line ending, a
  // final '=' is kept, and any other '=' disappears.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a=3Db", "a=b"}, {"a=3db", "a=b"}, {"a=\r\n", "a\r\n"}, {"end=", "end="}, {"x=G1", "xG1"},
  };
  for (const Case& c : cases) {
    QuotedPrintableDecode(c.in, out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(AnsiText, Windows1252RoundTripsEveryByte) {
  std::string all;
  // Byte 0 is left out, since the text is NUL-terminated.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  BSTR wide = nullptr;
  ASSERT_EQ(AnsiToBstr(&wide, all.c_str()), S_OK);
  EXPECT_EQ(BstrLength(wide), 255u);
  // Byte 0x80 sits at index 0x7F because the string starts at byte 1; Windows-1252 maps it to the
  // euro sign.
  EXPECT_EQ(wide[0x80 - 1], u'\u20AC');
  std::vector<char> back(300);
  WideToAnsi(wide, back.data(), static_cast<int>(back.size()));
  EXPECT_EQ(std::string(back.data()), all);
  // Too small a destination gives "", never a cut text.
  char small[10];
  WideToAnsi(wide, small, sizeof small);
  EXPECT_STREQ(small, "");
  FreeBstr(wide);
  const char16_t cjk[] = u"a\u4E2Db";
  char out[8];
  // A character with no Windows-1252 byte becomes '?'.
  EXPECT_STREQ(WideToAnsi(cjk, out, sizeof out), "a?b");
  EXPECT_EQ(AnsiToBstr(nullptr, "x"), E_UNEXPECTED);
}

TEST(Atol32, ClampsLikeThe32BitLibrary) {
  EXPECT_EQ(detail::Atol32("  42xyz"), 42);
  EXPECT_EQ(detail::Atol32("-17"), -17);
  // Eleven digits overflow 32 bits and clamp instead of wrapping.
  EXPECT_EQ(detail::Atol32("99999999999"), INT32_MAX);
  EXPECT_EQ(detail::Atol32("-99999999999"), INT32_MIN);
  EXPECT_EQ(detail::Atol32("abc"), 0);
}

class RegistryHelpers : public ::testing::Test {
 protected:
  kstest::TestEnv env;
  test::EngineDefaults defaults;
};

TEST_F(RegistryHelpers, DwordWritesAndDirectStringReads) {
  std::string err = "x";
  EXPECT_EQ(WriteRegistryDword(HKEY_LOCAL_MACHINE, MtaFilterKey(), "Bayesian-Reload", 1, &err), 0u);
  EXPECT_EQ(err, "");
  const ksp::reg::Key key =
      ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, MtaFilterKey(), ks::kRegistryFlavour);
  uint32_t v = 0;
  ASSERT_TRUE(key.GetDword("Bayesian-Reload", &v));
  EXPECT_EQ(v, 1u);
  // The root is passed as a sign-extended 64-bit value, which the lower-half check accepts;
  // 0x12345678 matches neither root and writes nothing.
  EXPECT_TRUE(SetRegistryDword(0xFFFFFFFF80000002ull, MtaFilterKey(), "Bayesian-Save", 7));
  ASSERT_TRUE(key.GetDword("Bayesian-Save", &v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(SetRegistryDword(0x12345678u, MtaFilterKey(), "Bayesian-Save", 1));

  ASSERT_EQ(key.SetString("Good Mail Addresses", "[SMTP:*@a.com]"), 0u);
  char buf[2048] = "junk";
  EXPECT_EQ(ReadRegistryStringDirect(MtaFilterKey(), "Good Mail Addresses", sizeof buf, buf), 1);
  EXPECT_STREQ(buf, "[SMTP:*@a.com]");
  char tiny[5] = "junk";  // the value does not fit: "" and 0
  EXPECT_EQ(ReadRegistryStringDirect(MtaFilterKey(), "Good Mail Addresses", sizeof tiny, tiny), 0);
  EXPECT_STREQ(tiny, "");
  // A missing value also gives "" and 0.
  EXPECT_EQ(ReadRegistryStringDirect(MtaFilterKey(), "Missing", sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(RegistryHelpers, RefusedWriteGivesStatusAndText) {
  const ksp::reg::Key key =
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, MtaFilterKey(), ks::kRegistryFlavour);
  ASSERT_TRUE(key);
  ASSERT_EQ(ksp::reg::SetWriteProtected(ksp::reg::Hive::kLocalMachine, key.path(), true), 0u);
  std::string err;
  // With the key write-protected, the write returns status 5 and a non-empty message.
  EXPECT_EQ(WriteRegistryDword(HKEY_LOCAL_MACHINE, MtaFilterKey(), "Bayesian-Reload", 1, &err), 5u);
  EXPECT_FALSE(err.empty());
}

TEST_F(RegistryHelpers, CountersFollowTheReportingMode) {
  Engine().reportingMode = 0;
  EXPECT_EQ(UpdateCounter(MtaFilterCountersKey(), "Bayesian Dictionary Current Ham", 12), 1);
  // In mode 0 the counter write is skipped, so the counters key is never created.
  EXPECT_FALSE(ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, MtaFilterCountersKey(),
                                   ks::kRegistryFlavour));
  Engine().reportingMode = 1;
  EXPECT_EQ(UpdateCounter(MtaFilterCountersKey(), "Bayesian Dictionary Current Ham", 12), 1);
  uint32_t v = 0;
  EXPECT_TRUE(ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, MtaFilterCountersKey(),
                                  ks::kRegistryFlavour)
                  .GetDword("Bayesian Dictionary Current Ham", &v));
  EXPECT_EQ(v, 12u);
}

TEST_F(RegistryHelpers, SettingsDefaultsAndStoredValues) {
  // Defaults apply while the filter key holds no values.
  EXPECT_EQ(GetCalculationMode(), 2);
  EXPECT_EQ(GetProcessHtml(), 1);
  EXPECT_EQ(GetMinimumTokenCount(), 2);
  EXPECT_EQ(GetTrainingMode(), 0);
  EXPECT_EQ(GetReportingMode(), 1);
  EXPECT_EQ(GetHamTolerance(), 5);
  EXPECT_EQ(GetSpamTolerance(), 5);
  EXPECT_EQ(GetMarkupStatus(), 1);
  EXPECT_DOUBLE_EQ(GetPurgeSignificance(), 0.0005);
  const ksp::reg::Key key =
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, MtaFilterKey(), ks::kRegistryFlavour);
  key.SetDword("Bayesian Calculation Mode", 0);
  key.SetString("Bayesian Purge Significance", "not a number");
  key.SetDword("Bayesian Ham Tolerance", 9);
  EXPECT_EQ(GetCalculationMode(), 0);
  // A non-numeric string reads as 0.0.
  EXPECT_DOUBLE_EQ(GetPurgeSignificance(), 0.0);
  // LoadSettings copies the stored values into the shared engine; values never written keep their
  // defaults, as the reporting mode shows.
  LoadSettings();
  EXPECT_EQ(Engine().calculationMode.load(), 0);
  EXPECT_EQ(Engine().hamTolerance.load(), 9u);
  EXPECT_EQ(Engine().reportingMode.load(), 1);
  // The interval marker stored as the value keeps being read.
  Engine().autoTrainInterval = kIntervalNotRead;
  key.SetDword("Auto Train Update Interval", 0xFFFFFFFFu);
  EXPECT_EQ(GetAutoTrainInterval(), kIntervalNotRead);
  key.SetDword("Auto Train Update Interval", 60);
  EXPECT_EQ(GetAutoTrainInterval(), 60u);
  key.SetDword("Auto Train Update Interval", 90);
  // Once a real interval is read it is cached, so a later change to the stored value goes unseen.
  EXPECT_EQ(GetAutoTrainInterval(), 60u);  // read once
  // Restores the unread state so later tests read the interval afresh.
  Engine().autoTrainInterval = kIntervalNotRead;
}

}  // namespace
}  // namespace bayes
