// The layer against the scripted driver manager: settings, both connection
// modes, statements, fetch termination and error handling, to the letter.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fake_odbc.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "ksodbc/connection.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksodbc/statement.h"
#include "ksp/time.h"
#include "layer_fixture.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace ks::odbc {
namespace {

using testing::FakeOdbc;
using testing::FakeResult;
using testing::LogCollector;

class OdbcLayer : public ::testing::Test {
 protected:
  void TearDown() override { CloseEnvironment(); }

  // Settings of a provider "name" with values under its subkey.
  void Configure(const std::string& name, bool trusted, const std::string& dsn,
                 const std::string& user = "", const std::string& password = "") {
    testing::ProviderKey().SetString(kVarCurrentProvider, name);
    auto sub = testing::ProviderSubKey(name);
    sub.SetDword(kVarTrustedConnection, trusted ? 1 : 0);
    sub.SetString(kVarDsn, dsn);
    if (!user.empty()) sub.SetString(kVarUserName, user);
    if (!password.empty()) sub.SetString(kVarPassword, password);
  }
  void Read() { ReadConnectionSettings(testing::kTestProviderKey.c_str(), cs_, user_, password_); }
  void Providers(const char* name, uint32_t value) {
    testing::ProvidersSettingsKey().SetDword(name, value);
  }
  // One statement the server refuses (not a lost connection), on a connection
  // of its own acquisition.
  void RefusedDelete() {
    ScopedConnection b;
    ASSERT_TRUE(b.ok());
    fake_.Expect("DELETE FROM T;", FakeResult::Error(1142, "42000", "command denied"));
    Query q;
    ASSERT_TRUE(q.Allocate(b.get()));
    EXPECT_FALSE(q.Execute("DELETE FROM T;"));
  }

  kstest::TestEnv env_;
  LogCollector log_;
  FakeOdbc fake_;
  char cs_[kSettingTextSize] = "";
  char user_[kSettingTextSize] = "";
  char password_[kSettingTextSize] = "";
};

TEST_F(OdbcLayer, SettingsOfBothDialects) {
  Configure("mysql", true, "kdb");
  Read();
  EXPECT_TRUE(IsMySql());
  EXPECT_STREQ(SelectPrefix(), "SELECT ");
  EXPECT_STREQ(SelectSuffix(), " LIMIT 1");
  EXPECT_STREQ(cs_, "DSN=kdb");
  EXPECT_FALSE(IsPerOperationMode());
  EXPECT_EQ(ConnectionPoolingMode(), 2);

  Configure("SQLServer", true, "kdb");
  Read();
  EXPECT_FALSE(IsMySql());
  EXPECT_STREQ(SelectPrefix(), "SELECT TOP 1 ");
  EXPECT_STREQ(SelectSuffix(), "");
  EXPECT_STREQ(cs_, "DSN=kdb;Trusted_Connection=yes");
  EXPECT_TRUE(IsPerOperationMode());
  EXPECT_EQ(ConnectionPoolingMode(), 3);

  // Values that could add attributes are brace-quoted.
  Configure("SQLServer", false, "kdb", "u;DRIVER=x", "p}w;d");
  Read();
  EXPECT_STREQ(cs_, "DSN=kdb;UID={u;DRIVER=x};PWD={p}}w;d}");
  EXPECT_STREQ(user_, "u;DRIVER=x");
  EXPECT_STREQ(password_, "p}w;d");

  // "Data Source", even empty, is the whole string; recovery then counts as 1.
  testing::ProviderSubKey("SQLServer").SetDword(kVarConnectionRecoveryMode, 0);
  testing::ProviderSubKey("SQLServer").SetString(kVarDataSource, "");
  Read();
  EXPECT_STREQ(cs_, "");
  EXPECT_EQ(ConnectionRecoveryMode(), 1);
  testing::ProviderSubKey("SQLServer").DeleteValue(kVarDataSource);
  Read();
  EXPECT_EQ(ConnectionRecoveryMode(), 0);

  // An empty provider builds nothing.
  testing::ProviderKey().SetString(kVarCurrentProvider, "");
  Read();
  EXPECT_STREQ(cs_, "");
}

TEST_F(OdbcLayer, AConnectionStringTooLongIsRefusedNotCut) {
  Configure("MySQL", false, "kdb", "user", std::string(1010, 'p'));
  Read();
  EXPECT_STREQ(cs_, "");
  EXPECT_TRUE(log_.Has("longer than 1023"));
  EXPECT_FALSE(log_.Has("ppp"));
}

TEST(OdbcConnectionStrings, PasswordsAreHiddenWhateverTheirForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"DSN=a;UID=u;PWD=secret", "DSN=a;UID=u;PWD="},
      {"DSN=a;pwd=secret;UID=u", "DSN=a;pwd=;UID=u"},
      {"Password=secret", "Password="},
      {"DSN=a; Pwd ={se;cr}}et};UID=u", "DSN=a; Pwd =;UID=u"},
      {"DSN=a;PWDX=shown", "DSN=a;PWDX=shown"},
      {"DSN={x;PWD=y};UID=u", "DSN={x;PWD=y};UID=u"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HidePasswords(in), out) << in;
  EXPECT_TRUE(HasConnectionAttribute("DSN=a;conn_timeout=3", "CONN_TIMEOUT"));
  EXPECT_FALSE(HasConnectionAttribute("DSN={CONN_TIMEOUT=3}", "CONN_TIMEOUT"));
}

