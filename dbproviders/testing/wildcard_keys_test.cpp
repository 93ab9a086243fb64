// Every database provider refuses to store a record whose key text reads as
// "any" ("" or "(Nil)"): such a record could never be removed alone, since
// its removal would match every row of its scope. Run against the MariaDB
// test server, one provider library at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_directory.h"
#include "ks/records_list.h"
#include "ks/records_login.h"
#include "ks/records_postoffice.h"
#include "ks/records_smtp.h"

namespace {

using namespace dbprovtest;

using Key = std::vector<std::string>;

struct KeyCase {
  const char* name;
  const char* family;
  const char* library;
  const char* table;
  const char* prefix;  // of the exports: prefix + "Add", "Edit"
  int failure;
  size_t keyParts;
  bool emptyFirstPartIsNamed;  // an Add without the first part names the record itself
  size_t recordSize;
  void (*make)(void* rec, const Key& key);
};

const KeyCase kCases[] = {
    {"Postoffice", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so", "POSTOFFICE",
     "Postoffice", 0, 2, false, sizeof(PostofficeRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<PostofficeRecord*>(p);
       Put(r->Name, k[0]);
       r->Status = 1;
       Put(r->Account, k[1]);
     }},
    {"Mailbox", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so", "MAILBOX",
     "Mailbox", 0, 2, false, sizeof(MailboxRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<MailboxRecord*>(p);
       Put(r->Postoffice, k[0]);
       Put(r->Mailbox, k[1]);
       r->Status = 1;
       r->RedirectStatus = -1;
     }},
    {"Group", "\\Connectors\\SF\\Providers\\Configuration", "lib64/podbprov.so", "PO_GROUP",
     "Group", -1, 2, false, sizeof(GroupRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<GroupRecord*>(p);
       Put(r->RecipientAddress, "g@x");
       Put(r->Postoffice, k[0]);
       Put(r->GroupName, k[1]);
       r->GroupStatus = 1;
     }},
    {"Login", "\\Providers\\Authentication", "lib64/logindbprov.so", "AUTH", "Login", 0, 1, false,
     sizeof(LoginRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<LoginRecord*>(p);
       Put(r->UserName, k[0]);
       r->Status = 1;
       Put(r->Password, "pw");
     }},
    {"Directory", "\\Providers\\Directory", "lib64/dirdbprov.so", "DIRECTORY", "Directory", 0, 1,
     true, sizeof(DirectoryRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<DirectoryRecord*>(p);
       Put(r->DirectoryEntryID, k[0]);
       Put(r->DisplayName, "Ann");
     }},
    {"List", "\\Connectors\\LS\\Providers\\Configuration", "lib64/listdbprov.so", "LIST", "List", 0,
     2, false, sizeof(ListRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<ListRecord*>(p);
       Put(r->ListName, k[0]);
       Put(r->AccountName, k[1]);
     }},
    {"SMTPDomain", "\\Connectors\\SMTP\\Providers\\Configuration", "lib64/smtpdbprov.so", "DOMAIN",
     "SMTPDomain", 0, 1, false, sizeof(SMTPDomainRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<SMTPDomainRecord*>(p);
       Put(r->DomainName, k[0]);
       r->Status = 1;
     }},
};

class WildcardKeyTest : public ProviderTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    SetString(kRoot, "Application Directory", kstest::BuildDir() + "/lib");
    Start(GetParam().family, GetParam().library);
  }
  std::vector<char> Record(const Key& key) {
    std::vector<char> rec(GetParam().recordSize, '\0');
    GetParam().make(rec.data(), key);
    return rec;
  }
  int Add(std::vector<char>& rec) {
    return Call((std::string(GetParam().prefix) + "Add").c_str(), static_cast<void*>(rec.data()));
  }
  int Edit(std::vector<char>& match, std::vector<char>& values) {
    return Call((std::string(GetParam().prefix) + "Edit").c_str(), static_cast<void*>(match.data()),
                static_cast<void*>(values.data()));
  }
};

INSTANTIATE_TEST_SUITE_P(Providers, WildcardKeyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WildcardKeyTest, AddAndEditRefuseAKeyThatReadsAsAny) {
  const KeyCase& c = GetParam();
  const Key named(c.keyParts, "K1");
  auto stored = Record(named);
  ASSERT_EQ(Add(stored), 1) << log_.All();
  const std::string all = std::string("SELECT * FROM ") + c.table;
  const auto before = Rows(all);
  ASSERT_EQ(before.size(), 1u);
  for (size_t part = 0; part < c.keyParts; ++part) {
    for (const char* any : {"(Nil)", ""}) {
      SCOPED_TRACE("key part " + std::to_string(part) + " \"" + any + "\"");
      Key key(c.keyParts, "K2");
      key[part] = any;
      auto rec = Record(key);
      const int added = Add(rec);
      if (part == 0 && *any == '\0' && c.emptyFirstPartIsNamed) {
        EXPECT_EQ(added, 1);  // given a fresh name of its own
        EXPECT_EQ(Count(c.table, "ID > 1"), "1");
        ASSERT_TRUE(Sql(std::string("DELETE FROM ") + c.table + " WHERE ID > 1"));
        continue;
      }
      EXPECT_EQ(added, c.failure);
      // Nor can an edit turn the stored key into one.
      auto match = Record(named);
      auto values = Record(key);
      EXPECT_EQ(Edit(match, values), c.failure);
      EXPECT_EQ(Rows(all), before);
    }
  }
  EXPECT_TRUE(log_.Has("is empty or \"(Nil)\"")) << log_.All();
}

}  // namespace
