// poprov over each of its storage providers, chosen by the registry: the
// tab-delimited tables (potdprov) and the database (podbprov on a scratch
// database of the MariaDB test server). The same calls give the same results
// and keep the same folders.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ks_test_db.h"
#include "ks_test_kshost.h"
#include "poprov_fixture.h"

namespace {

using namespace poprovtest;

struct Provider {
  const char* name;  // "Current Provider"
  const char* dll;   // its "Provider DLL"
  bool database;
};
void PrintTo(const Provider& p, std::ostream* os) { *os << p.dll; }

class PoprovProviders : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    if (GetParam().database) {
      KS_REQUIRE_DB();
      db_ = std::make_unique<kstest::db::ScratchDatabase>(env_);
      ASSERT_TRUE(db_->ok());
    }
    server_ = std::make_unique<Server>(env_.path("srv"), env_.path("hklm.db"));
    server_->Link("lib64/podbprov.so");
    server_->UseProvider(GetParam().name, GetParam().dll);
    if (db_) {
      // The provider's database settings sit beside its "Provider DLL".
      SetString(std::string(kProviderKey) + "\\" + GetParam().name, "Data Source",
                db_->connectionString());
    }
    ASSERT_TRUE(poprov_.Load(*server_)) << ksp::GetLastError();
  }

  // One record per call, as a host builds it: the criteria only.
  std::vector<std::string> PostofficeNames() {
    std::vector<std::string> names;
    PostofficeRecord r{};
    for (int more = poprov_.Call("PostofficeFindFirst", &r); more == 1;
         more = poprov_.Call("PostofficeFindNext", &(r = PostofficeRecord{})))
      names.push_back(r.Name);
    return names;
  }
  std::vector<std::string> Mailboxes(const std::string& po) {
    std::vector<std::string> names;
    auto r = Mailbox(po, "");
    r.Size = -4;
    for (int more = poprov_.Call("MailboxFindFirst", &r); more == 1;
         more = poprov_.Call("MailboxFindNext", &r)) {
      names.push_back(r.Mailbox);
      r = Mailbox(po, "");
      r.Size = -4;
    }
    return names;
  }

  kstest::TestEnv env_;
  std::unique_ptr<kstest::db::ScratchDatabase> db_;
  std::unique_ptr<Server> server_;
  Poprov poprov_;
};

INSTANTIATE_TEST_SUITE_P(Providers, PoprovProviders,
                         ::testing::Values(Provider{"TabDelimited", "potdprov.dll", false},
                                           Provider{"MySQL", "podbprov.dll", true}),
                         [](const auto& info) {
                           return std::string(info.param.database ? "Database" : "Tables");
                         });

TEST_P(PoprovProviders, PostofficesAndMailboxesWithTheirFolders) {
  const Server& s = *server_;
  auto sales = Postoffice("Sales", "SALES"), support = Postoffice("Support", "SUPPORT");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &support), 1);
  EXPECT_TRUE(fs::exists(s.mail + "/SALES/MAILROOT"));
  EXPECT_TRUE(fs::exists(s.config + "/POSTOFFICES/SALES/DEFAULT.KSD"));
  EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Sales", "Support"}));

  auto get = Postoffice("", "SUPPORT");
  get.Status = 0;
  ASSERT_EQ(poprov_.Call("PostofficeGet", &get), 1);
  EXPECT_STREQ(get.Name, "Support");
  auto match = Postoffice("Support", "SUPPORT"),
       values = Postoffice("Customer Support", "SUPPORT", 2);
  EXPECT_EQ(poprov_.Call("PostofficeEdit", &match, &values), 1);
  get = Postoffice("", "SUPPORT");
  ASSERT_EQ(poprov_.Call("PostofficeGet", &get), 1);
  EXPECT_STREQ(get.Name, "Customer Support");
  EXPECT_EQ(get.Status, 2);

  for (const char* name : {"ann", "joe"}) {
    auto m = Mailbox("SALES", name, std::string(name) + "@example.com");
    ASSERT_EQ(poprov_.Call("MailboxAdd", &m), 1);
    EXPECT_TRUE(fs::exists(s.mail + "/SALES/MAILROOT/" + name + "/Inbox/DEFAULT.KSD"));
  }
  EXPECT_EQ(Mailboxes("SALES"), (std::vector<std::string>{"ann", "joe"}));
  auto joe = Mailbox("SALES", "joe");
  joe.Size = -4;
  ASSERT_EQ(poprov_.Call("MailboxGet", &joe), 1);
  EXPECT_STREQ(joe.RedirectAddress, "[SMTP:joe@example.com]");
  EXPECT_EQ(joe.Size, 0);
  auto bySales = Mailbox("SALES", "");
  EXPECT_EQ(poprov_.Call("MailboxGetLength", &bySales), 2);

  auto removeJoe = Mailbox("SALES", "joe");
  ASSERT_EQ(poprov_.Call("MailboxRemove", &removeJoe), 1);
  EXPECT_FALSE(fs::exists(s.mail + "/SALES/MAILROOT/joe"));
  EXPECT_EQ(Mailboxes("SALES"), (std::vector<std::string>{"ann"}));

  ASSERT_EQ(poprov_.Call("PostofficeRemove", &sales), 1);
  EXPECT_FALSE(fs::exists(s.mail + "/SALES"));
  EXPECT_FALSE(fs::exists(s.config + "/POSTOFFICES/SALES"));
  EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Customer Support"}));
}

