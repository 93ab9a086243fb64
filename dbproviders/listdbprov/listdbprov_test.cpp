// listdbprov loaded the real way, against a scratch database of the MariaDB
// test server.
#include <gtest/gtest.h>

#include <thread>

#include "dbprov_test.h"
#include "ks/records_list.h"

namespace {

using namespace dbprovtest;

// Every field set: texts "<field>-<tag>", integers counting up from base.
ListRecord Full(const std::string& name, const std::string& account, int32_t base = 100) {
  ListRecord r{};
  int32_t n = base;
  auto text = [&](auto& field, const char* what) { Put(field, std::string(what) + "-" + name); };
  Put(r.ListName, name);
  Put(r.AccountName, account);
  r.ListType = n++;
  text(r.ModeratorAddress, "mod");
  r.Status = n++;
  text(r.Description, "desc");
  r.HeaderAnnotationStatus = n++;
  text(r.HeaderAnnotation, "head");
  r.FooterAnnotationStatus = n++;
  text(r.FooterAnnotation, "foot");
  text(r.ListAddress, "addr");
  r.SubscribeMessageFileStatus = n++;
  text(r.SubscribeMessageFile, "sub");
  r.UnsubscribeMessageFileStatus = n++;
  text(r.UnsubscribeMessageFile, "unsub");
  r.SubjectSuffixStatus = n++;
  text(r.SubjectSuffix, "suffix");
  r.SubjectPrefixStatus = n++;
  text(r.SubjectPrefix, "prefix");
  text(r.Owner, "owner");
  r.HelpMessageFileStatus = n++;
  text(r.HelpMessageFile, "help");
  r.RemovalMessageFileStatus = n++;
  text(r.RemovalMessageFile, "removal");
  r.ReplyToMode = n++;
  r.MaxMessageSize = n++;
  r.PostingMode = n++;
  r.SubScriptionMode = n++;
  r.AuthenticationMode = n++;
  text(r.Password, "pw");
  r.DigestMode = n++;
  text(r.DigestMailbox, "digest");
  r.DigestAnnotationMode = n++;
  r.DigestAttachmentMode = n++;
  r.DigestMessageSeparationMode = n++;
  r.DigestSchedulingStatus = n++;
  r.DigestSchedulingMode = n++;
  r.DigestSchedulingInterval = n++;
  r.FromAddressMode = n++;
  return r;
}

// Matches anything: texts empty, integers -1.
ListRecord AnyList() {
  ListRecord r{};
  for (int32_t* p : {&r.ListType,
                     &r.Status,
                     &r.HeaderAnnotationStatus,
                     &r.FooterAnnotationStatus,
                     &r.SubscribeMessageFileStatus,
                     &r.UnsubscribeMessageFileStatus,
                     &r.SubjectSuffixStatus,
                     &r.SubjectPrefixStatus,
                     &r.HelpMessageFileStatus,
                     &r.RemovalMessageFileStatus,
                     &r.ReplyToMode,
                     &r.MaxMessageSize,
                     &r.PostingMode,
                     &r.SubScriptionMode,
                     &r.AuthenticationMode,
                     &r.DigestMode,
                     &r.DigestAnnotationMode,
                     &r.DigestAttachmentMode,
                     &r.DigestMessageSeparationMode,
                     &r.DigestSchedulingStatus,
                     &r.DigestSchedulingMode,
                     &r.DigestSchedulingInterval,
                     &r.FromAddressMode})
    *p = -1;
  return r;
}

ListMemberRecord Member(const std::string& address, const std::string& po,
                        const std::string& list) {
  ListMemberRecord r{};
  Put(r.Address, address);
  Put(r.Postoffice, po);
  Put(r.Mailbox, list);
  return r;
}

bool SameRecord(const ListRecord& a, const ListRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class ListdbprovTest : public ProviderTest {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    Start("\\Connectors\\LS\\Providers\\Configuration", "lib64/listdbprov.so", Mode::kShared);
    // The postoffices the lists and members belong to.
    ASSERT_TRUE(
        Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES "
            "('Sales', 1, 'SALES'), ('Other', 1, 'OTHER')"));
  }
};

