/*
 * Checks the registry's public contract through Key, DeleteKey, ApplyChanges, CreateHive,
 * CheckHive, SetWriteProtected and ResolveViewPath, from one thread, many threads and forked
 * processes. Most cases start from a kstest::TestEnv, whose env.path names the files a case uses,
 * and point KESTRUM_REGISTRY or KESTRUM_USER_REGISTRY at a hive file. Cases that move
 * KESTRUM_REGISTRY elsewhere set it back to env.path("hklm.db") before they end. The helpers Make
 * and Dump build keys and snapshot a whole hive, and Spawn and Wait run writers in child
 * processes. Hives are also written through the sqlite3 shell, so that program must be on the
 * PATH.
 */
#include "ksp/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"
#include "ksp/error.h"
#include "ksp/time.h"

namespace {

using namespace ksp::reg;
using ksp::GetLastError;
using ksp::SetLastError;
namespace err = ksp::err;

// Per the view cases below, only this hive's SOFTWARE subtree is redirected to Wow6432Node for the
// 32-bit flavour.
constexpr Hive kLM = Hive::kLocalMachine;
// The user's hive, which no flavour or flag ever redirects.
constexpr Hive kCU = Hive::kCurrentUser;

// Creates a key in the 64-bit view, so the path is taken literally. A failure is recorded as a
// non-fatal expectation carrying the path and last error, and the invalid key is still returned:
// later calls on it then fail with kInvalidHandle.
Key Make(Hive h, const char* path) {
  Key k = Key::Create(h, path, Flavour::k64);
  EXPECT_TRUE(k.valid()) << path << " error " << GetLastError();
  return k;
}

// Every value of a subtree, as "path|name|type|hex", to compare hive states.
void Dump(Hive h, const std::string& path, std::vector<std::string>* out) {
  // Opens in the 64-bit view so every path is literal and no key is reached twice through
  // Wow6432Node. A missing key adds nothing.
  Key k = Key::Open(h, path, Flavour::k64);
  if (!k) return;
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
  // Stops at the first nonzero status, normally kNoMoreItems, so values appear in the order
  // EnumValue gives, which is creation order.
  for (uint32_t i = 0; k.EnumValue(i, &name, &type, &data) == 0; ++i) {
    std::string hex;
    // Two lowercase hex digits per byte, high nibble first: the DWORD 8 stored little-endian gives
    // "08000000".
    for (uint8_t b : data) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    out->push_back(path + "|" + name + "|" + std::to_string(type) + "|" + hex);
  }
  for (const std::string& sub : k.SubKeys()) {
    // The key's own line is pushed before its contents. At the root this line starts with a
    // separator ("\SOFTWARE") while the path passed down does not; the strings only have to
    // compare equal between two dumps.
    out->push_back(path + "\\" + sub);
    Dump(h, path.empty() ? sub : path + "\\" + sub, out);
  }
}

// The whole hive, starting from the root key, whose path is empty.
std::vector<std::string> Dump(Hive h) {
  std::vector<std::string> out;
  Dump(h, "", &out);
  return out;
}

// Rules shown by the table: only HKLM is redirected, and only when the first component is exactly
// SOFTWARE in any case ("SOFTWAREX" is not). k32, or kWow64_32Key with k64, inserts Wow6432Node
// after it, and kWow64_64Key overrides k32. A path already naming Wow6432Node, in any case, is not
// doubled. The caller's case of SOFTWARE is kept, and stray separators are dropped.
TEST(RegistryViews, ResolvedPathPerFlavourAndFlags) {
  struct Case {
    Hive hive;
    Flavour flavour;
    uint32_t flags;
    const char* path;
    const char* expected;
  } cases[] = {
      {kLM, Flavour::k64, 0, "SOFTWARE\\Kestrum\\Kestrum", "SOFTWARE\\Kestrum\\Kestrum"},
      {kLM, Flavour::k64, 0, "SOFTWARE\\Wow6432Node\\Kestrum", "SOFTWARE\\Wow6432Node\\Kestrum"},
      {kLM, Flavour::k64, kWow64_32Key, "SOFTWARE\\Kestrum", "SOFTWARE\\Wow6432Node\\Kestrum"},
      {kLM, Flavour::k64, kWow64_64Key, "SOFTWARE\\Kestrum", "SOFTWARE\\Kestrum"},
      {kLM, Flavour::k32, 0, "SOFTWARE\\Kestrum\\Kestrum",
       "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum"},
      {kLM, Flavour::k32, 0, "Software\\Kestrum", "Software\\Wow6432Node\\Kestrum"},
      {kLM, Flavour::k32, 0, "SOFTWARE\\WOW6432NODE\\Kestrum", "SOFTWARE\\WOW6432NODE\\Kestrum"},
      {kLM, Flavour::k32, 0, "SOFTWARE", "SOFTWARE\\Wow6432Node"},
      {kLM, Flavour::k32, kWow64_64Key, "SOFTWARE\\Kestrum", "SOFTWARE\\Kestrum"},
      {kLM, Flavour::k32, kWow64_32Key, "SOFTWARE\\Kestrum", "SOFTWARE\\Wow6432Node\\Kestrum"},
      {kLM, Flavour::k32, 0, "SYSTEM\\CurrentControlSet", "SYSTEM\\CurrentControlSet"},
      {kLM, Flavour::k32, 0, "SOFTWAREX\\Kestrum", "SOFTWAREX\\Kestrum"},
      {kCU, Flavour::k32, 0, "SOFTWARE\\Kestrum", "SOFTWARE\\Kestrum"},
      {kCU, Flavour::k64, kWow64_32Key, "SOFTWARE\\Kestrum", "SOFTWARE\\Kestrum"},
      {kLM, Flavour::k64, 0, "\\\\SOFTWARE\\\\Kestrum\\", "SOFTWARE\\Kestrum"},
      {kLM, Flavour::k32, 0, "\\SOFTWARE\\\\Kestrum\\\\", "SOFTWARE\\Wow6432Node\\Kestrum"},
      {kLM, Flavour::k64, 0, "", ""},
  };
  for (const Case& c : cases) {
    // On a mismatch the message gives the input path, the flavour as 32 or 64, and the flags.
    EXPECT_EQ(ResolveViewPath(c.hive, c.path, c.flavour, c.flags), c.expected)
        << c.path << " flavour " << (c.flavour == Flavour::k32 ? 32 : 64) << " flags " << c.flags;
  }
}

TEST(RegistryViews, BothFlavoursReachTheSameProductKey) {
  kstest::TestEnv env;
  // Created in the 32-bit view, so the key actually lives under SOFTWARE\Wow6432Node.
  Key k32 = Key::Create(kLM, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k32);
  ASSERT_TRUE(k32);
  ASSERT_EQ(k32.SetString("Application Directory", "/opt/kestrum/lib"), 0u);
  std::string s;
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", Flavour::k64)
                  .GetString("Application Directory", &s));
  EXPECT_EQ(s, "/opt/kestrum/lib");
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", Flavour::k32)
                  .GetString("Application Directory", &s));
  // kWow64_32Key makes a 64-bit caller reach the redirected key.
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k64, kWow64_32Key));
  // The 64-bit view's literal path is another key.
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kFileNotFound);
  // kWow64_64Key sends a 32-bit caller to the literal path, which was never created.
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k32, kWow64_64Key));
  // HKCU is never redirected.
  ASSERT_TRUE(Key::Create(kCU, "SOFTWARE\\Kestrum\\Kestrum\\Administration", Flavour::k32));
  EXPECT_TRUE(Key::Open(kCU, "SOFTWARE\\Kestrum\\Kestrum\\Administration", Flavour::k64));
  EXPECT_FALSE(Key::Open(kCU, "SOFTWARE\\Wow6432Node\\Kestrum", Flavour::k64));
}

