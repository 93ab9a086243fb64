// The MariaDB test server for database tests, as scripts/start-mariadb.sh set
// it up: where it listens, the test DSN and user, an administrator, and
// helpers that run SQL as that administrator.
//
// Settings come from the environment (scripts/test.sh exports them) or, when
// the environment lacks them, from the test-env file that the start script
// writes into its folder, so plain ctest works once the server was started by
// hand. Loading them also sets ODBCSYSINI, ODBCINSTINI and ODBCINI in this
// process (child processes inherit them).
//
// A test that needs the server starts with KS_REQUIRE_DB(): without a
// reachable server it is skipped with the reason, or fails when CI=true.
//
// Tests run in parallel: a test that writes rows takes its own database with
// ScratchDatabase (a fresh copy of the schema, reached through the usual DSN
// name), and a test that stops or restarts the server takes its own server
// with PrivateServer. GaleraCluster starts a two-node cluster of the test's
// own.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
// ks/win.h before the ODBC headers, whose BOOL macro would break its names.
#include "ks/win.h"
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"

namespace kstest::db {

struct Settings {
  std::string dir;            // the server's folder (KS_MARIADB_DIR)
  std::string socket;         // KS_MARIADB_SOCKET
  int port = 0;               // KS_MARIADB_PORT
  std::string adminUser;      // KS_MARIADB_ADMIN_USER: all privileges
  std::string adminPassword;  // KS_MARIADB_ADMIN_PASSWORD
  std::string dsn;            // KS_TEST_DSN: the test database through odbc.ini
  std::string database;       // KS_TEST_DB
  std::string user;           // KS_TEST_DB_USER
  std::string password;       // KS_TEST_DB_PASSWORD (holds ";" and "}")
  std::string driver;         // KS_TEST_ODBC_DRIVER: the odbcinst.ini section
  std::string odbcSysIni;     // ODBCSYSINI: folder of odbcinst.ini and odbc.ini
  std::string odbcIni;        // ODBCINI
  bool loaded = false;
  std::string why;  // why not loaded
};

// A value for a connection string: brace-quoted when it holds ";", braces or
// blanks at its ends ("}" doubled inside braces).
inline std::string QuoteValue(const std::string& v) {
  const bool plain = v.find_first_of(";{}") == std::string::npos &&
                     (v.empty() || (v.front() != ' ' && v.back() != ' '));
  if (plain) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && (std::string(ci) == "true" || std::string(ci) == "1");
}

inline std::string DefaultServerDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrum-mariadb-" + std::to_string(getuid());
}

