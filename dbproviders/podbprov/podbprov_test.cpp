// podbprov loaded the real way, against a scratch database of the MariaDB
// test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "dbprov_test.h"
#include "ks/records_postoffice.h"

namespace {

using namespace dbprovtest;

constexpr char kFamily[] = "\\Connectors\\SF\\Providers\\Configuration";

PostofficeRecord Po(const std::string& name, int32_t status, const std::string& account) {
  PostofficeRecord r{};
  Put(r.Name, name);
  r.Status = status;
  Put(r.Account, account);
  return r;
}

MailboxRecord Mb(const std::string& po, const std::string& mb, int32_t sizeLimit = -1) {
  MailboxRecord r{};
  Put(r.Postoffice, po);
  Put(r.Mailbox, mb);
  Put(r.RedirectAddress, mb + "@example.com");
  r.RedirectStatus = 1;
  r.Status = 1;
  r.SizeLimit = sizeLimit;
  r.Size = 77;
  return r;
}

GroupRecord Group(const std::string& address, const std::string& po, const std::string& name) {
  GroupRecord r{};
  Put(r.RecipientAddress, address);
  Put(r.Postoffice, po);
  Put(r.GroupName, name);
  Put(r.GroupFile, name + ".grp");
  r.GroupStatus = 1;
  return r;
}

GroupMemberRecord Member(const std::string& address, const std::string& po,
                         const std::string& group) {
  GroupMemberRecord r{};
  Put(r.Address, address);
  Put(r.Postoffice, po);
  Put(r.Mailbox, group);
  return r;
}

class PodbprovTest : public ProviderTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    Start(kFamily, "lib64/podbprov.so", GetParam());
  }
  // Postoffices for the rows of other tables to belong to (Name = Account).
  void Owners(std::initializer_list<const char*> accounts) {
    for (const char* a : accounts)
      ASSERT_TRUE(Sql(std::string("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES ('") + a +
                      "', 1, '" + a + "')"));
  }
  void AddPostoffices(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      auto r = Po(n, 1, std::string(n) + "_ACC");
      ASSERT_EQ(Call("PostofficeAdd", &r), 1) << log_.All();
    }
  }
  std::vector<std::string> PostofficeNames() {
    std::vector<std::string> names;
    PostofficeRecord r{};
    for (int more = Call("PostofficeFindFirst", &r); more == 1;
         more = Call("PostofficeFindNext", &r))
      names.push_back(r.Name);
    return names;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PodbprovTest, ::testing::Values(Mode::kPerOperation, Mode::kShared),
                         [](const auto& info) {
                           return info.param == Mode::kShared ? std::string("Shared")
                                                              : std::string("PerOperation");
                         });

TEST_P(PodbprovTest, PostofficeRecordCalls) {
  auto sales = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1) << log_.All();
  EXPECT_EQ(Call("PostofficeAdd", &sales), 1);  // the same record again: there already, no new row
  EXPECT_EQ(Count("POSTOFFICE"), "1");

  // Name and Account are criteria; "(Nil)" and "" match anything; Status never is one.
  auto get = Po("(Nil)", 9, "SALES");
  ASSERT_EQ(Call("PostofficeGet", &get), 1);
  EXPECT_STREQ(get.Name, "Sales");
  EXPECT_EQ(get.Status, 1);
  auto missing = Po("Sales", 1, "OTHER");
  EXPECT_EQ(Call("PostofficeGet", &missing), 0);
  EXPECT_STREQ(missing.Account, "OTHER");  // left as passed

  // Edit: Status -1 keeps the stored status; texts are always written.
  auto match = Po("", 0, "SALES"), values = Po("Sales Dept", -1, "SALES");
  EXPECT_EQ(Call("PostofficeEdit", &match, &values), 1);
  EXPECT_EQ(Rows("SELECT Name, Status FROM POSTOFFICE")[0],
            (std::vector<std::string>{"Sales Dept", "1"}));

  // An Edit without criteria is refused and changes nothing.
  auto none = Po("(Nil)", 0, ""), all = Po("X", 5, "X");
  EXPECT_EQ(Call("PostofficeEdit", &none, &all), 0);
  EXPECT_TRUE(log_.Has("no criteria"));
  EXPECT_EQ(Count("POSTOFFICE", "Name='Sales Dept'"), "1");

  auto other = Po("Support", 2, "SUPPORT");
  ASSERT_EQ(Call("PostofficeAdd", &other), 1);
  auto any = Po("", -1, "");
  EXPECT_EQ(Call("PostofficeGetLength", &any), 2);
  auto bySupport = Po("", 0, "SUPPORT");
  EXPECT_EQ(Call("PostofficeGetLength", &bySupport), 1);

  auto byName = Po("Support", 0, "");
  EXPECT_EQ(Call("PostofficeRemove", &byName), 1);
  EXPECT_EQ(Count("POSTOFFICE"), "1");
  EXPECT_EQ(Call("PostofficeRemove", &any), 1);  // no criteria: every row
  EXPECT_EQ(Count("POSTOFFICE"), "0");
}