TEST_F(OdbcLayer, PerOperationConnectionsOpenAndCloseWithTheirLines) {
  Configure("SQLServer", false, "kdb", "sa", "pw");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  EXPECT_EQ(fake_.poolingSettings(), std::vector<SQLULEN>{SQL_CP_ONE_PER_DRIVER});
  EXPECT_EQ(fake_.odbcVersions(), std::vector<SQLULEN>{SQL_OV_ODBC3});
  {
    ScopedConnection c;
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(fake_.connected(), 1);
  }
  EXPECT_EQ(fake_.connected(), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);
  EXPECT_EQ(fake_.connectStrings(), std::vector<std::string>{"DSN=kdb;UID=sa;PWD=pw"});
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << log_.All();
  EXPECT_EQ(lines[0].level, 8);
  EXPECT_EQ(lines[0].text, "KS-IXXXX: Open DB Connection (DSN:DSN=kdb;UID=sa;PWD=; USER:sa)\n");
  EXPECT_EQ(lines[1].level, 9);
  EXPECT_EQ(lines[1].text, "KS-IXXXX: Closed DB Connection\n");
}

TEST_F(OdbcLayer, MySqlGetsTheConnectTimeoutInItsDriverString) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarConnectionMode, 1);
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(fake_.connectStrings(),
            std::vector<std::string>{"DSN=kdb;CONN_TIMEOUT=5;READ_TIMEOUT=30;WRITE_TIMEOUT=30"});
  // The string's own values stay; "Read Timeout" 0 adds none.
  testing::ProviderSubKey("MySQL").SetString(kVarDataSource, "DSN=kdb;conn_timeout=9;");
  Providers(kVarReadTimeout, 0);
  Read();
  ScopedConnection d;
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(fake_.connectStrings().back(), "DSN=kdb;conn_timeout=9;");
}

TEST_F(OdbcLayer, AFailedPerOperationOpenIsReportedAndReleasedAsClosed) {
  Configure("SQLServer", true, "kdb");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  fake_.QueueConnect(FakeResult::Error(20009, "08S01", "Unable to connect"));
  {
    ScopedConnection c;
    EXPECT_FALSE(c.ok());
  }
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);
  EXPECT_TRUE(
      log_.Has("KS-IXXXX: Database Command (SQLDriverConnect) Failed; Error: -1; Native "
               "Error: 20009, Unable to connect\n"))
      << log_.All();
  EXPECT_TRUE(log_.Has("KS-IXXXX: Closed DB Connection, but it was already closed.\n"));
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("FAILURE: (SQLDriverConnect), Module: "), std::string::npos)
      << events[0];
  EXPECT_NE(events[0].find("Kestrum Database Provider error: "), std::string::npos);
  EXPECT_NE(events[0].find("Unable to connect"), std::string::npos);
}

