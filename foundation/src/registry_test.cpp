// Registry readers of the 64-bit flavour against a real hive.
#include "ks/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

constexpr const char kView32Root[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
constexpr const char kView64Root[] = "SOFTWARE\\Kestrum\\Kestrum";

Key Make(const std::string& path) { return Key::Create(Hive::kLocalMachine, path, Flavour::k64); }

TEST(RegistryFlavour64, StringReadByteSemantics) {
  kstest::TestEnv env;
  const Key key = Make(kView32Root);
  ASSERT_TRUE(key);
  ASSERT_EQ(key.SetString("Eight", "1234567"), 0u);           // 8 bytes with NUL
  ASSERT_EQ(key.SetString("Nine", "12345678"), 0u);           // 9 bytes with NUL
  ASSERT_EQ(key.Set("Empty", ksp::reg::kSz, "", 0), 0u);      // zero bytes
  ASSERT_EQ(key.Set("NoNul", ksp::reg::kSz, "abc", 3), 0u);   // no terminator
  ASSERT_EQ(key.Set("NoNulFull", ksp::reg::kSz, "abcdefgh", 8), 0u);
  ASSERT_EQ(key.Set("Inner", ksp::reg::kBinary, "ab\0cd", 5), 0u);  // type not examined
  ASSERT_EQ(key.SetDword("Number", 0x00434241), 0u);          // "ABC" as bytes

  struct Case {
    const char* name;
    int result;
    const char* expect;
  };
  const Case cases[] = {
      {"Eight", 1, "1234567"}, {"Nine", 0, ""},      {"Empty", 0, ""},
      {"NoNul", 1, "abc"},     {"NoNulFull", 0, ""}, {"Inner", 1, "ab"},
      {"Number", 1, "ABC"},    {"Missing", 0, ""},
  };
  for (const auto& c : cases) {
    char dest[8 + 4];
    std::memset(dest, '#', sizeof dest);
    std::strcpy(dest, "prev");
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kView32Root, c.name, dest, 8), c.result)
        << c.name;
    EXPECT_STREQ(dest, c.expect) << c.name;
    EXPECT_EQ(std::string(dest + 8, 4), "####") << c.name << " wrote past the destination";
  }

  // A missing key clears the destination; a size of 0 leaves it alone.
  char dest[8] = "prev";
  EXPECT_EQ(ReadLocalMachineString("SOFTWARE\\Nowhere", "Eight", dest, sizeof dest), 0);
  EXPECT_STREQ(dest, "");
  std::strcpy(dest, "prev");
  EXPECT_EQ(ReadLocalMachineString(kView32Root, "Eight", dest, 0), 0);
  EXPECT_STREQ(dest, "prev");
}

TEST(RegistryFlavour64, StringPathsAreRewrittenIntoThe32BitView) {
  kstest::TestEnv env;
  ASSERT_EQ(Make(std::string(kView32Root) + "\\Providers").SetString("Provider DLL", "potdprov.dll"), 0u);
  ASSERT_EQ(Make(std::string(kView64Root) + "\\Providers").SetString("Provider DLL", "wrong.dll"), 0u);
  for (const char* path : {"SOFTWARE\\Kestrum\\Kestrum\\Providers",
                           "software\\KESTRUM\\Kestrum\\Providers",
                           "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers"}) {
    char dest[64];
    EXPECT_EQ(GetProviderDllName(path, dest, sizeof dest), 1) << path;
    EXPECT_STREQ(dest, "potdprov.dll") << path;
  }
}

TEST(RegistryFlavour64, DwordReads) {
  kstest::TestEnv env;
  const Key view32 = Make(kView32Root);
  ASSERT_EQ(view32.SetDword("Port", 0x12345678), 0u);
  ASSERT_EQ(view32.Set("Short", ksp::reg::kBinary, "\x01\x02", 2), 0u);
  ASSERT_EQ(view32.Set("Long", ksp::reg::kBinary, "12345", 5), 0u);
  ASSERT_EQ(view32.SetString("Text", "7"), 0u);
  ASSERT_EQ(view32.Set("Empty", ksp::reg::kDword, "", 0), 0u);
  ASSERT_EQ(Make(kView64Root).SetDword("Port", 64), 0u);

  struct Case {
    const char* path;
    const char* name;
    int result;
    int32_t expect;
  };
  const Case cases[] = {
      {kView32Root, "Port", 1, 0x12345678},
      {kView64Root, "Port", 1, 64},  // no rewrite: the 64-bit view is read
      {kView32Root, "Short", 1, 0x0201},
      {kView32Root, "Text", 1, '7'},  // raw bytes, type not examined
      {kView32Root, "Empty", 1, 0},
      {kView32Root, "Long", 0, -1},
      {kView32Root, "Missing", 0, -1},
      {"SOFTWARE\\Nowhere", "Port", 0, -1},
      {"", "Port", 0, -1},
  };
  for (const auto& c : cases) {
    int32_t out = -1;
    EXPECT_EQ(ReadLocalMachineDword(c.path, c.name, &out), c.result) << c.path << " " << c.name;
    EXPECT_EQ(out, c.expect) << c.path << " " << c.name;
  }
}

TEST(RegistryFlavour64, NormaliseRewritesTheFirstOccurrenceOnly) {
  struct Case {
    const char* in;
    int result;
    const char* out;
  };
  const Case cases[] = {
      {"SOFTWARE\\Kestrum\\Kestrum\\Providers", 1, "Software\\Wow6432Node\\Kestrum\\Kestrum\\Providers"},
      {"software\\kestrum", 1, "Software\\Wow6432Node\\Kestrum"},
      {"SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", 0, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum"},
      {"Software\\Kestrum\\Software\\Kestrum", 1, "Software\\Wow6432Node\\Kestrum\\Software\\Kestrum"},
      {"SOFTWARE\\Other", 0, "SOFTWARE\\Other"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    char path[1024];
    std::strcpy(path, c.in);
    EXPECT_EQ(NormaliseRegistryPath(path), c.result) << c.in;
    EXPECT_STREQ(path, c.out) << c.in;
  }
  // A rewrite that would overflow the 1024-byte path buffer is not made.
  std::string longPath = "Software\\Kestrum\\" + std::string(1000, 'x');
  char path[1024];
  std::strcpy(path, longPath.c_str());
  EXPECT_EQ(NormaliseRegistryPath(path), 0);
  EXPECT_EQ(std::string(path), longPath);
}

TEST(RegistryFlavour64, ApplicationDirectoryGetsThe64Suffix) {
  kstest::TestEnv env;
  char dest[32];
  EXPECT_EQ(GetApplicationDirectory(dest, sizeof dest), 0);  // missing: "64" alone
  EXPECT_STREQ(dest, "64");

  ASSERT_EQ(Make(kView32Root).SetString("Application Directory", "/opt/ks/lib"), 0u);
  EXPECT_EQ(GetApplicationDirectory(dest, sizeof dest), 1);
  EXPECT_STREQ(dest, "/opt/ks/lib64");
  char exact[14];  // room for the value, the suffix and the terminator
  EXPECT_EQ(GetApplicationDirectory(exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "/opt/ks/lib64");
  char tight[13];  // the value fits, the suffix does not: no directory at all
  EXPECT_EQ(GetApplicationDirectory(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "");
}

}  // namespace
