// smtpdbprov loaded the real way, against a scratch database of the MariaDB
// test server.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_smtp.h"

namespace {

using namespace dbprovtest;

// Builds a fully filled access rule. Status is 1, Account is the SALES postoffice inserted in
// SetUp, and the access right defaults to "RELAY", so a test varies only the mode and the mask.
SMTPAccessRecord Rule(int32_t mode, const std::string& mask, const std::string& right = "RELAY") {
  SMTPAccessRecord r{};
  r.Mode = mode;
  Put(r.AddressMask, mask);
  r.Status = 1;
  Put(r.Account, "SALES");
  Put(r.AccessRight, right);
  return r;
}

// The tests use this record as criteria that set no condition: Mode and Status are -1 and every
// text is zeroed. Callers then set only the fields that should be matched.
SMTPAccessRecord AnyRule() {
  SMTPAccessRecord r{};
  r.Mode = -1;
  r.Status = -1;
  return r;
}

// Each integer field gets a distinct value from 1 to 6, so the round trip can tell swapped columns
// apart. The texts derive from the name: "a.com" gives "relay.a.com", "up.a.com" and
// "alias.a.com".
SMTPDomainRecord Domain(const std::string& name, const std::string& account = "SALES") {
  SMTPDomainRecord d{};
  Put(d.DomainName, name);
  d.Status = 1;
  d.RedirectionStatus = 2;
  Put(d.RedirectionHosts, "relay." + name);
  Put(d.Account, account);
  d.RetainMode = 3;
  d.PollForMessages = 4;
  Put(d.UpStreamHost, "up." + name);
  d.PollInterval = 5;
  d.AliasMode = 6;
  Put(d.AliasValue, "alias." + name);
  return d;
}

// Status and RedirectionStatus are -1 and the texts are empty, so the tests use this as criteria
// that match any domain until a field is set.
SMTPDomainRecord AnyDomain() {
  SMTPDomainRecord d{};
  d.Status = d.RedirectionStatus = -1;
  return d;
}

SMTPBlacklistRecord Ban(const std::string& target, const std::string& banned) {
  SMTPBlacklistRecord b{};
  Put(b.TargetDomainName, target);
  Put(b.BannedDomainName, banned);
  b.Status = 1;
  Put(b.Account, "SALES");
  return b;
}

class SmtpdbprovTest : public ProviderTest {
 protected:
  // Start builds the scratch database, points the SMTP family at it and loads the library in the
  // default per-operation connection mode.
  void SetUp() override {
    KS_REQUIRE_DB();
    Start("\\Connectors\\SMTP\\Providers\\Configuration", "lib64/smtpdbprov.so");
    // The postoffices the domains, rules and blacklists belong to.
    ASSERT_TRUE(
        Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES "
            "('Sales', 1, 'SALES'), ('Support', 1, 'SUPPORT'), ('Other', 1, 'OTHER')"));
  }
  // The masks an access enumeration returns, each FindNext given the first criteria.
  std::vector<std::string> Masks(const SMTPAccessRecord& criteria) {
    std::vector<std::string> masks;
    SMTPAccessRecord r = criteria;
    for (int more = Call("SMTPAccessFindFirst", &r); more == 1;
         more = Call("SMTPAccessFindNext", &(r = criteria)))
      masks.push_back(r.AddressMask + std::string("/") + std::to_string(r.Mode));
    return masks;
  }
  void AddRules(std::initializer_list<SMTPAccessRecord> rules) {
    // Because this helper returns void, a failed ASSERT ends only the helper. The provider's log
    // is printed with the failure.
    for (auto r : rules) ASSERT_EQ(Call("SMTPAccessAdd", &r), 1) << log_.All();
  }
};

