// logindbprov loaded the real way, against a scratch database of the MariaDB
// test server, the optprov stand-in for the logon options and a private PAM
// configuration whose user database holds the system accounts of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbprov_test.h"
#include "ks/records_login.h"
#include "ks_test_pam.h"
#include "ksp/fault.h"

namespace {

using namespace dbprovtest;

const std::string kAuthKey = std::string(kRoot) + "\\Providers\\Authentication";

LoginRecord Login(const std::string& user, const std::string& password,
                  const std::string& account = "SALES") {
  LoginRecord r{};
  Put(r.UserName, user);
  r.Status = 1;
  Put(r.Password, password);
  Put(r.Account, account);
  Put(r.Rights, "USER");
  Put(r.Description, "about " + user);
  return r;
}

// Criteria: the user (and password) only.
LoginRecord Ask(const std::string& user, const std::string& password = "",
                const std::string& account = "") {
  LoginRecord r{};
  Put(r.UserName, user);
  r.Status = -1;
  Put(r.Password, password);
  Put(r.Account, account);
  return r;
}

class LogindbprovTest : public ProviderTest {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    pam_.AddUser("bob@SALES", "winpw");
    pam_.AddUser("eve@CORP", "corppw");
    ASSERT_TRUE(pam_.WriteUsers());
    pam_.Service("kestrum-test", pam_.UserDbStack());
    SetString(kRoot, "Application Directory", kstest::BuildDir() + "/lib");
    SetString(kAuthKey, "PAM Service", "kestrum-test");
    SetString(kAuthKey, "PAM Configuration Directory", pam_.dir());
    setenv("KESTRUM_OPTIONS_FILE", env_.path("options.txt").c_str(), 1);
    Options("");
    Start("\\Providers\\Authentication", "lib64/logindbprov.so");
  }
  void Options(const std::string& lines) { kstest::WriteFile(env_.path("options.txt"), lines); }
  void Reload() {
    Free();
    Load("lib64/logindbprov.so");
  }
  std::string Stored(const std::string& user) {
    auto rows = Rows("SELECT Password FROM AUTH WHERE UserName='" + user + "'");
    return rows.empty() ? "?" : rows[0][0];
  }
  std::vector<std::string> Events(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& e : env_.events())
      if (e.find(part) != std::string::npos) found.push_back(e);
    return found;
  }

  kstest::pam::Config pam_{env_.path("pam")};
};