// Every way an open can fail frees what it had allocated: the environment, a
// connection handle that never connected, a shared link that never became
// current, and the new link of a reconnect whose connect failed.
TEST_F(OdbcLayer, FailedOpensLeaveNoHandleBehind) {
  Configure("SQLServer", true, "kdb");
  Read();
  fake_.FailNext("AllocEnv", FakeResult::Error(0, "HY001", "no memory"));
  EXPECT_EQ(StartDataLayer(), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_ENV), 0);
  ASSERT_EQ(StartDataLayer(), 1);
  fake_.FailNext("AllocConnect", FakeResult::Error(0, "HY001", "no memory"));
  {
    ScopedConnection c;
    EXPECT_FALSE(c.ok());
  }
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);
}

TEST_F(OdbcLayer, FailedSharedOpensAndReconnectsLeaveNoHandleBehind) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectDelay, 0);
  Providers(kVarOpenRetryPause, 0);
  // The first open and its reconnect in place both fail.
  fake_.QueueConnect(FakeResult::Error(2003, "HY000", "Can't connect"));
  fake_.QueueConnect(FakeResult::Error(2003, "HY000", "Can't connect"));
  ASSERT_EQ(StartDataLayer(), 1);
  EXPECT_EQ(fake_.connected(), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);

  // A connection-level failure on the current connection: the new link's
  // connect fails too, and the old link goes with its last holder.
  {
    ScopedConnection b;
    ASSERT_TRUE(b.ok());
    fake_.FailNext("AllocStatement", FakeResult::Error(2006, "08S01", "server has gone away"));
    fake_.QueueConnect(FakeResult::Error(2003, "HY000", "Can't connect"));
    Query q;
    EXPECT_FALSE(q.Allocate(b.get()));
  }
  EXPECT_EQ(fake_.connectStrings().size(), 4u);  // two at start, b's open, the reconnect
  EXPECT_EQ(fake_.connected(), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);
}

TEST_F(OdbcLayer, QueryBindsParametersAndTerminatesEveryFetchedText) {
  Configure("SQLServer", true, "kdb");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  SqlClause where;
  AppendEqualCondition(where, "Name", "O'Brien \"x\" \\");
  AppendNumberCondition(where, "Status", 7);
  fake_.Expect(
      "SELECT TOP 1 ID,Name,Account,Status FROM POSTOFFICE WHERE ((Name = ?) AND (Status = ?));",
      FakeResult::Rows({{"1", "abcd", std::nullopt, std::nullopt}, {"2", "abcdefgh", "ab", "3"}}));
  Query q;
  ASSERT_TRUE(q.Allocate(c.get()));
  ASSERT_TRUE(q.Execute(std::string(SelectPrefix()) +
                            "ID,Name,Account,Status FROM POSTOFFICE WHERE (" + where.text + ")" +
                            SelectSuffix() + ";",
                        {&where}));
  char name[4], account[4];
  int32_t status = 99;
  std::memset(name, 'x', sizeof name);
  std::memset(account, 'x', sizeof account);
  q.BindText(2, name, sizeof name);
  q.BindText(3, account, sizeof account);
  q.BindInt(4, &status);
  ASSERT_EQ(q.Fetch(), 1);
  EXPECT_STREQ(name, "abc");  // exactly the width: the driver leaves no NUL
  EXPECT_STREQ(account, "");  // NULL
  EXPECT_EQ(status, 0);
  ASSERT_EQ(q.Fetch(), 1);
  EXPECT_STREQ(name, "abc");  // longer than the width
  EXPECT_STREQ(account, "ab");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(q.Fetch(), 0);
  const auto run = fake_.executed();
  ASSERT_EQ(run.size(), 1u);
  ASSERT_EQ(run[0].params.size(), 2u);
  EXPECT_EQ(run[0].params[0].text, "O'Brien \"x\" \\");
  EXPECT_EQ(run[0].params[0].sqlType, SQL_VARCHAR);
  EXPECT_FALSE(run[0].params[1].isText);
  EXPECT_EQ(run[0].params[1].number, 7);
  // Per-operation statements are forward-only and read-only.
  EXPECT_EQ(run[0].cursorType, SQL_CURSOR_FORWARD_ONLY);
  EXPECT_EQ(run[0].concurrency, SQL_CONCUR_READ_ONLY);
}

