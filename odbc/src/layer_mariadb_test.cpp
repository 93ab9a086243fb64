// The layer against the real MariaDB server through unixODBC: the MySQL forms
// of the builders executed as built, fetch termination, tolerated and refused
// errors, a killed connection, a server restart, a revoked privilege, and
// threads leaving no connection behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ks/module.h"
#include "ks_test_db.h"
#include "ks_test_env.h"
#include "ksodbc/connection.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksodbc/statement.h"
#include "layer_fixture.h"

// Runs the layer against a live MariaDB server through unixODBC. Tests that need a database go
// through KS_REQUIRE_DB and work in a scratch database. Configure writes the MySQL provider
// settings and starts the data layer. Select, Count, Exec and AddPostoffice each take a
// ScopedConnection, run one statement with its clause values bound, and fetch where there is a
// result. Other helpers read the server's process list to count a database's connections, so tests
// can check that killed, replaced and closed connections leave none behind. TearDown closes the
// environment after each test.
KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace ks::odbc {
namespace {

using testing::LogCollector;
namespace db = kstest::db;

// Fills only the values, in order, for statements whose placeholders are written by hand; the
// clause's text is not touched.
SqlClause Values(std::initializer_list<std::string> texts) {
  SqlClause c;
  for (const std::string& t : texts) {
    SqlValue v;
    v.text = t;
    c.values.push_back(v);
  }
  return c;
}

class OdbcMariaDb : public ::testing::Test {
 protected:
  void TearDown() override { CloseEnvironment(); }

  // The MySQL provider on the given connection string, in the given mode.
  void Configure(const std::string& connectionString, bool perOperation) {
    testing::ProviderKey().SetString(kVarCurrentProvider, "MySQL");
    testing::ProviderSubKey("MySQL").SetString(kVarDataSource, connectionString);
    auto p = testing::ProvidersSettingsKey();
    p.SetDword(kVarConnectionMode, perOperation ? 1 : 0);
    // Zero reconnect delay and retry pause keep failed opens and replacements from waiting. A test
    // that needs a delay sets one after Configure.
    p.SetDword(kVarReconnectDelay, 0);
    p.SetDword(kVarOpenRetryPause, 0);
    p.SetDword(kVarEventLogStatus, 2);
    ReadConnectionSettings(testing::kTestProviderKey.c_str(), nullptr, nullptr, nullptr);
    // An ASSERT inside this void helper ends only the helper on failure; the calling test goes on.
    ASSERT_EQ(StartDataLayer(), 1);
  }

  // Runs a single-row select of the given columns and fetches it.
  struct Row {
    // a holds up to 127 characters plus the terminator. b's 10 bytes cut a fetched text to 9
    // characters. n starts at -5, so a fetch that writes nothing to it shows.
    char a[128] = "";
    char b[10] = "";
    int32_t n = -5;
  };
  // Returns -1 when there is no connection, no statement or no execution, and otherwise what Fetch
  // returns (1 for a row). The condition is wrapped in parentheses, and its values are passed with
  // the statement. Columns are bound after Execute and before Fetch.
  int Select(const std::string& rest, const SqlClause& where, Row* row) {
    ScopedConnection c;
    if (!c.ok()) return -1;
    Query q;
    if (!q.Allocate(c.get())) return -1;
    const std::string text = std::string(SelectPrefix()) + rest +
                             (where.empty() ? "" : " WHERE (" + where.text + ")") + SelectSuffix() +
                             ";";
    if (!q.Execute(text, {&where})) return -1;
    q.BindText(1, row->a, sizeof row->a);
    q.BindText(2, row->b, sizeof row->b);
    q.BindInt(3, &row->n);
    return q.Fetch();
  }
  // Returns -1 on any failure, including a fetch with no row, so a failed count is never read as
  // zero. Unlike Select, the condition is not parenthesised here.
  int Count(const std::string& table, const SqlClause& where) {
    ScopedConnection c;
    if (!c.ok()) return -1;
    Query q;
    if (!q.Allocate(c.get())) return -1;
    if (!q.Execute(std::string(SelectPrefix()) + "count(*) As RowCount FROM " + table +
                       (where.empty() ? "" : " WHERE " + where.text) + SelectSuffix() + ";",
                   {&where})) {
      return -1;
    }
    int32_t n = -1;
    q.BindInt(1, &n);
    return q.Fetch() == 1 ? n : -1;
  }
  // True only when a connection was obtained and the statement returned 1. The connection is
  // released when the helper returns.
  bool Exec(const std::string& text, std::initializer_list<const SqlClause*> clauses) {
    ScopedConnection c;
    return c.ok() && ExecuteStatement(c.get(), text, clauses) == 1;
  }
  // Status is appended as a number after the two text values, so it binds to the third
  // placeholder. Exec's bool comes back as 1 or 0.
  int AddPostoffice(const std::string& name, const std::string& account, int status = 1) {
    SqlClause v = Values({name, account});
    SqlValue s;
    s.isText = false;
    s.number = status;
    v.values.push_back(s);
    return Exec("INSERT INTO POSTOFFICE (Name,Account,Status) VALUES (?,?,?);", {&v});
  }

  kstest::TestEnv env_;
  LogCollector log_;
};

TEST_F(OdbcMariaDb, BuilderFormsRunAsBuiltAndTextsComeBackByteForByte) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  Configure(scratch.connectionString(), true);
  // 127 characters fill field a exactly (128 bytes with the terminator) and overflow b.
  const std::string long127(127, 'L');
  // The names cover quotes and a backslash, the pattern characters % and _ next to look-alike rows
  // (50xoff, axbc) that a misread pattern would also match, raw 8-bit bytes, and a text as long as
  // field a allows.
  for (const auto& [name, account] :
       std::vector<std::pair<std::string, std::string>>{{"O'Brien \"q\" \\x", "A1"},
                                                        {"Sales", "A2"},
                                                        {"50%off", "A3"},
                                                        {"50xoff", "A4"},
                                                        {"a_bc", "A5"},
                                                        {"axbc", "A6"},
                                                        {"caf\xe9 \x80\xff", "A7"},
                                                        {long127, "A8"}}) {
    ASSERT_EQ(AddPostoffice(name, account), 1) << name << "\n" << log_.All();
  }
  struct Case {
    const char* what;
    std::function<void(SqlClause&)> build;
    int count;
  } cases[] = {
      {"quotes and backslashes are plain data",
       [](SqlClause& c) { AppendEqualCondition(c, "Name", "O'Brien \"q\" \\x"); }, 1},
      {"equality ignores case", [](SqlClause& c) { AppendEqualCondition(c, "Name", "SALES"); }, 1},
      {"the exact match does not",
       [](SqlClause& c) { AppendExactCondition(c, "Name", "SALES", 128); }, 0},
      {"the exact match of the stored case",
       [](SqlClause& c) { AppendExactCondition(c, "Name", "Sales", 128); }, 1},
      {"a caller % is literal in a pattern",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Status", 1);
         AppendWildcardCondition(c, "Name", "50%*");
       },
       1},
      {"a caller _ is literal in a pattern",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Status", 1);
         AppendWildcardCondition(c, "Name", "a_b*");
       },
       1},
      {"'*' matches anything after the first condition",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Status", 1);
         AppendWildcardCondition(c, "Name", "50*off");
       },
       2},
      {"'*' in the first condition is a character",
       [](SqlClause& c) { AppendWildcardCondition(c, "Name", "50*off"); }, 0},
      {"8-bit bytes compare as stored",
       [](SqlClause& c) { AppendEqualCondition(c, "Name", "caf\xe9 \x80\xff"); }, 1},
      {"no criteria count every row", [](SqlClause&) {}, 8},
  };
  // Each case builds a fresh clause and counts with it. For example, "50*off" after a first
  // condition makes * a wildcard that matches both 50%off and 50xoff, giving 2. As the only
  // condition, the * stays a literal character and matches no row.
  for (const Case& c : cases) {
    SqlClause where;
    c.build(where);
    EXPECT_EQ(Count("POSTOFFICE", where), c.count) << c.what << "\n" << where.text;
  }

  // Fetch: a text fits up to its field's width less one; NULL reads as "".
  Row row;
  SqlClause byAccount;
  AppendEqualCondition(byAccount, "Account", "A8");
  // Name is fetched twice: whole into a, and cut to nine L's plus the terminator in b.
  ASSERT_EQ(Select("Name,Name,Status FROM POSTOFFICE", byAccount, &row), 1);
  EXPECT_EQ(std::string(row.a), long127);
  EXPECT_EQ(std::string(row.b), std::string(9, 'L'));
  EXPECT_EQ(row.n, 1);
  SqlClause byAccount7;
  AppendEqualCondition(byAccount7, "Account", "A7");
  // The NULL columns read back as empty text and as 0.
  ASSERT_EQ(Select("Name,NULL,NULL FROM POSTOFFICE", byAccount7, &row), 1);
  EXPECT_EQ(std::string(row.a), "caf\xe9 \x80\xff");
  EXPECT_STREQ(row.b, "");
  EXPECT_EQ(row.n, 0);

  // SET list.
  SqlClause set, where;
  // The SET clause and the WHERE clause each carry their own values. They are passed in that order
  // so the values line up with the placeholders in the text.
  AppendSetString(set, "Name", "(Nil)");
  AppendSetNumber(set, "Status", 7);
  AppendEqualCondition(where, "Account", "A2");
  ASSERT_TRUE(
      Exec("UPDATE POSTOFFICE SET " + set.text + " WHERE (" + where.text + ");", {&set, &where}));
  EXPECT_EQ(scratch.Query("SELECT Name, Status FROM POSTOFFICE WHERE Account='A2'"),
            (std::vector<std::vector<std::string>>{{"(Nil)", "7"}}));

  // Address masks on SMTP_ACCESS.
  for (const char* mask : {"10.*.*.*", "192.168.100.*", "2001:0db8:*:*:*:*:*:*", "11.*.*.*"}) {
    SqlClause v = Values({mask});
    ASSERT_TRUE(
        Exec("INSERT INTO SMTP_ACCESS (Mode,AddressMask,Account) VALUES (1,?,'A2');", {&v}));
  }
  const std::pair<const char*, int> addresses[] = {
      {"10.1.2.3", 1}, {"192.168.100.7", 1}, {"2001:db8::1", 1}, {"12.0.0.1", 0}};
  for (const auto& [address, count] : addresses) {
    SqlClause w;
    AppendNumberCondition(w, "Mode", 1);
    AppendAddressCondition(w, "AddressMask", address);
    EXPECT_EQ(Count("SMTP_ACCESS", w), count) << address;
  }
}