TEST_F(LogindbprovTest, PasswordsAreCodedUnderTheKeyAndChecked) {
  SetString(kAuthKey, "Encryption Key", "31337");
  const std::string thirty(30, 'p');
  auto joe = Login("joe", thirty);
  ASSERT_EQ(Call("LoginAdd", &joe), 1) << log_.All();
  EXPECT_EQ(std::string(joe.Password), thirty);  // the caller keeps the plain password
  EXPECT_EQ(Stored("joe").size(), 63u);
  EXPECT_EQ(Stored("joe").find("ppp"), std::string::npos);
  auto ann = Login("ann", "Secret");
  ASSERT_EQ(Call("LoginAdd", &ann), 1);

  auto check = Ask("joe", thirty);
  ASSERT_EQ(Call("LoginGet", &check), 1);
  EXPECT_EQ(std::string(check.Password), thirty);
  EXPECT_STREQ(check.Description, "about joe");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("joe", "wrong"))), 0);
  EXPECT_STREQ(check.Password, "wrong");                            // put back
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann", "secret"))), 0);  // byte for byte
  auto lookup = Ask("ann");
  ASSERT_EQ(Call("LoginGet", &lookup), 1);
  EXPECT_STREQ(lookup.Password, "Secret");

  // Longer than 30 characters: refused by every call that takes a password.
  auto longer = Login("max", std::string(31, 'p'));
  EXPECT_EQ(Call("LoginAdd", &longer), 0);
  EXPECT_EQ(Call("LoginGet", &longer), 0);
  EXPECT_EQ(Call("LoginEdit", &longer, &ann), 0);
  EXPECT_EQ(Call("LoginEdit", &(check = Ask("ann")), &longer), 0);
  EXPECT_EQ(Call("LoginRemove", &longer), 0);
  EXPECT_EQ(Call("LoginFindFirst", &longer), 0);
  // "=" in the password or the user name refuses the check.
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann", "Sec=ret"))), 0);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("a=nn"))), 0);

  // Edit leaves both records coded; the enumeration returns plain passwords.
  auto match = Ask("ann", "Secret");
  auto values = Login("ann", "NewSecret");
  ASSERT_EQ(Call("LoginEdit", &match, &values), 1);
  EXPECT_EQ(std::string(values.Password), Stored("ann"));
  EXPECT_NE(std::string(match.Password), "Secret");
  auto all = Ask("");
  std::vector<std::string> seen;
  for (int more = Call("LoginFindFirst", &all); more == 1; more = Call("LoginFindNext", &all))
    seen.push_back(std::string(all.UserName) + ":" + all.Password);
  EXPECT_EQ(seen, (std::vector<std::string>{"ann:NewSecret", "joe:" + thirty}));

  // A changed key: old rows no longer match, and a lookup of one gives no
  // answer rather than a password of "" (a login without a password); the
  // fetched row does not reach the caller.
  SetString(kAuthKey, "Encryption Key", "31338");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann", "NewSecret"))), 0);
  EXPECT_EQ(Call("LoginGet", &(lookup = Ask("ann"))), 0);
  EXPECT_STREQ(lookup.Password, "");
  EXPECT_STREQ(lookup.Description, "");
  EXPECT_EQ(lookup.Status, -1);
  // A tampered value reads as no password either.
  SetString(kAuthKey, "Encryption Key", "31337");
  ASSERT_TRUE(
      Sql("UPDATE AUTH SET Password=CONCAT(LEFT(Password, 10), 'x', SUBSTRING(Password, 12)) "
          "WHERE UserName='joe'"));
  EXPECT_EQ(Call("LoginGet", &(lookup = Ask("joe"))), 0);
  EXPECT_STREQ(lookup.Description, "");
  // A login stored without a password still reads as one.
  ASSERT_TRUE(Sql("INSERT INTO AUTH (UserName, Status, Password) VALUES ('nopw', 1, '')"));
  ASSERT_EQ(Call("LoginGet", &(lookup = Ask("nopw"))), 1);
  EXPECT_STREQ(lookup.Password, "");
  // An enumeration stops at the row it cannot read, as the lookup fails it,
  // rather than give "" (a login without a password) for it; that row never
  // reaches the caller's record, whether FindNext or FindFirst meets it, and
  // the event names it.
  seen.clear();
  for (int more = Call("LoginFindFirst", &(all = Ask(""))); more == 1;
       more = Call("LoginFindNext", &all))
    seen.push_back(std::string(all.UserName) + ":" + all.Password);
  EXPECT_EQ(seen, (std::vector<std::string>{"ann:NewSecret"}));
  EXPECT_STREQ(all.UserName, "ann");
  EXPECT_STREQ(all.Password, "NewSecret");
  const LoginRecord given = Ask("joe");
  all = given;
  EXPECT_EQ(Call("LoginFindFirst", &all), 0);
  EXPECT_EQ(std::memcmp(&all, &given, sizeof all), 0);
  EXPECT_EQ(Events("login (joe) cannot be read").size(), 2u);

  auto byName = Ask("joe", thirty);
  EXPECT_EQ(Call("LoginRemove", &(byName = Ask("ann", "NewSecret"))), 1);
  EXPECT_EQ(Count("AUTH"), "2");  // joe and nopw
}

TEST_F(LogindbprovTest, WithoutAKeyPasswordsStayPlainAndCaseFollowsTheSetting) {
  auto ann = Login("ann", "Secret");
  ASSERT_EQ(Call("LoginAdd", &ann), 1);
  EXPECT_EQ(Stored("ann"), "Secret");
  EXPECT_EQ(Events("Encryption Key").size(), 1u);  // reported once
  auto check = Ask("ann", "secret");
  EXPECT_EQ(Call("LoginGet", &check), 0);
  SetDword(kAuthKey, "Case sensitive passwords", 0);
  Reload();
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann", "secret"))), 1);
  EXPECT_STREQ(check.Password, "Secret");
  // The setting relaxes case only: trailing blanks still count, in a check
  // and as a criterion of the other calls.
  ASSERT_TRUE(Sql("INSERT INTO AUTH (UserName, Status, Password) VALUES ('nopw', 1, '')"));
  struct Blank {
    const char* user;
    const char* password;
    int found;
  };
  for (const Blank& b : {Blank{"ann", "SECRET", 1}, Blank{"ann", "secret   ", 0},
                         Blank{"ann", "Secret ", 0}, Blank{"nopw", " ", 0}, Blank{"nopw", "", 1}}) {
    SCOPED_TRACE(std::string(b.user) + " \"" + b.password + "\"");
    if (*b.password != '\0') {
      EXPECT_EQ(Call("LoginGet", &(check = Ask(b.user, b.password))), b.found);
    }
    auto all = Ask("", b.password);
    int rows = 0;
    for (int more = Call("LoginFindFirst", &all); more == 1;
         more = Call("LoginFindNext", &(all = Ask("", b.password))))
      rows += std::string(all.UserName) == b.user;
    EXPECT_EQ(rows, *b.password == '\0' ? 1 : b.found);
  }
  ASSERT_TRUE(Sql("DELETE FROM AUTH WHERE UserName = 'nopw'"));
  auto match = Ask("ann", "Secret"), values = Login("ann", "Other");
  ASSERT_EQ(Call("LoginEdit", &match, &values), 1);
  EXPECT_STREQ(match.Password, "Secret");                        // no key: unchanged
  EXPECT_EQ(Call("LoginEdit", &(match = Ask("")), &values), 0);  // no criteria: refused
}