// A postoffice's own template and its mail stay when an Add of it is repeated,
// and when a removal names it with a Name that matches no postoffice.
TEST_P(PoprovProviders, RepeatedAddsAndMistypedRemovalsKeepThePostofficesFiles) {
  const Server& s = *server_;
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  auto joe = Mailbox("SALES", "joe");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &joe), 1);
  const std::string own = s.config + "/POSTOFFICES/SALES/DEFAULT.KSD";
  kstest::WriteFile(own, "the postoffice's own welcome");
  const std::string message = s.mail + "/SALES/MAILROOT/joe/Inbox/kept.msg";
  kstest::WriteFile(message, "a message");

  auto again = Postoffice("Sales", "SALES");
  poprov_.Call("PostofficeAdd", &again);
  EXPECT_EQ(kstest::ReadFile(own), "the postoffice's own welcome");
  if (GetParam().database) {
    auto other = Postoffice("Other", "SALES");
    EXPECT_EQ(poprov_.Call("PostofficeAdd", &other), 0);
    auto typo = Postoffice("Salse", "SALES");
    EXPECT_EQ(poprov_.Call("PostofficeRemove", &typo), 0);
    EXPECT_EQ(db_->Query("SELECT count(*) FROM MAILBOX")[0][0], "1");
  }
  EXPECT_EQ(kstest::ReadFile(own), "the postoffice's own welcome");
  EXPECT_EQ(kstest::ReadFile(message), "a message");
}

// A removal by a name with a trailing blank (the database would take it for
// the name without) is refused before the provider: the record, its folders
// and its mail stay together. A removal whose cascade fails in the database
// keeps the postoffice's folders too.
TEST_P(PoprovProviders, LookAlikeAndFailedRemovalsKeepTheFoldersWithTheRecord) {
  const Server& s = *server_;
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  auto ann = Mailbox("SALES", "ann");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &ann), 1);
  const std::string message = s.mail + "/SALES/MAILROOT/ann/Inbox/kept.msg";
  kstest::WriteFile(message, "a message");

  for (auto [po, mb] : {std::pair{"SALES", "ann "}, std::pair{"SALES ", "ann"}}) {
    auto lookAlike = Mailbox(po, mb);
    EXPECT_EQ(poprov_.Call("MailboxRemove", &lookAlike), 0) << po << "/" << mb;
  }
  auto lookAlike = Postoffice("", "SALES ");
  EXPECT_EQ(poprov_.Call("PostofficeRemove", &lookAlike), 0);
  EXPECT_EQ(Mailboxes("SALES"), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Sales"}));
  EXPECT_EQ(kstest::ReadFile(message), "a message");

  if (GetParam().database) {
    ASSERT_TRUE(db_->Exec(
        "CREATE TRIGGER keep_mb BEFORE DELETE ON MAILBOX FOR EACH ROW SIGNAL SQLSTATE '45000'"));
    EXPECT_EQ(poprov_.Call("PostofficeRemove", &sales), 0);
    EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Sales"}));
    EXPECT_TRUE(fs::exists(s.config + "/POSTOFFICES/SALES/DEFAULT.KSD"));
    EXPECT_EQ(kstest::ReadFile(message), "a message");
    ASSERT_TRUE(db_->Exec("DROP TRIGGER keep_mb"));
  }
  EXPECT_EQ(poprov_.Call("PostofficeRemove", &sales), 1);
  EXPECT_FALSE(fs::exists(s.mail + "/SALES"));
}

