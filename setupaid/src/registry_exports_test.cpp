/*
 * Checks the registry exports against the test hives: which view a write lands in, how each root
 * maps to a hive and prefix, what null values, existing keys and write-protected keys give, and
 * that the time export brackets the clock. Values are read back through the 64-bit view, so the
 * literal path shows where a write landed.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "ks_test_env.h"
#include "ksp/registry.h"
#include "setupaid/setupaid.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

HKEY Root(uint32_t value) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value)); }
// The same root as a 64-bit caller's sign-extended handle value.
HKEY SignExtended(uint32_t value) {
  // 0x80000002 becomes 0xFFFFFFFF80000002 on a 64-bit build; the export keeps only the low 32
  // bits, so both forms name the same hive.
  return reinterpret_cast<HKEY>(
      static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(value))));
}
const HKEY kHklm = Root(0x80000002u);
const HKEY kHkcu = Root(0x80000001u);
const HKEY kHkcr = Root(0x80000000u);

// The 64-bit flavour reads paths as written, with no Wow6432Node redirection; an absent key or
// value gives "<missing>".
std::string ReadLiteral(Hive hive, const char* path, const char* name) {
  Key k = Key::Open(hive, path, Flavour::k64);
  std::string v;
  if (!k || !k.GetString(name, &v)) return "<missing>";
  return v;
}

class SetupRegistryTest : public ::testing::Test {
 protected:
  kstest::TestEnv env;
};

TEST_F(SetupRegistryTest, TheViewChoiceDecidesWhereValuesLand) {
  // use64 writes the literal path a 64-bit process reads; 0 lands under Wow6432Node.
  EXPECT_EQ(1, SetRegistryString3264(kHklm, "SOFTWARE\\Kestrum\\Kestrum", "Root", "/opt/a", 1));
  // The same path with use64 0 lands under Wow6432Node and leaves the 64-bit value "/opt/a"
  // untouched.
  EXPECT_EQ(1, SetRegistryString3264(kHklm, "SOFTWARE\\Kestrum\\Kestrum", "Root", "/opt/b", 0));
  EXPECT_EQ("/opt/a", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Kestrum\\Kestrum", "Root"));
  EXPECT_EQ("/opt/b",
            ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", "Root"));

  EXPECT_EQ(1, SetRegistryWord3264(SignExtended(0x80000002u), "SOFTWARE\\Kestrum\\Kestrum", "Port",
                                   8081, 1));
  uint32_t port = 0;
  ASSERT_TRUE(Key::Open(Hive::kLocalMachine, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k64)
                  .GetDword("Port", &port));
  EXPECT_EQ(8081u, port);

  // A key only the 64-bit view holds does not exist for the 32-bit view.
  EXPECT_EQ(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Only64", nullptr, 1));
  // RegistryKeyExists looks in the 32-bit view, which cannot see a key made only in the 64-bit
  // one, while Only32 is found both redirected and by its literal Wow6432Node path.
  EXPECT_EQ(0, RegistryKeyExists("SOFTWARE\\Only64"));
  EXPECT_EQ(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Only32", nullptr, 0));
  EXPECT_EQ(1, RegistryKeyExists("SOFTWARE\\Only32"));
  EXPECT_EQ(1, RegistryKeyExists("SOFTWARE\\Wow6432Node\\Only32"));
}

TEST_F(SetupRegistryTest, NullValuesAndExistingKeys) {
  // A null value still creates the key and reports success, but writes no value.
  EXPECT_EQ(1, SetRegistryString3264(kHkcu, "Software\\Setup\\Empty", "Name", nullptr, 0));
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "Software\\Setup\\Empty", Flavour::k64));
  EXPECT_EQ("<missing>", ReadLiteral(Hive::kCurrentUser, "Software\\Setup\\Empty", "Name"));

  ASSERT_EQ(1, SetRegistryString3264(kHklm, "SOFTWARE\\Keep", "Value", "kept", 1));
  // Creating an existing key returns 0 and keeps its values; the default value is written only
  // when text is given.
  EXPECT_EQ(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Keep", nullptr, 1));
  EXPECT_EQ("kept", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Keep", "Value"));
  EXPECT_EQ("<missing>", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Keep", ""));
  EXPECT_EQ(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Keep", "default text", 1));
  EXPECT_EQ("default text", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Keep", ""));
  EXPECT_EQ("kept", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Keep", "Value"));

  // Classes live under HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
  EXPECT_EQ(1, SetRegistryString3264(kHkcr, ".ksm", "", "Kestrum.Message", 1));
  // The classes root is stored under the machine hive's SOFTWARE\Classes prefix.
  EXPECT_EQ("Kestrum.Message", ReadLiteral(Hive::kLocalMachine, "SOFTWARE\\Classes\\.ksm", ""));
}

TEST_F(SetupRegistryTest, FailedWritesReportFailure) {
  ASSERT_EQ(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Locked", nullptr, 1));
  ASSERT_EQ(0u, ksp::reg::SetWriteProtected(Hive::kLocalMachine, "SOFTWARE\\Locked", true));
  // Under a write-protected key, creating a child or writing a value fails: the Set exports give 0
  // and CreateEmptyKey3264 a nonzero status.
  EXPECT_EQ(0, SetRegistryWord3264(kHklm, "SOFTWARE\\Locked\\Below", "N", 1, 1));
  EXPECT_EQ(0, SetRegistryWord3264(kHklm, "SOFTWARE\\Locked", "N", 1, 1));
  EXPECT_EQ(0, SetRegistryString3264(kHklm, "SOFTWARE\\Locked", "S", "x", 1));
  EXPECT_NE(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Locked", "x", 1));
  EXPECT_NE(0, CreateEmptyKey3264(kHklm, "SOFTWARE\\Locked\\Below", nullptr, 1));

  // A root that names no hive.
  EXPECT_EQ(0, SetRegistryWord3264(Root(0x80000005u), "X", "N", 1, 0));
  // An unknown root gives the invalid-handle status, expected here as 6.
  EXPECT_EQ(6, CreateEmptyKey3264(Root(0x12345u), "X", nullptr, 0));
}

TEST(SetupTime, GetTimeAsLongIsTheLow32BitsOfNow) {
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  // Cast to 32 bits and compared between two reads of the clock.
  const uint32_t got = static_cast<uint32_t>(GetTimeAsLong());
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

}  // namespace
