// smtpprov over smtpdbprov on the MariaDB test server: the front-end binds the
// database provider named under its provider key and every call reaches the
// database, IPv6 masks in their long form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_smtp.h"
#include "ks_test_registry.h"

namespace {

using namespace dbprovtest;

class SmtpprovOverDatabase : public ProviderTest {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    const std::string family = std::string(kRoot) + "\\Connectors\\SMTP\\Providers\\Configuration";
    SetString(kRoot, "Application Directory", kstest::BuildDir() + "/lib");
    SetString(family + "\\MySQL", "Provider DLL", "smtpdbprov.dll");
    Start("\\Connectors\\SMTP\\Providers\\Configuration", "lib64/smtpprov.so");
    ASSERT_TRUE(Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES ('Sales', 1, 'SALES')"));
  }
  // The configuration folder, holding example.com's DKIM list naming the
  // selector s1, and that key.
  std::string ExampleDkimFiles() {
    const std::string config = env_.path("config");
    std::filesystem::create_directories(config + "/DKIM");
    kstest::reg::SetConfigurationDirectory(config);
    kstest::WriteFile(config + "/DKIM/s1-example.com.key", "k");
    kstest::WriteFile(config + "/DKIM-example.com.SYS",
                      "<BASEELEMENT><K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
    return config;
  }
};

TEST_F(SmtpprovOverDatabase, CallsReachTheDatabaseThroughTheFrontEnd) {
  EXPECT_EQ(Fn<int (*)()>("Initialize")(), 1);
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  d.Status = 1;
  Put(d.Account, "SALES");
  ASSERT_EQ(Call("SMTPDomainAdd", &d), 1) << log_.All();
  SMTPDomainRecord get{};
  Put(get.DomainName, "EXAMPLE.COM");
  get.Status = get.RedirectionStatus = -1;
  ASSERT_EQ(Call("SMTPDomainGet", &get), 1);
  EXPECT_STREQ(get.Account, "SALES");

  for (const char* mask : {"fe80::1", "fe80:0:0:0:*:*:*:*", "10.1.2.*"}) {
    SMTPAccessRecord r{};
    r.Mode = 1;
    Put(r.AddressMask, mask);
    Put(r.Account, "SALES");
    Put(r.AccessRight, "RELAY");
    ASSERT_EQ(Call("SMTPAccessAdd", &r), 1) << mask;
  }
  auto masks = Rows("SELECT AddressMask FROM SMTP_ACCESS ORDER BY ID");
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0][0], "fe80:0000:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(masks[1][0], "fe80:0000:0000:0000:*:*:*:*");

  // A client address finds the rules that generalise it.
  SMTPAccessRecord client{};
  client.Mode = 1;
  client.Status = -1;
  Put(client.AddressMask, "fe80::1");
  std::vector<std::string> found;
  SMTPAccessRecord r = client;
  for (int more = Call("SMTPAccessFindFirst", &r); more == 1;
       more = Call("SMTPAccessFindNext", &(r = client)))
    found.push_back(r.AddressMask);
  EXPECT_EQ(found, (std::vector<std::string>{"fe80:0000:0000:0000:0000:0000:0000:0001",
                                             "fe80:0000:0000:0000:*:*:*:*"}));

  // The database ignores trailing blanks: "example.com " removes the row of
  // example.com, and that domain's DKIM list and key go with it.
  const std::string config = ExampleDkimFiles();
  SMTPDomainRecord remove{};
  Put(remove.DomainName, "example.com ");
  remove.Status = remove.RedirectionStatus = -1;
  EXPECT_EQ(Call("SMTPDomainRemove", &remove), 1);
  EXPECT_EQ(Count("DOMAIN"), "0");
  EXPECT_FALSE(std::filesystem::exists(config + "/DKIM/s1-example.com.key"));
  EXPECT_FALSE(std::filesystem::exists(config + "/DKIM-example.com.SYS"));
  EXPECT_EQ(Fn<int (*)()>("UnInitialize")(), 1);
}

// The database reports a removal whose other fields match no row as done: the
// domain stays, and so do its DKIM list and keys. Only the removal that takes
// the row takes them.
TEST_F(SmtpprovOverDatabase, ARemovalThatTakesNoRowKeepsTheDomainsKeys) {
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  d.Status = 1;
  Put(d.Account, "SALES");
  ASSERT_EQ(Call("SMTPDomainAdd", &d), 1);
  const std::string config = ExampleDkimFiles();
  struct Case {
    const char* what;
    const char* account;
    int32_t status;
  } cases[] = {{"another postoffice", "OTHER", -1},
               {"another status", "", 5},
               {"every number a criterion (0)", "", 0},
               {"the domain itself", "SALES", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SMTPDomainRecord remove{};
    Put(remove.DomainName, "EXAMPLE.com ");
    Put(remove.Account, c.account);
    remove.Status = c.status;
    remove.RedirectionStatus = c.status == 0 ? 0 : -1;
    EXPECT_EQ(Call("SMTPDomainRemove", &remove), 1);
    const bool gone = Count("DOMAIN") == "0";
    EXPECT_EQ(gone, std::string(c.what) == "the domain itself");
    EXPECT_EQ(!gone, std::filesystem::exists(config + "/DKIM/s1-example.com.key"));
    EXPECT_EQ(!gone, std::filesystem::exists(config + "/DKIM-example.com.SYS"));
  }
}

}  // namespace