TEST_F(OdbcMariaDb, DuplicatesPassSyntaxErrorsFail) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  Configure(scratch.connectionString(), true);
  ASSERT_EQ(AddPostoffice("One", "ONE"), 1);
  // dup is created after the first insert, and its checks are meant for the second insert only.
  LogCollector dup;
  // A duplicate Account still returns 1. The native error is logged and tolerated, and the count
  // below shows that no second row was stored.
  EXPECT_EQ(AddPostoffice("Other", "ONE"), 1);
  EXPECT_TRUE(dup.Has("KS-IXXXX: Native error 1062.\n")) << dup.All();
  EXPECT_EQ(scratch.Query("SELECT count(*) FROM POSTOFFICE")[0][0], "1");

  LogCollector syntax;
  SqlClause none;
  // TOP is not accepted by this server, so the statement fails and Exec returns false.
  EXPECT_FALSE(Exec("SELECT TOP 1 ID FROM POSTOFFICE;", {&none}));
  EXPECT_TRUE(syntax.Has("Native Error: 1064;")) << syntax.All();
  EXPECT_TRUE(syntax.Has("KS-IXXXX: Executing Query: SELECT TOP 1 ID FROM POSTOFFICE;\n"));
  // The password of the connection string never reaches a line.
  EXPECT_FALSE(log_.Has(db::Get().password)) << log_.All();
  // The logged connection string keeps PWD= but drops its value.
  EXPECT_TRUE(log_.Has("KS-IXXXX: Open DB Connection (DSN:DSN=" + db::Get().dsn + ";UID=" +
                       db::Get().user + ";PWD=;DATABASE=" + scratch.name() + "; USER:)\n"))
      << log_.All();
}