TEST_F(OdbcLayer, StatementErrorsAreToleratedOnlyForDuplicates) {
  Configure("SQLServer", true, "kdb");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  struct Row {
    SQLINTEGER native;
    const char* state;
    bool done;
    const char* line;
    int level;
  } rows[] = {
      {2601, "23000", true, "KS-IXXXX: Native error 2601.\n", 10},
      {1062, "23000", true, "KS-IXXXX: Native error 1062.\n", 10},
      {1064, "42000", false,
       "KS-IXXXX: Database Connection Failed, Native Error: 1064; Connection Error: scripted "
       "error; Action: Connection Closed.\n",
       9},
      {10054, "HY000", false,
       "KS-IXXXX: Database Connection connection closed due to error. 10054 scripted error\n", 9},
  };
  for (const Row& r : rows) {
    fake_.Expect("INSERT INTO T (A) VALUES (?);", FakeResult::Error(r.native, r.state));
    SqlClause values;
    AppendSetString(values, "A", "x");
    Query q;
    ASSERT_TRUE(q.Allocate(c.get()));
    LogCollector lines;
    EXPECT_EQ(q.Execute("INSERT INTO T (A) VALUES (?);", {&values}), r.done) << r.native;
    EXPECT_EQ(q.isOpen(), r.done);
    bool found = false;
    for (const auto& l : lines.lines()) found |= l.text == r.line && l.level == r.level;
    EXPECT_TRUE(found) << r.native << "\n" << lines.All();
  }
  // No data: nothing is logged and the statement is freed.
  StatementHandle s;
  ASSERT_EQ(AllocQueryStatement(c.get(), s), 1);
  LogCollector quiet;
  EXPECT_EQ(HandleStatementError(s, SQL_NO_DATA, "x"), 0);
  EXPECT_FALSE(s);
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(fake_.live(SQL_HANDLE_STMT), 0);
}

// Only an insert whose key is there already passes; any other statement that
// runs into a unique key fails, and the shared connection, which is fine, is
// kept (no reconnect).
TEST_F(OdbcLayer, ADuplicateKeyPassesOnlyAnInsert) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectDelay, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  const struct {
    const char* text;
    bool done;
  } rows[] = {
      {"INSERT INTO T (A) VALUES (?);", true},
      {"  insert INTO T (A) VALUES (?);", true},
      {"UPDATE T SET A=?;", false},
      {"DELETE FROM T WHERE (A = ?);", false},
  };
  for (const auto& r : rows) {
    fake_.Expect(r.text, FakeResult::Error(1062, "23000"));
    SqlClause values;
    AppendSetString(values, "A", "x");
    Query q;
    ASSERT_TRUE(q.Allocate(c.get()));
    LogCollector lines;
    EXPECT_EQ(q.Execute(r.text, {&values}), r.done) << r.text;
    EXPECT_EQ(q.tolerated(), r.done) << r.text;
    EXPECT_EQ(lines.Has("would duplicate a key"), !r.done) << lines.All();
  }
  EXPECT_EQ(fake_.connectStrings().size(), 1u);  // never re-established
}