TEST_F(SmtpdbprovTest, DomainsRoundTripEditAndEnumerate) {
  for (auto d : {Domain("a.com"), Domain("b.com", "SUPPORT"), Domain("c.com")})
    ASSERT_EQ(Call("SMTPDomainAdd", &d), 1) << log_.All();
  auto dup = Domain("a.com");
  EXPECT_EQ(Call("SMTPDomainAdd", &dup), 1);  // the same domain again: there already, no new row
  EXPECT_EQ(Count("DOMAIN"), "3");

  // The lookup ignores case: "B.COM" finds the row stored as "b.com", and the record comes back
  // with the stored spelling.
  auto got = AnyDomain();
  Put(got.DomainName, "B.COM");
  ASSERT_EQ(Call("SMTPDomainGet", &got), 1);
  const auto want = Domain("b.com", "SUPPORT");
  EXPECT_STREQ(got.DomainName, "b.com");
  EXPECT_EQ(std::vector<int32_t>({got.Status, got.RedirectionStatus, got.RetainMode,
                                  got.PollForMessages, got.PollInterval, got.AliasMode}),
            std::vector<int32_t>({1, 2, 3, 4, 5, 6}));
  EXPECT_STREQ(got.RedirectionHosts, want.RedirectionHosts);
  EXPECT_STREQ(got.UpStreamHost, want.UpStreamHost);
  EXPECT_STREQ(got.AliasValue, want.AliasValue);
  // A miss returns 0 and leaves the name in the record as it was given.
  auto none = AnyDomain();
  Put(none.DomainName, "x.com");
  EXPECT_EQ(Call("SMTPDomainGet", &none), 0);
  EXPECT_STREQ(none.DomainName, "x.com");

  // Integers of -1 keep their columns; texts are always written.
  auto match = AnyDomain();
  Put(match.DomainName, "a.com");
  // Status -1 keeps the stored 1, PollInterval 77 is written and the empty UpStreamHost is stored
  // as empty. The row then reads {"1", "77", ""}.
  auto values = Domain("a.com");
  values.Status = -1;
  values.PollInterval = 77;
  Put(values.UpStreamHost, "");
  ASSERT_EQ(Call("SMTPDomainEdit", &match, &values), 1);
  EXPECT_EQ(
      Rows("SELECT Status, PollInterval, UpStreamHost FROM DOMAIN WHERE DomainName='a.com'")[0],
      (std::vector<std::string>{"1", "77", ""}));
  auto any = AnyDomain();
  EXPECT_EQ(Call("SMTPDomainEdit", &any, &values), 0);  // no criteria: refused
  // The refused edit changed nothing: only a.com carries 77.
  EXPECT_EQ(Count("DOMAIN", "PollInterval=77"), "1");

  // Enumeration by last ID: criteria from each call; after the end it stays at 0.
  auto sales = AnyDomain();
  Put(sales.Account, "SALES");
  auto r = sales;
  std::vector<std::string> names;
  // Only the SALES domains a.com and c.com come back, in insertion order; b.com belongs to
  // SUPPORT.
  for (int more = Call("SMTPDomainFindFirst", &r); more == 1;
       more = Call("SMTPDomainFindNext", &(r = sales)))
    names.push_back(r.DomainName);
  EXPECT_EQ(names, (std::vector<std::string>{"a.com", "c.com"}));
  EXPECT_EQ(Call("SMTPDomainFindNext", &(r = sales)), 0);
  // A returned row passed back unchanged narrows the match to its values.
  ASSERT_EQ(Call("SMTPDomainFindFirst", &(r = sales)), 1);
  // r now holds all of a.com's values, and as criteria they match a.com alone, so there is no next
  // row.
  EXPECT_EQ(Call("SMTPDomainFindNext", &r), 0);

  // Removing by the SALES criteria deletes both SALES domains and leaves b.com. Unlike Edit, a
  // Remove with no criteria at all deletes every row.
  EXPECT_EQ(Call("SMTPDomainRemove", &sales), 1);
  EXPECT_EQ(Count("DOMAIN"), "1");
  EXPECT_EQ(Call("SMTPDomainRemove", &any), 1);
  EXPECT_EQ(Count("DOMAIN"), "0");
}

TEST_F(SmtpdbprovTest, AccessEnumerationMatchesTheAddressesThatGeneraliseAClient) {
  AddRules({Rule(1, "192.*.*.*"), Rule(1, "192.168.1.10"), Rule(1, "192.168.*.*"),
            Rule(2, "192.168.1.1"), Rule(1, "192.168.1.*"), Rule(1, "10.*.*.*"),
            Rule(1, "192.168.1.1"), Rule(1, "192.168.2.*"), Rule(1, "19*")});
  auto client = AnyRule();
  client.Mode = 1;
  Put(client.AddressMask, "192.168.1.1");
  EXPECT_EQ(Masks(client), (std::vector<std::string>{"192.*.*.*/1", "192.168.*.*/1",
                                                     "192.168.1.*/1", "192.168.1.1/1"}));
  // Without Mode the address is the first condition: only that very mask.
  client.Mode = -1;
  EXPECT_EQ(Masks(client), (std::vector<std::string>{"192.168.1.1/2", "192.168.1.1/1"}));
  client.Mode = 1;
  Put(client.AddressMask, "10.1.2.3");
  EXPECT_EQ(Masks(client), (std::vector<std::string>{"10.*.*.*/1"}));
}