TEST_P(PodbprovTest, PostofficeCursorAndPosition) {
  AddPostoffices({"Delta", "Alpha", "Charlie", "Bravo"});
  EXPECT_EQ(PostofficeNames(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}));

  // After the last row the cursor is closed; the next FindNext starts anew
  // with the record it is given as criteria.
  auto r = Po("Charlie", 0, "");
  EXPECT_EQ(Call("PostofficeFindNext", &r), 1);
  EXPECT_STREQ(r.Account, "Charlie_ACC");
  EXPECT_EQ(Call("PostofficeFindNext", &r), 0);

  // FindFirst restarts an open enumeration; FindClose ends it.
  r = Po("", 0, "");
  EXPECT_EQ(Call("PostofficeFindFirst", &r), 1);
  EXPECT_EQ(Call("PostofficeFindFirst", &r), 1);
  EXPECT_STREQ(r.Name, "Alpha");
  EXPECT_EQ(Call("PostofficeFindClose", &r), 1);

  // SetPosition(n): the next FindNext returns row n+1 in Name order.
  int32_t n = 2;
  EXPECT_EQ(Call("PostofficeSetPosition", &n), 1);
  r = Po("Delta", 0, "");  // not criteria: the cursor is open
  EXPECT_EQ(Call("PostofficeFindNext", &r), 1);
  EXPECT_STREQ(r.Name, "Charlie");
  n = 0;
  EXPECT_EQ(Call("PostofficeSetPosition", &n), 1);
  EXPECT_EQ(Call("PostofficeFindNext", &r), 1);
  EXPECT_STREQ(r.Name, "Alpha");
  n = 5;
  EXPECT_EQ(Call("PostofficeSetPosition", &n), 0);
}

TEST_P(PodbprovTest, MailboxRecordCallsAndPositions) {
  Owners({"SALES", "SUPPORT"});
  for (const char* name : {"joe", "ann", "kim", "bob"}) {
    auto m = Mb("SALES", name, 5000);
    ASSERT_EQ(Call("MailboxAdd", &m), 1) << log_.All();
  }
  auto elsewhere = Mb("SUPPORT", "joe");
  ASSERT_EQ(Call("MailboxAdd", &elsewhere), 1);
  EXPECT_EQ(Count("MAILBOX", "Size=0"), "5");  // Size is always stored as 0

  // Get fetches everything but Size, which keeps what the caller passed.
  auto get = Mb("SALES", "kim");
  get.SizeLimit = 0;
  get.Size = -4;
  ASSERT_EQ(Call("MailboxGet", &get), 1);
  EXPECT_STREQ(get.RedirectAddress, "kim@example.com");
  EXPECT_EQ(get.SizeLimit, 5000);
  EXPECT_EQ(get.Size, -4);

  // Edit: SizeLimit is written also when -1; Status -1 keeps the stored one.
  auto match = Mb("SALES", "kim"), values = Mb("SALES", "kim", -1);
  values.Status = -1;
  values.RedirectStatus = 3;
  EXPECT_EQ(Call("MailboxEdit", &match, &values), 1);
  EXPECT_EQ(Rows("SELECT Status, RedirectStatus, SizeLimit FROM MAILBOX WHERE Mailbox='kim'")[0],
            (std::vector<std::string>{"1", "3", "-1"}));

  auto bySales = Mb("SALES", "");
  EXPECT_EQ(Call("MailboxGetLength", &bySales), 4);

  // The cursor in Mailbox order, with the criteria of the opening call.
  auto r = Mb("SALES", "");
  std::vector<std::string> names;
  for (int more = Call("MailboxFindFirst", &r); more == 1; more = Call("MailboxFindNext", &r))
    names.push_back(r.Mailbox);
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob", "joe", "kim"}));

  // GetByPosition(n): row n (from 1) with the record's criteria; FindNext then
  // returns row n+1; n beyond the rows gives 0; n 0 closes and gives 1.
  r = Mb("SALES", "");
  int32_t n = 2;
  ASSERT_EQ(Call("MailboxGetByPosition", &r, &n), 1);
  EXPECT_STREQ(r.Mailbox, "bob");
  EXPECT_EQ(Call("MailboxFindNext", &r), 1);
  EXPECT_STREQ(r.Mailbox, "joe");
  n = 9;
  EXPECT_EQ(Call("MailboxGetByPosition", &r, &n), 0);
  n = 0;
  EXPECT_EQ(Call("MailboxGetByPosition", &r, &n), 1);

  // SetPosition(n) opens the cursor without criteria on row n+1: FindNext
  // returns row n+2 of all mailboxes (SUPPORT's joe included).
  n = 1;
  EXPECT_EQ(Call("MailboxSetPosition", &n), 1);
  EXPECT_EQ(Call("MailboxFindNext", &r), 1);
  EXPECT_STREQ(r.Mailbox, "joe");
  EXPECT_EQ(Call("MailboxFindClose", &r), 1);
  n = -5;
  EXPECT_EQ(Call("MailboxSetPosition", &n), 0);

  // A cursor that FindFirst opened keeps its criteria when positioned (SUPPORT's
  // joe stays out), where its cursor type allows absolute fetches: not the
  // forward-only cursors of the connection-per-operation mode, whose failed
  // positioning closes the cursor.
  r = Mb("SALES", "");
  ASSERT_EQ(Call("MailboxFindFirst", &r), 1);
  n = 2;
  if (GetParam() == Mode::kPerOperation) {
    EXPECT_EQ(Call("MailboxSetPosition", &n), 0);
    EXPECT_EQ(Call("MailboxFindNext", &r), 1);
    EXPECT_STREQ(r.Mailbox, "ann");  // a new enumeration
    return;
  }
  EXPECT_EQ(Call("MailboxSetPosition", &n), 1);
  EXPECT_EQ(Call("MailboxFindNext", &r), 1);
  EXPECT_STREQ(r.Mailbox, "kim");
  EXPECT_STREQ(r.Postoffice, "SALES");
  EXPECT_EQ(Call("MailboxFindNext", &r), 0);
}