// A statement that lost a write conflict (a deadlock, or a failed certification
// on a cluster) runs again at once on the same connection: its duplicate key
// is then tolerated as on one server. A conflict that persists fails the
// statement after a bounded number of runs, and even in the shared mode costs
// no reconnect and no pause.
TEST_F(OdbcLayer, WriteConflictsRunTheStatementAgainWithoutReconnecting) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarConnectionMode, 0);
  Providers(kVarReconnectDelay, 0);
  Providers(kVarOpenRetryPause, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  const std::string insert = "INSERT INTO T (A) VALUES (?);";
  struct Row {
    const char* name;
    std::vector<FakeResult> answers;
    bool done;
    size_t connects;  // connections opened so far
  } rows[] = {
      {"deadlock, then duplicate",
       {FakeResult::Error(1213, "40001", "Deadlock found"), FakeResult::Error(1062, "23000")},
       true,
       1},
      {"certification failure, then success",
       {FakeResult::Error(1180, "40001"), FakeResult{}},
       true,
       1},
      {"persisting conflict",
       {FakeResult::Error(1213, "40001"), FakeResult::Error(1213, "40001"),
        FakeResult::Error(1213, "40001"), FakeResult::Error(1213, "40001")},
       false,
       1},
      // Any other error is not run again; the connection is replaced by the
      // next acquisition (below), not inside the failed call.
      {"other error", {FakeResult::Error(1142, "42000")}, false, 1},
  };
  for (const Row& r : rows) {
    for (const FakeResult& a : r.answers) fake_.Expect(insert, a);
    const size_t before = fake_.executed().size();
    SqlClause values;
    AppendSetString(values, "A", "x");
    {
      ScopedConnection c;
      ASSERT_TRUE(c.ok());
      Query q;
      ASSERT_TRUE(q.Allocate(c.get()));
      EXPECT_EQ(q.Execute(insert, {&values}), r.done) << r.name;
    }
    const auto run = fake_.executed();
    ASSERT_EQ(run.size() - before, r.answers.size()) << r.name;
    EXPECT_EQ(run.back().params.at(0).text, "x") << r.name;
    EXPECT_EQ(fake_.pendingExpectations(), 0u) << r.name;
    EXPECT_EQ(fake_.connectStrings().size(), r.connects) << r.name;
  }
  // ExecuteStatement runs a conflicting statement again the same way.
  fake_.Expect("DELETE FROM T;", FakeResult::Error(1213, "40001"));
  fake_.Expect("DELETE FROM T;");
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ExecuteStatement(c.get(), "DELETE FROM T;", {}), 1);
  EXPECT_EQ(fake_.connectStrings().size(), 2u);
}

TEST_F(OdbcLayer, SharedReconnectNeverFreesAConnectionInUse) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectDelay, 0);
  Providers(kVarOpenRetryPause, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  ASSERT_EQ(fake_.connected(), 1);

  // Thread A keeps a cursor open on the shared connection.
  DbConnection a;
  ASSERT_EQ(AcquireConnection(a), 1);
  Query cursor;
  ASSERT_TRUE(cursor.Allocate(a));
  fake_.Expect("SELECT ID FROM T ORDER BY ID;", FakeResult::Rows({{"1"}, {"2"}}));
  ASSERT_TRUE(cursor.Execute("SELECT ID FROM T ORDER BY ID;"));

  // Thread B's statement fails: the shared connection is replaced.
  RefusedDelete();
  EXPECT_EQ(fake_.connectStrings().size(), 1u);  // nothing waits or reconnects in the call
  // The next acquisition, once the delay (0 here) has passed, replaces it.
  ScopedConnection next;
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(fake_.connectStrings().size(), 2u);
  EXPECT_EQ(fake_.connected(), 2);  // the old one is still A's
  int32_t id = 0;
  cursor.BindInt(1, &id);
  EXPECT_EQ(cursor.Fetch(), 1);
  EXPECT_EQ(id, 1);
  cursor.Close();
  ReleaseConnection(a);
  EXPECT_EQ(fake_.connected(), 1);

  // New work runs on the new connection.
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.get().handle(), nullptr);
}

// Shared mode: a failed statement waits for nothing (its caller may hold a
// lock other processes wait for); the connection is replaced by the first
// acquisition once the reconnect delay has passed, and kept until then.
TEST_F(OdbcLayer, AFailedStatementHasTheConnectionReplacedOnceTheDelayHasPassed) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectDelay, 20000);
  Providers(kVarOpenRetryPause, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  const uint64_t start = ksp::MonotonicMs();
  RefusedDelete();
  EXPECT_LT(ksp::MonotonicMs() - start, 10000u);
  {
    ScopedConnection c;
    ASSERT_TRUE(c.ok());
  }
  EXPECT_EQ(fake_.connectStrings().size(), 1u);  // within the delay: the same one
  ksp::testclock::Advance(20000);
  {
    ScopedConnection c;
    ASSERT_TRUE(c.ok());
  }
  EXPECT_EQ(fake_.connectStrings().size(), 2u);
  ksp::testclock::Reset();
}

