// Every database provider refuses to store a record whose identifying text
// reads as "any" ("" or "(Nil)"): such a record could never be removed alone,
// since its removal would match every row of its scope. The identifying
// fields come from the schema: a table's unique key, or for a table without
// one, the texts its removal matches by. Every table of the schema has a row
// here (or is named as written by no provider), so a new table fails the test
// until it has one. Run against the MariaDB test server, one provider library
// at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
  std::vector<std::string> fields;  // the identifying columns, in the order of the key parts
  bool emptyFirstPartIsNamed;       // an Add without the first part names the record itself
  size_t recordSize;
  void (*make)(void* rec, const Key& key);
  // The postoffices its records belong to (their Account): "K1", "K2" and
  // "K" are added first when the table's rows need an owner.
  bool owned = false;
};

constexpr const char* kPodbprov = "lib64/podbprov.so";
constexpr const char* kPostoffices = "\\Connectors\\SF\\Providers\\Configuration";
constexpr const char* kSmtp = "\\Connectors\\SMTP\\Providers\\Configuration";
// Tables that no provider writes (other components keep them).
const std::set<std::string> kWrittenElsewhere = {"OPTIONS", "ADDRESS_MAP"};

const KeyCase kCases[] = {
    {"Postoffice",
     kPostoffices,
     kPodbprov,
     "POSTOFFICE",
     "Postoffice",
     0,
     {"Name", "Account"},
     false,
     sizeof(PostofficeRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<PostofficeRecord*>(p);
       Put(r->Name, k[0]);
       r->Status = 1;
       Put(r->Account, k[1]);
     }},
    {"Mailbox",
     kPostoffices,
     kPodbprov,
     "MAILBOX",
     "Mailbox",
     0,
     {"Postoffice", "Mailbox"},
     false,
     sizeof(MailboxRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<MailboxRecord*>(p);
       Put(r->Postoffice, k[0]);
       Put(r->Mailbox, k[1]);
       r->Status = 1;
       r->RedirectStatus = -1;
     },
     true},
    {"Group",
     kPostoffices,
     kPodbprov,
     "PO_GROUP",
     "Group",
     -1,
     {"Postoffice", "GroupName"},
     false,
     sizeof(GroupRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<GroupRecord*>(p);
       Put(r->RecipientAddress, "g@x");
       Put(r->Postoffice, k[0]);
       Put(r->GroupName, k[1]);
       r->GroupStatus = 1;
     },
     true},
    {"GroupMember",
     kPostoffices,
     kPodbprov,
     "GROUP_MEMBER",
     "GroupMember",
     0,
     {"Postoffice", "Mailbox", "Address"},
     false,
     sizeof(GroupMemberRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<GroupMemberRecord*>(p);
       Put(r->Postoffice, k[0]);
       Put(r->Mailbox, k[1]);
       Put(r->Address, k[2]);
     },
     true},
    {"Login",
     "\\Providers\\Authentication",
     "lib64/logindbprov.so",
     "AUTH",
     "Login",
     0,
     {"UserName"},
     false,
     sizeof(LoginRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<LoginRecord*>(p);
       Put(r->UserName, k[0]);
       r->Status = 1;
       Put(r->Password, "pw");
     }},
    {"POPRetriever",
     "\\Connectors\\POP\\Providers\\Configuration",
     "lib64/popretrdbprov.so",
     "POPC",
     "POPRetreiver",
     0,
     {"LocalPostoffice", "LocalMailbox", "MailServer", "UserName"},
     false,
     sizeof(POPRetreiverRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<POPRetreiverRecord*>(p);
       Put(r->LocalPostoffice, k[0]);
       Put(r->LocalMailbox, k[1]);
       Put(r->MailServer, k[2]);
       Put(r->UserName, k[3]);
       r->Port = 110;
       r->Status = 1;
     }},
    {"Directory",
     "\\Providers\\Directory",
     "lib64/dirdbprov.so",
     "DIRECTORY",
     "Directory",
     0,
     {"DirectoryEntryID"},
     true,
     sizeof(DirectoryRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<DirectoryRecord*>(p);
       Put(r->DirectoryEntryID, k[0]);
       Put(r->DisplayName, "Ann");
     }},
    {"List",
     "\\Connectors\\LS\\Providers\\Configuration",
     "lib64/listdbprov.so",
     "LIST",
     "List",
     0,
     {"ListName", "AccountName"},
     false,
     sizeof(ListRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<ListRecord*>(p);
       Put(r->ListName, k[0]);
       Put(r->AccountName, k[1]);
     },
     true},
    {"ListMember",
     "\\Connectors\\LS\\Providers\\Configuration",
     "lib64/listdbprov.so",
     "LIST_MEMBER",
     "ListMember",
     0,
     {"Postoffice", "Mailbox", "Address"},
     false,
     sizeof(ListMemberRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<ListMemberRecord*>(p);
       Put(r->Postoffice, k[0]);
       Put(r->Mailbox, k[1]);
       Put(r->Address, k[2]);
     },
     true},
    {"SMTPDomain",
     kSmtp,
     "lib64/smtpdbprov.so",
     "DOMAIN",
     "SMTPDomain",
     0,
     {"DomainName"},
     false,
     sizeof(SMTPDomainRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<SMTPDomainRecord*>(p);
       Put(r->DomainName, k[0]);
       r->Status = 1;
       Put(r->Account, "K");
     },
     true},
    {"SMTPAccess",
     kSmtp,
     "lib64/smtpdbprov.so",
     "SMTP_ACCESS",
     "SMTPAccess",
     0,
     {"AddressMask", "Account", "AccessRight"},
     false,
     sizeof(SMTPAccessRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<SMTPAccessRecord*>(p);
       r->Mode = 1;
       Put(r->AddressMask, k[0]);
       r->Status = 1;
       Put(r->Account, k[1]);
       Put(r->AccessRight, k[2]);
     },
     true},
    {"SMTPBlacklist",
     kSmtp,
     "lib64/smtpdbprov.so",
     "SMTP_BLACKLIST",
     "SMTPBlacklist",
     0,
     {"TargetDomainName", "BannedDomainName", "Account"},
     false,
     sizeof(SMTPBlacklistRecord),
     [](void* p, const Key& k) {
       auto* r = static_cast<SMTPBlacklistRecord*>(p);
       Put(r->TargetDomainName, k[0]);
       Put(r->BannedDomainName, k[1]);
       r->Status = 1;
       Put(r->Account, k[2]);
     },
     true},
};