// Keys and values are looked up by their folded name but listed under the case they were first
// created with.
TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  kstest::TestEnv env;
  Key k = Make(kLM, "SOFTWARE\\Kestrum\\Providers");
  ASSERT_EQ(k.SetDword("Block Timeout", 7), 0u);
  Key again = Key::Open(kLM, "software\\KESTRUM\\providers", Flavour::k64);
  ASSERT_TRUE(again);
  uint32_t v = 0;
  EXPECT_TRUE(again.GetDword("BLOCK TIMEOUT", &v));
  EXPECT_EQ(v, 7u);
  // Rewriting under another case keeps the name as created.
  ASSERT_EQ(again.SetDword("block timeout", 8), 0u);
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(k.EnumValue(0, &name, &type, &data), 0u);
  EXPECT_EQ(name, "Block Timeout");
  // The DWORD 8, little-endian.
  EXPECT_EQ(data, (std::vector<uint8_t>{8, 0, 0, 0}));
  bool created = true;
  ASSERT_TRUE(Key::Create(kLM, "SOFTWARE\\KESTRUM\\providers\\Sub", Flavour::k64, 0, &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(Key::Create(kLM, "software\\kestrum\\PROVIDERS\\SUB", Flavour::k64, 0, &created));
  EXPECT_FALSE(created);
  // Creating the same key through several spellings left SOFTWARE with a single child.
  EXPECT_EQ(Key::Open(kLM, "SOFTWARE", Flavour::k64).SubKeys(),
            (std::vector<std::string>{"Kestrum"}));
  EXPECT_EQ(k.SubKeys(), (std::vector<std::string>{"Sub"}));
  // Every Windows-1252 letter folds, in value and key names alike; letters
  // without a partner (sharp s, micro sign) stay themselves.
  ASSERT_EQ(k.SetString("\xc9t\xe9 \x8a", "a"), 0u);
  std::string s;
  EXPECT_TRUE(k.GetString("\xe9T\xc9 \x9a", &s));
  EXPECT_FALSE(k.GetString("\xe9T\xc9 S", &s));
  ASSERT_TRUE(Key::Create(kLM, "SOFTWARE\\Kestrum\\CAF\xc9", Flavour::k64, 0, &created));
  ASSERT_TRUE(created);
  ASSERT_TRUE(Key::Create(kLM, "software\\kestrum\\caf\xe9", Flavour::k64, 0, &created));
  EXPECT_FALSE(created);
  // The literal is split because a hex escape takes every following hex digit, and "e" is one;
  // "\xdfe" would be a single, different character.
  ASSERT_TRUE(Key::Create(kLM,
                          "SOFTWARE\\Kestrum\\Stra\xdf"
                          "e",
                          Flavour::k64, 0, &created));
  ASSERT_TRUE(Key::Create(kLM, "SOFTWARE\\Kestrum\\STRASSE", Flavour::k64, 0, &created));
  // That byte has no upper-case partner, so it does not fold to "SS" and STRASSE is a separate
  // key.
  EXPECT_TRUE(created);
  // Listed in folded-byte order. STRASSE comes before the sharp-s name because at the fifth byte
  // 'S' (0x53) is below 0xDF.
  EXPECT_EQ(Key::Open(kLM, "SOFTWARE\\Kestrum", Flavour::k64).SubKeys(),
            (std::vector<std::string>{"CAF\xc9", "Providers", "STRASSE",
                                      "Stra\xdf"
                                      "e"}));
}

// Query follows a size in/out protocol: *size holds the capacity on entry and the stored length on
// return.
TEST(Registry, QueryGivesRawBytesAndSizes) {
  kstest::TestEnv env;
  Key k = Make(kLM, "SOFTWARE\\Test");
  ASSERT_EQ(k.SetString("Text", "abc"), 0u);
  ASSERT_EQ(k.Set("NoNul", kSz, "ab", 2), 0u);
  // A null pointer with zero length stores an empty blob; Use::Blob binds "" when n is 0.
  ASSERT_EQ(k.Set("Empty", kBinary, nullptr, 0), 0u);
  ASSERT_EQ(k.Set("Short", kBinary, "\x05\x01", 2), 0u);
  ASSERT_EQ(k.Set("Long", kQword, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0u);
  ASSERT_EQ(k.Set("Multi", kMultiSz, "a\0b\0\0", 5), 0u);

  // "Text" is stored with its terminator (4 bytes), so a capacity of 4 fits and 3 gives kMoreData
  // with the needed size. "Missing" leaves *size at the caller's 16. The type field is only
  // checked on success.
  struct Case {
    const char* name;
    uint32_t capacity;
    uint32_t status;
    uint32_t size;
    uint32_t type;
  } cases[] = {
      {"Text", 16, 0, 4, kSz},
      {"Text", 4, 0, 4, kSz},
      {"Text", 3, err::kMoreData, 4, 0},
      {"NoNul", 16, 0, 2, kSz},
      {"Empty", 16, 0, 0, kBinary},
      {"Empty", 0, 0, 0, kBinary},
      {"Long", 4, err::kMoreData, 8, 0},
      {"Multi", 16, 0, 5, kMultiSz},
      {"Missing", 16, err::kFileNotFound, 16, 0},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    uint32_t size = c.capacity, type = 0;
    // Cleared so the check below shows the last error equals the returned status, success
    // included.
    SetLastError(0);
    EXPECT_EQ(k.Query(c.name, &type, buf, &size), c.status) << c.name << "/" << c.capacity;
    EXPECT_EQ(size, c.size) << c.name << "/" << c.capacity;
    EXPECT_EQ(GetLastError(), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(type, c.type) << c.name;
    }
    if (c.status == err::kMoreData) {
      // On kMoreData nothing is partly copied; the buffer keeps its 'x' fill.
      EXPECT_EQ(buf[0], 'x') << "nothing copied for " << c.name;
    }
  }
  // Asking only the size.
  uint32_t size = 0, type = 0;
  // A null buffer asks only for the size and type, and succeeds.
  EXPECT_EQ(k.Query("Long", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, kQword);
  EXPECT_EQ(k.Query("Long", nullptr, nullptr, nullptr), 0u);
  char b[4];
  // A buffer without a size to bound it is refused with kInvalidParameter.
  EXPECT_EQ(k.Query("Long", nullptr, b, nullptr), err::kInvalidParameter);

  std::string s;
  // "NoNul" has no terminator and still reads as "ab". "Multi" yields only its first string, "a",
  // cut at the first NUL.
  EXPECT_TRUE(k.GetString("NoNul", &s));
  EXPECT_EQ(s, "ab");
  EXPECT_TRUE(k.GetString("Multi", &s));
  EXPECT_EQ(s, "a");
  uint32_t d = 0xFFFFFFFF;
  // Two bytes give 0x0105: the stored bytes are read little-endian and the upper bytes are zero.
  EXPECT_TRUE(k.GetDword("Short", &d));  // type not checked; upper bytes zero
  EXPECT_EQ(d, 0x105u);
  EXPECT_TRUE(k.GetDword("Text", &d));
  // "abc" plus its NUL, read little-endian as a DWORD.
  EXPECT_EQ(d, 0x00636261u);
  d = 99;
  // Eight bytes and zero bytes are both refused, and *d keeps the caller's 99.
  EXPECT_FALSE(k.GetDword("Long", &d));
  EXPECT_FALSE(k.GetDword("Empty", &d));
  EXPECT_EQ(d, 99u);
  // The default value is the empty name, whatever pointer the empty view carries.
  ASSERT_EQ(k.SetString("", "default"), 0u);
  EXPECT_TRUE(k.GetString("", &s));
  EXPECT_EQ(s, "default");
  // A default-constructed view has a null data pointer. Use::Text binds "" in its place, so this
  // writes the same default value as "", which the read through "" next confirms.
  ASSERT_EQ(k.Set(std::string_view{}, kSz, "null\0", 5), 0u);
  EXPECT_TRUE(k.GetString(std::string_view{}, &s));
  EXPECT_EQ(s, "null");
  EXPECT_TRUE(k.GetString("", &s));
  EXPECT_EQ(s, "null");
  // A null string value stores the empty string, not a missing value.
  ASSERT_EQ(k.SetString(std::string_view{}, std::string_view{}), 0u);
  EXPECT_TRUE(k.GetString("", &s));
  EXPECT_EQ(s, "");
  // Deleting through the null view removes the default value.
  EXPECT_EQ(k.DeleteValue(std::string_view{}), 0u);
  EXPECT_FALSE(k.GetString("", &s));
}

// Missing keys, handles to deleted keys, refused deletes and the name-length limit.
TEST(Registry, MissingAndDeletedKeys) {
  kstest::TestEnv env;
  SetLastError(0);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Nothing", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kFileNotFound);
  Key invalid;
  EXPECT_EQ(invalid.Query("x", nullptr, nullptr, nullptr), err::kInvalidHandle);
  EXPECT_EQ(invalid.SetDword("x", 1), err::kInvalidHandle);

  Key k = Make(kLM, "SOFTWARE\\A\\B");
  ASSERT_EQ(k.SetDword("v", 1), 0u);
  // A non-recursive delete of a key that still has a child is refused with kAccessDenied, and the
  // tree stays.
  EXPECT_EQ(DeleteKey(kLM, "SOFTWARE\\A", Flavour::k64, 0, false), err::kAccessDenied);
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\A\\B", Flavour::k64));
  EXPECT_EQ(DeleteKey(kLM, "SOFTWARE\\A", Flavour::k64, 0, true), 0u);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\A", Flavour::k64));
  // A handle whose key was deleted reports kKeyDeleted, which is distinct from kFileNotFound for a
  // key that never existed.
  EXPECT_EQ(k.Query("v", nullptr, nullptr, nullptr), err::kKeyDeleted);
  EXPECT_EQ(k.SetDword("v", 2), err::kKeyDeleted);
  EXPECT_EQ(DeleteKey(kLM, "SOFTWARE\\A", Flavour::k64, 0, true), err::kFileNotFound);
  // The root (empty path) cannot be deleted, even recursively.
  EXPECT_EQ(DeleteKey(kLM, "", Flavour::k64, 0, true), err::kAccessDenied);
  // Re-created key: the deleted key's values are gone.
  Key again = Make(kLM, "SOFTWARE\\A\\B");
  // The re-created key is new, so nothing of the deleted key's values survives.
  EXPECT_EQ(again.Query("v", nullptr, nullptr, nullptr), err::kFileNotFound);
  EXPECT_EQ(again.DeleteValue("v"), err::kFileNotFound);
  // Over-long names are refused, not cut.
  EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\" + std::string(256, 'n'), Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kInvalidParameter);
  EXPECT_TRUE(Key::Create(kLM, "SOFTWARE\\" + std::string(255, 'n'), Flavour::k64));
}

// Subkeys list in folded-name order, while values list in creation order, because each new vals
// row gets a larger id.
TEST(Registry, KeysListInNameOrderValuesInCreationOrder) {
  kstest::TestEnv env;
  Key k = Make(kLM, "SOFTWARE\\Enum");
  for (const char* n : {"beta", "Alpha", "gamma", "ALPHA2"}) {
    ASSERT_TRUE(Key::Create(kLM, std::string("SOFTWARE\\Enum\\") + n, Flavour::k64));
    ASSERT_EQ(k.SetDword(n, 1), 0u);
  }
  std::vector<std::string> keys, values;
  std::string name;
  uint32_t i = 0, st;
  for (; (st = k.EnumKey(i, &name)) == 0; ++i) keys.push_back(name);
  EXPECT_EQ(st, err::kNoMoreItems);
  for (i = 0; (st = k.EnumValue(i, &name, nullptr, nullptr)) == 0; ++i) values.push_back(name);
  EXPECT_EQ(st, err::kNoMoreItems);
  // "ALPHA" is a prefix of "ALPHA2", so Alpha sorts first. In raw bytes "ALPHA2" would come first,
  // since 'L' is below 'l'.
  std::vector<std::string> sorted{"Alpha", "ALPHA2", "beta", "gamma"};
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(k.SubKeys(), sorted);
  EXPECT_EQ(values, (std::vector<std::string>{"beta", "Alpha", "gamma", "ALPHA2"}));
  // A value set again keeps its place; one deleted and made again goes last.
  ASSERT_EQ(k.SetDword("BETA", 2), 0u);
  // A value deleted and made again is a new row with a larger id, so it lists last under the
  // spelling it was re-created with.
  ASSERT_EQ(k.DeleteValue("alpha"), 0u);
  ASSERT_EQ(k.SetDword("Alpha", 3), 0u);
  values.clear();
  for (i = 0; k.EnumValue(i, &name, nullptr, nullptr) == 0; ++i) values.push_back(name);
  EXPECT_EQ(values, (std::vector<std::string>{"beta", "gamma", "ALPHA2", "Alpha"}));
}

// CreateHive makes the missing "machine/sub" folders, and the two hives get different permission
// bits.
TEST(Registry, HiveFilesAreCreatedWithTheirModes) {
  kstest::TestEnv env;
  std::string lm = env.path("machine/sub/hklm.db");
  setenv("KESTRUM_REGISTRY", lm.c_str(), 1);
  ASSERT_EQ(CreateHive(kLM), 0u);
  ASSERT_TRUE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
  ASSERT_TRUE(Key::Create(kCU, "SOFTWARE\\X", Flavour::k64));
  struct stat sb;
  ASSERT_EQ(stat(lm.c_str(), &sb), 0);
  // The machine hive is readable and writable by owner and group.
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  ASSERT_EQ(stat(env.path("hkcu.db").c_str(), &sb), 0);
  // The user hive is private to its owner.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The environment is read at each call: another file, another hive.
  setenv("KESTRUM_REGISTRY", env.path("other.db").c_str(), 1);
  // other.db does not exist, and a read neither finds nor creates it.
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\X", Flavour::k64));
  setenv("KESTRUM_REGISTRY", lm.c_str(), 1);
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\X", Flavour::k64));
}

// The user hive's file is taken from the environment at every call, and every way of changing it
// is honoured.
TEST(Registry, EveryChangeOfTheVariablesNamingAHiveIsFollowed) {
  kstest::TestEnv env;
  // Saved here and put back at the end, because later cases depend on HOME.
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  auto reaches = [](const char* key) { return Key::Open(kCU, key, Flavour::k64).valid(); };
  // Without KESTRUM_USER_REGISTRY the user's hive follows HOME.
  unsetenv("KESTRUM_USER_REGISTRY");
  setenv("HOME", env.path("a").c_str(), 1);
  ASSERT_TRUE(Key::Create(kCU, "InA", Flavour::k64));
  EXPECT_TRUE(reaches("InA"));
  setenv("HOME", env.path("b").c_str(), 1);
  // A new HOME means a different hive, where InA does not exist.
  EXPECT_FALSE(reaches("InA"));
  ASSERT_TRUE(Key::Create(kCU, "InB", Flavour::k64));
  // The variable added again (a new entry at the end of the environment)
  // takes over; removed again, HOME counts again.
  setenv("KESTRUM_USER_REGISTRY", env.path("c.db").c_str(), 1);
  // KESTRUM_USER_REGISTRY takes precedence over HOME.
  EXPECT_FALSE(reaches("InB"));
  ASSERT_TRUE(Key::Create(kCU, "InC", Flavour::k64));
  unsetenv("KESTRUM_USER_REGISTRY");
  EXPECT_TRUE(reaches("InB"));
  // Removing another variable moves the entries after it; still the same hive.
  setenv("KS_TEST_SPACER", "1", 1);
  setenv("KESTRUM_USER_REGISTRY", env.path("c.db").c_str(), 1);
  EXPECT_TRUE(reaches("InC"));
  unsetenv("KS_TEST_SPACER");
  EXPECT_TRUE(reaches("InC"));
  // A putenv string edited in place names another file.
  static char entry[512];
  std::snprintf(entry, sizeof entry, "KESTRUM_USER_REGISTRY=%s", env.path("c.db").c_str());
  putenv(entry);
  EXPECT_TRUE(reaches("InC"));
  // Rewriting the buffer changes the variable with no call at all, and the next read must already
  // follow it.
  std::snprintf(entry, sizeof entry, "KESTRUM_USER_REGISTRY=%s", env.path("d.db").c_str());
  EXPECT_FALSE(reaches("InC"));
  // setenv replaces the entry so the environment no longer points into the static buffer.
  setenv("KESTRUM_USER_REGISTRY", env.path("hkcu.db").c_str(), 1);  // entry is ours no more
  if (oldHome.empty())
    unsetenv("HOME");
  else
    setenv("HOME", oldHome.c_str(), 1);
}

// A non-SQLite file at the hive name is refused with kBadDatabase on a read and a write, and its
// bytes are left unchanged.
TEST(Registry, FileThatIsNoHiveIsRefused) {
  kstest::TestEnv env;
  kstest::WriteFile(env.path("hklm.db"), std::string(8192, 'z'));
  EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kBadDatabase);
  EXPECT_EQ(kstest::ReadFile(env.path("hklm.db")), std::string(8192, 'z'));
}

// Another program's SQLite database named as the hive (a mistyped name) is
// refused with 1009 on a read and on a write, and left byte for byte (its -wal
// too); only an empty database is adopted.
TEST(Registry, AnotherProgramsDatabaseIsRefusedAndLeftAsItIs) {
  // The tagged and versioned cases set nonzero header fields without any tables, so they are
  // databases that are not empty yet not a hive.
  kstest::TestEnv env;
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"plain",
       "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES(1, 'x');"},
      {"wal", "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1);"},
      {"tagged", "PRAGMA application_id=42;"},
      {"versioned", "PRAGMA user_version=7;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hive = env.path(std::string(c.what) + ".db");
    // The sqlite3 shell builds each database; a nonzero exit stops the case.
    ASSERT_EQ(std::system(("sqlite3 '" + hive + "' \"" + c.sql + "\" >/dev/null").c_str()), 0);
    // Bytes before the look, compared afterwards to show that neither a read nor a write changed
    // the file.
    const std::string before = kstest::ReadFile(hive);
    ASSERT_FALSE(before.empty());
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_FALSE(Key::Open(kLM, "SOFTWARE", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_EQ(kstest::ReadFile(hive), before);
  }
  // Another program's database in WAL mode, with its -wal still there (its
  // program did not checkpoint): the look leaves both as they were.
  {
    const std::string hive = env.path("walkept.db");
    // no_ckpt_on_close keeps the shell from folding its -wal into the main file at exit, so a -wal
    // is left for the registry to find.
    ASSERT_EQ(std::system(("sqlite3 '" + hive +
                           "' '.dbconfig no_ckpt_on_close on' 'PRAGMA journal_mode=WAL' "
                           "'CREATE TABLE t(a)' 'INSERT INTO t VALUES(1)' >/dev/null")
                              .c_str()),
              0);
    const std::string before = kstest::ReadFile(hive), wal = kstest::ReadFile(hive + "-wal");
    // Without a -wal this block would check nothing beyond the cases above.
    ASSERT_FALSE(wal.empty()) << "the shell left no -wal";
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_FALSE(Key::Open(kLM, "SOFTWARE", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_EQ(kstest::ReadFile(hive), before);
    EXPECT_EQ(kstest::ReadFile(hive + "-wal"), wal);
  }
  // An empty database becomes a hive.
  const std::string hive = env.path("emptydb.db");
  // A database with no tables and no tags counts as empty and is adopted as a new hive.
  ASSERT_EQ(std::system(("sqlite3 '" + hive + "' 'PRAGMA user_version=0;' >/dev/null").c_str()), 0);
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  EXPECT_EQ(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64).SetDword("V", 1), 0u) << hive;
  // Back to the environment's own machine hive.
  setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);
}

// Only CreateHive makes the machine's hive (the installer's and the
// registry editor's first write): nothing at its name is a configuration that
// cannot be read (3, reported), on a read and on any other write, and nothing
// is made, not even its folder. The user's hive is made by the user's first
// write and read as empty until then. A file of no bytes where a hive is named
// is damage, on a read and on a write, and stays as it is. A hive is made whole
// under another name and linked into place, so no process meets a half-made
// one.
TEST(Registry, OnlyCreateHiveMakesTheMachineHiveAndAnEmptyFileIsNone) {
  // A missing machine hive is reported with kPathNotFound (3) by every reader and writer except
  // CreateHive, and nothing is created.
  kstest::TestEnv env;
  const std::string typo = env.path("typo/sub/hklm.db");
  setenv("KESTRUM_REGISTRY", typo.c_str(), 1);
  SetLastError(0);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kPathNotFound);
  EXPECT_EQ(CheckHive(kLM), err::kPathNotFound);
  EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kPathNotFound);
  EXPECT_EQ(ApplyChanges(kLM, {Change{Change::Kind::kCreateKey, "SOFTWARE\\X", "", kNone, {}}}),
            err::kPathNotFound);
  struct stat sb;
  // Not even the first missing folder is created by any of the calls above.
  EXPECT_NE(stat(env.path("typo").c_str(), &sb), 0) << "a read or write made the folder";
  const std::string events = kstest::ReadFile(env.eventLogPath());
  // The failure is also written to the event log with the hive name, its file and the status.
  EXPECT_NE(events.find("The registry hive HKEY_LOCAL_MACHINE (" + typo +
                        ") cannot be read: The system cannot find the path specified. (3)"),
            std::string::npos)
      << events;

  ASSERT_EQ(CreateHive(kLM), 0u);
  // A second CreateHive opens the existing hive and reports success.
  ASSERT_EQ(CreateHive(kLM), 0u);  // there already: opened, left as it is
  ASSERT_TRUE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\X", Flavour::k64));
  EXPECT_EQ(CheckHive(kLM), 0u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(env.path("typo/sub")))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the hive and possibly its WAL companions remain; the name a hive is built under before
  // being linked into place is gone.
  EXPECT_TRUE(left == std::vector<std::string>({"hklm.db"}) ||
              left == std::vector<std::string>({"hklm.db", "hklm.db-shm", "hklm.db-wal"}))
      << left.size() << " entries, first " << (left.empty() ? "" : left[0]);

  // The user's hive: a read finds nothing, a write makes it.
  const std::string user = env.path("user/hkcu.db");
  setenv("KESTRUM_USER_REGISTRY", user.c_str(), 1);
  // A user hive that is missing reads as kFileNotFound, and the read leaves no file behind.
  EXPECT_FALSE(Key::Open(kCU, "SOFTWARE", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kFileNotFound);
  EXPECT_NE(stat(user.c_str(), &sb), 0);
  // The first write makes the user hive, folders included.
  EXPECT_EQ(Make(kCU, "SOFTWARE\\Y").SetDword("V", 1), 0u);
  EXPECT_EQ(stat(user.c_str(), &sb), 0);
  setenv("KESTRUM_USER_REGISTRY", env.path("hkcu.db").c_str(), 1);

  const std::string empty = env.path("empty.db");
  // A zero-byte file is damage, not an empty database. Reads, writes and CreateHive all refuse it,
  // and it stays zero bytes.
  kstest::WriteFile(empty, "");
  setenv("KESTRUM_REGISTRY", empty.c_str(), 1);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kBadDatabase);
  EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kBadDatabase);
  EXPECT_EQ(CreateHive(kLM), err::kBadDatabase);
  ASSERT_EQ(stat(empty.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 0);
  setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);
}