TEST_F(OdbcLayer, AGuardedOpenDuringAnotherOpenReturnsAtOnce) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarOpenRetryPause, 0);
  int nested = -1;
  size_t connectsSeen = 0;
  fake_.OnConnect([&] {
    if (nested != -1) return;
    // Another open while the first one connects: refused without a try.
    DbConnection other;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    other.env = &env;
    other.dbc = &dbc;
    connectsSeen = fake_.connectStrings().size();
    nested = OpenConnectionWithRecovery(other, ConnectionString(), "", "");
  });
  ASSERT_EQ(StartDataLayer(), 1);
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(fake_.connectStrings().size(), connectsSeen + 1);
  ScopedConnection c;
  EXPECT_TRUE(c.ok());
}

TEST_F(OdbcLayer, AReconnectMutexHeldTooLongFailsTheAcquisition) {
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectMutexTimeout, 100);
  Providers(kVarReconnectDelay, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  // Thread A re-establishes the connection and stalls while it holds the mutex
  // (in the log line of the new open).
  std::atomic<bool> stalled{false}, release{false};
  log_.OnLine([&](int level, const std::string&) {
    if (level == kLogConnectionOpened && !stalled.exchange(true)) {
      while (!release) std::this_thread::yield();
    }
  });
  std::thread a([] { ReconnectAfterDelay(); });
  while (!stalled) std::this_thread::yield();
  {
    ScopedConnection b;
    EXPECT_FALSE(b.ok());
  }
  release = true;
  a.join();
  ScopedConnection c;
  EXPECT_TRUE(c.ok());
}

TEST_F(OdbcLayer, AnAbandonedReconnectMutexCountsAsAcquired) {
#ifdef __SANITIZE_ADDRESS__
  // What the ended thread was working on is never given back.
  __lsan_disable();
#endif
  Configure("MySQL", true, "kdb");
  Read();
  Providers(kVarReconnectMutexTimeout, 2000);
  Providers(kVarReconnectDelay, 0);
  ASSERT_EQ(StartDataLayer(), 1);
  // Thread A ends for good while it holds the mutex: it closes the replaced
  // connection (its closing line) and never returns.
  log_.OnLine([](int, const std::string& text) {
    if (text == "KS-IXXXX: Closed DB Connection\n") syscall(SYS_exit, 0);
  });
  std::thread a([] {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
    ReconnectAfterDelay();
  });
  a.join();
  log_.OnLine(nullptr);
  const auto start = std::chrono::steady_clock::now();
  ScopedConnection b;
  EXPECT_TRUE(b.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // And the mutex is usable again afterwards.
  ScopedConnection c;
  EXPECT_TRUE(c.ok());
#ifdef __SANITIZE_ADDRESS__
  __lsan_enable();
#endif
}

TEST_F(OdbcLayer, CursorRecordsCloseTheirEnumerationWhenDestroyed) {
  Configure("SQLServer", true, "kdb");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  {
    CursorRecord idle;  // a thread that never enumerated
    CloseCursor(idle);
  }
  std::thread t([&] {
    auto r = std::make_unique<CursorRecord>();
    ASSERT_EQ(AcquireConnection(r->connection), 1);
    ASSERT_TRUE(r->query.Allocate(r->connection));
    fake_.Expect("SELECT ID FROM T ORDER BY ID;", FakeResult::Rows({{"1"}, {"2"}}));
    ASSERT_TRUE(r->query.Execute("SELECT ID FROM T ORDER BY ID;"));
    // The thread ends with the enumeration open.
    r.reset();
  });
  t.join();
  EXPECT_EQ(fake_.live(SQL_HANDLE_STMT), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_DBC), 0);
}