// Reads NAME=VALUE lines (the start script's test-env file).
inline std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Settings from NAME=VALUE pairs; also exports them into this process.
inline Settings SettingsFrom(const std::map<std::string, std::string>& vars) {
  Settings s;
  auto get = [&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  s.dir = get("KS_MARIADB_DIR");
  s.socket = get("KS_MARIADB_SOCKET");
  s.port = std::atoi(get("KS_MARIADB_PORT").c_str());
  s.adminUser = get("KS_MARIADB_ADMIN_USER");
  s.adminPassword = get("KS_MARIADB_ADMIN_PASSWORD");
  s.dsn = get("KS_TEST_DSN");
  s.database = get("KS_TEST_DB");
  s.user = get("KS_TEST_DB_USER");
  s.password = get("KS_TEST_DB_PASSWORD");
  s.driver = get("KS_TEST_ODBC_DRIVER");
  s.odbcSysIni = get("ODBCSYSINI");
  s.odbcIni = get("ODBCINI");
  s.loaded = !s.dsn.empty() && s.port > 0 && !s.adminUser.empty() && !s.driver.empty();
  if (!s.loaded) s.why = "incomplete test database settings";
  return s;
}

inline void Export(const Settings& s) {
  setenv("ODBCSYSINI", s.odbcSysIni.c_str(), 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", s.odbcIni.c_str(), 1);
}

// The shared test server's settings (loaded once per process).
inline const Settings& Get() {
  static const Settings settings = [] {
    static const char* const kNames[] = {"KS_MARIADB_DIR",
                                         "KS_MARIADB_SOCKET",
                                         "KS_MARIADB_PORT",
                                         "KS_MARIADB_ADMIN_USER",
                                         "KS_MARIADB_ADMIN_PASSWORD",
                                         "KS_TEST_DSN",
                                         "KS_TEST_DB",
                                         "KS_TEST_DB_USER",
                                         "KS_TEST_DB_PASSWORD",
                                         "KS_TEST_ODBC_DRIVER",
                                         "ODBCSYSINI",
                                         "ODBCINI"};
    std::map<std::string, std::string> vars;
    if (std::getenv("KS_TEST_DSN") && std::getenv("KS_MARIADB_ADMIN_USER")) {
      for (const char* n : kNames)
        if (const char* v = std::getenv(n)) vars[n] = v;
    } else {
      const char* dir = std::getenv("KS_MARIADB_DIR");
      const std::string file = (dir && *dir ? std::string(dir) : DefaultServerDir()) + "/test-env";
      vars = ReadEnvFile(file);
      if (vars.empty()) {
        Settings s;
        s.why = "no test database: " + file +
                " is missing (start the server with scripts/start-mariadb.sh)";
        return s;
      }
    }
    Settings s = SettingsFrom(vars);
    if (s.loaded) Export(s);
    return s;
  }();
  return settings;
}

// ---------------------------------------------------------------------------
// A small ODBC client for the helpers below.

class Odbc {
 public:
  Odbc() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  }
  ~Odbc() {
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Odbc(const Odbc&) = delete;
  Odbc& operator=(const Odbc&) = delete;

  bool Connect(const std::string& connectionString) {
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)connectionString.c_str(), SQL_NTS,
                                    nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      error_ = Diag(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    connected_ = true;
    return true;
  }

  // Runs one statement; rows (when it gives any) as texts, NULL as "".
  bool Run(const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      error_ = Diag(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
    bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    if (!ok) error_ = Diag(SQL_HANDLE_STMT, st) + " in: " + sql;
    SQLSMALLINT cols = 0;
    if (ok && rows && SQL_SUCCEEDED(SQLNumResultCols(st, &cols)) && cols > 0) {
      while (SQL_SUCCEEDED(SQLFetch(st))) {
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= cols; ++c) {
          char buf[4096];
          SQLLEN len = 0;
          std::string v;
          while (true) {
            rc = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &len);
            if (!SQL_SUCCEEDED(rc) || len == SQL_NULL_DATA) break;
            v += buf;
            if (rc == SQL_SUCCESS) break;
          }
          row.push_back(v);
        }
        rows->push_back(std::move(row));
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return ok;
  }

  const std::string& error() const { return error_; }

  static std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
    SQLCHAR state[6] = {0}, msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len)))
      return "no diagnostics";
    return std::string((char*)state) + " (" + std::to_string(native) + ") " + (char*)msg;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  std::string error_;
};

// Connection strings. The test user's goes through the DSN (as the providers
// do); the administrator's names the driver and the server directly.
inline std::string TestConnectionString(const Settings& s = Get()) {
  return "DSN=" + s.dsn + ";UID=" + QuoteValue(s.user) + ";PWD=" + QuoteValue(s.password);
}
inline std::string AdminConnectionString(const Settings& s = Get(),
                                         const std::string& database = "") {
  std::string cs = "DRIVER={" + s.driver + "};SERVER=127.0.0.1;PORT=" + std::to_string(s.port) +
                   ";UID=" + QuoteValue(s.adminUser) + ";PWD=" + QuoteValue(s.adminPassword) +
                   ";CHARSET=latin1;CONN_TIMEOUT=5";
  if (!database.empty()) cs += ";DATABASE=" + database;
  return cs;
}

// The test user's connection string that names the driver and server itself
// (no DSN lookup).
inline std::string DirectConnectionString(const Settings& s = Get(),
                                          const std::string& database = "") {
  return "DRIVER={" + s.driver + "};SERVER=127.0.0.1;PORT=" + std::to_string(s.port) +
         ";DATABASE=" + (database.empty() ? s.database : database) + ";UID=" + QuoteValue(s.user) +
         ";PWD=" + QuoteValue(s.password) + ";CHARSET=latin1;CONN_TIMEOUT=5";
}