TEST_F(SmtpdbprovTest, Ipv6RulesMatchTheFullFormAndItsTrailingWildcards) {
  AddRules({Rule(1, "fe80:0000:0000:0000:0000:0000:0000:0001"), Rule(1, "fe80::1"),
            Rule(1, "fe80:0000:0000:0000:*:*:*:*"),
            Rule(1, "fe80:0000:0000:0000:0000:0000:0000:0002"), Rule(1, "*:*:*:*:*:*:*:*"),
            Rule(2, "fe80:0000:0000:0000:0000:0000:0000:0001")});
  auto client = AnyRule();
  client.Mode = 1;
  // The compressed, upper-case client "FE80::1" matches the rule stored in the full eight-group
  // lower-case form. It does not match the rule stored literally as "fe80::1", the ::2 rule or the
  // Mode 2 rule.
  Put(client.AddressMask, "FE80::1");
  EXPECT_EQ(Masks(client),
            (std::vector<std::string>{"fe80:0000:0000:0000:0000:0000:0000:0001/1",
                                      "fe80:0000:0000:0000:*:*:*:*/1", "*:*:*:*:*:*:*:*/1"}));
  Put(client.AddressMask, "not:an:address:at:all");  // reads as the all-zero address
  // The all-zero address is covered only by the all-wildcard rule.
  EXPECT_EQ(Masks(client), (std::vector<std::string>{"*:*:*:*:*:*:*:*/1"}));
}

TEST_F(SmtpdbprovTest, AccessAndBlacklistPatternsOnlyAfterAnEarlierCondition) {
  AddRules({Rule(1, "192.168.1.*"), Rule(2, "192.168.*"), Rule(1, "10.1.1.1")});
  auto get = AnyRule();
  get.Mode = 1;
  Put(get.AddressMask, "192.168.*");
  ASSERT_EQ(Call("SMTPAccessGet", &get), 1);
  EXPECT_STREQ(get.AddressMask, "192.168.1.*");  // a pattern after Mode
  get = AnyRule();
  Put(get.AddressMask, "192.168.*");
  ASSERT_EQ(Call("SMTPAccessGet", &get), 1);
  EXPECT_STREQ(get.AddressMask, "192.168.*");  // first condition: that very text
  get = AnyRule();
  Put(get.AddressMask, "192.16*");
  // As the first condition "192.16*" is taken literally, and no row holds that text, so the lookup
  // returns 0.
  EXPECT_EQ(Call("SMTPAccessGet", &get), 0);

  // Edit with Mode and Status -1 rewrites the texts only.
  auto match = AnyRule();
  match.Mode = 1;
  Put(match.AddressMask, "10.1.1.1");
  auto values = Rule(-1, "10.1.1.2", "DENY");
  values.Status = -1;
  Put(values.Account, "OTHER");
  ASSERT_EQ(Call("SMTPAccessEdit", &match, &values), 1);
  EXPECT_EQ(Rows("SELECT Mode, AddressMask, Status, Account, AccessRight FROM SMTP_ACCESS WHERE "
                 "AddressMask LIKE '10.%'")[0],
            (std::vector<std::string>{"1", "10.1.1.2", "1", "OTHER", "DENY"}));

  for (auto b :
       {Ban("a.com", "*.spam.com"), Ban("a.com", "x.spam.com"), Ban("b.com", "y.spam.com")})
    ASSERT_EQ(Call("SMTPBlacklistAdd", &b), 1);
  // With the target and account empty and Status -1, the banned name is the only condition.
  auto ban = Ban("", "*.spam.com");
  ban.Status = -1;
  Put(ban.Account, "");
  ASSERT_EQ(Call("SMTPBlacklistGet", &ban), 1);
  EXPECT_STREQ(ban.BannedDomainName, "*.spam.com");  // literal: no earlier condition
  // Once target "b.com" comes first, "*.spam.com" acts as a pattern. It matches "y.spam.com", the
  // only ban of b.com.
  ban = Ban("b.com", "*.spam.com");
  ban.Status = -1;
  ASSERT_EQ(Call("SMTPBlacklistGet", &ban), 1);
  EXPECT_STREQ(ban.BannedDomainName, "y.spam.com");
  auto targetA = Ban("a.com", "");
  targetA.Status = -1;
  std::vector<std::string> banned;
  auto r = targetA;
  for (int more = Call("SMTPBlacklistFindFirst", &r); more == 1;
       more = Call("SMTPBlacklistFindNext", &(r = targetA)))
    banned.push_back(r.BannedDomainName);
  EXPECT_EQ(banned, (std::vector<std::string>{"*.spam.com", "x.spam.com"}));
  // Removing by target a.com deletes both of a.com's bans and leaves b.com's.
  EXPECT_EQ(Call("SMTPBlacklistRemove", &targetA), 1);
  EXPECT_EQ(Count("SMTP_BLACKLIST"), "1");
}