// Runs body in a child process with the layer's process-wide state fresh (the
// logging callback and the cursor settings are fixed once per process).
// The "threadsafe" style runs the test again in a new process of this program,
// so nothing of this process's state is inherited.
template <typename F>
void InFreshProcess(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Settings whose hive cannot be read (here the registry names a damaged file)
// are no defaults: read at attach they leave no connection string and the
// driver is never asked to connect; read at a statement (its cursor type)
// they fail the statement. Reported once. In a fresh process: the cursor
// settings are kept once read.
TEST_F(OdbcLayer, AHiveThatCannotBeReadOpensNothingAndRunsNoStatement) {
  InFreshProcess([this] {
    Configure("SQLServer", true, "kdb");
    const std::string hive = std::getenv("KESTRUM_REGISTRY");
    const std::string damaged = env_.path("damaged.db");
    kstest::WriteFile(damaged, "");
    setenv("KESTRUM_REGISTRY", damaged.c_str(), 1);
    Read();
    EXPECT_NE(UnreadableSettings(), 0u);
    EXPECT_STREQ(cs_, "");
    StartDataLayer();
    EXPECT_FALSE(ScopedConnection().ok());
    EXPECT_TRUE(fake_.connectStrings().empty());

    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    Read();  // a sound hive at the next load
    EXPECT_EQ(UnreadableSettings(), 0u);
    ScopedConnection c;
    ASSERT_TRUE(c.ok());
    setenv("KESTRUM_REGISTRY", damaged.c_str(), 1);
    EXPECT_EQ(ExecuteStatement(c.get(), "DELETE FROM T;", {}), 0);
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_TRUE(fake_.executed().empty());
    size_t reported = 0;
    for (const auto& e : env_.events())
      reported += e.find("database provider's settings could not be read") != std::string::npos;
    EXPECT_EQ(reported, 1u);
  });
}

TEST(OdbcLogging, TheFirstInstallationWinsAndStays) {
  InFreshProcess([] {
    static std::vector<std::string> first, second;
    auto cb1 = +[](void*, void*, void*, int, const char* t) { first.push_back(t); };
    auto cb2 = +[](void*, void*, void*, int, const char* t) { second.push_back(t); };
    EXPECT_EQ(WriteLog(9, "dropped\n"), 0);
    EXPECT_EQ(SetLoggingFunction(nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(SetLoggingFunction(nullptr, reinterpret_cast<void*>(cb1), nullptr, nullptr), 1);
    EXPECT_EQ(SetLoggingFunction(nullptr, reinterpret_cast<void*>(cb2), nullptr, nullptr), 0);
    EXPECT_EQ(WriteLog(9, "kept\n"), 1);
    EXPECT_EQ(first, std::vector<std::string>{"kept\n"});
    EXPECT_TRUE(second.empty());
  });
}

TEST(OdbcDiagnostics, FileNamePart) {
  const std::pair<const char*, const char*> cases[] = {{"C:\\Program Files\\host.exe", "host.exe"},
                                                       {"/usr/sbin/host", "host"},
                                                       {"/host", "/host"},
                                                       {"\\host", "\\host"},
                                                       {"host", "host"},
                                                       {"", ""},
                                                       {"a/b\\c", "c"}};
  for (const auto& [path, part] : cases) EXPECT_STREQ(FileNamePart(path), part) << path;
}

TEST_F(OdbcLayer, EventLogStatusDecidesWhichFailuresAreReported) {
  const std::pair<uint32_t, size_t> cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 0}};
  size_t seen = 0;
  for (const auto& [status, reported] : cases) {
    Providers(kVarEventLogStatus, status);
    StartDataLayer();  // clears the reported-once flag
    for (int i = 0; i < 3; ++i) ReportDatabaseFailure("boom", SQL_SUCCESS, "ctx");
    const size_t now = env_.events().size();
    EXPECT_EQ(now - seen, reported) << "status " << status;
    seen = now;
    CloseEnvironment();
  }
  const auto events = env_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].find("FAILURE: (ctx), Module: "), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("; Error: boom"), std::string::npos) << events[0];
}