// The schema's tables, each with the columns of its unique key (empty when
// it has none).
std::map<std::string, std::set<std::string>> SchemaKeys() {
  std::ifstream in(std::string(KS_SOURCE_DIR) + "/dbproviders/schema/mysql.sql");
  std::stringstream text;
  text << in.rdbuf();
  const std::string schema = text.str();
  std::map<std::string, std::set<std::string>> tables;
  const std::regex table(R"(CREATE TABLE IF NOT EXISTS (\w+) \(([\s\S]*?)\n\) ENGINE)");
  const std::regex unique(R"(UNIQUE KEY \w+ \(([^)]*)\))");
  for (std::sregex_iterator t(schema.begin(), schema.end(), table), end; t != end; ++t) {
    std::set<std::string>& key = tables[(*t)[1].str()];
    const std::string body = (*t)[2].str();
    std::smatch u;
    if (!std::regex_search(body, u, unique)) continue;
    std::stringstream columns(u[1].str());
    for (std::string c; std::getline(columns, c, ',');) {
      c.erase(0, c.find_first_not_of(' '));
      key.insert(c);
    }
  }
  return tables;
}

// Every table of the schema is here, and a row names at least the columns of
// its table's unique key (a table without one: every text its removal
// matches by, which the row lists and the key test proves refused).
TEST(WildcardKeyTable, EveryTableOfTheSchemaHasARow) {
  const auto tables = SchemaKeys();
  ASSERT_GE(tables.size(), 14u);
  for (const auto& [name, key] : tables) {
    if (kWrittenElsewhere.count(name)) continue;
    const KeyCase* row = nullptr;
    for (const KeyCase& c : kCases)
      if (name == c.table) row = &c;
    ASSERT_NE(row, nullptr) << name << " has no row in the table of key cases";
    const std::set<std::string> fields(row->fields.begin(), row->fields.end());
    for (const std::string& column : key)
      EXPECT_TRUE(fields.count(column)) << name << "." << column;
  }
}