TEST_F(LogindbprovTest, SystemLogonOutcomes) {
  SetString(kAuthKey, "Encryption Key", "k");
  Options(
      "0\tAUTH\tWindowsAuthenticationEnabled\t1\n"
      "1\tSALES\tWindowsAuthenticationEnabled\t1\n"
      "1\tCORP\tWindowsAuthenticationEnabled\t1\n"
      "1\tCORPMAP\tWindowsAuthenticationEnabled\t1\n"
      "1\tCORPMAP\tMappedDomainEnabled\t1\n"
      "1\tCORPMAP\tMappedDomain\tCORP\n"
      "1\tCORPMAP\tUPNEnabled\t1\n");
  // Valid system credentials, no row: 2; the postoffice comes from the user name.
  auto check = Ask("bob@SALES", "winpw");
  EXPECT_EQ(Call("LoginGet", &check), 2) << log_.All();
  EXPECT_STREQ(check.Account, "SALES");
  EXPECT_STREQ(check.Password, "winpw");
  // With a row: 1, whatever password is stored, and the caller's password back.
  auto bob = Login("bob@SALES", "dbpw");
  ASSERT_EQ(Call("LoginAdd", &bob), 1);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "winpw"))), 1);
  EXPECT_STREQ(check.Password, "winpw");
  // The domain is part of the identity: a mapped domain logs on as eve@CORP.
  EXPECT_EQ(Call("LoginGet", &(check = Ask("eve", "corppw", "CORPMAP"))), 2);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("eve", "corppw", "SALES"))), 0);

  // Refused by the system: the stored password decides, unless forced.
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "dbpw"))), 1);
  const auto refusals =
      Events("Windows Authentication for User (bob) on Domain (SALES) failed with error (1326)");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("\"id\":10000"), std::string::npos) << refusals[0];
  EXPECT_EQ(refusals[0].find("dbpw"), std::string::npos);
  Options(
      "0\tAUTH\tWindowsAuthenticationEnabled\t1\n1\tSALES\tWindowsAuthenticationEnabled\t1\n"
      "1\tSALES\tForceValidWindowsCredentials\t1\n");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "dbpw"))), 0);
  ksp::fault::Arm(ksp::fault::Op::kLogon, 1, 1311);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "winpw"))), 0);
  EXPECT_EQ(Events("failed with error (1311): There are currently no logon servers").size(), 1u);
  // The server's option off: no system logon, the stored password alone.
  Options("1\tSALES\tWindowsAuthenticationEnabled\t1\n1\tSALES\tForceValidWindowsCredentials\t1\n");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "winpw"))), 0);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "dbpw"))), 1);

  // "Log Auth Failures" 0: refusals are not reported.
  SetDword(kAuthKey, "Log Auth Failures", 0);
  Reload();
  Options("0\tAUTH\tWindowsAuthenticationEnabled\t1\n1\tSALES\tWindowsAuthenticationEnabled\t1\n");
  const size_t before = env_.events().size();
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob@SALES", "nope"))), 0);
  EXPECT_EQ(env_.events().size(), before);
}