TEST_F(ListdbprovTest, AddStoresAllFieldsAndGetReturnsThem) {
  auto list = Full("team", "SALES");
  ASSERT_EQ(Call("ListAdd", &list), 1) << log_.All();
  auto get = AnyList();
  Put(get.ListName, "team");
  ASSERT_EQ(Call("ListGet", &get), 1);
  EXPECT_TRUE(SameRecord(get, list));

  // Integers of -1 and empty texts other than the key are stored as they are.
  auto blank = AnyList();
  Put(blank.ListName, "blank");
  Put(blank.AccountName, "SALES");
  ASSERT_EQ(Call("ListAdd", &blank), 1);
  EXPECT_EQ(Count("LIST", "ListName='blank' AND FromAddressMode=-1 AND ListType=-1 AND Owner=''"),
            "1");

  // A criterion in field 12 or later has no effect.
  auto late = AnyList();
  Put(late.ListName, "team");
  late.MaxMessageSize = 12345;
  Put(late.Owner, "nobody");
  EXPECT_EQ(Call("ListGet", &late), 1);
  // Among the first eleven, numbers and texts are criteria.
  auto byStatus = AnyList();
  byStatus.Status = list.Status + 1;
  EXPECT_EQ(Call("ListGet", &byStatus), 0);
}

TEST_F(ListdbprovTest, EditWithoutCriteriaUpdatesEveryList) {
  for (const char* name : {"a", "b"}) {
    auto l = Full(name, "SALES");
    ASSERT_EQ(Call("ListAdd", &l), 1);
  }
  // Integers of -1 are left out: only the 16 texts are rewritten, in every
  // row. Two lists given one name and account collide on the unique index:
  // the update fails (0) and nothing changes.
  auto values = AnyList();
  Put(values.ListName, "same");
  Put(values.AccountName, "SALES");
  Put(values.Description, "new");
  auto all = AnyList();
  EXPECT_EQ(Call("ListEdit", &all, &values), 0);
  EXPECT_EQ(Count("LIST", "Description='new'"), "0");
  auto b = AnyList();
  Put(b.ListName, "b");
  ASSERT_EQ(Call("ListRemove", &b), 1);
  EXPECT_EQ(Call("ListEdit", &all, &values), 1);
  EXPECT_EQ(
      Rows("SELECT ListName, AccountName, Description, Owner, ListType, FromAddressMode FROM LIST"),
      (std::vector<std::vector<std::string>>{{"same", "SALES", "new", "", "100", "122"}}));

  // Members: an Edit without criteria is refused.
  auto m = Member("x@y", "SALES", "a");
  ASSERT_EQ(Call("ListMemberAdd", &m), 1);
  auto none = Member("", "(Nil)", "");
  auto nv = Member("z@y", "OTHER", "b");
  EXPECT_EQ(Call("ListMemberEdit", &none, &nv), 0);
  EXPECT_EQ(Call("ListMemberEdit", &m, &nv), 1);
  EXPECT_EQ(Rows("SELECT Address, Postoffice, Mailbox FROM LIST_MEMBER")[0],
            (std::vector<std::string>{"z@y", "OTHER", "b"}));

  EXPECT_EQ(Call("ListMemberRemove", &none), 1);
  EXPECT_EQ(Count("LIST_MEMBER"), "0");
  EXPECT_EQ(Call("ListRemove", &all), 1);
  EXPECT_EQ(Count("LIST"), "0");
}