// The server-side ids of the connections to a database.
std::vector<std::string> ConnectionsTo(const std::string& database,
                                       const db::Settings& s = db::Get()) {
  // The database name is pasted into the query text as it stands.
  std::vector<std::string> ids;
  for (const auto& row : db::AdminQuery(
           "SELECT ID FROM information_schema.PROCESSLIST WHERE DB='" + database + "'", "", s)) {
    ids.push_back(row[0]);
  }
  return ids;
}

// The number of connections to a database once it has settled: the server
// lists a closed connection until its thread has finished, so the count is
// taken again for up to three seconds until it is the expected one.
size_t SettledConnections(const std::string& database, size_t expected) {
  // Up to 30 tries, 100 ms apart. The last count is returned even when it never reached the
  // expected one.
  size_t n = 0;
  for (int i = 0; i < 30; ++i) {
    n = ConnectionsTo(database).size();
    if (n == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return n;
}

TEST_F(OdbcMariaDb, SharedConnectionIsReplacedAfterTheServerKillsIt) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  Configure(scratch.connectionString(), false);
  ASSERT_EQ(AddPostoffice("One", "ONE"), 1);
  // Settles first so that the insert's connection is the single one listed when the kill targets
  // it.
  ASSERT_EQ(SettledConnections(scratch.name(), 1), 1u);
  const auto before = ConnectionsTo(scratch.name());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(db::AdminExec("KILL CONNECTION " + before[0]));

  LogCollector lost;
  Row row;
  SqlClause none;
  // -1: the select fails on the killed connection.
  EXPECT_EQ(Select("Name,Account,Status FROM POSTOFFICE", none, &row), -1);
  EXPECT_TRUE(lost.Has("KS-IXXXX: Database Connection connection closed due to error. 2013"))
      << lost.All();
  // The failed call waits for nothing; the next operation opens a new
  // connection at once and runs on it.
  EXPECT_FALSE(lost.Has("KS-IXXXX: Open DB Connection")) << lost.All();
  EXPECT_EQ(Select("Name,Account,Status FROM POSTOFFICE", none, &row), 1);
  EXPECT_TRUE(lost.Has("KS-IXXXX: Open DB Connection")) << lost.All();  // the new one
  EXPECT_STREQ(row.a, "One");
  ASSERT_EQ(SettledConnections(scratch.name(), 1), 1u);
  const auto after = ConnectionsTo(scratch.name());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  bool reported = false;
  for (const auto& e : env_.events()) reported |= e.find("FAILURE: (SELECT ") != std::string::npos;
  EXPECT_TRUE(reported);

  // A call queued behind one whose connection the server kills does not fail
  // for it: the holder marks the connection lost before it gives up the call
  // lock (a transaction's holder too), so the queued call runs on a live
  // connection. The holder fails at once: a lost connection costs no
  // reconnect delay inside the call. The queued call waits where a call can:
  // for its statement's allocation, for its transaction, or with its
  // statement allocated on the old connection before the holder began.
  testing::ProvidersSettingsKey().SetDword(kVarReconnectDelay, 20000);
  enum class Waiter { kQuery, kTransaction, kAllocatedBefore };
  struct Case {
    const char* name;
    bool holderTransaction;
    Waiter waiter;
  };
  const Case cases[] = {
      {"single statement, query", false, Waiter::kQuery},
      {"transaction, transaction", true, Waiter::kTransaction},
      {"transaction, query allocated before it", true, Waiter::kAllocatedBefore},
  };
  // Counts the transaction waiter's inserts for the final row count.
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each thread records its finishing position (1 or 2), so a zero afterwards would mean that
    // thread never finished.
    std::atomic<int> order{0};
    std::atomic<bool> allocated{false}, go{false};
    int holderResult = -1, holderDone = 0, waiterResult = -1, waiterDone = 0;
    std::thread waiter([&] {
      if (c.waiter == Waiter::kTransaction) {
        while (!go) std::this_thread::yield();
        Transaction t;
        waiterResult = t.ok() &&
                       ExecuteStatement(t.get(),
                                        "INSERT INTO POSTOFFICE (Name,Account,Status) VALUES "
                                        "('Two','TWO',1);",
                                        {}) == 1 &&
                       t.Commit();
        ++added;
      } else {
        ScopedConnection connection;
        Query q;
        const bool before = c.waiter == Waiter::kAllocatedBefore;
        // In the non-transaction cases, the waiter holds its connection before go. In the
        // allocated-before case, it also allocates its statement on that connection before the
        // holder starts.
        bool ok = connection.ok() && (!before || q.Allocate(connection.get()));
        allocated = true;
        while (!go) std::this_thread::yield();
        ok = ok && (before || q.Allocate(connection.get())) &&
             q.Execute("SELECT Name FROM POSTOFFICE WHERE Account = 'ONE';");
        char name[32] = "";
        q.BindText(1, name, sizeof name);
        waiterResult = ok && q.Fetch() == 1 && std::string(name) == "One";
      }
      waiterDone = ++order;
    });
    // The holder must start only after the waiter has allocated on the old connection.
    if (c.waiter == Waiter::kAllocatedBefore) {
      while (!allocated) std::this_thread::yield();
    }
    std::thread holder([&] {
      if (c.holderTransaction) {
        Transaction t;
        holderResult = t.ok() && ExecuteStatement(t.get(), "SELECT SLEEP(20);", {}) == 1;
      } else {
        holderResult = Exec("SELECT SLEEP(20);", {});
      }
      holderDone = ++order;
    });
    // Polls the process list up to 300 times, 10 ms apart, for the holder's sleeping statement;
    // its id is the connection to kill.
    std::vector<std::vector<std::string>> sleeping;
    for (int i = 0; i < 300 && sleeping.empty(); ++i) {
      sleeping = db::AdminQuery("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='" +
                                scratch.name() + "' AND INFO LIKE 'SELECT SLEEP%'");
      if (sleeping.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The waiter is released only once the holder is inside its call, so the waiter queues behind
    // it.
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // queued for the call lock
    ASSERT_EQ(sleeping.size(), 1u);
    ASSERT_TRUE(db::AdminExec("KILL CONNECTION " + sleeping[0][0]));
    waiter.join();
    holder.join();
    // The holder's call fails (0), while the waiter succeeds (1) with the expected row or a
    // committed insert.
    EXPECT_EQ(holderResult, 0);
    EXPECT_EQ(waiterResult, 1) << log_.All();
    EXPECT_GT(waiterDone, 0);
    EXPECT_GT(holderDone, 0);
  }
  // The one row from before, plus the transaction waiter's inserts.
  EXPECT_EQ(Count("POSTOFFICE", none), 1 + added);
  // The killed connections are gone and only the current shared one remains.
  EXPECT_EQ(SettledConnections(scratch.name(), 1), 1u);
}

TEST_F(OdbcMariaDb, EightThreadsOnTheSharedConnectionGetTheirOwnRows) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  Configure(scratch.connectionString(), false);
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(AddPostoffice("Name" + std::to_string(t), "ACC" + std::to_string(t)), 1);
  }
  std::atomic<int> wrong{0}, failed{0}, done{0};
  std::vector<std::thread> threads;
  // Threads loop for 1.5 s, each selecting its own account. A row carrying another thread's name
  // would mean results were mixed on the shared connection.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SqlClause where;
      AppendEqualCondition(where, "Account", "ACC" + std::to_string(t));
      while (std::chrono::steady_clock::now() < until) {
        Row row;
        if (Select("Name,Account,Status FROM POSTOFFICE", where, &row) != 1) {
          ++failed;
        } else if (std::string(row.a) != "Name" + std::to_string(t)) {
          ++wrong;
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  // More than 100 selects in all shows the threads actually overlapped on the connection.
  EXPECT_GT(done.load(), 100);
  EXPECT_EQ(failed.load(), 0) << log_.All().substr(0, 2000);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OdbcMariaDb, AStatementTheServerStallsOnFailsAfterTheReadTimeout) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  // The timeout is set before Configure reads the settings, so the 20-second sleep fails well
  // under 10 s.
  testing::ProvidersSettingsKey().SetDword(kVarReadTimeout, 2);
  Configure(scratch.connectionString(), true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Exec("SELECT SLEEP(20);", {}));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(log_.Has("connection closed due to error.")) << log_.All();
  // The next operation gets a connection of its own and works.
  EXPECT_EQ(AddPostoffice("One", "ONE"), 1) << log_.All();
}

TEST_F(OdbcMariaDb, SharedConnectionKilledUnderEightThreadsIsReplacedSafely) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  // The read timeout bounds calls stuck on a killed connection, so the threads keep cycling.
  testing::ProvidersSettingsKey().SetDword(kVarReadTimeout, 5);
  Configure(scratch.connectionString(), false);
  ASSERT_EQ(AddPostoffice("One", "ONE"), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      SqlClause where;
      AppendEqualCondition(where, "Account", "ONE");
      while (!stop) {
        Row row;
        (Select("Name,Account,Status FROM POSTOFFICE", where, &row) == 1 ? ok : failed)++;
      }
    });
  }
  // The server kills the shared connection three times while they run.
  for (int k = 0; k < 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Every connection listed for the database is killed, whichever one is current.
    for (const auto& id : ConnectionsTo(scratch.name())) db::AdminExec("KILL CONNECTION " + id);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& th : threads) th.join();
  // Both successes and failures are expected, which shows that the kills landed while calls were
  // running.
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(failed.load(), 0);
  Row row;
  SqlClause none;
  // After the kills, a plain select must still find a working connection.
  EXPECT_EQ(Select("Name,Account,Status FROM POSTOFFICE", none, &row), 1) << log_.All();
  // Every replaced connection was closed once its last user let it go.
  EXPECT_EQ(SettledConnections(scratch.name(), 1), 1u);
}