// Whether the server answers the test user; the reason when not. Checked once
// per process for the shared server, without a DSN lookup (see
// ScratchDatabase).
inline bool Reachable(const Settings& s, std::string* why) {
  if (!s.loaded) {
    if (why) *why = s.why;
    return false;
  }
  Odbc c;
  if (!c.Connect(DirectConnectionString(s))) {
    if (why)
      *why = "test database " + s.dsn + " on 127.0.0.1:" + std::to_string(s.port) +
             " not reachable (" + c.error() + "); start it with scripts/start-mariadb.sh";
    return false;
  }
  return true;
}
inline bool Available(std::string* why) {
  static std::string reason;
  static const bool ok = Reachable(Get(), &reason);
  if (why) *why = reason;
  return ok;
}

// Runs SQL (one statement) as the administrator, in database when given.
// False with the driver's message in *error on failure.
inline bool AdminExec(const std::string& sql, std::string* error = nullptr,
                      const std::string& database = "", const Settings& s = Get()) {
  Odbc c;
  const bool ok = c.Connect(AdminConnectionString(s, database)) && c.Run(sql);
  if (!ok && error) *error = c.error();
  return ok;
}
inline std::vector<std::vector<std::string>> AdminQuery(const std::string& sql,
                                                        const std::string& database = "",
                                                        const Settings& s = Get()) {
  std::vector<std::vector<std::string>> rows;
  Odbc c;
  if (!c.Connect(AdminConnectionString(s, database)) || !c.Run(sql, &rows))
    ADD_FAILURE() << "admin query failed: " << c.error();
  return rows;
}

// Empties tables (AUTO_INCREMENT starts again at 1), whatever foreign keys
// refer to them.
inline void Truncate(std::initializer_list<const char*> tables, const std::string& database,
                     const Settings& s = Get()) {
  Odbc c;
  ASSERT_TRUE(c.Connect(AdminConnectionString(s, database))) << c.error();
  ASSERT_TRUE(c.Run("SET FOREIGN_KEY_CHECKS = 0")) << c.error();
  for (const char* t : tables) ASSERT_TRUE(c.Run(std::string("TRUNCATE TABLE ") + t)) << c.error();
}

// Server-side ids of the open connections of a user ("KILL CONNECTION id").
inline std::vector<long> ConnectionIds(const std::string& user, const Settings& s = Get()) {
  std::vector<long> ids;
  for (const auto& row :
       AdminQuery("SELECT ID FROM information_schema.PROCESSLIST WHERE USER='" + user + "'", "", s))
    ids.push_back(std::atol(row[0].c_str()));
  return ids;
}