// A removal whose folder names read as "any" ("" or "(Nil)") is refused
// before the provider: otherwise the records would go while no folder could
// be named for them, and a later record of the same name would inherit the
// old Inbox (with its mail) and options. A removal by the names themselves
// takes the record, its folders and its options, and the next record of that
// name starts afresh.
TEST_P(PoprovProviders, RemovalsByNamesThatReadAsAnyAreRefused) {
  const Server& s = *server_;
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  for (const char* name : {"ann", "joe"}) {
    auto m = Mailbox("SALES", name);
    ASSERT_EQ(poprov_.Call("MailboxAdd", &m), 1);
  }
  const std::string message = s.mail + "/SALES/MAILROOT/ann/Inbox/kept.msg";
  kstest::WriteFile(message, "a message");
  if (db_) {
    ASSERT_TRUE(db_->Exec("INSERT INTO OPTIONS (Scope, Query) VALUES (2, 'SALES/ann')"));
  }

  for (const char* any : {"", "(Nil)"}) {
    SCOPED_TRACE(std::string("\"") + any + "\"");
    auto anyMailbox = Mailbox("SALES", any);
    EXPECT_EQ(poprov_.Call("MailboxRemove", &anyMailbox), 0);
    auto anyPostoffice = Mailbox(any, "ann");
    EXPECT_EQ(poprov_.Call("MailboxRemove", &anyPostoffice), 0);
    auto byName = Postoffice("Sales", any);
    EXPECT_EQ(poprov_.Call("PostofficeRemove", &byName), 0);
  }
  EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Sales"}));
  EXPECT_EQ(Mailboxes("SALES"), (std::vector<std::string>{"ann", "joe"}));
  EXPECT_EQ(kstest::ReadFile(message), "a message");

  auto ann = Mailbox("SALES", "ann");
  ASSERT_EQ(poprov_.Call("MailboxRemove", &ann), 1);
  EXPECT_FALSE(fs::exists(s.mail + "/SALES/MAILROOT/ann"));
  if (db_) {
    EXPECT_EQ(db_->Query("SELECT count(*) FROM OPTIONS")[0][0], "0");
  }
  ann = Mailbox("SALES", "ann");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &ann), 1);
  EXPECT_FALSE(fs::exists(message));
  EXPECT_TRUE(fs::exists(s.mail + "/SALES/MAILROOT/ann/Inbox/DEFAULT.KSD"));
}