TEST_F(OdbcMariaDb, ARevokedPrivilegeFailsTheStatementNotTheProcess) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  // The process id in the user name keeps concurrent runs from sharing a user.
  const std::string user = "ksrev" + std::to_string(getpid());
  const auto& s = db::Get();
  db::AdminExec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  ASSERT_TRUE(db::AdminExec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw;}x'"));
  ASSERT_TRUE(db::AdminExec("GRANT SELECT, INSERT ON " + scratch.name() + ".POSTOFFICE TO '" +
                            user + "'@'127.0.0.1'"));
  // The password contains ';' and '}', so the connection string braces it and doubles the '}', as
  // ODBC connection strings require.
  Configure("DRIVER={" + s.driver + "};SERVER=127.0.0.1;PORT=" + std::to_string(s.port) +
                ";DATABASE=" + scratch.name() + ";UID=" + user + ";PWD={pw;}}x};CHARSET=latin1",
            true);
  ASSERT_EQ(AddPostoffice("One", "ONE"), 1);
  SqlClause none;
  EXPECT_EQ(Count("POSTOFFICE", none), 1);
  ASSERT_TRUE(db::AdminExec("REVOKE SELECT ON " + scratch.name() + ".POSTOFFICE FROM '" + user +
                            "'@'127.0.0.1'"));
  LogCollector denied;
  // After the revoke, the count fails with -1, and the statement's connection is closed, as the
  // lines below show.
  EXPECT_EQ(Count("POSTOFFICE", none), -1);
  EXPECT_TRUE(denied.Has("Native Error: 1142;")) << denied.All();
  EXPECT_TRUE(denied.Has("KS-IXXXX: Closed DB Connection\n"));
  // Inserting is still granted, so it works on a new connection.
  EXPECT_EQ(AddPostoffice("Two", "TWO"), 1);  // what is still granted works
  db::AdminExec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
}