// What stands at a hive's name and is no hive file is refused with 1009 by a
// read, a write and CreateHive alike, before anything opens it (a FIFO would
// hold the open), and is left as it is: nothing is made through a link that
// leads nowhere.
TEST(Registry, WhatIsNoRegularFileAtTheHiveNameIsRefusedUnopened) {
  kstest::TestEnv env;
  // The 20000-byte value makes the file big enough that cutting 1000 bytes in the "cut short" case
  // removes part of its data.
  ASSERT_EQ(Make(kLM, "SOFTWARE\\Sound").SetString("Text", std::string(20000, 'v')), 0u);
  const std::string sound = HiveFilePath(kLM);
  // A TRUNCATE checkpoint moves everything from the -wal into the main file, so copying only the
  // main file copies the data.
  ASSERT_EQ(
      std::system(("sqlite3 '" + sound + "' 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null").c_str()),
      0);
  const auto soundSize = std::filesystem::file_size(sound);
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }},
      {"device", [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
      {"dangling link",
       [](const std::string& p) {
         return symlink((p + ".unmounted/hklm.db").c_str(), p.c_str()) == 0;
       }},
      {"link loop", [](const std::string& p) { return symlink(p.c_str(), p.c_str()) == 0; }},
      {"cut short",
       [&](const std::string& p) {
         std::filesystem::copy_file(sound, p);
         return truncate(p.c_str(), static_cast<off_t>(soundSize - 1000)) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hive = env.path(std::string("case-") + c.what);
    ASSERT_TRUE(c.make(hive));
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Sound", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\X", Flavour::k64));
    EXPECT_EQ(GetLastError(), err::kBadDatabase);
    EXPECT_EQ(CreateHive(kLM), err::kBadDatabase);
    // Nothing was created through the dangling link's target, and no -wal was made beside the
    // name.
    EXPECT_EQ(access((hive + ".unmounted").c_str(), F_OK), -1);
    EXPECT_EQ(access((hive + "-wal").c_str(), F_OK), -1);
  }
  setenv("KESTRUM_REGISTRY", sound.c_str(), 1);
  struct stat sb;
  // lstat shows the FIFO is still a FIFO and was not replaced.
  ASSERT_EQ(lstat(env.path("case-fifo").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISFIFO(sb.st_mode));
  const std::string events = kstest::ReadFile(env.eventLogPath());
  // The refusal is also logged with the path.
  EXPECT_NE(events.find("(" + env.path("case-fifo") + ") cannot be read"), std::string::npos)
      << events;
}

TEST(Registry, WriteProtectedKeysRefuseWritesAndStayUnchanged) {
  kstest::TestEnv env;
  Key top = Make(kLM, "SOFTWARE\\Locked");
  Key child = Make(kLM, "SOFTWARE\\Locked\\Child");
  ASSERT_EQ(child.SetDword("Keep", 1), 0u);
  // Protecting the top key also covers Child, because a write is refused when the key or any of
  // its ancestors is protected.
  ASSERT_EQ(SetWriteProtected(kLM, "SOFTWARE\\Locked", true), 0u);
  // Snapshot taken before every refused attempt, compared afterwards.
  std::vector<std::string> before = Dump(kLM);

  SetLastError(0);
  EXPECT_EQ(child.SetDword("Keep", 2), err::kAccessDenied);
  EXPECT_EQ(GetLastError(), err::kAccessDenied);
  EXPECT_EQ(top.SetString("New", "x"), err::kAccessDenied);
  EXPECT_EQ(child.DeleteValue("Keep"), err::kAccessDenied);
  EXPECT_FALSE(Key::Create(kLM, "SOFTWARE\\Locked\\Child\\Grand", Flavour::k64));
  EXPECT_EQ(GetLastError(), err::kAccessDenied);
  EXPECT_EQ(DeleteKey(kLM, "SOFTWARE\\Locked\\Child", Flavour::k64, 0, true), err::kAccessDenied);
  // A protected key deep inside a tree blocks deleting the tree.
  EXPECT_EQ(DeleteKey(kLM, "SOFTWARE", Flavour::k64, 0, true), err::kAccessDenied);
  // A batch with one refused change leaves everything as it was.
  std::vector<Change> batch(2);
  batch[0].kind = Change::Kind::kSetValue;
  batch[0].path = "SOFTWARE\\Open";
  batch[0].name = "v";
  batch[0].type = kDword;
  batch[0].data = {1, 0, 0, 0};
  batch[1] = batch[0];
  batch[1].path = "SOFTWARE\\Locked\\Child";
  EXPECT_EQ(ApplyChanges(kLM, batch), err::kAccessDenied);
  // Reads still work.
  uint32_t v = 0;
  EXPECT_TRUE(child.GetDword("Keep", &v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(Dump(kLM), before);

  ASSERT_EQ(SetWriteProtected(kLM, "SOFTWARE\\Locked", false), 0u);
  EXPECT_EQ(child.SetDword("Keep", 2), 0u);
  // Protecting a key that does not exist gives kFileNotFound.
  EXPECT_EQ(SetWriteProtected(kLM, "SOFTWARE\\Nowhere", true), err::kFileNotFound);
}

// A batch runs its changes in order. Deleting a value under a missing key, or deleting a missing
// key, does not fail the batch.
TEST(Registry, ApplyChangesRunsInOrder) {
  kstest::TestEnv env;
  Key old = Make(kLM, "SOFTWARE\\Old\\Deep");
  ASSERT_EQ(old.SetDword("x", 1), 0u);
  std::vector<Change> batch(5);
  // SOFTWARE\Old still has the child Deep, so a kDeleteKey change in a batch deletes recursively.
  batch[0].kind = Change::Kind::kDeleteKey;
  batch[0].path = "SOFTWARE\\Old";
  batch[1].kind = Change::Kind::kSetValue;
  batch[1].path = "SOFTWARE\\New\\Sub";
  batch[1].name = "s";
  batch[1].type = kSz;
  batch[1].data = {'h', 'i', 0};
  batch[2].kind = Change::Kind::kDeleteValue;
  batch[2].path = "SOFTWARE\\Missing";
  batch[2].name = "y";
  batch[3].kind = Change::Kind::kCreateKey;
  // Stray separators are dropped, so this creates SOFTWARE\Empty.
  batch[3].path = "\\SOFTWARE\\\\Empty\\";
  batch[4].kind = Change::Kind::kDeleteKey;
  batch[4].path = "SOFTWARE\\NotThere";
  ASSERT_EQ(ApplyChanges(kLM, batch), 0u);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Old", Flavour::k64));
  std::string s;
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\New\\Sub", Flavour::k64).GetString("s", &s));
  EXPECT_EQ(s, "hi");
  EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\Empty", Flavour::k64));
}

// Runs fn in a child process; returns its exit status.
template <typename Fn>
pid_t Spawn(Fn fn) {
  // The child runs fn and leaves with _exit, so the parent's atexit handlers and static
  // destructors, gtest's included, do not run in the child. Only the low 8 bits of fn's result
  // reach the parent.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 100 plus the signal number, so it cannot be mistaken for a
  // small exit code from fn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
  kstest::TestEnv env;
  ASSERT_TRUE(Make(kLM, "SOFTWARE\\Shared"));  // the parent has the hive open before fork
  // Writer pairs share a key (w % 2), so two processes race to create the same key, with 300
  // values per key. Each value name is unique to its writer and index, so no write can overwrite
  // another's.
  constexpr int kWriters = 4, kPerWriter = 150;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pids.push_back(Spawn([w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string path = "SOFTWARE\\Shared\\W" + std::to_string(w % 2);
        Key k = Key::Create(kLM, path, Flavour::k64);
        if (!k) return 1;
        if (k.SetDword("v" + std::to_string(w) + "_" + std::to_string(i),
                       static_cast<uint32_t>(i)) != 0)
          return 2;
      }
      return 0;
    }));
  }
  // Every child must exit with 0; 1 or 2 would mean a create or set failed.
  for (pid_t p : pids) EXPECT_EQ(Wait(p), 0);
  for (int w = 0; w < kWriters; ++w) {
    Key k = Key::Open(kLM, "SOFTWARE\\Shared\\W" + std::to_string(w % 2), Flavour::k64);
    ASSERT_TRUE(k);
    for (int i = 0; i < kPerWriter; ++i) {
      uint32_t v = 0xFFFF;
      ASSERT_TRUE(k.GetDword("v" + std::to_string(w) + "_" + std::to_string(i), &v));
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

// A write by a child process must be visible to the parent's very next read, with no clock
// advance, even though the parent's reads were served from cache.
TEST(RegistryProcesses, WriteOfAnotherProcessIsSeenAtOnce) {
  kstest::TestEnv env;
  Key k = Make(kLM, "SOFTWARE\\Live");
  ASSERT_EQ(k.SetDword("Value", 1), 0u);
  for (uint32_t round = 2; round < 6; ++round) {
    uint32_t v = 0;
    // Read twice so the value is certainly served from this process's cache.
    ASSERT_TRUE(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v));
    ASSERT_TRUE(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v));
    ASSERT_EQ(v, round - 1);
    // Later is deleted at the end of each round, so a child must create it again each time.
    EXPECT_FALSE(Key::Open(kLM, "SOFTWARE\\Live\\Later", Flavour::k64));
    ASSERT_EQ(Wait(Spawn([round] {
                Key c = Key::Create(kLM, "SOFTWARE\\Live\\Later", Flavour::k64);
                Key live = Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64);
                return (c && live.SetDword("Value", round) == 0) ? 0 : 1;
              })),
              0);
    ASSERT_TRUE(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v));
    EXPECT_EQ(v, round);
    EXPECT_TRUE(Key::Open(kLM, "SOFTWARE\\Live\\Later", Flavour::k64));
    // Later has no children, so a non-recursive delete is enough to reset the round.
    ASSERT_EQ(DeleteKey(kLM, "SOFTWARE\\Live\\Later", Flavour::k64, 0, false), 0u);
  }
}