// Processes on one database: one adds mailboxes of SALES while the other adds
// and removes SALES itself, in both connection modes. A mailbox is stored only
// while its postoffice is, so at the end (SALES removed last) no mailbox row
// is left without its postoffice: the database's rule, which two servers
// (each with locks of its own) meet. On one server the folders follow the
// database's answer too, so no folder of SALES is left on disk.
TEST_P(PoprovProviders, MailboxAddsRacingThePostofficesRemovalLeaveNoOrphans) {
  if (!GetParam().database) GTEST_SKIP() << "the database's race";
  const Server& s = *server_;
  const std::string mailbox =
      "MailboxRecord{Postoffice=SALES;Mailbox=%s;Status=1;RedirectStatus=-1;SizeLimit=-1}";
  std::string adds = "load poprov\nthreads 2\n repeat 80\n";
  for (const char* name : {"ann", "joe"}) {
    char line[256];
    std::snprintf(line, sizeof line, mailbox.c_str(), name);
    adds += std::string("  call poprov MailboxAdd ") + line + "\n";
  }
  adds += " end\nend\n";
  const std::string removals =
      "load poprov\nrepeat 30\n"
      " call poprov PostofficeAdd PostofficeRecord{Name=Sales;Status=1;Account=SALES}\n"
      " call poprov PostofficeRemove PostofficeRecord{Account=SALES}\n"
      "end\n";
  const std::string folder = env_.path("runs");
  fs::create_directories(folder);
  auto run = [&](const std::string& script, const std::string& name,
                 std::map<std::string, std::string> env) {
    const std::string file = folder + "/" + name + ".script";
    kstest::WriteFile(file, script);
    kstest::RunOptions options;
    options.env = std::move(env);
    return kstest::RunProgram(folder, {"kshost", file}, options);
  };
  // One server first (one set of locks), then two (the adder's locks apart).
  for (bool twoServers : {false, true}) {
    for (int mode : {1, 0}) {
      SCOPED_TRACE(std::string(twoServers ? "two servers, " : "one server, ") +
                   (mode == 1 ? "connection per operation" : "one shared connection"));
      SetDword(std::string(kRoot) + "\\Providers", "Connection Mode", static_cast<uint32_t>(mode));
      std::map<std::string, std::string> adderEnv;
      if (twoServers)
        adderEnv["KESTRUM_OBJECT_NAMESPACE"] = "kstest-other-" + std::to_string(getpid());
      // Each round must leave no orphan. The race itself needs the two sides
      // to overlap, which a loaded machine may deny a round (the removals all
      // done before the adder's first call): rounds repeat until both sides
      // got through in one.
      bool raced = false;
      for (int round = 0; round < 5 && !raced; ++round) {
        kstest::RunResult added, removed;
        std::thread adder([&] { added = run(adds, "adds", adderEnv); });
        removed = run(removals, "removals", {});
        adder.join();
        ASSERT_EQ(added.status, 0) << added.err;
        ASSERT_EQ(removed.status, 0) << removed.err;
        raced = added.out.find("MailboxAdd -> 1") != std::string::npos &&
                removed.out.find("PostofficeRemove -> 1") != std::string::npos;
        EXPECT_EQ(db_->Query("SELECT count(*) FROM POSTOFFICE")[0][0], "0");
        EXPECT_EQ(db_->Query("SELECT count(*) FROM MAILBOX m WHERE NOT EXISTS (SELECT 1 FROM "
                             "POSTOFFICE p WHERE p.Account = m.Postoffice)")[0][0],
                  "0");
      }
      EXPECT_TRUE(raced) << "no round had a mailbox added and the postoffice removed";
      if (!twoServers) {
        EXPECT_FALSE(fs::exists(s.mail + "/SALES"));
        EXPECT_FALSE(fs::exists(s.config + "/POSTOFFICES/SALES"));
      }
    }
  }
}

// A mailbox added to a postoffice whose folders are missing (its record added
// by another server, or its add stopped before the folders) gets them made
// first; an add (of a mailbox or a postoffice) whose folder cannot be made
// gives no 1.
TEST_P(PoprovProviders, AddsMakeTheMissingFoldersOrFail) {
  const Server& s = *server_;
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  fs::remove_all(s.mail + "/SALES");
  // The table files keep their records in the configuration folder.
  if (GetParam().database) fs::remove_all(s.config + "/POSTOFFICES/SALES");
  auto ann = Mailbox("SALES", "ann");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &ann), 1);
  EXPECT_TRUE(fs::is_directory(s.mail + "/SALES/MAILROOT/ann/Inbox"));
  EXPECT_TRUE(fs::exists(s.config + "/POSTOFFICES/SALES/DEFAULT.KSD"));

  // A file where the mailbox's folder goes.
  kstest::WriteFile(s.mail + "/SALES/MAILROOT/joe", "in the way");
  auto joe = Mailbox("SALES", "joe");
  EXPECT_EQ(poprov_.Call("MailboxAdd", &joe), 0);
  // And a file where a postoffice's folder goes.
  kstest::WriteFile(s.mail + "/BLOCKED", "in the way");
  auto blocked = Postoffice("Blocked", "BLOCKED");
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &blocked), 0);
}

