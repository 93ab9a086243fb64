// A row that belongs to a postoffice (a mailbox, a group, a group or list
// member, a list, a domain) is stored only while that postoffice exists, on
// one server as on a cluster (cluster_servers_test checks it across nodes):
// otherwise the next postoffice of the same Account would inherit it, and a
// fresh add of the same name would then fail. Run against the MariaDB test
// server, one provider library at a time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_list.h"
#include "ks/records_postoffice.h"
#include "ks/records_smtp.h"

namespace {

using namespace dbprovtest;

struct OwnedCase {
  const char* name;
  const char* family;
  const char* library;
  const char* add;  // the export
  const char* table;
  const char* ownerColumn;  // holds the owning postoffice's Account
  int failure;
  size_t recordSize;
  void (*make)(void* rec, const std::string& account);
};

const OwnedCase kCases[] = {
    {"Mailbox", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so", "MailboxAdd",
     "MAILBOX", "Postoffice", 0, sizeof(MailboxRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<MailboxRecord*>(p);
       Put(r->Postoffice, a);
       Put(r->Mailbox, "bob");
       r->Status = 1;
       r->RedirectStatus = -1;
     }},
    {"Group", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so", "GroupAdd",
     "PO_GROUP", "Postoffice", -1, sizeof(GroupRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<GroupRecord*>(p);
       Put(r->RecipientAddress, "sales@xo.example");
       Put(r->Postoffice, a);
       Put(r->GroupName, "sales");
       r->GroupStatus = 1;
     }},
    {"GroupMember", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so",
     "GroupMemberAdd", "GROUP_MEMBER", "Postoffice", 0, sizeof(GroupMemberRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<GroupMemberRecord*>(p);
       Put(r->Address, "ann@example.com");
       Put(r->Postoffice, a);
       Put(r->Mailbox, "sales");
     }},
    {"List", "\\Connectors\\LS\\Providers\\Configuration", "lib64/listdbprov.so", "ListAdd", "LIST",
     "AccountName", 0, sizeof(ListRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<ListRecord*>(p);
       Put(r->ListName, "news");
       Put(r->AccountName, a);
     }},
    {"ListMember", "\\Connectors\\LS\\Providers\\Configuration", "lib64/listdbprov.so",
     "ListMemberAdd", "LIST_MEMBER", "Postoffice", 0, sizeof(ListMemberRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<ListMemberRecord*>(p);
       Put(r->Address, "ann@example.com");
       Put(r->Postoffice, a);
       Put(r->Mailbox, "news");
     }},
    {"SMTPDomain", "\\Connectors\\SMTP\\Providers\\Configuration", "lib64/smtpdbprov.so",
     "SMTPDomainAdd", "DOMAIN", "Account", 0, sizeof(SMTPDomainRecord),
     [](void* p, const std::string& a) {
       auto* r = static_cast<SMTPDomainRecord*>(p);
       Put(r->DomainName, "xo.example");
       r->Status = 1;
       Put(r->Account, a);
     }},
};

void PrintTo(const OwnedCase& c, std::ostream* os) { *os << c.name; }

class OwnedRowTest : public ProviderTest, public ::testing::WithParamInterface<OwnedCase> {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    SetString(kRoot, "Application Directory", kstest::BuildDir() + "/lib");
    Start(GetParam().family, GetParam().library);
  }
  int Add(const std::string& account) {
    std::vector<char> rec(GetParam().recordSize, '\0');
    GetParam().make(rec.data(), account);
    return Call(GetParam().add, static_cast<void*>(rec.data()));
  }
  std::string Owned(const std::string& account) {
    return Count(GetParam().table, std::string(GetParam().ownerColumn) + " = '" + account + "'");
  }
};

INSTANTIATE_TEST_SUITE_P(Providers, OwnedRowTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Never while the postoffice is absent: not before it was added, not after it
// was removed. While it exists the same record is stored.
TEST_P(OwnedRowTest, AnOwnedRowIsAddedOnlyWhileItsPostofficeExists) {
  const OwnedCase& c = GetParam();
  EXPECT_EQ(Add("XO"), c.failure) << log_.All();
  EXPECT_EQ(Owned("XO"), "0");

  ASSERT_TRUE(Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES ('XO', 1, 'XO')"));
  EXPECT_EQ(Add("XO"), 1) << log_.All();
  EXPECT_EQ(Owned("XO"), "1");

  // Removed as the postoffice's removal does: its row and what it owns.
  ASSERT_TRUE(Sql(std::string("DELETE FROM ") + c.table + " WHERE " + c.ownerColumn + " = 'XO'"));
  ASSERT_TRUE(Sql("DELETE FROM POSTOFFICE WHERE Account = 'XO'"));
  EXPECT_EQ(Add("XO"), c.failure) << log_.All();
  EXPECT_EQ(Owned("XO"), "0");
}

}  // namespace
