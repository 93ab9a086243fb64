/*
 * Tests the direct key coding (EncodeWithKey, DecodeWithKey) and the field coding (EncodePassword,
 * DecodePassword). The field tests run inside a kstest::TestEnv: they change the "Encryption Key"
 * value through SetKey and check the event log texts that env.events() collects.
 */
#include "password_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/registry.h"

namespace {

using logindb::DecodeWithKey;
using logindb::EncodeWithKey;

TEST(PasswordCodec, RoundTripsEveryLengthWithinTheFieldAndIsDeterministic) {
  std::set<std::string> seen;
  for (size_t n = 1; n <= logindb::kMaxPasswordLength; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i)
      plain += static_cast<char>(i % 2 ? 'a' + i : 0x80 + i);  // high bytes too
    const std::string coded = EncodeWithKey("12345", plain);
    ASSERT_FALSE(coded.empty());
    EXPECT_LE(coded.size(), logindb::kMaxCodedLength);
    EXPECT_EQ(coded[0], '1');
    EXPECT_EQ(coded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1),
              std::string::npos);
    EXPECT_EQ(coded, EncodeWithKey("12345", plain));  // the database compares coded texts
    EXPECT_EQ(DecodeWithKey("12345", coded), plain);
    // Every length gives a new coded text, so no two passwords of different length collide.
    EXPECT_TRUE(seen.insert(coded).second);
  }
  // Traced: 16 tag bytes + 30 password bytes = 46 bytes, which is 62 unpadded base64url
  // characters; with the version character that makes 63, the most a 64-byte field holds.
  EXPECT_EQ(EncodeWithKey("12345", std::string(30, 'x')).size(), 63u);
  EXPECT_EQ(EncodeWithKey("12345", ""), "");
  EXPECT_EQ(EncodeWithKey("12345", "password").find("password"), std::string::npos);
  EXPECT_NE(EncodeWithKey("12345", "same"), EncodeWithKey("12346", "same"));
}

TEST(PasswordCodec, AnythingNotCodedUnderTheKeyDecodesToEmpty) {
  const std::string coded = EncodeWithKey("key one", "hunter2");
  ASSERT_EQ(DecodeWithKey("key one", coded), "hunter2");
  EXPECT_EQ(DecodeWithKey("key two", coded), "");  // after a key change
  EXPECT_EQ(DecodeWithKey("", coded), "");
  // The test expects every change to decode to "", the version character included. '=' and '%' are
  // not base64url characters at all.
  for (size_t i = 0; i < coded.size(); ++i) {  // every single-character change is caught
    for (char c : {'A', 'z', '0', '-', '_', '=', '%'}) {
      std::string t = coded;
      if (t[i] == c) continue;
      t[i] = c;
      EXPECT_EQ(DecodeWithKey("key one", t), "") << i << " " << c;
    }
  }
  // These are, in order: too short; version only; no version; too few bytes for a tag; cut;
  // lengthened; longer than kMaxInput.
  const std::string bad[] = {"",
                             "1",
                             "hunter2",
                             "1AAAA",
                             coded.substr(0, 20),
                             coded + "A",
                             coded + "AA",
                             std::string(2000, '1')};
  for (const std::string& t : bad) EXPECT_EQ(DecodeWithKey("key one", t), "") << t;
}

// A null key deletes the value (no key); any other text, even "", is stored.
void SetKey(const char* key) {
  auto k =
      kstest::reg::LocalMachineKey(std::string(kstest::reg::kProvidersKey) + "\\Authentication");
  if (key)
    k.SetString("Encryption Key", key);
  else
    k.DeleteValue("Encryption Key");
}

TEST(PasswordCodec, TheFieldCodingFollowsTheKeySetting) {
  kstest::TestEnv env;
  char field[64] = "plain pw";
  // Source and dest are the same buffer, which both calls allow.
  logindb::EncodePassword(field, field, sizeof field);  // no key: as it is, reported once
  EXPECT_STREQ(field, "plain pw");
  logindb::EncodePassword(field, field, sizeof field);
  logindb::DecodePassword(field, field, sizeof field);
  EXPECT_STREQ(field, "plain pw");
  // Only the first plain copy of a password writes the warning; decoding never writes it.
  ASSERT_EQ(env.events().size(), 1u);
  EXPECT_NE(env.events()[0].find("Encryption Key"), std::string::npos);
  // The warning must not leak the password.
  EXPECT_EQ(env.events()[0].find("plain pw"), std::string::npos);

  // An empty key counts as no key.
  SetKey("");  // empty: still plain
  logindb::EncodePassword(field, field, sizeof field);
  EXPECT_STREQ(field, "plain pw");

  SetKey("4711");
  logindb::EncodePassword(field, field, sizeof field);
  // Coding is deterministic, so the field equals a direct coding.
  EXPECT_EQ(std::string(field), EncodeWithKey("4711", "plain pw"));
  char out[64];
  logindb::DecodePassword(field, out, sizeof out);
  EXPECT_STREQ(out, "plain pw");
  // The key is read anew on every call, so the old coded text no longer decodes.
  SetKey("4712");  // read at every call
  logindb::DecodePassword(field, out, sizeof out);
  EXPECT_STREQ(out, "");

  char full[64];
  // strnlen stops at 64, so all 64 bytes are coded: 1 + 107 = 108 characters, at least the 64 of
  // out. That gives "" and 0 without a failure report, so the event count stays 1.
  std::memset(full, 'p', sizeof full);  // no NUL in the field: read to its width, and too long
  logindb::EncodePassword(full, out, sizeof out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(env.events().size(), 1u);
}

}  // namespace
