// popretrdbprov loaded the real way, against a scratch database of the MariaDB
// test server, with a mail root of the test's own for the tracking files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "dbprov_test.h"
#include "ks/records_login.h"

namespace {

using namespace dbprovtest;
namespace fs = std::filesystem;

POPRetreiverRecord Account(const std::string& mailbox, const std::string& server,
                           int32_t port = 110) {
  POPRetreiverRecord r{};
  r.Status = 1;
  Put(r.LocalPostoffice, "SALES");
  Put(r.LocalMailbox, mailbox);
  Put(r.MailServer, server);
  r.Port = port;
  r.APOP = 0;
  r.LeaveOnServer = 1;
  Put(r.UserName, mailbox + "-remote");
  Put(r.Password, "pw");
  r.DownloadNewOnly = 1;
  r.CheckEvery = 10;
  r.LastUsed = 0;
  Put(r.DownloadedMessagesFile, "caller-text");
  return r;
}

POPRetreiverRecord Any() {
  POPRetreiverRecord r{};
  r.Port = -1;
  return r;
}

class PopretrdbprovTest : public ProviderTest {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    root_ = env_.path("mail");
    SetString(std::string(kRoot) + "\\CONNECTORS\\SF", "Mail Root Directory", root_);
    Start("\\Connectors\\POP\\Providers\\Configuration", "lib64/popretrdbprov.so");
  }
  // Creates the three tracking files of name in the mailbox's folder.
  std::string Track(const std::string& mailbox, const std::string& name) {
    const std::string dir = root_ + "/SALES/mailroot/" + mailbox;
    fs::create_directories(dir);
    for (const char* ext : {".TAB", ".BLK", ".TMP"}) kstest::WriteFile(dir + "/" + name + ext, "x");
    return dir + "/" + name;
  }
  static bool HasFiles(const std::string& base) {
    return fs::exists(base + ".TAB") && fs::exists(base + ".BLK") && fs::exists(base + ".TMP");
  }
  static bool NoFiles(const std::string& base) {
    return !fs::exists(base + ".TAB") && !fs::exists(base + ".BLK") && !fs::exists(base + ".TMP");
  }
  std::string root_;
};

TEST_F(PopretrdbprovTest, AddNamesTrackingFilesAndGetIgnoresThePort) {
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    auto a = Account("bob" + std::to_string(i), "pop.example.com");
    ASSERT_EQ(Call("POPRetreiverAdd", &a), 1) << log_.All();
    const std::string name = a.DownloadedMessagesFile;
    EXPECT_TRUE(!name.empty() && name.size() <= 30) << name;
    for (char c : name)
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << name;
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_EQ(Rows("SELECT DownloadedMessagesFile FROM POPC WHERE LocalMailbox='bob" +
                   std::to_string(i) + "'")[0][0],
              name);
  }
  auto get = Account("bob1", "pop.example.com", 995);  // Port is no criterion of Get
  ASSERT_EQ(Call("POPRetreiverGet", &get), 1);
  EXPECT_EQ(get.Port, 110);
  EXPECT_EQ(get.LeaveOnServer, 1);
  EXPECT_STREQ(get.UserName, "bob1-remote");
  auto none = Account("nobody", "pop.example.com");
  EXPECT_EQ(Call("POPRetreiverGet", &none), 0);
  EXPECT_EQ(std::vector<int32_t>({none.APOP, none.LeaveOnServer, none.Port, none.Status}),
            std::vector<int32_t>({-1, -1, -1, -1}));
  EXPECT_STREQ(none.LocalMailbox, "nobody");

  // The cursor: FindFirst after an early stop starts over with new criteria.
  auto r = Any();
  ASSERT_EQ(Call("POPRetreiverFindFirst", &r), 1);
  EXPECT_STREQ(r.LocalMailbox, "bob0");
  ASSERT_EQ(Call("POPRetreiverFindNext", &r), 1);
  EXPECT_STREQ(r.LocalMailbox, "bob1");
  auto bob3 = Any();
  Put(bob3.LocalMailbox, "bob3");
  ASSERT_EQ(Call("POPRetreiverFindFirst", &bob3), 1);
  EXPECT_STREQ(bob3.LocalMailbox, "bob3");
  EXPECT_EQ(Call("POPRetreiverFindNext", &bob3), 0);
}

// The mail root is read by the call: when its hive cannot be read (here the
// registry then names a damaged file), the tracking files cannot be found, and
// neither the account nor its files change.
TEST_F(PopretrdbprovTest, AMailRootThatCannotBeReadChangesNothing) {
  auto a = Account("bob", "pop.example.com");
  ASSERT_EQ(Call("POPRetreiverAdd", &a), 1);
  const std::string files = Track("bob", a.DownloadedMessagesFile);
  const std::string hive = std::getenv("KESTRUM_REGISTRY");
  kstest::WriteFile(env_.path("damaged.db"), "");
  setenv("KESTRUM_REGISTRY", env_.path("damaged.db").c_str(), 1);
  auto match = Any();
  Put(match.LocalMailbox, "bob");
  auto values = Account("bob", "pop.example.com", 995);
  EXPECT_EQ(Call("POPRetreiverEdit", &match, &values), 0);
  EXPECT_EQ(Call("POPRetreiverRemove", &(match = Any())), 0);
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  EXPECT_EQ(Rows("SELECT Port FROM POPC"), (std::vector<std::vector<std::string>>{{"110"}}));
  EXPECT_TRUE(HasFiles(files));
  size_t reported = 0;
  for (const auto& e : env_.events())
    reported += e.find("database provider's settings could not be read") != std::string::npos;
  EXPECT_EQ(reported, 1u);
}