TEST_F(OdbcMariaDb, EightThreadsLeaveNoConnectionBehind) {
  KS_REQUIRE_DB();
  db::ScratchDatabase scratch(env_);
  ASSERT_TRUE(scratch.ok());
  // The same checks run in per-operation mode and then in shared mode, on the same scratch
  // database emptied each time.
  for (const bool perOperation : {true, false}) {
    Configure(scratch.connectionString(), perOperation);
    scratch.Truncate({"POSTOFFICE"});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          if (AddPostoffice("P" + std::to_string(t) + "_" + std::to_string(i),
                            "A" + std::to_string(t) + "_" + std::to_string(i)) != 1) {
            ++failures;
          }
        }
        // Each thread also ends with an enumeration left open.
        CursorRecord r;
        if (AcquireConnection(r.connection) != 1 || !r.query.Allocate(r.connection) ||
            !r.query.Execute("SELECT ID FROM POSTOFFICE ORDER BY ID;")) {
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << log_.All();
    // 8 threads × 25 inserts = 200 rows.
    EXPECT_EQ(scratch.Query("SELECT count(*) FROM POSTOFFICE")[0][0], "200");
    // Once the threads and their open enumerations are gone, per-operation mode leaves no
    // connection. Shared mode keeps its one connection until CloseEnvironment.
    EXPECT_EQ(SettledConnections(scratch.name(), perOperation ? 0 : 1), perOperation ? 0u : 1u);
    CloseEnvironment();
    EXPECT_EQ(SettledConnections(scratch.name(), 0), 0u);
  }
}