// The schema's statements, one by one (comments dropped).
inline std::vector<std::string> SchemaStatements() {
  std::ifstream in(std::string(KS_SOURCE_DIR) + "/dbproviders/schema/mysql.sql");
  std::vector<std::string> out;
  std::string cur;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("--", 0) == 0) continue;
    cur += line + "\n";
    if (!line.empty() && line.back() == ';') {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// A database of its own with the schema loaded, on the server of s, reached
// through the DSN name of s: the test's own odbc.ini maps that DSN to this
// database, and ODBCINI points at it while the object lives. unixODBC fixes
// the odbc.ini path at the first DSN lookup of a process, so make it before
// any connection through a DSN in this process (connections that name the
// driver, as the helpers here make, do not count); child processes started
// afterwards see it in any case. Dropped at the end.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const TestEnv& env, const Settings& s = Get()) : s_(s) {
    static int counter = 0;
    name_ = "kt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::string err;
    AdminExec("DROP DATABASE IF EXISTS " + name_, nullptr, "", s_);
    if (!AdminExec("CREATE DATABASE " + name_ + " CHARACTER SET latin1 COLLATE latin1_general_ci",
                   &err, "", s_)) {
      ADD_FAILURE() << err;
      return;
    }
    Odbc c;
    if (!c.Connect(AdminConnectionString(s_, name_))) {
      ADD_FAILURE() << c.error();
      return;
    }
    for (const auto& st : SchemaStatements())
      if (!c.Run(st)) ADD_FAILURE() << c.error();
    odbcIni_ = env.path("odbc.ini");
    std::ofstream ini(odbcIni_);
    ini << "[" << s_.dsn << "]\nDriver=" << s_.driver << "\nServer=127.0.0.1\nPort=" << s_.port
        << "\nDatabase=" << name_ << "\nCHARSET=latin1\nCONN_TIMEOUT=5\n";
    ini.close();
    const char* old = std::getenv("ODBCINI");
    oldOdbcIni_ = old ? old : "";
    setenv("ODBCINI", odbcIni_.c_str(), 1);
    ok_ = true;
  }
  ~ScratchDatabase() {
    if (!oldOdbcIni_.empty()) setenv("ODBCINI", oldOdbcIni_.c_str(), 1);
    AdminExec("DROP DATABASE IF EXISTS " + name_, nullptr, "", s_);
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& odbcIni() const { return odbcIni_; }
  // The test user's connection string to this database.
  std::string connectionString() const { return TestConnectionString(s_) + ";DATABASE=" + name_; }
  bool Exec(const std::string& sql, std::string* error = nullptr) const {
    return AdminExec(sql, error, name_, s_);
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    return AdminQuery(sql, name_, s_);
  }
  void Truncate(std::initializer_list<const char*> tables) const {
    db::Truncate(tables, name_, s_);
  }

 private:
  Settings s_;
  std::string name_, odbcIni_, oldOdbcIni_;
  bool ok_ = false;
};

// Runs a server script of scripts/ with extra environment; its output in *out.
inline int RunStartScript(const std::string& args, const std::string& envPrefix, std::string* out,
                          const char* script = "start-mariadb.sh") {
  const std::string cmd =
      envPrefix + " '" + std::string(KS_SOURCE_DIR) + "/scripts/" + script + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string text;
  while (fgets(buf, sizeof buf, p)) text += buf;
  const int rc = pclose(p);
  if (out) *out = text;
  return rc;
}

// The first of count (up to 16) consecutive loopback ports that are free now,
// below the kernel's ephemeral range (so no outgoing connection takes one
// before the server binds it), spread by process id and attempt (from
// firstAttempt) over blocks of 8 ports, or of 16 for more than 8.
inline int FreePortBlock(int count, int firstAttempt = 0) {
  const int stride = count <= 8 ? 8 : 16;
  for (int attempt = firstAttempt; attempt < firstAttempt + 100; ++attempt) {
    const int first =
        24000 + static_cast<int>((getpid() * 7919L + attempt * 104729L) % (7680 / stride)) * stride;
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(first + i));
      free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) close(fd);
    }
    if (free) return first;
  }
  return 0;
}