// A writer that is not this process's registry code: another program, another
// path to the same file, a backup restored over the hive.
TEST(RegistryProcesses, WritesByOtherProgramsAndPathsAreSeenAtOnce) {
  kstest::TestEnv env;
  // A symbolic link gives a second path to the same hive file.
  const std::string hive = env.path("hklm.db"), link = env.path("link.db");
  Key k = Make(kLM, "SOFTWARE\\Live");
  ASSERT_EQ(k.SetDword("Value", 1), 0u);
  ASSERT_EQ(symlink(hive.c_str(), link.c_str()), 0);
  const std::string backup = env.path("backup.db");
  // The backup is taken while Value is 1, so restoring it gives 1 whatever was written since; that
  // case therefore expects 1.
  ASSERT_EQ(std::system(("sqlite3 '" + hive + "' \".backup '" + backup + "'\"").c_str()), 0);

  auto sql = [](const std::string& file, const std::string& what) {
    return "sqlite3 '" + file + "' \"" + what + "\" >/dev/null";
  };
  // The value is written straight into the table by its folded name, as a little-endian DWORD.
  // %02x needs v below 256, and the values used here are 11, 21, 31 and 41.
  const std::string setTo = "UPDATE vals SET data = x'%02x000000' WHERE fname = 'VALUE'";
  struct Writer {
    const char* what;
    std::function<bool(uint32_t)> write;
    uint32_t expected;  // 0: the value written
  } writers[] = {
      {"sqlite3 shell",
       [&](uint32_t v) {
         char q[128];
         std::snprintf(q, sizeof q, setTo.c_str(), v);
         return std::system(sql(hive, q).c_str()) == 0;
       },
       0},
      {"sqlite3 through a symbolic link",
       [&](uint32_t v) {
         char q[128];
         std::snprintf(q, sizeof q, setTo.c_str(), v);
         return std::system(sql(link, q).c_str()) == 0;
       },
       0},
      {"this library through a symbolic link",
       [&](uint32_t v) {
         // The child takes a copy of the captures at fork, and only in the child is the hive named
         // through the link.
         return Wait(Spawn([&] {
                  setenv("KESTRUM_REGISTRY", link.c_str(), 1);
                  return Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).SetDword("Value", v) == 0
                             ? 0
                             : 1;
                })) == 0;
       },
       0},
      {"a restored backup",
       [&](uint32_t) { return std::system(sql(hive, ".restore '" + backup + "'").c_str()) == 0; },
       1},
  };
  uint32_t next = 10;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    ASSERT_EQ(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).SetDword("Value", next), 0u);
    uint32_t v = 0;
    // Read twice so the value is certainly served from this thread's cache.
    ASSERT_TRUE(k.GetDword("Value", &v));
    ASSERT_TRUE(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v));
    ASSERT_EQ(v, next);
    ASSERT_TRUE(w.write(next + 1));
    // Each round sets next (10, 20, 30, 40) through this library, then has the writer store next +
    // 1, unless the case fixes another expected value.
    const uint32_t expected = w.expected ? w.expected : next + 1;
    ASSERT_TRUE(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v));
    EXPECT_EQ(v, expected);
    // A key opened before the outside write must also see the new data.
    ASSERT_TRUE(k.GetDword("Value", &v));  // a key opened before the write
    EXPECT_EQ(v, expected);
    next += 10;
  }
}