TEST_P(PodbprovTest, MailboxRemoveTakesTheMailboxOptionsOnly) {
  Owners({"SALES"});
  for (const char* name : {"joe", "ann"}) {
    auto m = Mb("SALES", name);
    ASSERT_EQ(Call("MailboxAdd", &m), 1);
  }
  ASSERT_TRUE(
      Sql("INSERT INTO OPTIONS (Scope, Query) VALUES (2,'SALES/joe'),(2,'SALES/joex'),"
          "(2,'SALES/ann'),(1,'SALES')"));
  auto joe = Mb("SALES", "joe");
  EXPECT_EQ(Call("MailboxRemove", &joe), 1);
  EXPECT_EQ(Rows("SELECT Query FROM OPTIONS ORDER BY Query"),
            (std::vector<std::vector<std::string>>{{"SALES"}, {"SALES/ann"}, {"SALES/joex"}}));
  // An empty Mailbox removes every mailbox of the postoffice and no option.
  auto all = Mb("SALES", "");
  EXPECT_EQ(Call("MailboxRemove", &all), 1);
  EXPECT_EQ(Count("MAILBOX"), "0");
  EXPECT_EQ(Count("OPTIONS"), "3");
}

// Names the database finds equal to the stored ones (other case, trailing
// blanks) take the stored record's options with its row, and no other key's.
TEST_P(PodbprovTest, LookAlikeNamesTakeTheStoredRecordsOptions) {
  auto sales = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1);
  auto ann = Mb("SALES", "ann");
  ASSERT_EQ(Call("MailboxAdd", &ann), 1);
  ASSERT_TRUE(
      Sql("INSERT INTO OPTIONS (Scope, Query) VALUES (2,'SALES/ann'),(2,'SALES/anna'),"
          "(1,'SALES'),(2,'SALES/bob'),(2,'SALES /a')"));
  auto lookAlike = Mb("sales", "ann ");
  EXPECT_EQ(Call("MailboxRemove", &lookAlike), 1);
  EXPECT_EQ(Count("MAILBOX"), "0");
  EXPECT_EQ(Rows("SELECT Query FROM OPTIONS ORDER BY Query"),
            (std::vector<std::vector<std::string>>{
                {"SALES"}, {"SALES /a"}, {"SALES/anna"}, {"SALES/bob"}}));
  auto po = Po("", 0, "sales ");
  EXPECT_EQ(Call("PostofficeRemove", &po), 1);
  EXPECT_EQ(Count("POSTOFFICE"), "0");
  EXPECT_EQ(Rows("SELECT Query FROM OPTIONS ORDER BY Query"),
            (std::vector<std::vector<std::string>>{{"SALES /a"}}));
}

// The rows that name a postoffice go with it, and only its own: an account
// with LIKE characters ("a_b") must not reach a look-alike ("axb").
TEST_P(PodbprovTest, RemovalCascadeStopsAtLookAlikeAccounts) {
  for (const char* acc : {"a_b", "axb", "a%"}) {
    auto po = Po(std::string("Po ") + acc, 1, acc);
    ASSERT_EQ(Call("PostofficeAdd", &po), 1);
    const std::string a = std::string("'") + acc + "'";
    ASSERT_TRUE(
        Sql("INSERT INTO OPTIONS (Scope, Query) VALUES (1," + a + "),(2,'" + acc + "/box')"));
    ASSERT_TRUE(Sql("INSERT INTO LIST (ListName, AccountName) VALUES ('l'," + a + ")"));
    ASSERT_TRUE(
        Sql("INSERT INTO LIST_MEMBER (Address, Postoffice, Mailbox) VALUES ('m'," + a + ",'l')"));
    ASSERT_TRUE(
        Sql("INSERT INTO DOMAIN (DomainName, Account) VALUES (CONCAT('d.'," + a + "), " + a + ")"));
    ASSERT_TRUE(
        Sql("INSERT INTO SMTP_BLACKLIST (TargetDomainName, Account) VALUES ('t'," + a + ")"));
    ASSERT_TRUE(Sql("INSERT INTO SMTP_ACCESS (AddressMask, Account) VALUES ('*'," + a + ")"));
    ASSERT_TRUE(Sql("INSERT INTO ADDRESS_MAP (Account) VALUES (" + a + ")"));
    auto m = Mb(acc, "box");
    ASSERT_EQ(Call("MailboxAdd", &m), 1);
    auto g = Group("g@x", acc, "g");
    ASSERT_EQ(Call("GroupAdd", &g), 1);
    auto gm = Member("m@x", acc, "g");
    ASSERT_EQ(Call("GroupMemberAdd", &gm), 1);
  }
  const char* tables[] = {"LIST",        "LIST_MEMBER", "DOMAIN",   "SMTP_BLACKLIST", "SMTP_ACCESS",
                          "ADDRESS_MAP", "MAILBOX",     "PO_GROUP", "GROUP_MEMBER",   "POSTOFFICE"};
  auto a_b = Po("", 0, "a_b");
  EXPECT_EQ(Call("PostofficeRemove", &a_b), 1) << log_.All();
  for (const char* t : tables) EXPECT_EQ(Count(t), "2") << t;
  EXPECT_EQ(Rows("SELECT Query FROM OPTIONS ORDER BY Query"),
            (std::vector<std::vector<std::string>>{{"a%"}, {"a%/box"}, {"axb"}, {"axb/box"}}));

  auto pct = Po("", 0, "a%");
  EXPECT_EQ(Call("PostofficeRemove", &pct), 1);
  for (const char* t : tables) EXPECT_EQ(Count(t), "1") << t;
  EXPECT_EQ(Count("OPTIONS"), "2");

  // By Name only: refused while the postoffice owns rows (their foreign keys
  // keep it), which nothing else would take; once they are gone, it goes.
  auto byName = Po("Po axb", 0, "");
  EXPECT_EQ(Call("PostofficeRemove", &byName), 0);
  EXPECT_TRUE(log_.Has("a foreign key refused the row")) << log_.All();
  EXPECT_EQ(Count("POSTOFFICE"), "1");
  EXPECT_EQ(Count("MAILBOX"), "1");
  for (const char* t : tables) {
    if (std::string(t) != "POSTOFFICE") {
      ASSERT_TRUE(Sql(std::string("DELETE FROM ") + t));
    }
  }
  EXPECT_EQ(Call("PostofficeRemove", &byName), 1);
  EXPECT_EQ(Count("POSTOFFICE"), "0");
}