// One enumeration position per process: started on one thread, continued on
// another; a FindNext after the end keeps returning 0 until a later row comes.
TEST_F(ListdbprovTest, EnumerationPositionIsSharedByThreads) {
  for (const char* name : {"l1", "l2", "l3"}) {
    auto l = Full(name, "SALES");
    ASSERT_EQ(Call("ListAdd", &l), 1);
  }
  for (const char* who : {"m1", "m2"}) {
    auto m = Member(who, "SALES", "l1");
    ASSERT_EQ(Call("ListMemberAdd", &m), 1);
  }
  auto first = Fn<int (*)(ListRecord*)>("ListFindFirst");
  auto next = Fn<int (*)(ListRecord*)>("ListFindNext");
  auto memberFirst = Fn<int (*)(ListMemberRecord*)>("ListMemberFindFirst");
  auto memberNext = Fn<int (*)(ListMemberRecord*)>("ListMemberFindNext");

  auto r = AnyList();
  std::thread([&] { EXPECT_EQ(first(&r), 1); }).join();
  EXPECT_STREQ(r.ListName, "l1");
  // The member enumeration does not disturb the list enumeration.
  auto m = Member("", "", "");
  EXPECT_EQ(memberFirst(&m), 1);
  EXPECT_STREQ(m.Address, "m1");
  // The returned row passed back narrows the match to rows equal to it.
  auto same = r;
  EXPECT_EQ(next(&same), 0);
  std::thread([&] {
    auto a = AnyList();
    EXPECT_EQ(next(&a), 1);
    EXPECT_STREQ(a.ListName, "l2");
  }).join();
  r = AnyList();
  EXPECT_EQ(next(&r), 1);
  EXPECT_STREQ(r.ListName, "l3");
  r = AnyList();
  EXPECT_EQ(next(&r), 0);
  EXPECT_EQ(next(&r), 0);
  auto l4 = Full("l4", "SALES");
  ASSERT_EQ(Call("ListAdd", &l4), 1);
  r = AnyList();
  EXPECT_EQ(next(&r), 1);
  EXPECT_STREQ(r.ListName, "l4");

  m = Member("", "", "");
  EXPECT_EQ(memberNext(&m), 1);
  EXPECT_STREQ(m.Address, "m2");

  // Other criteria in a later FindNext apply from the last ID on.
  r = AnyList();
  ASSERT_EQ(first(&r), 1);
  r = AnyList();
  Put(r.ListName, "l3");
  EXPECT_EQ(next(&r), 1);
  EXPECT_STREQ(r.ListName, "l3");
}

// Many threads enumerating at once: every FindNext returns whole rows, and
// together they skip no row.
TEST_F(ListdbprovTest, ConcurrentEnumerationsSkipNoRow) {
  for (int i = 0; i < 40; ++i) {
    auto l = Full("n" + std::to_string(i), "SALES", i);
    ASSERT_EQ(Call("ListAdd", &l), 1);
  }
  auto first = Fn<int (*)(ListRecord*)>("ListFindFirst");
  auto next = Fn<int (*)(ListRecord*)>("ListFindNext");
  auto r = AnyList();
  ASSERT_EQ(first(&r), 1);
  std::mutex mu;
  std::vector<std::string> seen = {r.ListName};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto x = AnyList();
        if (next(&x) != 1) break;
        EXPECT_EQ(std::string(x.Owner), "owner-" + std::string(x.ListName));
        std::lock_guard lock(mu);
        seen.push_back(x.ListName);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Rows may be returned twice when two threads read the same last ID; none is skipped.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace

namespace {

// The 32-bit flavour reads the same settings (through the registry's
// redirection) and serves the same tables.
TEST_F(ListdbprovTest, The32BitFlavourServesTheSameTables) {
  auto list = Full("team", "SALES");
  ASSERT_EQ(Call("ListAdd", &list), 1);
  Free();
  Load("lib/listdbprov.so");
  auto get = AnyList();
  Put(get.AccountName, "SALES");
  ASSERT_EQ(Call("ListGet", &get), 1) << log_.All();
  EXPECT_TRUE(SameRecord(get, list));
}

}  // namespace