// A hive written before names folded every Windows-1252 letter is converted on
// first use, values keeping their order; one whose names would collide under the
// new rule is left untouched and refused.
// A hive deleted (with its "-wal" and "-shm" files) and made anew by another
// process while this one uses it: this process follows the new file, its writes
// at once and its reads within the read check's second, and never removes the
// new hive's files when it lets go of the old one.
TEST(RegistryProcesses, AHiveDeletedAndMadeAnewIsFollowed) {
  // The hive files are removed and recreated by a child, as a separate file, while this process
  // still uses the old one.
  kstest::TestEnv env;
  const std::string hive = HiveFilePath(kLM);
  auto read = [] {
    uint32_t v = 0;
    Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).GetDword("Value", &v);
    return v;
  };
  auto remake = [&](uint32_t value) {
    // The main file and both companions are unlinked, so the child's CreateHive starts from
    // nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((hive + suffix).c_str());
    return Wait(Spawn([value] {
             // Made anew, as the registry editor makes it.
             return CreateHive(kLM) == 0 && Key::Create(kLM, "SOFTWARE\\Live", Flavour::k64)
                                                    .SetDword("Value", value) == 0
                        ? 0
                        : 1;
           })) == 0;
  };
  ASSERT_EQ(Make(kLM, "SOFTWARE\\Live").SetDword("Value", 1), 0u);
  ASSERT_EQ(read(), 1u);
  ASSERT_EQ(read(), 1u);  // served from this thread's cache

  // Reads notice the new file once the check is due.
  ASSERT_TRUE(remake(2));
  // Moves the test clock past the one-second interval after which reads check the hive file again.
  ksp::testclock::Advance(1001);
  uint32_t v = 0;
  // Up to 64 reads while the check takes effect; the value must come from the new file.
  for (int i = 0; i < 64 && v != 2; ++i) v = read();
  EXPECT_EQ(v, 2u);

  // A write goes to the file named now, at once.
  ASSERT_TRUE(remake(3));
  // No clock advance: a write goes to the file named now, and the read right after it also sees
  // the new hive's Value of 3.
  ASSERT_EQ(Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64).SetDword("Written", 4), 0u);
  EXPECT_EQ(read(), 3u);
  // A fresh process confirms that the write landed in the new file alongside its Value.
  EXPECT_EQ(Wait(Spawn([] {
              uint32_t w = 0, x = 0;
              Key k = Key::Open(kLM, "SOFTWARE\\Live", Flavour::k64);
              return k.GetDword("Written", &w) && w == 4 && k.GetDword("Value", &x) && x == 3 ? 0
                                                                                              : 1;
            })),
            0);
  // Letting go of the old hive must not remove the new hive's files.
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(access((hive + suffix).c_str(), F_OK), 0) << "the new hive's file " << suffix;
  // Puts the test clock back for later cases.
  ksp::testclock::Reset();
}