// A user name or account that fills its field without a NUL is refused before
// any logon: the text never runs on into the password.
TEST_F(LogindbprovTest, UnterminatedNamesAreRefusedBeforeTheLogon) {
  Options("0\tAUTH\tWindowsAuthenticationEnabled\t1\n1\tSALES\tWindowsAuthenticationEnabled\t1\n");
  LoginRecord wideUser = Ask("", "TopSecretPw", "SALES");
  std::memset(wideUser.UserName, 'u', sizeof wideUser.UserName);
  LoginRecord wideAccount = Ask("bob@SALES", "TopSecretPw");
  std::memset(wideAccount.Account, 'S', sizeof wideAccount.Account);
  for (LoginRecord* r : {&wideUser, &wideAccount}) {
    EXPECT_EQ(Call("LoginGet", r), 0);
    EXPECT_EQ(std::string(r->Password), "TopSecretPw");
  }
  for (const auto& e : env_.events()) EXPECT_EQ(e.find("TopSecretPw"), std::string::npos) << e;
  EXPECT_TRUE(Events("Windows Authentication").empty());
}

// A mapping switched on without a domain keeps the postoffice as the domain:
// a bare name would be one of the host's own accounts.
TEST_F(LogindbprovTest, AMappedDomainLeftEmptyKeepsThePostoffice) {
  pam_.AddUser("carl", "hostpw");
  ASSERT_TRUE(pam_.WriteUsers());
  Options(
      "0\tAUTH\tWindowsAuthenticationEnabled\t1\n1\tSALES\tWindowsAuthenticationEnabled\t1\n"
      "1\tSALES\tMappedDomainEnabled\t1\n1\tSALES\tMappedDomain\t\n");
  auto check = Ask("carl", "hostpw", "SALES");
  EXPECT_EQ(Call("LoginGet", &check), 0);
  EXPECT_EQ(Events("User (carl) on Domain (SALES) failed").size(), 1u);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("bob", "winpw", "SALES"))), 2);
}

