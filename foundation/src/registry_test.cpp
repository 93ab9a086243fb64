// Registry readers of the 64-bit flavour against a real hive.
#include "ks/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/error.h"
#include "ksp/registry.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

// Both roots are seeded with different values in each test, so the result shows which view a
// reader took.
constexpr const char kView32Root[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
constexpr const char kView64Root[] = "SOFTWARE\\Kestrum\\Kestrum";

// Writes go through the 64-bit flavour so that both roots exist as distinct keys.
Key Make(const std::string& path) { return Key::Create(Hive::kLocalMachine, path, Flavour::k64); }

TEST(RegistryFlavour64, StringReadByteSemantics) {
  kstest::TestEnv env;
  const Key key = Make(kView32Root);
  ASSERT_TRUE(key);
  ASSERT_EQ(key.SetString("Eight", "1234567"), 0u);          // 8 bytes with NUL
  ASSERT_EQ(key.SetString("Nine", "12345678"), 0u);          // 9 bytes with NUL
  ASSERT_EQ(key.Set("Empty", ksp::reg::kSz, "", 0), 0u);     // zero bytes
  ASSERT_EQ(key.Set("NoNul", ksp::reg::kSz, "abc", 3), 0u);  // no terminator
  ASSERT_EQ(key.Set("NoNulFull", ksp::reg::kSz, "abcdefgh", 8), 0u);
  ASSERT_EQ(key.Set("Inner", ksp::reg::kBinary, "ab\0cd", 5), 0u);  // type not examined
  ASSERT_EQ(key.SetDword("Number", 0x00434241), 0u);                // "ABC" as bytes

  struct Case {
    const char* name;
    int result;
    const char* expect;
  };
  // Traced with a room of 8: "Eight" is 8 bytes with its NUL and fits, so 1. "Nine" needs 9, so 0
  // and "". "NoNul" is terminated by the reader. "NoNulFull" would need a ninth byte for the
  // terminator, so 0. "Inner" stops at its embedded NUL, and an empty value counts as missing.
  const Case cases[] = {
      {"Eight", 1, "1234567"}, {"Nine", 0, ""},    {"Empty", 0, ""},     {"NoNul", 1, "abc"},
      {"NoNulFull", 0, ""},    {"Inner", 1, "ab"}, {"Number", 1, "ABC"}, {"Missing", 0, ""},
  };
  for (const auto& c : cases) {
    // Four guard bytes of '#' past the 8 given to the reader show any write beyond the room at
    // 120.
    char dest[8 + 4];
    std::memset(dest, '#', sizeof dest);
    // "prev" shows that a failed read clears the destination rather than leaving old text.
    std::strcpy(dest, "prev");
    // The room passed is 8, not sizeof dest, so the guard bytes stay outside it.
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
  // With a room of 0 nothing is written, not even the terminator.
  EXPECT_EQ(ReadLocalMachineString(kView32Root, "Eight", dest, 0), 0);
  EXPECT_STREQ(dest, "prev");
}

TEST(RegistryFlavour64, StringPathsAreRewrittenIntoThe32BitView) {
  kstest::TestEnv env;
  // The value in the 32-bit view is the right one; the short path holds "wrong.dll", so a read
  // that skipped the rewrite would fail at 143.
  ASSERT_EQ(
      Make(std::string(kView32Root) + "\\Providers").SetString("Provider DLL", "potdprov.dll"), 0u);
  ASSERT_EQ(Make(std::string(kView64Root) + "\\Providers").SetString("Provider DLL", "wrong.dll"),
            0u);
  // The short path in either case spelling is rewritten into Wow6432Node; the path already in that
  // view is read as it is.
  for (const char* path :
       {"SOFTWARE\\Kestrum\\Kestrum\\Providers", "software\\KESTRUM\\Kestrum\\Providers",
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
  // "Short" is two little-endian bytes, zero-extended to 0x0201. "Long" has 5 bytes, one more than
  // a DWORD, so it is refused. "Text" is '7' plus a NUL, which reads as 0x37. "Empty" gives 0 with
  // success.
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
  // Unlike the string readers, the DWORD reader does not rewrite the path, so kView64Root reads
  // 64.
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
    // The output starts at -1, so every failing case shows it was left untouched.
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
  // The first "Software\\Kestrum" match, in any case, is replaced by the spelling
  // "Software\\Wow6432Node\\Kestrum" and the call returns 1. A path already in the view, another
  // product or an empty path returns 0 and stays unchanged.
  const Case cases[] = {
      {"SOFTWARE\\Kestrum\\Kestrum\\Providers", 1,
       "Software\\Wow6432Node\\Kestrum\\Kestrum\\Providers"},
      {"software\\kestrum", 1, "Software\\Wow6432Node\\Kestrum"},
      {"SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", 0, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum"},
      {"Software\\Kestrum\\Software\\Kestrum", 1,
       "Software\\Wow6432Node\\Kestrum\\Software\\Kestrum"},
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
  // "/opt/ks/lib" is 11 characters; with "64" and the NUL that makes 14.
  char exact[14];  // room for the value, the suffix and the terminator
  EXPECT_EQ(GetApplicationDirectory(exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "/opt/ks/lib64");
  // 11 characters plus the NUL would fit in 13, but 13 plus the NUL does not. The whole result is
  // refused, not cut to the bare value.
  char tight[13];  // the value fits, the suffix does not: no directory at all
  EXPECT_EQ(GetApplicationDirectory(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "");
}

}  // namespace

namespace {

// The typed readers built on the ones above: fallbacks, the two path rules and
// the size limits each one promises.
TEST(RegistryFamily, TypedReadsKeepTheirPathRuleAndLimits) {
  kstest::TestEnv env;
  // Both views get a "Family" key with a different "Text", so each reader shows which path rule it
  // follows.
  const std::string view32 = std::string(kView32Root) + "\\Family";
  const std::string view64 = std::string(kView64Root) + "\\Family";
  ASSERT_EQ(Make(view32).SetString("Text", "thirty-two"), 0u);
  ASSERT_EQ(Make(view64).SetString("Text", "sixty-four"), 0u);
  ASSERT_EQ(Make(view32).SetString("Long", std::string(300, 'x')), 0u);
  ASSERT_EQ(Make(view32).Set("Empty", ksp::reg::kSz, "", 0), 0u);
  ASSERT_EQ(Make(view32).SetDword("Number", 7), 0u);
  // "Sub B" is created before "Sub A", so the expected order at 290 is not the creation order.
  ASSERT_EQ(Make(view32 + "\\Sub B").SetDword("Status", 1), 0u);
  ASSERT_EQ(Make(view32 + "\\Sub A").SetDword("Status", 0), 0u);

  // DWORDs: the path as given, the fallback when missing.
  EXPECT_EQ(ks::ReadDword(view32.c_str(), "Number", -1), 7);
  EXPECT_EQ(ks::ReadDword(view32.c_str(), "Missing", -1), -1);
  // view64 has no "Number": the fallback 5 shows that ReadDword does not rewrite the path.
  EXPECT_EQ(ks::ReadDword(view64.c_str(), "Number", 5), 5);
  ASSERT_EQ(Make(view32).Set("NoBytes", ksp::reg::kDword, "", 0), 0u);
  // A zero-byte DWORD reads as 0 for ReadDword, but ReadNonEmptyDword treats it as missing and
  // gives the fallback.
  EXPECT_EQ(ks::ReadDword(view32.c_str(), "NoBytes", 5), 0);
  EXPECT_EQ(ks::ReadNonEmptyDword(view32.c_str(), "NoBytes", 5), 5u);
  EXPECT_EQ(ks::ReadNonEmptyDword(view32.c_str(), "Number", 5), 7u);
  EXPECT_EQ(ks::ReadNonEmptyDword(view64.c_str(), "Number", 5), 5u);

  // Strings of a bounded size: the view rule, "" when longer than the room.
  EXPECT_EQ(ks::ReadString(view64.c_str(), "Text", 64), "thirty-two");
  // The room counts the terminator: 300 characters need 301, and anything less gives "".
  EXPECT_EQ(ks::ReadString(view32.c_str(), "Long", 300), "");
  EXPECT_EQ(ks::ReadString(view32.c_str(), "Long", 301), std::string(300, 'x'));
  EXPECT_EQ(ks::ReadString(view32.c_str(), "Missing", 64), "");

  // Strings of any length under either rule.
  std::string out = "untouched";
  // kViewRule rewrites into the 32-bit view; kAsGiven reads the path as written. The same path
  // therefore gives different texts at 265 and 267.
  EXPECT_TRUE(ks::ReadText(view64.c_str(), "Text", ks::KeyPath::kViewRule, &out));
  EXPECT_EQ(out, "thirty-two");
  EXPECT_TRUE(ks::ReadText(view64.c_str(), "Text", ks::KeyPath::kAsGiven, &out));
  EXPECT_EQ(out, "sixty-four");
  EXPECT_TRUE(ks::ReadText(view32.c_str(), "Long", ks::KeyPath::kAsGiven, &out));
  EXPECT_EQ(out.size(), 300u);
  out = "untouched";
  // An empty or missing value gives false and leaves out as it was.
  EXPECT_FALSE(ks::ReadText(view32.c_str(), "Empty", ks::KeyPath::kAsGiven, &out));
  EXPECT_FALSE(ks::ReadText(view32.c_str(), "Missing", ks::KeyPath::kAsGiven, &out));
  EXPECT_EQ(out, "untouched");

  // The as-given string read: size - 1 bytes at most, refused when longer.
  char dest[16] = "prev";
  // "sixty-four" shows this reader does not rewrite the path: 10 characters plus the NUL fit in
  // 16.
  EXPECT_EQ(ks::ReadStringAsGiven(view64.c_str(), "Text", dest, sizeof dest), 1);
  EXPECT_STREQ(dest, "sixty-four");
  // The 300-character value is refused, not truncated, and the destination is cleared.
  EXPECT_EQ(ks::ReadStringAsGiven(view32.c_str(), "Long", dest, sizeof dest), 0);
  EXPECT_STREQ(dest, "");
  std::strcpy(dest, "prev");
  EXPECT_EQ(ks::ReadStringAsGiven(view32.c_str(), "Text", dest, 0), 0);
  EXPECT_STREQ(dest, "prev");

  // Keys, values and subkeys, paths as given.
  EXPECT_TRUE(ks::HasKey(view32.c_str()));
  EXPECT_FALSE(ks::HasKey((view32 + "\\Nowhere").c_str()));
  // HasValue is true even for a value of zero bytes.
  EXPECT_TRUE(ks::HasValue(view32.c_str(), "Empty"));
  EXPECT_FALSE(ks::HasValue(view32.c_str(), "Missing"));
  EXPECT_EQ(ks::ListSubkeys(view32.c_str()), (std::vector<std::string>{"Sub A", "Sub B"}));
  EXPECT_TRUE(ks::ListSubkeys((view32 + "\\Nowhere").c_str()).empty());
}

TEST(RegistryFamily, XmlVersionByItsFirstCharacter) {
  kstest::TestEnv env;
  // With no "XML Version" value the result is 3.
  EXPECT_EQ(ks::ReadXmlVersion(), 3);  // missing
  const Key store = Make(std::string(kView32Root) + "\\Providers\\Store");
  // Only the first character matters: "6.0" gives 6. "5" and "" fall back to 3, as a missing value
  // does.
  const std::pair<const char*, int> cases[] = {{"4", 4}, {"6.0", 6}, {"3", 3}, {"5", 3}, {"", 3}};
  for (const auto& [text, version] : cases) {
    // One value is overwritten in turn, so each case reads only its own text.
    ASSERT_EQ(store.SetString("XML Version", text), 0u);
    EXPECT_EQ(ks::ReadXmlVersion(), version) << text;
  }
}

// The current user's settings: never rewritten, and a text larger than the
// room is refused rather than cut.
TEST(RegistryFamily, CurrentUserReadsUseThePathAsGiven) {
  kstest::TestEnv env;
  const std::string key = std::string(kView32Root) + "\\Administration";
  // The current user's hive is written at the Wow6432Node path; 327 and 334 show that the short
  // path is not rewritten to reach it.
  const Key user = Key::Create(Hive::kCurrentUser, key, Flavour::k64);
  ASSERT_TRUE(user);
  ASSERT_EQ(user.SetString("Address", "mail.example.net"), 0u);
  // The embedded NUL cuts the text to "ab" at 322.
  ASSERT_EQ(user.Set("Inner", ksp::reg::kSz, "ab\0cd", 5), 0u);
  ASSERT_EQ(user.SetString("Long", std::string(40, 'y')), 0u);
  ASSERT_EQ(user.SetDword("Port", 4000), 0u);
  ASSERT_EQ(user.Set("Empty", ksp::reg::kDword, "", 0), 0u);

  std::string out;
  EXPECT_TRUE(ks::ReadUserText(key.c_str(), "Address", 1024, &out));
  EXPECT_EQ(out, "mail.example.net");
  EXPECT_TRUE(ks::ReadUserText(key.c_str(), "Inner", 1024, &out));
  EXPECT_EQ(out, "ab");
  // A limit of 40 refuses 40 characters, since the limit includes the terminator, and leaves out
  // empty; 41 accepts them.
  EXPECT_FALSE(ks::ReadUserText(key.c_str(), "Long", 40, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ks::ReadUserText(key.c_str(), "Long", 41, &out));
  const std::string other = std::string(kView64Root) + "\\Administration";
  EXPECT_FALSE(ks::ReadUserText(other.c_str(), "Address", 1024, &out));

  uint32_t port = 1;
  EXPECT_TRUE(ks::ReadUserDword(key.c_str(), "Port", &port));
  EXPECT_EQ(port, 4000u);
  port = 1;
  // A zero-byte DWORD gives false and, like the missing key at 334, leaves port at 1.
  EXPECT_FALSE(ks::ReadUserDword(key.c_str(), "Empty", &port));
  EXPECT_FALSE(ks::ReadUserDword(other.c_str(), "Port", &port));
  EXPECT_EQ(port, 1u);
}

}  // namespace

namespace {

// A hive that cannot be read is not a hive without the value: the readers
// that take a fault say which it was, and every reader counts the reads its
// hive failed on this thread.
TEST(RegistryFamily, AnUnreadableHiveIsToldFromAMissingValue) {
  kstest::TestEnv env;
  // The key is built from kProductRoot and the build's own flavour, so this test holds in either
  // flavour.
  const std::string key = std::string(ks::kProductRoot) + "\\Faults";
  ASSERT_EQ(ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour)
                .SetDword("Set", 7),
            0u);
  ks::RegistryFault fault;
  // A present value, a missing value and a missing key all leave fault unset at 356.
  EXPECT_EQ(ks::ReadDword(key.c_str(), "Set", -1, &fault), 7);
  EXPECT_EQ(ks::ReadDword(key.c_str(), "Missing", -1, &fault), -1);
  EXPECT_EQ(ks::ReadString(key.c_str(), "Missing", 64, &fault), "");
  EXPECT_EQ(ks::ReadDword((key + "\\Nowhere").c_str(), "Missing", -1, &fault), -1);
  EXPECT_FALSE(fault) << fault.status;
  // The count is per thread, so a baseline is taken rather than expecting zero.
  const uint64_t before = ks::RegistryFaultCount();

  // The hive's file becomes a file of no bytes (a new name for this process).
  const std::string damaged = env.path("damaged.db");
  kstest::WriteFile(damaged, "");
  // KESTRUM_REGISTRY points the local machine hive at the empty file, which is then unreadable.
  setenv("KESTRUM_REGISTRY", damaged.c_str(), 1);
  // The fault carries status 1009 while the read gives the fallback, as a missing value would.
  EXPECT_EQ(ks::ReadDword(key.c_str(), "Set", -1, &fault), -1);
  EXPECT_EQ(fault.status, 1009u);
  EXPECT_EQ(ks::ReadString(key.c_str(), "Set", 64, &fault), "");
  int32_t value = 5;
  // The C-style reader returns 0, leaves value at 5 and reports 1009 through the thread's last
  // error.
  EXPECT_EQ(ReadLocalMachineDword(key.c_str(), "Set", &value), 0);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(ksp::GetLastError(), 1009u);
  EXPECT_FALSE(ks::HasKey(key.c_str()));
  // The four reads at 363, 365, 367 and 370 each add one fault.
  EXPECT_EQ(ks::RegistryFaultCount(), before + 4);
  EXPECT_EQ(ks::LastRegistryFault(), 1009u);

  // Every other reader counts the failed hive too, each read once, and gives
  // its failure result.
  const char* k = key.c_str();
  std::string text;
  uint32_t type = 0;
  char buffer[1024] = "x";
  // Each lambda makes exactly one read of the damaged hive; the loop checks that each adds exactly
  // one fault.
  const std::vector<std::pair<const char*, std::function<void()>>> readers = {
      {"ReadText", [&] { EXPECT_FALSE(ks::ReadText(k, "Set", ks::KeyPath::kViewRule, &text)); }},
      {"ReadValue",
       [&] { EXPECT_FALSE(ks::ReadValue(k, "Set", ks::KeyPath::kAsGiven, &type, &text)); }},
      {"ReadStringAsGiven",
       [&] { EXPECT_EQ(ks::ReadStringAsGiven(k, "Set", buffer, sizeof buffer), 0); }},
      {"HasValue", [&] { EXPECT_FALSE(ks::HasValue(k, "Set")); }},
      {"ListSubkeys", [&] { EXPECT_TRUE(ks::ListSubkeys(k).empty()); }},
      {"ReadNonEmptyDword", [&] { EXPECT_EQ(ks::ReadNonEmptyDword(k, "Set", 9), 9u); }},
      {"ReadProvidersDword", [&] { EXPECT_EQ(ks::ReadProvidersDword("Set", 9), 9); }},
      {"GetProviderDllName", [&] { EXPECT_EQ(GetProviderDllName(k, buffer, 64), 0); }},
      {"GetApplicationDirectory",
       [&] { EXPECT_EQ(GetApplicationDirectory(buffer, sizeof buffer), 0); }},
      {"ReadXmlVersion", [&] { EXPECT_EQ(ks::ReadXmlVersion(), 3); }},
  };
  for (const auto& [name, read] : readers) {
    const uint64_t count = ks::RegistryFaultCount();
    read();
    EXPECT_EQ(ks::RegistryFaultCount(), count + 1) << name;
  }
  // The hive is pointed back at the environment's hklm.db so that the reads below succeed.
  setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);

  // The user hive's readers alike.
  kstest::WriteFile(env.path("damaged-user.db"), "");
  // KESTRUM_USER_REGISTRY does for the current user's hive what KESTRUM_REGISTRY does for the
  // local machine hive.
  setenv("KESTRUM_USER_REGISTRY", env.path("damaged-user.db").c_str(), 1);
  uint64_t count = ks::RegistryFaultCount();
  EXPECT_FALSE(ks::ReadUserText(k, "Address", 1024, &text));
  uint32_t port = 1;
  EXPECT_FALSE(ks::ReadUserDword(k, "Port", &port));
  EXPECT_EQ(port, 1u);
  // The two user reads at 406 and 408 each count once.
  EXPECT_EQ(ks::RegistryFaultCount(), count + 2);
  setenv("KESTRUM_USER_REGISTRY", env.path("hkcu.db").c_str(), 1);

  // A value of no bytes is missing, whatever failure the thread met before.
  ASSERT_EQ(ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour)
                .Set("Empty", ksp::reg::kDword, nullptr, 0),
            0u);
  count = ks::RegistryFaultCount();
  // The thread's last error is set to the fault status first: a zero-byte value must still give
  // the fallback and count no fault, so a stale error is not taken as this read's failure.
  ksp::SetLastError(1009);
  EXPECT_EQ(ks::ReadNonEmptyDword(k, "Empty", 9), 9u);
  EXPECT_EQ(ks::RegistryFaultCount(), count);
}

}  // namespace