TEST_F(OdbcLayer, FailuresWithoutReadableDiagnosticsSaySo) {
  Configure("SQLServer", true, "kdb");
  Read();
  Providers(kVarEventLogStatus, 2);
  ASSERT_EQ(StartDataLayer(), 1);
  fake_.QueueConnect(FakeResult::Error(18456, "28000", "Login failed"));
  fake_.FailNext("GetDiagRec", FakeResult::Error(0));
  ScopedConnection c;
  EXPECT_FALSE(c.ok());
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(
      events[0].find("FAILURE: (SQLDriverConnect), SQLGetDiagRec failed to retrieve error info"),
      std::string::npos)
      << events[0];
}

TEST_F(OdbcLayer, AFailedStatementAllocationReadsTheConnectionsDiagnostics) {
  Configure("SQLServer", true, "kdb");
  Read();
  ASSERT_EQ(StartDataLayer(), 1);
  ScopedConnection c;
  ASSERT_TRUE(c.ok());
  fake_.FailNext("AllocStatement", FakeResult::Error(0, "HY001", "Memory allocation error"));
  Query q;
  EXPECT_FALSE(q.Allocate(c.get()));
  EXPECT_TRUE(
      log_.Has("KS-IXXXX: Database Command (SQLAllocHandle) Failed; Error: -1; Native "
               "Error: 0, Memory allocation error\n"))
      << log_.All();
  // ExecuteStatement logs its statement and fails the same way.
  fake_.FailNext("AllocStatement", FakeResult::Error(0, "HY001", "Memory allocation error"));
  SqlClause none;
  EXPECT_EQ(ExecuteStatement(c.get(), "DELETE FROM T;", {&none}), 0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: Executing Query: DELETE FROM T;\n"));
}

// The cursor type and concurrency a statement gets, by mode, dialect and
// registry; each case in a process of its own (the settings are read once).
struct CursorCase {
  const char* provider;
  int mode;
  std::vector<std::pair<const char*, uint32_t>> registry;
  bool scroll;
  SQLULEN cursor, concurrency;
};

class OdbcCursorTypes : public OdbcLayer, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(OdbcCursorTypes, FollowModeDialectAndRegistry) {
  const CursorCase& c = GetParam();
  InFreshProcess([&] {
    Configure(c.provider, true, "kdb");
    Providers(kVarConnectionMode, static_cast<uint32_t>(c.mode));
    for (const auto& [name, value] : c.registry) Providers(name, value);
    Read();
    StartDataLayer();
    ScopedConnection conn;
    ASSERT_TRUE(conn.ok());
    fake_.AllowAny();
    Query q;
    ASSERT_TRUE(c.scroll ? q.AllocateScroll(conn.get()) : q.Allocate(conn.get()));
    ASSERT_TRUE(q.Execute("SELECT 1;"));
    const auto run = fake_.executed();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].cursorType, c.cursor);
    EXPECT_EQ(run[0].concurrency, c.concurrency);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OdbcCursorTypes,
    ::testing::Values(
        // Shared mode with no settings: MySQL keyset/values, SQL Server keyset/read-only.
        CursorCase{"MySQL", 0, {}, false, SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_VALUES},
        CursorCase{"SQLServer", 0, {}, false, SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY},
        // Per operation: forward-only and read-only whatever the registry says.
        CursorCase{"MySQL",
                   1,
                   {{"Fetch Cursor Type", 3}, {"Fetch Concurrency Type", 2}},
                   false,
                   SQL_CURSOR_FORWARD_ONLY,
                   SQL_CONCUR_READ_ONLY},
        // The dialect's own name wins over the plain one; the other dialect's is not read.
        CursorCase{"SQLServer",
                   1,
                   {{"SQL Server Fetch Cursor Type", 3},
                    {"Fetch Cursor Type", 2},
                    {"MySQL Fetch Concurrency Type", 3}},
                   true,
                   SQL_CURSOR_STATIC,
                   SQL_CONCUR_READ_ONLY},
        CursorCase{"MySQL",
                   0,
                   {{"Fetch Cursor Type", 2}, {"Fetch Concurrency Type", 3}},
                   false,
                   SQL_CURSOR_DYNAMIC,
                   SQL_CONCUR_ROWVER}));

}  // namespace
}  // namespace ks::odbc