TEST_F(OdbcMariaDb, OperationsRecoverAfterTheServerRestarts) {
  KS_REQUIRE_DB();
  db::PrivateServer server(env_);
  ASSERT_TRUE(server.ok());
  server.Use();
  db::ScratchDatabase scratch(env_, server.settings());
  ASSERT_TRUE(scratch.ok());
  for (const bool perOperation : {true, false}) {
    Configure(scratch.connectionString(), perOperation);
    // Each mode inserts under its own names because the same database serves both passes.
    ASSERT_EQ(AddPostoffice(perOperation ? "One" : "Two", perOperation ? "ONE" : "TWO"), 1);
    ASSERT_TRUE(server.Stop());
    LogCollector down;
    // With the server stopped, the insert must not succeed.
    EXPECT_NE(AddPostoffice("Lost", "LOST"), 1);
    EXPECT_TRUE(down.Has("Failed")) << down.All();
    ASSERT_TRUE(server.Start());
    // Shared mode: the first statement finds the old connection dead and
    // replaces it; the call after that runs.
    int added = AddPostoffice("Back", perOperation ? "BACK1" : "BACK2");
    if (!perOperation && added != 1) added = AddPostoffice("Back", "BACK2");
    EXPECT_EQ(added, 1) << log_.All();
    CloseEnvironment();
  }
}

TEST_F(OdbcMariaDb, AServerThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  // A listener that accepts connections into its backlog and never speaks.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose; the port is read back for the connection string.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  // Falls back to a driver name when no database settings were loaded, so this test runs without a
  // server.
  const std::string driver = db::Get().loaded ? db::Get().driver : "MariaDB Unicode";
  // No CONN_TIMEOUT in the string: the layer bounds the handshake itself.
  Configure("DRIVER={" + driver + "};SERVER=127.0.0.1;PORT=" + std::to_string(ntohs(a.sin_port)) +
                ";UID=u;PWD=p",
            true);
  const auto start = std::chrono::steady_clock::now();
  {
    ScopedConnection c;
    EXPECT_FALSE(c.ok());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  // At least four seconds shows the layer waited before giving up, and less than fifteen shows it
  // did not hang.
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 15.0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: Database Command (SQLDriverConnect) Failed;")) << log_.All();
  // The password p is logged as empty.
  EXPECT_TRUE(log_.Has(";UID=u;PWD=; USER:)\n")) << log_.All();
}

}  // namespace
}  // namespace ks::odbc