class WildcardKeyTest : public ProviderTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    SetString(kRoot, "Application Directory", kstest::BuildDir() + "/lib");
    Start(GetParam().family, GetParam().library);
    if (GetParam().owned) {
      ASSERT_TRUE(
          Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES "
              "('K1', 1, 'K1'), ('K2', 1, 'K2'), ('K', 1, 'K')"));
    }
  }
  std::vector<char> Record(const Key& key) {
    std::vector<char> rec(GetParam().recordSize, '\0');
    GetParam().make(rec.data(), key);
    return rec;
  }
  int Add(std::vector<char>& rec) {
    return Call((std::string(GetParam().prefix) + "Add").c_str(), static_cast<void*>(rec.data()));
  }
  int Remove(std::vector<char>& match) {
    return Call((std::string(GetParam().prefix) + "Remove").c_str(),
                static_cast<void*>(match.data()));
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
  const size_t keyParts = c.fields.size();
  const Key named(keyParts, "K1");
  auto stored = Record(named);
  ASSERT_EQ(Add(stored), 1) << log_.All();
  const std::string all = std::string("SELECT * FROM ") + c.table;
  const auto before = Rows(all);
  ASSERT_EQ(before.size(), 1u);
  for (size_t part = 0; part < keyParts; ++part) {
    for (const char* any : {"(Nil)", ""}) {
      SCOPED_TRACE(c.fields[part] + " \"" + any + "\"");
      Key key(keyParts, "K2");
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

// A change names its records by their own text: a '*' in any identifying
// field is an ordinary character for Edit and Remove (lookups alone match
// patterns), so the rule "K*" never edits or removes its neighbour "Kx".
TEST_P(WildcardKeyTest, EditAndRemoveTakeAnAsteriskLiterally) {
  const KeyCase& c = GetParam();
  if (c.owned) {
    ASSERT_TRUE(
        Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES "
            "('K*', 1, 'K*'), ('Kx', 1, 'Kx')"));
  }
  const std::string all = std::string("SELECT * FROM ") + c.table + " ORDER BY ID";
  for (size_t part = 0; part < c.fields.size(); ++part) {
    SCOPED_TRACE(c.fields[part]);
    ASSERT_TRUE(Sql(std::string("DELETE FROM ") + c.table));
    Key patternKey(c.fields.size(), "K1"), neighbourKey = patternKey;
    patternKey[part] = "K*";
    neighbourKey[part] = "Kx";
    auto pattern = Record(patternKey);
    auto neighbour = Record(neighbourKey);
    ASSERT_EQ(Add(pattern), 1) << log_.All();
    // A neighbour that differs in this part alone cannot be stored beside it
    // when the table's unique key lies in the other parts.
    if (Add(neighbour) != 1) continue;
    const auto before = Rows(all);
    ASSERT_EQ(before.size(), 2u);
    auto match = Record(patternKey);
    auto values = Record(patternKey);
    EXPECT_EQ(Edit(match, values), 1) << log_.All();
    EXPECT_EQ(Rows(all), before);
    EXPECT_EQ(Remove(match), 1) << log_.All();
    const auto after = Rows(all);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], before[1]);  // the neighbour, untouched
  }
}

}  // namespace