TEST_F(SmtpdbprovTest, EnumerationPositionsArePerTableAndPerThread) {
  AddRules({Rule(1, "1.1.1.1"), Rule(1, "2.2.2.2")});
  for (auto d : {Domain("a.com"), Domain("b.com")}) ASSERT_EQ(Call("SMTPDomainAdd", &d), 1);
  auto rule = AnyRule();
  auto domain = AnyDomain();
  // Both enumerations are positioned on their first row in this thread.
  ASSERT_EQ(Call("SMTPAccessFindFirst", &(rule = AnyRule())), 1);
  ASSERT_EQ(Call("SMTPDomainFindFirst", &(domain = AnyDomain())), 1);
  std::thread other([&] {
    auto r = AnyRule();
    EXPECT_EQ(Call("SMTPAccessFindNext", &r), 1);  // a new thread starts at the first row
    EXPECT_STREQ(r.AddressMask, "1.1.1.1");
  });
  other.join();
  // The other thread's FindNext did not move this thread's access position, so the second rule
  // comes next. The domain position is likewise kept apart from the access one.
  ASSERT_EQ(Call("SMTPAccessFindNext", &(rule = AnyRule())), 1);
  EXPECT_STREQ(rule.AddressMask, "2.2.2.2");
  ASSERT_EQ(Call("SMTPDomainFindNext", &(domain = AnyDomain())), 1);
  EXPECT_STREQ(domain.DomainName, "b.com");
}

TEST_F(SmtpdbprovTest, DatabaseFailuresGiveMinusOneWhereTheExportSaysSo) {
  // The database rejects every statement on the three tables.
  for (const char* t : {"DOMAIN", "SMTP_ACCESS", "SMTP_BLACKLIST"})
    ASSERT_TRUE(Sql(std::string("DROP TABLE ") + t));
  auto d = Domain("a.com");
  auto rule = Rule(1, "1.1.1.1");
  auto ban = Ban("a.com", "b.com");
  // Each case pairs an export and its record with the result expected once the tables are gone.
  // Some exports report -1 and others 0.
  struct Case {
    const char* call;
    void* rec;
    int rejected;
  } cases[] = {
      {"SMTPDomainAdd", &d, 0},
      {"SMTPDomainGet", &d, -1},
      {"SMTPDomainRemove", &d, 0},
      {"SMTPDomainFindFirst", &d, 0},
      {"SMTPAccessAdd", &rule, 0},
      {"SMTPAccessGet", &rule, -1},
      {"SMTPAccessRemove", &rule, -1},
      {"SMTPAccessFindFirst", &rule, -1},
      {"SMTPAccessFindNext", &rule, -1},
      {"SMTPBlacklistAdd", &ban, 0},
      {"SMTPBlacklistGet", &ban, -1},
      {"SMTPBlacklistRemove", &ban, 0},
      {"SMTPBlacklistFindFirst", &ban, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.call, c.rec), c.rejected) << c.call;
  // The access enumeration names its failed select itself, with the statement.
  EXPECT_TRUE(log_.Has("9 KS-IXXXX: SQLExecDirect Failed: -1. SELECT ")) << log_.All();
  EXPECT_TRUE(log_.Has("FROM SMTP_ACCESS WHERE ((Mode = ?) AND ")) << log_.All();
  // Edit reports 0 for both domains and rules when the tables are missing.
  EXPECT_EQ(Call("SMTPDomainEdit", &d, &d), 0);
  EXPECT_EQ(Call("SMTPAccessEdit", &rule, &rule), 0);

  // No server at all: -1 only where the connection failure is told apart.
  Free();
  PointAtNothing();
  Load("lib64/smtpdbprov.so");
  // With no server, SMTPAccessRemove gives 0 where it gave -1 with the tables dropped.
  // SMTPAccessGet and SMTPAccessFindFirst still give -1.
  const Case down[] = {
      {"SMTPDomainGet", &d, 0},       {"SMTPDomainAdd", &d, 0},
      {"SMTPDomainFindFirst", &d, 0}, {"SMTPAccessGet", &rule, -1},
      {"SMTPAccessRemove", &rule, 0}, {"SMTPAccessFindFirst", &rule, -1},
      {"SMTPBlacklistGet", &ban, 0},  {"SMTPBlacklistFindFirst", &ban, 0},
  };
  for (const Case& c : down) EXPECT_EQ(Call(c.call, c.rec), c.rejected) << c.call;
  // Initialize and UnInitialize still return 1 when no server can be reached.
  EXPECT_EQ(Fn<int (*)()>("Initialize")(), 1);
  EXPECT_EQ(Fn<int (*)()>("UnInitialize")(), 1);
}

}  // namespace