// When the postoffice's own delete fails, nothing else is deleted.
TEST_P(PodbprovTest, NoCascadeWhenThePostofficeDeleteFails) {
  auto po = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &po), 1);
  auto m = Mb("SALES", "joe");
  ASSERT_EQ(Call("MailboxAdd", &m), 1);
  ASSERT_TRUE(
      Sql("CREATE TRIGGER keep_po BEFORE DELETE ON POSTOFFICE FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'"));
  EXPECT_EQ(Call("PostofficeRemove", &po), 0);
  EXPECT_EQ(Count("POSTOFFICE"), "1");
  EXPECT_EQ(Count("MAILBOX"), "1");
}

// The postoffice's row and its rows elsewhere go in one transaction: when any
// statement of the cascade is refused (here the MAILBOX delete, by a trigger)
// or keeps losing a write conflict, nothing goes and the call fails, so a
// postoffice added later under the Account inherits nothing.
TEST_P(PodbprovTest, AFailedCascadeRemovesNothing) {
  auto sales = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1);
  auto joe = Mb("SALES", "joe");
  ASSERT_EQ(Call("MailboxAdd", &joe), 1);
  auto g = Group("g@x", "SALES", "g");
  ASSERT_EQ(Call("GroupAdd", &g), 1);
  ASSERT_TRUE(Sql("INSERT INTO OPTIONS (Scope, Query) VALUES (1, 'SALES'), (2, 'SALES/joe')"));
  ASSERT_TRUE(Sql("INSERT INTO LIST (ListName, AccountName) VALUES ('l', 'SALES')"));
  const std::vector<std::string> tables = {"POSTOFFICE", "MAILBOX", "PO_GROUP", "OPTIONS", "LIST"};
  auto counts = [&] {
    std::string all;
    for (const auto& t : tables) all += t + "=" + Count(t) + " ";
    return all;
  };
  const std::string before = counts();
  struct Refusal {
    const char* name;
    const char* signal;
    const char* logged;
  };
  for (const Refusal& r :
       {Refusal{"refused", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'", "kept"},
        Refusal{"write conflict", "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213",
                "transaction run again"}}) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(Sql(std::string("CREATE TRIGGER keep_mb BEFORE DELETE ON MAILBOX FOR EACH ROW ") +
                    r.signal));
    EXPECT_EQ(Call("PostofficeRemove", &sales), 0);
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(log_.Has(r.logged)) << log_.All();
    ASSERT_TRUE(Sql("DROP TRIGGER keep_mb"));
  }
  // The conflict was tried four times in all, each try rolled back.
  const std::string all = log_.All();
  size_t again = 0;
  for (size_t at = all.find("transaction run again"); at != std::string::npos;
       at = all.find("transaction run again", at + 1))
    ++again;
  EXPECT_EQ(again, 3u);
  // The refusals cost no reconnect: the shared connection is still there.
  EXPECT_FALSE(log_.Has("Closed DB Connection\n") && GetParam() == Mode::kShared) << log_.All();

  // Once the delete is allowed, all of it goes at once.
  EXPECT_EQ(Call("PostofficeRemove", &sales), 1) << log_.All();
  for (const auto& t : tables) EXPECT_EQ(Count(t), "0") << t;
  auto again_po = Po("Sales again", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &again_po), 1);
  auto none = Mb("SALES", "");
  EXPECT_EQ(Call("MailboxGetLength", &none), 0);
}