// One shared connection, lost under a MailboxAdd that holds the postoffice's
// folder lock: the add fails at once, without waiting out the reconnect delay
// (20 s) under the lock, so another process's add that waits for the same
// lock goes on at once, on a new connection of its own.
TEST_P(PoprovProviders, ALostConnectionKeepsNoOtherProcessWaitingOnThePostofficeLock) {
  if (!GetParam().database) GTEST_SKIP() << "the database's connection";
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  SetDword(std::string(kRoot) + "\\Providers", "Connection Mode", 0);
  SetDword(std::string(kRoot) + "\\Providers", "Reconnect Delay", 20000);
  const std::string folder = env_.path("runs");
  fs::create_directories(folder);
  auto run = [&](const char* name) {
    const std::string file = folder + "/" + name + ".script";
    kstest::WriteFile(file, std::string("load poprov\ncall poprov MailboxAdd MailboxRecord{"
                                        "Postoffice=SALES;Mailbox=") +
                                name + ";Status=1;RedirectStatus=-1;SizeLimit=-1}\n");
    return kstest::RunProgram(folder, {"kshost", file}, {});
  };

  // The first add waits for a table lock of another session, holding the
  // postoffice's folder lock meanwhile.
  kstest::db::Odbc holder;
  ASSERT_TRUE(holder.Connect(kstest::db::AdminConnectionString(kstest::db::Get(), db_->name())))
      << holder.error();
  ASSERT_TRUE(holder.Run("LOCK TABLES MAILBOX WRITE")) << holder.error();
  kstest::RunResult first, second;
  std::thread firstAdd([&] { first = run("ann"); });
  std::vector<std::vector<std::string>> waiting;
  for (int i = 0; i < 500 && waiting.empty(); ++i) {
    waiting = db_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='" + db_->name() +
                         "' AND INFO LIKE 'INSERT INTO MAILBOX%'");
    if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waiting.size(), 1u);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double secondSeconds = 0;
  std::thread secondAdd([&] {
    second = run("joe");
    secondSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // queued on the folder lock
  ASSERT_TRUE(kstest::db::AdminExec("KILL CONNECTION " + waiting[0][0]));
  ASSERT_TRUE(holder.Run("UNLOCK TABLES")) << holder.error();
  firstAdd.join();
  secondAdd.join();
  EXPECT_NE(first.out.find("MailboxAdd -> 0"), std::string::npos) << first.out << first.err;
  EXPECT_NE(second.out.find("MailboxAdd -> 1"), std::string::npos) << second.out << second.err;
  EXPECT_LT(secondSeconds, 12.0);  // never the first add's 20 s delay
  EXPECT_EQ(db_->Query("SELECT Mailbox FROM MAILBOX")[0][0], "joe");
  EXPECT_TRUE(fs::is_directory(server_->mail + "/SALES/MAILROOT/joe/Inbox"));
  EXPECT_FALSE(fs::exists(server_->mail + "/SALES/MAILROOT/ann"));
}

TEST_P(PoprovProviders, GroupsAndMembers) {
  auto sales = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &sales), 1);
  GroupRecord g{};
  Put(g.RecipientAddress, "team@example.com");
  Put(g.Postoffice, "SALES");
  Put(g.GroupName, "team");
  Put(g.GroupFile, "team");
  g.GroupStatus = 1;
  ASSERT_EQ(poprov_.Call("GroupAdd", &g), 1);
  GroupRecord gGet{};
  Put(gGet.Postoffice, "SALES");
  Put(gGet.GroupName, "team");
  ASSERT_EQ(poprov_.Call("GroupGet", &gGet), 1);
  EXPECT_STREQ(gGet.RecipientAddress, "team@example.com");

  for (const char* who : {"joe@example.com", "ann@example.com"}) {
    GroupMemberRecord m{};
    Put(m.Address, who);
    Put(m.Postoffice, "SALES");
    Put(m.Mailbox, "team");
    ASSERT_EQ(poprov_.Call("GroupMemberAdd", &m), 1);
  }
  std::vector<std::string> members;
  auto criteria = [] {
    GroupMemberRecord m{};
    Put(m.Postoffice, "SALES");
    Put(m.Mailbox, "team");
    return m;
  };
  GroupMemberRecord m = criteria();
  for (int more = poprov_.Call("GroupMemberFindFirst", &m); more == 1;
       more = poprov_.Call("GroupMemberFindNext", &(m = criteria())))
    members.push_back(m.Address);
  EXPECT_EQ(members, (std::vector<std::string>{"joe@example.com", "ann@example.com"}));

  GroupMemberRecord gone = criteria();
  Put(gone.Address, "ann@example.com");
  EXPECT_EQ(poprov_.Call("GroupMemberRemove", &gone), 1);
  EXPECT_EQ(poprov_.Call("GroupMemberGet", &gone), 0);
}

}  // namespace