// Schema version 1 keeps no folded columns, compares names by ASCII-only NOCASE, and stores values
// WITHOUT ROWID keyed on (key, name).
TEST(Registry, HiveOfTheEarlierSchemaIsConverted) {
  kstest::TestEnv env;
  const std::string v1 =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
      " name TEXT NOT NULL COLLATE NOCASE, path TEXT NOT NULL COLLATE NOCASE UNIQUE,"
      " protected INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
      " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
      "INSERT INTO keys VALUES(1, 0, '', '', 0), (2, 1, 'SOFTWARE', 'SOFTWARE', 0),"
      " (3, 2, 'Caf\xc3\xa9', 'SOFTWARE\\Caf\xc3\xa9', 0);"
      "INSERT INTO vals VALUES(3, 'b', 4, x'02000000'), (3, 'A', 4, x'01000000');"
      "PRAGMA application_id=1263751751; PRAGMA user_version=1;";
  const std::string hive = env.path("v1.db");
  ASSERT_EQ(std::system(("sqlite3 '" + hive + "' \"" + v1 + "\" >/dev/null").c_str()), 0);
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  // Only the ASCII letters change case here; the two bytes after "CAF" are the ones stored.
  Key k = Key::Open(kLM, "software\\CAF\xc3\xa9", Flavour::k64);
  ASSERT_TRUE(k) << GetLastError();
  uint32_t v = 0;
  EXPECT_TRUE(k.GetDword("a", &v));
  EXPECT_EQ(v, 1u);
  std::string name;
  ASSERT_EQ(k.EnumValue(0, &name, nullptr, nullptr), 0u);
  // "A" lists first although "b" was inserted first.
  EXPECT_EQ(name, "A");
  ASSERT_EQ(k.SetDword("C", 3), 0u);
  // A value set after conversion lists after both converted values, at index 2.
  ASSERT_EQ(k.EnumValue(2, &name, nullptr, nullptr), 0u);
  EXPECT_EQ(name, "C");

  // The clash hive swaps the two value names for a pair of bytes that the new fold, shown in the
  // names case above, treats as one name. ASCII-only NOCASE let both rows exist.
  const std::string clash = env.path("clash.db");
  std::string v1clash = v1;
  // "(3, 'A'" is exactly 7 characters, the span replaced.
  v1clash.replace(v1clash.find("(3, 'A'"), 7, "(3, '\xc9'");
  v1clash.replace(v1clash.find("(3, 'b'"), 7, "(3, '\xe9'");
  ASSERT_EQ(std::system(("sqlite3 '" + clash + "' \"" + v1clash + "\" >/dev/null").c_str()), 0);
  setenv("KESTRUM_REGISTRY", clash.c_str(), 1);
  EXPECT_FALSE(Key::Open(kLM, "SOFTWARE", Flavour::k64));
  // The conversion would merge two names, so the hive is reported unusable.
  EXPECT_EQ(GetLastError(), err::kBadDatabase);
  std::string left;
  // Read with the sqlite3 shell: still schema version 1 with both values, so the failed conversion
  // changed nothing.
  FILE* p = popen(
      ("sqlite3 '" + clash + "' 'PRAGMA user_version; SELECT count(*) FROM vals;'").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[64];
  while (std::fgets(buf, sizeof buf, p)) left += buf;
  pclose(p);
  EXPECT_EQ(left, "1\n2\n");
  setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);
}