// Shared mode: a removal that waits for a lock of another session holds the
// shared connection, so the provider bounds every kind of lock wait well under
// the read time-out: a row lock, a table lock (LOCK TABLES) and the global read
// lock a backup takes. The removal then fails by itself (nothing deleted), the
// connection stays, and another thread's call that waited for it succeeds.
TEST_P(PodbprovTest, ALockWaitOnTheSharedConnectionIsBounded) {
  if (GetParam() != Mode::kShared) GTEST_SKIP() << "one connection per call waits alone";
  Free();
  SetDword(std::string(kRoot) + "\\Providers", "Read Timeout", 4);  // lock waits: 2 s
  Load("lib64/podbprov.so");
  auto sales = Po("Sales", 1, "SALES"), support = Po("Support", 1, "SUPPORT");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1) << log_.All();
  ASSERT_EQ(Call("PostofficeAdd", &support), 1);
  auto joe = Mb("SALES", "joe");
  ASSERT_EQ(Call("MailboxAdd", &joe), 1);

  struct Lock {
    const char* name;
    std::vector<const char*> take;
    const char* release;
    // Run by a third session meanwhile (it waits): a schema change queued
    // behind the holder's transaction, which every later statement on the
    // table then waits behind.
    const char* queued = nullptr;
  };
  for (const Lock& lock :
       {Lock{"row lock",
             {"START TRANSACTION", "UPDATE MAILBOX SET Status = 5 WHERE Mailbox = 'joe'"},
             "ROLLBACK"},
        Lock{"table lock", {"LOCK TABLES MAILBOX WRITE"}, "UNLOCK TABLES"},
        Lock{"global read lock", {"FLUSH TABLES WITH READ LOCK"}, "UNLOCK TABLES"},
        Lock{"metadata lock",
             {"START TRANSACTION", "SELECT COUNT(*) FROM MAILBOX"},
             "ROLLBACK",
             "ALTER TABLE MAILBOX COMMENT = 'mailboxes'"}}) {
    SCOPED_TRACE(lock.name);
    // Another session holds the lock.
    const std::string admin = kstest::db::AdminConnectionString(kstest::db::Get(), db_->name());
    kstest::db::Odbc holder, changer;
    ASSERT_TRUE(holder.Connect(admin)) << holder.error();
    for (const char* statement : lock.take) ASSERT_TRUE(holder.Run(statement)) << holder.error();
    std::thread queued;
    if (lock.queued) {
      ASSERT_TRUE(changer.Connect(admin)) << changer.error();
      ASSERT_TRUE(changer.Run("SET SESSION lock_wait_timeout = 30")) << changer.error();
      queued = std::thread([&] { changer.Run(lock.queued); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the change waits
    }

    using Clock = std::chrono::steady_clock;
    int removed = -1;
    double removalSeconds = 0;
    std::thread removal([&] {
      const auto start = Clock::now();
      removed = Call("PostofficeRemove", &sales);
      removalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the removal waits meanwhile
    const auto start = Clock::now();
    auto get = Po("", -1, "SUPPORT");
    EXPECT_EQ(Call("PostofficeGet", &get), 1) << log_.All();
    const double getSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    removal.join();
    EXPECT_EQ(removed, 0);
    EXPECT_GE(removalSeconds, 1.5);
    EXPECT_LT(removalSeconds, 3.9);  // under the read time-out: no lost connection
    EXPECT_LT(getSeconds, 3.9);
    EXPECT_STREQ(get.Name, "Support");
    EXPECT_TRUE(log_.Has("a lock wait ran out of time")) << log_.All();
    // Never re-established.
    EXPECT_FALSE(log_.Has("Connection Closed")) << log_.All();
    EXPECT_FALSE(log_.Has("connection closed due to error")) << log_.All();
    EXPECT_TRUE(holder.Run(lock.release)) << holder.error();
    if (queued.joinable()) queued.join();
    EXPECT_EQ(Count("POSTOFFICE"), "2");
    EXPECT_EQ(Count("MAILBOX"), "1");
  }

  EXPECT_EQ(Call("PostofficeRemove", &sales), 1) << log_.All();
  EXPECT_EQ(Count("MAILBOX"), "0");
}

// A removal cascades only when the postoffice's own row went and no row with
// its Account is left: a Name that matches nothing (or a second row of the
// Account) touches nothing else and gives 0.
TEST_P(PodbprovTest, RemoveCascadesOnlyWhenThePostofficeRowWent) {
  auto sales = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1);
  auto joe = Mb("SALES", "joe");
  ASSERT_EQ(Call("MailboxAdd", &joe), 1);
  ASSERT_TRUE(Sql("INSERT INTO OPTIONS (Scope, Query) VALUES (1, 'SALES'), (2, 'SALES/joe')"));
  auto typo = Po("Salse", 0, "SALES");
  EXPECT_EQ(Call("PostofficeRemove", &typo), 0);
  EXPECT_EQ(Count("POSTOFFICE"), "1");
  EXPECT_EQ(Count("MAILBOX"), "1");
  EXPECT_EQ(Count("OPTIONS"), "2");

  // Without the unique Account a second row can hold it: removing one of the
  // two leaves the Account in use, and the removal deletes nothing at all.
  ASSERT_TRUE(
      Sql("ALTER TABLE POSTOFFICE DROP INDEX ux_postoffice_account, "
          "ADD KEY ix_postoffice_account (Account)"));
  ASSERT_TRUE(
      Sql("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES ('Sales Two', 1, 'SALES')"));
  auto second = Po("Sales Two", 0, "SALES");
  EXPECT_EQ(Call("PostofficeRemove", &second), 0);
  EXPECT_EQ(Count("POSTOFFICE"), "2");
  EXPECT_EQ(Count("MAILBOX"), "1");
  EXPECT_EQ(Count("OPTIONS"), "2");
  {
    kstest::db::Odbc admin;  // the keys see the Account still owned
    ASSERT_TRUE(admin.Connect(kstest::db::AdminConnectionString(kstest::db::Get(), db_->name())));
    ASSERT_TRUE(admin.Run("SET FOREIGN_KEY_CHECKS = 0")) << admin.error();
    ASSERT_TRUE(admin.Run("DELETE FROM POSTOFFICE WHERE Name = 'Sales Two'")) << admin.error();
  }

  EXPECT_EQ(Call("PostofficeRemove", &sales), 1);
  EXPECT_EQ(Count("POSTOFFICE"), "0");
  EXPECT_EQ(Count("MAILBOX"), "0");
  EXPECT_EQ(Count("OPTIONS"), "0");
  EXPECT_EQ(Call("PostofficeRemove", &sales), 0);  // gone already
}

// A unique key lets an Add pass only when the stored row is the one added;
// an Edit that runs into a unique key fails and changes nothing.
TEST_P(PodbprovTest, UniqueKeysRefuseCollidingAddsAndEdits) {
  auto sales = Po("Sales", 1, "SALES"), support = Po("Support", 1, "SUPPORT");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1);
  ASSERT_EQ(Call("PostofficeAdd", &support), 1);
  auto ann = Mb("SALES", "ann", 100), joe = Mb("SALES", "joe", 100);
  ASSERT_EQ(Call("MailboxAdd", &ann), 1);
  ASSERT_EQ(Call("MailboxAdd", &joe), 1);

  auto again = Po("Sales", 1, "SALES"), other = Po("Other", 1, "SALES"),
       cased = Po("sales", 1, "SALES");
  auto otherLimit = Mb("SALES", "joe", 200), sameJoe = Mb("SALES", "joe", 100);
  EXPECT_EQ(Call("PostofficeAdd", &again), 1);
  EXPECT_EQ(Call("PostofficeAdd", &other), 0);
  EXPECT_EQ(Call("PostofficeAdd", &cased), 0);
  EXPECT_EQ(Call("MailboxAdd", &sameJoe), 1);
  EXPECT_EQ(Call("MailboxAdd", &otherLimit), 0);
  EXPECT_EQ(Count("POSTOFFICE"), "2");
  EXPECT_EQ(Count("POSTOFFICE", "Name='Other'"), "0");
  EXPECT_EQ(Count("MAILBOX", "SizeLimit=100"), "2");

  auto matchAnn = Mb("SALES", "ann"), toJoe = Mb("SALES", "joe", 7);
  EXPECT_EQ(Call("MailboxEdit", &matchAnn, &toJoe), 0);
  auto matchSupport = Po("", 0, "SUPPORT"), toSales = Po("Support", -1, "SALES");
  EXPECT_EQ(Call("PostofficeEdit", &matchSupport, &toSales), 0);
  EXPECT_EQ(Rows("SELECT Mailbox, SizeLimit FROM MAILBOX ORDER BY Mailbox"),
            (std::vector<std::vector<std::string>>{{"ann", "100"}, {"joe", "100"}}));
  EXPECT_EQ(Count("POSTOFFICE", "Account='SUPPORT'"), "1");
  // The connection stays usable: the next call on it works at once.
  auto get = Po("", 0, "SUPPORT");
  EXPECT_EQ(Call("PostofficeGet", &get), 1);
}

// Four threads add one Account under four Names at once: exactly one is told
// it was stored, and that is the Name stored.
TEST_P(PodbprovTest, ConcurrentAddsOfOneAccountStoreOneName) {
  auto add = Fn<int (*)(PostofficeRecord*)>("PostofficeAdd");
  std::vector<std::thread> threads;
  int results[4] = {};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto po = Po("Conf " + std::to_string(t), 1, "CONF");
      results[t] = add(&po);
    });
  }
  for (auto& th : threads) th.join();
  int stored = -1, ones = 0;
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(results[t] == 0 || results[t] == 1) << results[t];
    if (results[t] == 1) ++ones, stored = t;
  }
  ASSERT_EQ(ones, 1) << log_.All();
  EXPECT_EQ(Rows("SELECT Name FROM POSTOFFICE WHERE Account='CONF'"),
            (std::vector<std::vector<std::string>>{{"Conf " + std::to_string(stored)}}));
}

