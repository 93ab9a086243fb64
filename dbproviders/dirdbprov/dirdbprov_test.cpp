// dirdbprov loaded the real way, against a scratch database of the MariaDB
// test server.
#include <gtest/gtest.h>

#include <cctype>

#include "dbprov_test.h"
#include "ks/records_directory.h"

namespace {

using namespace dbprovtest;

DirectoryRecord Entry(const std::string& id, const std::string& name, const std::string& account,
                      int32_t type = 1) {
  DirectoryRecord r{};
  Put(r.DirectoryEntryID, id);
  Put(r.DisplayName, name);
  Put(r.Account, account);
  r.EntryType = type;
  Put(r.DirectoryLocatorID, "ldap://" + name);
  Put(r.MailAddress, name + "@example.com");
  return r;
}

// A record that matches anything.
DirectoryRecord Any() {
  DirectoryRecord r{};
  r.EntryType = -1;
  return r;
}

class DirdbprovTest : public ProviderTest {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    Start("\\Providers\\Directory", "lib64/dirdbprov.so");
  }
  std::vector<std::string> Names(DirectoryRecord criteria) {
    std::vector<std::string> names;
    for (int more = Call("DirectoryFindFirst", &criteria); more == 1;
         more = Call("DirectoryFindNext", &criteria))
      names.push_back(criteria.DisplayName);
    return names;
  }
};

TEST_F(DirdbprovTest, AddGeneratesAnIdOnlyWhenNoneIsGiven) {
  auto generated = Entry("", "Joe", "SALES");
  ASSERT_EQ(Call("DirectoryAdd", &generated), 1) << log_.All();
  const std::string id = generated.DirectoryEntryID;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(32), ".KSD");
  for (char c : id.substr(0, 32))
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << id;
  EXPECT_EQ(Rows("SELECT DirectoryEntryID FROM DIRECTORY WHERE DisplayName='Joe'")[0][0], id);

  auto given = Entry("my*id", "Ann", "SALES");
  ASSERT_EQ(Call("DirectoryAdd", &given), 1);
  EXPECT_STREQ(given.DirectoryEntryID, "my*id");
  EXPECT_EQ(Call("DirectoryAdd", &given), 1);  // the same entry again: there already, no new row
  EXPECT_EQ(Count("DIRECTORY"), "2");
}

TEST_F(DirdbprovTest, CriteriaEditRemoveAndLength) {
  for (auto e : {Entry("id1", "Joe", "SALES", 0), Entry("id*", "Ann", "SALES", 1),
                 Entry("idx", "Kim", "SUPPORT", 1)}) {
    ASSERT_EQ(Call("DirectoryAdd", &e), 1) << log_.All();
  }
  // An asterisk in the ID is an ordinary character (the ID is the first condition).
  auto star = Any();
  Put(star.DirectoryEntryID, "id*");
  ASSERT_EQ(Call("DirectoryGet", &star), 1);
  EXPECT_STREQ(star.DisplayName, "Ann");
  EXPECT_EQ(Call("DirectoryGetLength", &(star =
                                             [] {
                                               auto r = Any();
                                               Put(r.DirectoryEntryID, "id*");
                                               return r;
                                             }())),
            1);

  // "(Nil)" is no criterion; EntryType -1 is none, 0 is one.
  auto nil = Any();
  Put(nil.DisplayName, "(Nil)");
  Put(nil.Account, "SALES");
  EXPECT_EQ(Call("DirectoryGetLength", &nil), 2);
  nil.EntryType = 0;
  EXPECT_EQ(Call("DirectoryGetLength", &nil), 1);
  auto any = Any();
  EXPECT_EQ(Call("DirectoryGetLength", &any), 3);

  // Edit writes every text, "(Nil)" and empty ones too; EntryType -1 keeps it.
  auto match = Any();
  Put(match.DirectoryEntryID, "id1");
  auto values = Entry("id1", "(Nil)", "", -1);
  Put(values.MailAddress, "");
  EXPECT_EQ(Call("DirectoryEdit", &match, &values), 1);
  EXPECT_EQ(Rows("SELECT DisplayName, Account, EntryType, MailAddress FROM DIRECTORY WHERE "
                 "DirectoryEntryID='id1'")[0],
            (std::vector<std::string>{"(Nil)", "", "0", ""}));
  EXPECT_EQ(Call("DirectoryEdit", &any, &values), 0);  // refused without criteria
  EXPECT_EQ(Count("DIRECTORY", "DisplayName='(Nil)'"), "1");

  auto bySupport = Any();
  Put(bySupport.Account, "SUPPORT");
  EXPECT_EQ(Call("DirectoryRemove", &bySupport), 1);
  EXPECT_EQ(Call("DirectoryRemove", &bySupport), 1);  // nothing matched: still 1
  EXPECT_EQ(Count("DIRECTORY"), "2");
  EXPECT_EQ(Call("DirectoryRemove", &any), 1);
  EXPECT_EQ(Count("DIRECTORY"), "0");
}

TEST_F(DirdbprovTest, EnumerationInDisplayNameOrder) {
  for (auto e : {Entry("1", "Kim", "SALES"), Entry("2", "Ann", "SALES"), Entry("3", "Zed", "OTHER"),
                 Entry("4", "Bob", "SALES")}) {
    ASSERT_EQ(Call("DirectoryAdd", &e), 1);
  }
  auto sales = Any();
  Put(sales.Account, "SALES");
  EXPECT_EQ(Names(sales), (std::vector<std::string>{"Ann", "Bob", "Kim"}));

  // Later FindNext records are not criteria; after the end a FindNext starts a
  // new enumeration with the record it is given.
  auto r = sales;
  ASSERT_EQ(Call("DirectoryFindFirst", &r), 1);
  auto other = Any();
  Put(other.Account, "OTHER");
  ASSERT_EQ(Call("DirectoryFindNext", &other), 1);
  EXPECT_STREQ(other.DisplayName, "Bob");
  int32_t position = 0;
  EXPECT_EQ(Call("DirectorySetPosition", &position), 1);  // changes nothing
  ASSERT_EQ(Call("DirectoryFindNext", &other), 1);
  EXPECT_STREQ(other.DisplayName, "Kim");
  EXPECT_EQ(Call("DirectoryFindNext", &other), 0);
  auto zed = Any();
  Put(zed.Account, "OTHER");
  ASSERT_EQ(Call("DirectoryFindNext", &zed), 1);
  EXPECT_STREQ(zed.DisplayName, "Zed");
  // FindFirst while open starts over.
  ASSERT_EQ(Call("DirectoryFindFirst", &(r = sales)), 1);
  ASSERT_EQ(Call("DirectoryFindFirst", &(r = sales)), 1);
  EXPECT_STREQ(r.DisplayName, "Ann");
}

TEST_F(DirdbprovTest, UnreachableDatabaseGivesZero) {
  Free();
  PointAtNothing();
  Load("lib64/dirdbprov.so");
  auto e = Entry("", "Joe", "SALES");
  EXPECT_EQ(Call("DirectoryAdd", &e), 0);
  EXPECT_STREQ(e.DirectoryEntryID, "");  // no name without a connection
  auto any = Any();
  EXPECT_EQ(Call("DirectoryGet", &any), 0);
  EXPECT_EQ(Call("DirectoryGetLength", &any), 0);
  EXPECT_EQ(Call("DirectoryFindFirst", &any), 0);
  EXPECT_EQ(Call("DirectoryRemove", &any), 0);
}

}  // namespace