// Eight threads each open and read the same key 100 times, and the even-numbered threads also
// write their own value on each pass.
TEST(RegistryThreads, ReadersAndWritersInOneProcess) {
  kstest::TestEnv env;
  Key k = Make(kLM, "SOFTWARE\\Threads");
  ASSERT_EQ(k.SetDword("Counter", 0), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 100; ++i) {
        Key key = Key::Open(kLM, "SOFTWARE\\Threads", Flavour::k64);
        uint32_t v = 0;
        // An invalid key is a failure and skips the read.
        if (!key || !key.GetDword("Counter", &v)) ++failures;
        if (t % 2 == 0 && key.SetDword("T" + std::to_string(t), static_cast<uint32_t>(i)) != 0)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  uint32_t v = 0;
  for (int t = 0; t < 8; t += 2) {
    EXPECT_TRUE(k.GetDword("T" + std::to_string(t), &v));
    // Each writing thread's last write stored its final index, 99.
    EXPECT_EQ(v, 99u);
  }
}

// A module's thread detach runs while its thread ends, after the thread's
// C++ thread-local objects are gone; reading a setting there must still work.
uint32_t g_readInDestructor = 0;
// Runs as a thread-exit destructor, after the thread's C++ thread-local objects are gone, so the
// registry must still read from there.
void ReadSettingAtThreadEnd(void*) {
  Key key = Key::Open(kLM, "SOFTWARE\\AtExit", Flavour::k64);
  uint32_t v = 0;
  if (key && key.GetDword("Value", &v)) g_readInDestructor = v;
}

TEST(RegistryThreads, ReadsWhileTheThreadEnds) {
  kstest::TestEnv env;
  ASSERT_EQ(Make(kLM, "SOFTWARE\\AtExit").SetDword("Value", 42), 0u);
  pthread_key_t late;
  ASSERT_EQ(pthread_key_create(&late, ReadSettingAtThreadEnd), 0);
  std::thread t([late] {
    Key key = Key::Open(kLM, "SOFTWARE\\AtExit", Flavour::k64);
    uint32_t v = 0;
    EXPECT_TRUE(key.GetDword("Value", &v));
    // POSIX runs a key's destructor only for a non-null value, so a dummy non-null pointer is
    // stored.
    pthread_setspecific(late, reinterpret_cast<void*>(1));
  });
  // After join the destructor has run, so its result can be checked.
  t.join();
  pthread_key_delete(late);
  EXPECT_EQ(g_readInDestructor, 42u);
}

}  // namespace