// A text that fills its field without a NUL is longer than its column: every
// call that reads it refuses the record before any statement, with its
// family's failure result, and the shared connection is not lost over it.
TEST_P(PodbprovTest, UnterminatedTextsAreRefusedBeforeAnyStatement) {
  auto sales = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1);
  PostofficeRecord wide = Po("Sales", 1, "");
  std::memset(wide.Account, 'A', sizeof wide.Account);
  GroupRecord group = Group("g@x", "SALES", "g");
  std::memset(group.Postoffice, 'P', sizeof group.Postoffice);
  auto good = Po("Sales", -1, "SALES");
  struct Case {
    const char* call;
    int result;
    std::function<int()> run;
  } cases[] = {
      {"PostofficeAdd", 0, [&] { return Call("PostofficeAdd", &wide); }},
      {"PostofficeGet", 0, [&] { return Call("PostofficeGet", &wide); }},
      {"PostofficeEdit match", 0, [&] { return Call("PostofficeEdit", &wide, &good); }},
      {"PostofficeEdit values", 0, [&] { return Call("PostofficeEdit", &good, &wide); }},
      {"PostofficeRemove", 0, [&] { return Call("PostofficeRemove", &wide); }},
      {"PostofficeGetLength", 0, [&] { return Call("PostofficeGetLength", &wide); }},
      {"PostofficeFindFirst", 0, [&] { return Call("PostofficeFindFirst", &wide); }},
      {"GroupAdd", -1, [&] { return Call("GroupAdd", &group); }},
      {"GroupGet", -1, [&] { return Call("GroupGet", &group); }},
      {"GroupFindFirst", -1, [&] { return Call("GroupFindFirst", &group); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.result) << c.call;
    EXPECT_TRUE(log_.Has("fills its field without an end")) << c.call;
  }
  EXPECT_FALSE(log_.Has("Executing Query")) << log_.All();
  EXPECT_FALSE(log_.Has("Native Error")) << log_.All();
  EXPECT_EQ(Rows("SELECT Name, Account FROM POSTOFFICE"),
            (std::vector<std::vector<std::string>>{{"Sales", "SALES"}}));
  EXPECT_EQ(Count("PO_GROUP"), "0");
  auto get = Po("", 0, "SALES");
  EXPECT_EQ(Call("PostofficeGet", &get), 1);
}