// A key that is set but cannot be used never lets a password criterion drop
// or a password be stored in the clear: every call that codes fails, and the
// failure is reported once.
class LogindbprovUnusableKeyTest : public LogindbprovTest {
 protected:
  void SetUp() override {
    // Before anything in this process starts OpenSSL: a configuration that
    // loads the legacy provider only (no AES-256-SIV, no HKDF).
    kstest::WriteFile(env_.path("openssl.cnf"),
                      "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                      "[provider_sect]\nlegacy = legacy_sect\n[legacy_sect]\nactivate = 1\n");
    setenv("OPENSSL_CONF", env_.path("openssl.cnf").c_str(), 1);
    LogindbprovTest::SetUp();
  }
  void TearDown() override {
    LogindbprovTest::TearDown();
    unsetenv("OPENSSL_CONF");
  }
};

TEST_F(LogindbprovUnusableKeyTest, WithoutTheCipherEveryCallFails) {
  SetString(kAuthKey, "Encryption Key", "31337");
  ASSERT_TRUE(
      Sql("INSERT INTO AUTH (UserName, Status, Password, Account) VALUES ('ann', 1, '1stored', "
          "'SALES')"));
  auto joe = Login("joe", "Secret");
  EXPECT_EQ(Call("LoginAdd", &joe), 0);
  EXPECT_STREQ(joe.Password, "Secret");
  EXPECT_EQ(Count("AUTH", "UserName='joe'"), "0");
  auto check = Ask("ann", "WrongPw");
  EXPECT_EQ(Call("LoginGet", &check), 0);
  EXPECT_STREQ(check.Password, "WrongPw");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann"))), 0);  // the stored one cannot be read
  EXPECT_STREQ(check.Password, "");
  EXPECT_STREQ(check.Account, "");  // the fetched row stays out of the record
  EXPECT_EQ(check.Status, -1);
  auto match = Ask("ann", "WrongPw"), values = Login("ann", "Changed");
  EXPECT_EQ(Call("LoginEdit", &match, &values), 0);
  EXPECT_EQ(Call("LoginRemove", &(match = Ask("ann", "WrongPw"))), 0);
  EXPECT_EQ(Call("LoginFindFirst", &(check = Ask(""))), 0);
  EXPECT_EQ(Rows("SELECT UserName, Password FROM AUTH"),
            (std::vector<std::vector<std::string>>{{"ann", "1stored"}}));
  EXPECT_TRUE(Events("Encryption Key\" is set").empty());  // never "no key"
  EXPECT_EQ(Events("OpenSSL offers no AES-256-SIV or HKDF").size(), 1u);
}

TEST_F(LogindbprovTest, AKeyTooLongToReadIsNoPlainText) {
  SetString(kAuthKey, "Encryption Key", std::string(1500, 'k'));
  ASSERT_TRUE(
      Sql("INSERT INTO AUTH (UserName, Status, Password, Account) VALUES ('ann', 1, '1stored', "
          "'SALES')"));
  auto joe = Login("joe", "Secret");
  EXPECT_EQ(Call("LoginAdd", &joe), 0);
  EXPECT_EQ(Count("AUTH", "UserName='joe'"), "0");
  auto check = Ask("ann", "WrongPw");
  EXPECT_EQ(Call("LoginGet", &check), 0);
  auto match = Ask("ann", "WrongPw"), values = Login("ann", "Changed");
  EXPECT_EQ(Call("LoginEdit", &match, &values), 0);
  EXPECT_EQ(Call("LoginRemove", &(match = Ask("ann", "WrongPw"))), 0);
  EXPECT_EQ(Count("AUTH", "Password='1stored'"), "1");
  EXPECT_EQ(Events("longer than 1023 characters").size(), 1u);
  EXPECT_TRUE(Events("no \"Encryption Key\" is set").empty());
}

// The key is read anew by every call: when its hive cannot be read at a call
// (here the registry then names a damaged file), that is neither "no key" nor
// the old key: every call that codes or decodes a password fails.
TEST_F(LogindbprovTest, AKeyWhoseHiveCannotBeReadCodesNothing) {
  SetString(kAuthKey, "Encryption Key", "31337");
  auto ann = Login("ann", "Secret");
  ASSERT_EQ(Call("LoginAdd", &ann), 1);
  const std::string stored = Stored("ann");
  const std::string hive = std::getenv("KESTRUM_REGISTRY");
  kstest::WriteFile(env_.path("damaged.db"), "");
  setenv("KESTRUM_REGISTRY", env_.path("damaged.db").c_str(), 1);
  auto joe = Login("joe", "Secret");
  EXPECT_EQ(Call("LoginAdd", &joe), 0);
  auto check = Ask("ann", "Secret");
  EXPECT_EQ(Call("LoginGet", &check), 0);
  EXPECT_EQ(Call("LoginGet", &(check = Ask("ann"))), 0);  // the stored one cannot be read
  EXPECT_STREQ(check.Password, "");
  auto match = Ask("ann", "Secret"), values = Login("ann", "Changed");
  EXPECT_EQ(Call("LoginEdit", &match, &values), 0);
  EXPECT_EQ(Call("LoginRemove", &(match = Ask("ann", "Secret"))), 0);
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  EXPECT_EQ(Rows("SELECT UserName, Password FROM AUTH"),
            (std::vector<std::vector<std::string>>{{"ann", stored}}));
  EXPECT_EQ(Events("cannot be coded: the registry hive that holds").size(), 1u);
  EXPECT_TRUE(Events("no \"Encryption Key\" is set").empty());
}

// A credential check compares the user name and the password literally:
// "(Nil)" is a password like any other, and a check without a user name
// matches no login, with or without a key and whatever the case setting.
TEST_F(LogindbprovTest, CredentialChecksTakeNilLiterally) {
  struct Setup {
    const char* key;
    uint32_t caseSensitive;
  };
  for (const Setup setup : {Setup{nullptr, 1}, Setup{"31337", 1}, Setup{nullptr, 0}}) {
    SCOPED_TRACE(std::string(setup.key ? "key" : "no key") + ", case " +
                 std::to_string(setup.caseSensitive));
    ASSERT_TRUE(Sql("DELETE FROM AUTH"));
    if (setup.key)
      SetString(kAuthKey, "Encryption Key", setup.key);
    else
      kstest::reg::LocalMachineKey(kAuthKey).DeleteValue("Encryption Key");
    SetDword(kAuthKey, "Case sensitive passwords", setup.caseSensitive);
    Reload();
    auto joe = Login("joe", "RightPw1"), nil = Login("nil", "(Nil)");
    ASSERT_EQ(Call("LoginAdd", &joe), 1) << log_.All();
    ASSERT_EQ(Call("LoginAdd", &nil), 1) << log_.All();

    auto check = Ask("joe", "(Nil)");
    EXPECT_EQ(Call("LoginGet", &check), 0);
    EXPECT_STREQ(check.Password, "(Nil)");  // never joe's password
    for (const char* anyone : {"(Nil)", ""}) {
      EXPECT_EQ(Call("LoginGet", &(check = Ask(anyone, "RightPw1"))), 0) << anyone;
      EXPECT_STREQ(check.UserName, anyone);
      EXPECT_STREQ(check.Description, "");
    }
    EXPECT_EQ(Call("LoginGet", &(check = Ask("nil", "(Nil)"))), 1);
    EXPECT_EQ(Call("LoginGet", &(check = Ask("nil", "other"))), 0);
    EXPECT_EQ(Call("LoginGet", &(check = Ask("joe", "RightPw1"))), 1);
    EXPECT_STREQ(check.Description, "about joe");
  }
}

// A present "Encryption Key" that is not a text is no key: every call that
// codes fails, nothing is stored or compared in the clear, and the event says
// why instead of "no key is set".
TEST_F(LogindbprovTest, AKeyThatIsNoTextCodesNothing) {
  ASSERT_TRUE(
      Sql("INSERT INTO AUTH (UserName, Status, Password, Account) VALUES ('ann', 1, 'PlainPw', "
          "'SALES')"));
  auto dword = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  struct Value {
    const char* name;
    uint32_t type;
    std::string bytes;
  };
  const Value values[] = {
      {"REG_DWORD 256", ksp::reg::kDword, dword(256)},
      {"REG_DWORD 0", ksp::reg::kDword, dword(0)},
      {"REG_DWORD 12345", ksp::reg::kDword, dword(12345)},
      {"REG_BINARY from a zero byte", ksp::reg::kBinary, std::string("\0key", 4)},
      {"REG_BINARY", ksp::reg::kBinary, "key"},
      {"REG_EXPAND_SZ", ksp::reg::kExpandSz, std::string("key\0", 4)},
      {"REG_MULTI_SZ", ksp::reg::kMultiSz, std::string("key\0\0", 5)},
      {"REG_QWORD", ksp::reg::kQword, std::string(8, '\1')},
      {"REG_SZ with a NUL inside", ksp::reg::kSz, std::string("ke\0y\0", 5)},
      {"REG_SZ from a NUL", ksp::reg::kSz, std::string("\0key\0", 5)},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(kstest::reg::LocalMachineKey(kAuthKey).Set("Encryption Key", v.type, v.bytes.data(),
                                                         static_cast<uint32_t>(v.bytes.size())),
              0u);
    auto joe = Login("joe", "Secret");
    EXPECT_EQ(Call("LoginAdd", &joe), 0);
    EXPECT_STREQ(joe.Password, "Secret");
    auto check = Ask("ann", "PlainPw");
    EXPECT_EQ(Call("LoginGet", &check), 0);
    EXPECT_EQ(Call("LoginGet", &(check = Ask("ann"))), 0);
    EXPECT_STREQ(check.Password, "");
    auto match = Ask("ann", "PlainPw"), values = Login("ann", "Changed");
    EXPECT_EQ(Call("LoginEdit", &match, &values), 0);
    EXPECT_EQ(Call("LoginRemove", &(match = Ask("ann", "PlainPw"))), 0);
  }
  EXPECT_EQ(Rows("SELECT UserName, Password FROM AUTH"),
            (std::vector<std::vector<std::string>>{{"ann", "PlainPw"}}));
  EXPECT_EQ(Events("is not a text").size(), 1u);
  EXPECT_TRUE(Events("no \"Encryption Key\" is set").empty());
  // An empty text is no key at all: plain again.
  ASSERT_EQ(kstest::reg::LocalMachineKey(kAuthKey).Set("Encryption Key", ksp::reg::kSz, "", 1), 0u);
  auto check = Ask("ann", "PlainPw");
  EXPECT_EQ(Call("LoginGet", &check), 1);
}

TEST_F(LogindbprovTest, DatabaseFailures) {
  ASSERT_TRUE(Sql("DROP TABLE AUTH"));
  auto joe = Login("joe", "pw");
  auto check = Ask("joe", "pw");
  EXPECT_EQ(Call("LoginGet", &check), -1);
  EXPECT_STREQ(check.Password, "pw");
  EXPECT_EQ(Call("LoginAdd", &joe), 0);
  EXPECT_EQ(Call("LoginRemove", &joe), 0);
  EXPECT_EQ(Call("LoginFindFirst", &(check = Ask(""))), 0);
  Free();
  PointAtNothing();
  Load("lib64/logindbprov.so");
  EXPECT_EQ(Call("LoginGet", &(check = Ask("joe", std::string(31, 'x')))),
            -1);  // the connection first
  EXPECT_EQ(Call("LoginAdd", &joe), 0);
  EXPECT_EQ(Call("LoginEdit", &joe, &joe), 0);
  EXPECT_EQ(Call("LoginFindFirst", &(check = Ask(""))), 0);
}

}  // namespace
