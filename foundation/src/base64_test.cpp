#include "ks/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& in, size_t cap = kBase64TextLimit) {
  std::vector<char> text(std::max<size_t>(cap, 1));
  int n = Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), text.data(), cap);
  if (n < 0) return "<fail>";
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(text.data()));
  return text.data();
}

// The decoded bytes, or "<fail>".
std::string Decode(const std::string& text, size_t cap = kBase64TextLimit) {
  std::vector<uint8_t> out(cap + 1);
  int n = Base64Decode(text.c_str(), out.data(), cap);
  int counted = Base64Decode(text.c_str(), nullptr, 0);
  if (n < 0) return "<fail>";
  EXPECT_EQ(counted, n) << text;
  return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, Encodes) {
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(Base64, DecodesByTheResolverRules) {
  struct Case {
    const char* text;
    const char* bytes;  // null: invalid
  } cases[] = {
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"", ""},
      {" Y W\nJj\t\r\n", "abc"},  // white space anywhere
      {"YQ= =", "a"},             // white space between the two pads
      {"YQ==  \n", "a"},          // only white space after the padding
      {"YQ=", nullptr},           // one pad after two characters
      {"YR==", nullptr},          // bits beyond the decoded byte
      {"YWJ=", nullptr},          // bits beyond the two decoded bytes
      {"=", nullptr},             // pad at the start of a group
      {"Y===", nullptr},          // pad after one character
      {"YQ==YQ==", nullptr},      // data after the padding
      {"YWI=x", nullptr},
      {"YWJ", nullptr},  // ends inside a group
      {"YWJjY", nullptr},
      {"YW-j", nullptr},  // outside the alphabet
      {"YW\x01j", nullptr},
      {"YW\xc3\xa9j", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text), c.bytes ? std::string(c.bytes) : "<fail>") << '"' << c.text << '"';
    if (!c.bytes) {
      EXPECT_EQ(Base64Decode(c.text, nullptr, 0), -1) << c.text;
    }
  }
}

TEST(Base64, LimitsAreHonoured) {
  // 24573 bytes give 32764 characters, which fit with their NUL in 32768 bytes;
  // one more byte needs 32769 and fails, and so does any cap below the need.
  EXPECT_EQ(Encode(std::string(24573, 'z')).size(), 32764u);
  EXPECT_EQ(Encode(std::string(24574, 'z'), 40000), "<fail>");
  EXPECT_EQ(Encode("abc", 5), "YWJj");
  EXPECT_EQ(Encode("abc", 4), "<fail>");
  char text[4] = "xyz";
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("abc"), 3, text, 4), -1);
  EXPECT_STREQ(text, "");

  // Decoding writes no byte at index min(cap, 32768) or beyond; like b64_pton a
  // partial group also needs room for the byte it has started.
  EXPECT_EQ(Decode("YWJj", 3), "abc");
  EXPECT_EQ(Decode("YWJj", 2), "<fail>");
  EXPECT_EQ(Decode("YWI=", 3), "ab");
  EXPECT_EQ(Decode("YWI=", 2), "<fail>");
  std::string text32766, bytes32766(32766, 'k');
  for (int i = 0; i < 10922; ++i) text32766 += "a2tr";  // "kkk" per group
  EXPECT_TRUE(Decode(text32766, 40000) == bytes32766);
  EXPECT_EQ(Decode(text32766 + "a2tr", 40000), "<fail>");  // 32769 bytes
}

TEST(Base64, TheBoundedCoreHasNoCapAndChecksUnusedBitsAsAsked) {
  std::string text, bytes;
  for (int i = 0; i < 12000; ++i) text += "a2tr";  // 36000 bytes, past the 32768 cap
  std::string out(36000, '\0');
  EXPECT_EQ(
      Base64DecodeBounded(text.c_str(), reinterpret_cast<uint8_t*>(out.data()), out.size(), true),
      36000);
  EXPECT_EQ(out, std::string(36000, 'k'));
  EXPECT_EQ(Base64DecodeBounded(text.c_str(), reinterpret_cast<uint8_t*>(out.data()), 35999, true),
            -1);

  // "QR==": the last character's unused bits are not zero.
  uint8_t one[2];
  for (bool check : {true, false}) {
    EXPECT_EQ(Base64DecodeBounded("QR==", one, sizeof one, check), -1) << check;
    EXPECT_EQ(Base64DecodeBounded("QR==", nullptr, 0, check), check ? -1 : 1) << check;
    EXPECT_EQ(Base64DecodeBounded("QQ==", nullptr, 0, check), 1) << check;
  }
}

}  // namespace

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  auto encode = [](const std::string& in) {
    return Base64UrlEncode(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("a"), "YQ");
  EXPECT_EQ(encode("ab"), "YWI");
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode(std::string("\xff\x00\xfe\xfb", 4)), "_wD--w");
  // Every byte string comes back from its text.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string back;
    ASSERT_TRUE(Base64UrlDecode(encode(all.substr(0, n)), back)) << n;
    EXPECT_EQ(back, all.substr(0, n));
  }
}

TEST(Base64Url, DecodesOnlyTheOneTextOfEachByteString) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"_wD-", std::string("\xff\x00\xfe", 3)},
      {"Y", std::nullopt},      // a lone character
      {"YWJjY", std::nullopt},  // a lone character after a group
      {"YR", std::nullopt},     // bits beyond the decoded byte
      {"YWJ", std::nullopt},    // bits beyond the two decoded bytes
      {"YQ==", std::nullopt},   // padding
      {"YW Jj", std::nullopt},  // white space
      {"YW+j", std::nullopt},   // the standard alphabet's characters
      {"YW/j", std::nullopt},
      {std::string("YW\0j", 4), std::nullopt},
      {"YW\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(Base64UrlDecode(c.text, out), c.bytes.has_value()) << '"' << c.text << '"';
    // Bytes are appended; a refused text leaves out as it was.
    EXPECT_EQ(out, "kept" + c.bytes.value_or("")) << c.text;
  }
}