TEST_F(PopretrdbprovTest, EditKeepsOrRemovesTrackingFiles) {
  auto a = Account("bob", "pop.example.com");
  ASSERT_EQ(Call("POPRetreiverAdd", &a), 1);
  const std::string files = Track("bob", a.DownloadedMessagesFile);
  auto match = Any();
  Put(match.LocalMailbox, "bob");
  // Only CheckEvery, and a server name that differs in case only: kept.
  auto values = Account("bob", "POP.Example.com");
  values.CheckEvery = 60;
  ASSERT_EQ(Call("POPRetreiverEdit",
                 &(match =
                       [] {
                         auto m = Any();
                         Put(m.LocalMailbox, "bob");
                         return m;
                       }()),
                 &values),
            1);
  EXPECT_TRUE(HasFiles(files));
  EXPECT_EQ(Rows("SELECT CheckEvery, MailServer, DownloadedMessagesFile FROM POPC")[0],
            (std::vector<std::string>{"60", "POP.Example.com", a.DownloadedMessagesFile}));
  // Another port: removed.
  values.Port = 995;
  auto m2 = Any();
  Put(m2.LocalMailbox, "bob");
  ASSERT_EQ(Call("POPRetreiverEdit", &m2, &values), 1);
  EXPECT_TRUE(NoFiles(files));
  // An empty match record takes the first row's values as its criteria; with
  // no row at all it has none, and the update is refused.
  ASSERT_TRUE(Sql("DELETE FROM POPC"));
  auto any = Any();
  EXPECT_EQ(Call("POPRetreiverEdit", &any, &values), 0);
}

TEST_F(PopretrdbprovTest, RemoveDeletesOnlyTheFoundAccountsFilesInsideTheMailRoot) {
  auto a = Account("bob", "pop.example.com");
  ASSERT_EQ(Call("POPRetreiverAdd", &a), 1);
  const std::string files = Track("bob", a.DownloadedMessagesFile);
  // Canaries a climbing path would reach.
  const std::string canary = root_ + "/canary";
  fs::create_directories(root_);
  for (const char* ext : {".TAB", ".BLK", ".TMP"}) kstest::WriteFile(canary + ext, "x");
  const std::string other = Track("bob", "caller-text");

  // No row matches: the caller's text names no files to delete.
  auto miss = Account("bob", "other.example.com");
  EXPECT_EQ(Call("POPRetreiverRemove", &miss), 1);
  EXPECT_TRUE(HasFiles(other));

  // A stored name or a folder that climbs out is left alone; the row goes.
  ASSERT_TRUE(Sql("UPDATE POPC SET DownloadedMessagesFile='../../../canary'"));
  auto climb = Any();
  Put(climb.LocalMailbox, "bob");
  EXPECT_EQ(Call("POPRetreiverRemove", &climb), 1);
  EXPECT_EQ(Count("POPC"), "0");
  EXPECT_TRUE(HasFiles(canary));
  auto b = Account("..", "pop.example.com");
  ASSERT_EQ(Call("POPRetreiverAdd", &b), 1);
  auto dots = Any();
  Put(dots.LocalMailbox, "..");
  EXPECT_EQ(Call("POPRetreiverRemove", &dots), 1);
  EXPECT_TRUE(HasFiles(canary));

  // The found row's own files go with it.
  auto c = Account("bob", "pop.example.com");
  ASSERT_EQ(Call("POPRetreiverAdd", &c), 1);
  const std::string own = Track("bob", c.DownloadedMessagesFile);
  auto byMailbox = Any();
  Put(byMailbox.LocalMailbox, "bob");
  EXPECT_EQ(Call("POPRetreiverRemove", &byMailbox), 1);
  EXPECT_TRUE(NoFiles(own));
  EXPECT_TRUE(HasFiles(other));
  EXPECT_TRUE(HasFiles(files));  // the first account's name was never stored again
}

TEST_F(PopretrdbprovTest, DatabaseFailuresGiveZero) {
  auto a = Account("bob", "pop.example.com");
  ASSERT_TRUE(Sql("DROP TABLE POPC"));
  EXPECT_EQ(Call("POPRetreiverAdd", &a), 0);
  EXPECT_EQ(Call("POPRetreiverGet", &a), 0);
  EXPECT_EQ(Call("POPRetreiverRemove", &a), 0);
  EXPECT_EQ(Call("POPRetreiverEdit", &a, &a), 0);
  EXPECT_EQ(Call("POPRetreiverFindFirst", &a), 0);
  Free();
  PointAtNothing();
  Load("lib64/popretrdbprov.so");
  EXPECT_EQ(Call("POPRetreiverAdd", &a), 0);
  EXPECT_EQ(Call("POPRetreiverRemove", &a), 0);
}

}  // namespace
