/*
 * Exercises the access-list checks against real POSIX access lists on a scratch file, which each
 * fixture creates and gives an extra entry for "nobody". The tests cover matching by SID and by
 * name, the text left for each failure, and registry keys checked through their hive file. They
 * also cover default entries on folders and the buffer rules of GetCurrentAccountName. They need
 * the external setfacl, chmod and chgrp tools, run through std::system, and they repoint
 * KESTRUM_REGISTRY inside one test.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ks_test_env.h"
#include "ksp/acl.h"
#include "ksp/registry.h"
#include "setupaid/setupaid.h"

namespace {

class AccessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = env.path("data.txt");
    std::ofstream(file) << "x";
    // Give "nobody" (uid 65534) its own entry.
    ASSERT_EQ(0, std::system(("setfacl -m u:nobody:r " + file).c_str()))
        << "setfacl (package acl) is needed";
  }
  kstest::TestEnv env;
  std::string file;
};

// "NOBODY" matches in the by-name form because names are compared without case; the test expects
// "Everyone" to find a matching SID on the file.
TEST_F(AccessListTest, AccountsNamedInTheAccessList) {
  std::string text;
  EXPECT_EQ(1, setupaid::CheckAccountInDacl("nobody", file.c_str(), text, false, nullptr));
  EXPECT_EQ(1, setupaid::CheckAccountInDacl("NOBODY", file.c_str(), text, true, nullptr));
  EXPECT_EQ(1, setupaid::CheckAccountSidInDacl("Everyone", file.c_str()));

  // An account that exists but has no entry: the summary names the count.
  ASSERT_EQ(0, std::system(("setfacl -b " + file + " && chmod 640 " + file).c_str()));
  // With extended entries removed and mode 640, the expected text reports 3 entries and no match.
  EXPECT_EQ(0, setupaid::CheckAccountInDacl("nobody", file.c_str(), text, false, nullptr));
  EXPECT_EQ(
      "Checked 3 Entries (ACEs) in the Access List (DACL), but could not find account SID that "
      "matches within any of them.",
      text);
  // By name against "localhost", the text starts with the resolved prefix, and the test expects
  // "Everyone" to be the last name listed before the count.
  EXPECT_EQ(0, setupaid::CheckAccountInDacl("nobody", file.c_str(), text, true, "localhost"));
  EXPECT_EQ(0u, text.find("Resolved against localhost finding ["));
  EXPECT_NE(std::string::npos, text.find("Everyone] 3 Entries"));
}

// "mail" is both a user and a group (a user private group): the check by SID
// and the check by name give the same answer for an entry of either, whatever
// the case of the name.
TEST_F(AccessListTest, ANameThatIsBothUserAndGroupMatchesTheSameWayInBothForms) {
  struct passwd* pw = getpwnam("mail");
  // Skipped on systems without both a user and a group named mail.
  if (!pw || !getgrnam("mail")) GTEST_SKIP() << "no user and group named mail";
  struct Case {
    const char* acl;  // setfacl entries besides the owner's
    int want;
  } cases[] = {{"g:mail:r", 1}, {"u:mail:r", 1}, {"u:mail:r,g:mail:r", 1}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl);
    // Every case starts from the same state: extended entries cleared, mode 640 and group root.
    // This way an entry for mail comes only from the case's own setfacl list, and the empty case
    // expects no match.
    std::string cmd = "setfacl -b " + file + " && chmod 640 " + file + " && chgrp root " + file;
    if (*c.acl) cmd += " && setfacl -m " + std::string(c.acl) + " " + file;
    ASSERT_EQ(0, std::system(cmd.c_str()));
    // Both spellings are tried in both forms; the same expected result must hold for all four
    // calls.
    for (const char* name : {"mail", "MAIL"}) {
      std::string text;
      EXPECT_EQ(c.want, setupaid::CheckAccountInDacl(name, file.c_str(), text, false, nullptr))
          << name;
      EXPECT_EQ(c.want, setupaid::CheckAccountInDacl(name, file.c_str(), text, true, nullptr))
          << name;
    }
  }
  std::vector<std::string> sids;
  ASSERT_TRUE(ksp::acl::LookupAccountNameSids("", "Mail", &sids));
  // A name that is both user and group resolves to two SIDs, the user form (S-1-22-1-uid) first
  // and the group form (S-1-22-2-gid) second, and a lookup of "Mail" yields both.
  EXPECT_EQ((std::vector<std::string>{"S-1-22-1-" + std::to_string(pw->pw_uid),
                                      "S-1-22-2-" + std::to_string(getgrnam("mail")->gr_gid)}),
            sids);
}

TEST_F(AccessListTest, FailuresAndTheirTexts) {
  std::string text;
  EXPECT_EQ(0,
            setupaid::CheckAccountInDacl("no-such-account-zz", file.c_str(), text, false, nullptr));
  EXPECT_EQ("WARNING: Account does not exist", text);

  // A missing file is no key, so the file-security text is chosen and kEFail is returned.
  EXPECT_EQ(setupaid::kEFail, setupaid::CheckAccountInDacl("root", env.path("missing").c_str(),
                                                           text, false, nullptr));
  EXPECT_EQ("Failed to get file security (GetFileSecurity::dwSizeNeeded=0)", text);
  EXPECT_EQ(setupaid::kEFail, setupaid::IsDaclCanonical(env.path("missing").c_str()));

  // A key that does not exist: 0, and the text stays as it was set first.
  EXPECT_EQ(0, setupaid::CheckAccountInDacl("root", "REG:HKLM::SOFTWARE\\NoSuchKey", text, false,
                                            nullptr));
  // A missing key returns before any text is written, so the initial text remains.
  EXPECT_EQ("Unspecified Error", text);
  EXPECT_EQ(0, setupaid::IsDaclCanonical("REG:SOFTWARE\\NoSuchKey"));
}

TEST_F(AccessListTest, RegistryKeysAreCheckedOnTheirHive) {
  ASSERT_TRUE(ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, "SOFTWARE\\Kestrum",
                                    ksp::reg::Flavour::k32));
  const std::string hive = ksp::reg::HiveFilePath(ksp::reg::Hive::kLocalMachine);
  // The entry is put on the hive file, not the key; the key checks below pass only because a key's
  // list is read from its hive.
  ASSERT_EQ(0, std::system(("setfacl -m u:nobody:r " + hive).c_str()));
  std::string a, b;
  // Both spellings name the same key.
  EXPECT_EQ(
      1, setupaid::CheckAccountInDacl("nobody", "REG:HKLM::SOFTWARE\\Kestrum", a, false, nullptr));
  EXPECT_EQ(1, setupaid::CheckAccountInDacl("nobody", "REG:SOFTWARE\\Kestrum", b, false, nullptr));
  EXPECT_EQ(1, setupaid::IsDaclCanonical("REG:HKLM::SOFTWARE\\Kestrum"));

  // A hive that cannot be read is no missing key: E_FAIL, and the text says why.
  std::ofstream(env.path("damaged.db")).close();
  setenv("KESTRUM_REGISTRY", env.path("damaged.db").c_str(), 1);
  EXPECT_EQ(setupaid::kEFail,
            setupaid::CheckAccountInDacl("nobody", "REG:SOFTWARE\\Kestrum", a, false, nullptr));
  EXPECT_EQ("Failed to open key: the registry hive cannot be read (1009)", a);
  EXPECT_EQ(setupaid::kEFail, setupaid::IsDaclCanonical("REG:HKLM::SOFTWARE\\Kestrum"));
  // Points the registry back at the real hive so later tests read it again.
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
}

TEST_F(AccessListTest, FoldersListTheirDefaultEntriesAfterTheirOwn) {
  const std::string dir = env.path("folder");
  std::filesystem::create_directory(dir);
  // setfacl -d adds a default entry, which ReadFileAcl reports as inheritOnly after the folder's
  // own entries.
  ASSERT_EQ(0, std::system(("setfacl -d -m u:nobody:rx " + dir).c_str()));
  std::vector<ksp::acl::Ace> aces;
  ASSERT_TRUE(ksp::acl::ReadFileAcl(dir, &aces));
  ASSERT_FALSE(aces.empty());
  EXPECT_FALSE(aces.front().inheritOnly);
  EXPECT_TRUE(aces.back().inheritOnly);
  // POSIX access lists have no inherited entries: always canonical.
  EXPECT_EQ(1, setupaid::IsDaclCanonical(dir.c_str()));
  std::string text;
  EXPECT_EQ(1, setupaid::CheckAccountInDacl("nobody", dir.c_str(), text, false, nullptr));
}

// Checks the name against the effective user and the domain against the local computer name; on
// success nameLength excludes the terminator.
TEST(AccountName, TheCurrentAccountAndTheLocalComputer) {
  char name[64], domain[64];
  DWORD nameLength = sizeof name, domainLength = sizeof domain;
  ASSERT_EQ(1, setupaid::GetCurrentAccountName(name, &nameLength, domain, &domainLength));
  EXPECT_EQ(std::string(getpwuid(geteuid())->pw_name), name);
  EXPECT_EQ(ksp::acl::LocalComputerName(), domain);
  EXPECT_EQ(std::strlen(name), nameLength);

  DWORD small = 1, room = sizeof domain;
  // A 1-byte name buffer is too short, so 0 is returned and small grows to the needed size.
  EXPECT_EQ(0, setupaid::GetCurrentAccountName(name, &small, domain, &room));
  EXPECT_GT(small, 1u);
  EXPECT_EQ("-42", setupaid::LongToString(-42));

  std::string sid;
  // Lookups are only answered for the local computer; root maps to S-1-22-1-0.
  EXPECT_FALSE(ksp::acl::LookupAccountName("elsewhere", "root", &sid));
  ASSERT_TRUE(ksp::acl::LookupAccountName("", "root", &sid));
  EXPECT_EQ("S-1-22-1-0", sid);
}

}  // namespace