TEST_P(PodbprovTest, GroupsAndMembersEnumerateByLastId) {
  Owners({"SALES"});
  for (const char* name : {"b", "a", "c"}) {
    auto g = Group(std::string(name) + "@x", "SALES", name);
    ASSERT_EQ(Call("GroupAdd", &g), 1);
  }
  // An all-empty record returns the lowest ID; the returned record passed back
  // unchanged narrows the match to rows equal to it, so none follows.
  GroupRecord r{};
  r.GroupStatus = -1;
  ASSERT_EQ(Call("GroupFindFirst", &r), 1);
  EXPECT_STREQ(r.GroupName, "b");
  EXPECT_EQ(Call("GroupFindNext", &r), 0);
  // Clearing the criteria between calls lists every group in ID order.
  std::vector<std::string> names = {"b"};
  for (;;) {
    GroupRecord next{};
    if (Call("GroupFindNext", &next) != 1) break;
    names.push_back(next.GroupName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  GroupRecord again{};
  EXPECT_EQ(Call("GroupFindNext", &again), 0);  // the last ID stays after the end

  // Edit: GroupStatus -1 keeps it; every text column is written.
  auto match = Group("", "SALES", "a"), values = Group("a@x", "SALES", "a");
  Put(values.GroupFile, "");
  values.GroupStatus = -1;
  EXPECT_EQ(Call("GroupEdit", &match, &values), 1);
  EXPECT_EQ(Rows("SELECT GroupFile, GroupStatus FROM PO_GROUP WHERE GroupName='a'")[0],
            (std::vector<std::string>{"", "1"}));
  auto none = Group("", "", "");
  EXPECT_EQ(Call("GroupEdit", &none, &values), -1);  // refused without criteria

  // Members of one group: keep Postoffice and Mailbox, clear Address.
  for (const char* who : {"x@x", "y@x"}) {
    auto gm = Member(who, "SALES", "a");
    ASSERT_EQ(Call("GroupMemberAdd", &gm), 1);
  }
  auto gOther = Member("z@x", "SALES", "b");
  ASSERT_EQ(Call("GroupMemberAdd", &gOther), 1);
  auto mr = Member("", "SALES", "a");
  std::vector<std::string> members;
  for (int more = Call("GroupMemberFindFirst", &mr); more == 1;
       more = Call("GroupMemberFindNext", &mr)) {
    members.push_back(mr.Address);
    Put(mr.Address, "");
  }
  EXPECT_EQ(members, (std::vector<std::string>{"x@x", "y@x"}));
  auto gmNone = Member("", "", "");
  EXPECT_EQ(Call("GroupMemberEdit", &gmNone, &gOther), 0);

  auto mGet = Member("y@x", "", "");
  EXPECT_EQ(Call("GroupMemberGet", &mGet), 1);
  EXPECT_STREQ(mGet.Mailbox, "a");

  // Remove with no criteria: every group goes, the members stay.
  auto all = Group("", "", "");
  all.GroupStatus = -1;
  EXPECT_EQ(Call("GroupRemove", &all), 1);
  EXPECT_EQ(Count("PO_GROUP"), "0");
  EXPECT_EQ(Count("GROUP_MEMBER"), "3");
  EXPECT_EQ(Call("GroupMemberRemove", &gmNone), 1);
  EXPECT_EQ(Count("GROUP_MEMBER"), "0");
}

// Enumeration state is per thread: four threads list the same rows at once.
TEST_P(PodbprovTest, EnumerationsOfThreadsAreIndependent) {
  AddPostoffices({"A", "B", "C", "D", "E"});
  for (int i = 0; i < 5; ++i) {
    auto g = Group("g" + std::to_string(i), "A_ACC", "n" + std::to_string(i));
    ASSERT_EQ(Call("GroupAdd", &g), 1);
  }
  auto findFirst = Fn<int (*)(PostofficeRecord*)>("PostofficeFindFirst");
  auto findNext = Fn<int (*)(PostofficeRecord*)>("PostofficeFindNext");
  auto groupFirst = Fn<int (*)(GroupRecord*)>("GroupFindFirst");
  auto groupNext = Fn<int (*)(GroupRecord*)>("GroupFindNext");
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        std::string got;
        PostofficeRecord r{};
        for (int more = findFirst(&r); more == 1; more = findNext(&r)) got += r.Name;
        GroupRecord g{};
        for (int more = groupFirst(&g); more == 1; more = groupNext(&g)) {
          got += g.GroupName;
          g = GroupRecord{};
        }
        seen[t] += got + "|";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, "ABCDEn0n1n2n3n4|ABCDEn0n1n2n3n4|ABCDEn0n1n2n3n4|");
}

// Texts reach the database as bound values: quotes, backslashes, LIKE
// characters and 8-bit bytes round-trip; a field that fills its buffer without
// a NUL is read up to its width; a longer stored value arrives cut.
TEST_P(PodbprovTest, TextsRoundTripAsBoundValues) {
  const std::string odd = "O'Brien \"x\" \\ % _ * ; DROP TABLE POSTOFFICE; -- \xe9\xff";
  auto po = Po(odd, 1, "ODD");
  ASSERT_EQ(Call("PostofficeAdd", &po), 1) << log_.All();
  auto get = Po(odd, 0, "");
  ASSERT_EQ(Call("PostofficeGet", &get), 1);
  EXPECT_EQ(std::string(get.Account), "ODD");
  auto like = Po("O'Brien%", 0, "");
  EXPECT_EQ(Call("PostofficeGet", &like), 0);

  // A field that fills its buffer without a NUL is one character more than
  // the column holds: refused.
  PostofficeRecord full{};
  std::memset(full.Name, 'n', sizeof full.Name);
  Put(full.Account, "FULL");
  EXPECT_EQ(Call("PostofficeAdd", &full), 0);
  EXPECT_EQ(Count("POSTOFFICE", "Account='FULL'"), "0");
  full.Name[127] = '\0';
  ASSERT_EQ(Call("PostofficeAdd", &full), 1);
  EXPECT_EQ(Rows("SELECT LENGTH(Name) FROM POSTOFFICE WHERE Account='FULL'")[0][0], "127");

  ASSERT_TRUE(Sql("ALTER TABLE POSTOFFICE MODIFY Name VARCHAR(300) NOT NULL DEFAULT ''"));
  ASSERT_TRUE(Sql("UPDATE POSTOFFICE SET Name=REPEAT('w', 200) WHERE Account='FULL'"));
  auto wide = Po("", 0, "FULL");
  ASSERT_EQ(Call("PostofficeGet", &wide), 1);
  EXPECT_EQ(std::string(wide.Name), std::string(127, 'w'));
}

// Without a reachable database: group calls give -1, everything else 0.
TEST_P(PodbprovTest, UnreachableDatabaseResults) {
  Free();
  PointAtNothing();
  Load("lib64/podbprov.so");
  auto po = Po("Sales", 1, "SALES");
  auto m = Mb("SALES", "joe");
  auto g = Group("g@x", "SALES", "g");
  auto gm = Member("m@x", "SALES", "g");
  int32_t n = 1;
  EXPECT_EQ(Call("PostofficeAdd", &po), 0);
  EXPECT_EQ(Call("PostofficeGet", &po), 0);
  EXPECT_EQ(Call("PostofficeEdit", &po, &po), 0);
  EXPECT_EQ(Call("PostofficeRemove", &po), 0);
  EXPECT_EQ(Call("PostofficeFindFirst", &po), 0);
  EXPECT_EQ(Call("PostofficeGetLength", &po), 0);
  EXPECT_EQ(Call("PostofficeSetPosition", &n), 0);
  EXPECT_EQ(Call("MailboxAdd", &m), 0);
  EXPECT_EQ(Call("MailboxRemove", &m), 0);
  EXPECT_EQ(Call("MailboxGetByPosition", &m, &n), 0);
  EXPECT_EQ(Call("GroupAdd", &g), -1);
  EXPECT_EQ(Call("GroupGet", &g), -1);
  EXPECT_EQ(Call("GroupEdit", &g, &g), -1);
  EXPECT_EQ(Call("GroupRemove", &g), -1);
  EXPECT_EQ(Call("GroupFindFirst", &g), -1);
  EXPECT_EQ(Call("GroupMemberAdd", &gm), 0);
  EXPECT_EQ(Call("GroupMemberGet", &gm), 0);
  EXPECT_EQ(Call("GroupMemberFindFirst", &gm), 0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: "));
}

// The 32-bit flavour reads the same settings (through the registry's
// redirection) and serves the same calls.
TEST_P(PodbprovTest, The32BitFlavourServesTheSameTables) {
  Free();
  Load("lib/podbprov.so");
  auto po = Po("Sales", 1, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &po), 1) << log_.All();
  auto get = Po("", 0, "SALES");
  EXPECT_EQ(Call("PostofficeGet", &get), 1);
  EXPECT_STREQ(get.Name, "Sales");
}

}  // namespace