// A MariaDB server of the test's own (its folder under the test's scratch
// folder, a free loopback port), for tests that stop, restart or otherwise
// disturb the server. Started by the constructor (a few seconds), stopped
// at the end. Use(): the process's ODBC configuration (and that of child
// processes started afterwards) names this server; in this process only when
// called before its first DSN lookup (see ScratchDatabase).
class PrivateServer {
 public:
  explicit PrivateServer(const TestEnv& env) {
    dir_ = env.path("mariadb");
    port_ = FreePort();
    std::string out;
    if (Start(&out)) {
      s_ = SettingsFrom(ReadEnvFile(dir_ + "/test-env"));
    } else {
      ADD_FAILURE() << "private MariaDB did not start:\n" << out;
    }
  }
  ~PrivateServer() { RunStartScript("--stop", "KS_MARIADB_DIR='" + dir_ + "'", nullptr); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ok() const { return s_.loaded; }
  const Settings& settings() const { return s_; }
  void Use() const { Export(s_); }

  // Stops the server (the administrator's shutdown) and waits until its
  // process has ended.
  bool Stop() {
    std::string pid;
    std::ifstream(dir_ + "/mysqld.pid") >> pid;
    AdminExec("SHUTDOWN", nullptr, "", s_);
    const long p = std::atol(pid.c_str());
    for (int i = 0; i < 300 && p > 0 && kill(p, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return p > 0 && kill(p, 0) != 0;
  }
  // Starts it again on the same folder and port.
  bool Start(std::string* out = nullptr) {
    return RunStartScript("",
                          "KS_MARIADB_DIR='" + dir_ + "' KS_MARIADB_PORT=" + std::to_string(port_) +
                              " KS_SERVER_OWNER_PID=" + std::to_string(getpid()),
                          out) == 0;
  }

 private:
  static int FreePort() { return FreePortBlock(1); }
  std::string dir_;
  int port_ = 0;
  Settings s_;
};

// A two-node Galera cluster (scripts/start-galera.sh) with its arbitrator.
// Under ctest it is the one the run's cluster tests share (the fixture
// "galera", tests/cluster/shared-cluster.sh, one test at a time under the
// lock "galera"): whatever an earlier test left down is started again (a
// plain start) and every table of the test database is emptied, its
// triggers dropped, so a test begins on a whole cluster with an empty
// schema and may stop, kill and start its nodes, as long as it leaves them
// to the next test's start. Run without that fixture (alone, or by a
// benchmark) it is a cluster of the test's own: a folder under the temporary
// directory and nine free consecutive loopback ports, about 15 s to start,
// stopped and removed at the end. node(n) gives node n's settings (its port,
// and its DSN in the cluster's odbc.ini); Use() points the ODBC
// configuration of the process and of child processes at that odbc.ini
// (before the first DSN lookup, see ScratchDatabase).
class GaleraCluster {
 public:
  GaleraCluster() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string temp = tmp && *tmp ? tmp : "/tmp";
    std::string out;
    // The shared cluster lives in a folder named after the ctest process
    // that made it, this process's parent.
    const std::string shared = temp + "/kestrum-galera-ctest-" + std::to_string(getppid());
    if (std::filesystem::exists(shared + "/test-env")) {
      shared_ = true;
      dir_ = shared;
      owner_ = getppid();
      port_ = std::atoi(ReadEnvFile(dir_ + "/test-env")["KS_GALERA_PORT1"].c_str());
      if (port_ == 0 || Run("", &out) != 0) {
        error_ = "the shared Galera cluster in " + dir_ + " did not start again:\n" + out;
        return;
      }
      LoadNodes();
      if (!Empty(&out)) {
        error_ = "the shared Galera cluster's tables were not emptied: " + out;
        nodes_[0] = nodes_[1] = Settings{};
      }
      return;
    }
    static int counter = 0;
    dir_ = temp + "/kestrum-galera-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    owner_ = getpid();
    // Another process may bind a port between the check and the start: then
    // the cluster starts again on other ports.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      port_ = FreePortBlock(9, attempt * 100);
      started = port_ != 0 && Run("--fresh", &out) == 0;
      if (!started && out.find("already in use") == std::string::npos) break;
      if (!started) {
        // A fresh cluster is made only where none is: this one's folders go
        // with it.
        RunStartScript("--stop", Env(), nullptr, "start-galera.sh");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
      }
    }
    if (!started) {
      error_ = "Galera cluster did not start:\n" + out;
      return;
    }
    LoadNodes();
  }
  ~GaleraCluster() {
    // The shared cluster stays for the next test; its fixture ends it.
    if (shared_) return;
    RunStartScript("--stop", Env(), nullptr, "start-galera.sh");
    if (!std::getenv("KS_KEEP_TEST_DIRS")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  bool ok() const { return nodes_[0].loaded && nodes_[1].loaded; }
  bool shared() const { return shared_; }
  const std::string& error() const { return error_; }
  const Settings& node(int n) const { return nodes_[n - 1]; }
  const std::string& dir() const { return dir_; }
  void Use() const { Export(nodes_[0]); }
  // Stops node n (1 or 2), or kills it with SIGKILL (a crash: no clean leave
  // from the cluster); starts it again, when it rejoins the cluster and takes
  // the changes it missed. True when done.
  bool StopNode(int n) { return Run("--stop-node " + std::to_string(n)) == 0; }
  bool KillNode(int n) { return Run("--kill-node " + std::to_string(n)) == 0; }
  bool StartNode(int n, std::string* out = nullptr) {
    return Run("--start-node " + std::to_string(n), out) == 0;
  }
  // Runs scripts/start-galera.sh on this cluster with the given arguments;
  // its exit status (as pclose gives it), its output in *out. Each run is
  // printed as it starts and ends, with its time (a start may take minutes on
  // a loaded machine), so that the output of a test that ran out of time
  // tells which step it was in.
  int Run(const std::string& args, std::string* out = nullptr) const {
    std::printf("start-galera.sh %s ...\n", args.c_str());
    std::fflush(stdout);
    const auto begin = std::chrono::steady_clock::now();
    const int rc = RunStartScript(args, Env(), out, "start-galera.sh");
    std::printf("start-galera.sh %s: exit %d after %.1f s\n", args.c_str(), WEXITSTATUS(rc),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    std::fflush(stdout);
    return rc;
  }

 private:
  // The nodes and the arbitrator end with the owner: the test, or the ctest
  // run that shares the cluster. A node not Synced within two minutes fails
  // the start with its log, well before ctest would end the test.
  std::string Env() const {
    return "KS_GALERA_DIR='" + dir_ + "' KS_GALERA_PORT=" + std::to_string(port_) +
           " KS_SERVER_OWNER_PID=" + std::to_string(owner_) + " KS_GALERA_WAIT=120";
  }
  void LoadNodes() {
    const auto vars = ReadEnvFile(dir_ + "/test-env");
    for (int n = 1; n <= 2; ++n) {
      auto v = vars;
      v["KS_MARIADB_DIR"] = dir_;
      v["KS_MARIADB_PORT"] = v["KS_GALERA_PORT" + std::to_string(n)];
      v["KS_MARIADB_SOCKET"] = v["KS_GALERA_SOCKET" + std::to_string(n)];
      v["KS_TEST_DSN"] = v["KS_GALERA_DSN" + std::to_string(n)];
      nodes_[n - 1] = SettingsFrom(v);
    }
  }
  // Empties every table of the test database and drops its triggers, on
  // node 1 (Galera runs both on every node before it answers).
  bool Empty(std::string* error) {
    const Settings& s = nodes_[0];
    Odbc c;
    std::vector<std::vector<std::string>> tables, triggers;
    bool ok = c.Connect(AdminConnectionString(s, s.database)) &&
              c.Run("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                        s.database + "' AND TABLE_TYPE = 'BASE TABLE'",
                    &tables) &&
              c.Run(
                  "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                  "TRIGGER_SCHEMA = '" +
                      s.database + "'",
                  &triggers) &&
              c.Run("SET FOREIGN_KEY_CHECKS = 0");
    for (size_t i = 0; ok && i < triggers.size(); ++i)
      ok = c.Run("DROP TRIGGER `" + triggers[i].at(0) + "`");
    for (size_t i = 0; ok && i < tables.size(); ++i)
      ok = c.Run("TRUNCATE TABLE `" + tables[i].at(0) + "`");
    if (!ok) *error = c.error();
    return ok;
  }

  std::string dir_, error_;
  int port_ = 0;
  long owner_ = 0;
  bool shared_ = false;
  Settings nodes_[2];
};

}  // namespace kstest::db

// A cluster test's first lines after making the cluster: skips the test (or
// fails it under CI=true) when the cluster did not start.
#define KS_REQUIRE_CLUSTER(cluster)                          \
  do {                                                       \
    if (!(cluster).ok()) {                                   \
      if (::kstest::db::InCi()) FAIL() << (cluster).error(); \
      GTEST_SKIP() << (cluster).error();                     \
    }                                                        \
  } while (0)

// First line of a database test: skips it (or fails it under CI=true) when
// the test server is not reachable.
#define KS_REQUIRE_DB()                               \
  do {                                                \
    std::string ks_db_why_;                           \
    if (!::kstest::db::Available(&ks_db_why_)) {      \
      if (::kstest::db::InCi()) FAIL() << ks_db_why_; \
      GTEST_SKIP() << ks_db_why_;                     \
    }                                                 \
  } while (0)