namespace {

// A thread that ends with an enumeration open gives its cursor and, with a
// connection per operation, that connection back.
TEST_P(PodbprovTest, AThreadEndingMidEnumerationLeavesNoConnection) {
  if (GetParam() != Mode::kPerOperation) GTEST_SKIP() << "the shared connection stays by design";
  AddPostoffices({"A", "B", "C"});
  auto findFirst = Fn<int (*)(PostofficeRecord*)>("PostofficeFindFirst");
  auto connections = [&] {
    return kstest::db::AdminQuery("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" +
                                  db_->name() + "'")[0][0];
  };
  std::thread([&] {
    PostofficeRecord r{};
    EXPECT_EQ(findFirst(&r), 1);
    EXPECT_EQ(connections(), "1");  // the enumeration's own
  }).join();
  for (int i = 0; i < 50 && connections() != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(connections(), "0");
}

// A server of the test's own, stopped and started again under the provider:
// while it is down group calls give -1 and the others 0; once it is back the
// calls work again without reloading the provider.
class PodbprovServerTest : public ProviderTest {};

TEST_F(PodbprovServerTest, ResultsWhileTheServerIsStoppedAndAfterItIsBack) {
  KS_REQUIRE_DB();
  kstest::db::PrivateServer server(env_);
  ASSERT_TRUE(server.ok());
  familyKey_ = std::string(kRoot) + kFamily;
  SetString(familyKey_, "Current Provider", "MySQL");
  SetString(familyKey_ + "\\MySQL", "Data Source",
            kstest::db::DirectConnectionString(server.settings()));
  Configure(Mode::kShared);
  Load("lib64/podbprov.so");

  auto po = Po("Sales", 1, "SALES");
  auto g = Group("team@x", "SALES", "team");
  auto gm = Member("joe@x", "SALES", "team");
  auto m = Mb("SALES", "joe");
  ASSERT_EQ(Call("PostofficeAdd", &po), 1) << log_.All();
  ASSERT_EQ(Call("GroupAdd", &g), 1);

  ASSERT_TRUE(server.Stop());
  auto get = Po("", 0, "SALES");
  EXPECT_EQ(Call("PostofficeGet", &get), 0);
  EXPECT_EQ(Call("GroupGet", &g), -1);
  EXPECT_EQ(Call("GroupFindFirst", &g), -1);
  EXPECT_EQ(Call("GroupMemberAdd", &gm), 0);
  EXPECT_EQ(Call("GroupMemberGet", &gm), 0);
  EXPECT_EQ(Call("MailboxAdd", &m), 0);
  EXPECT_EQ(Call("PostofficeGetLength", &get), 0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: "));

  ASSERT_TRUE(server.Start());
  int result = 0;
  for (int i = 0; i < 20 && (result = Call("PostofficeGet", &get)) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result, 1) << log_.All();
  EXPECT_STREQ(get.Name, "Sales");
  EXPECT_EQ(Call("GroupGet", &g), 1);
}

}  // namespace
