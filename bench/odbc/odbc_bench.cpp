// A single-row select by a bound key through the data-access layer, against the
// same statement and parameter run directly through unixODBC on the same
// MariaDB server, in both connection modes:
//   per operation, pooled: connect (from the pool), allocate, bind, execute,
//     bind the columns, fetch, close, free, disconnect — through the layer
//     (AcquireConnection ... ReleaseConnection) and directly;
//   shared: the same statement work on one open connection.
// Then eight threads in each mode through the layer (selects per second).
//
//   bench_odbc    the three cases; one ratio line each, the threads' line last
//
// Both ways hand the driver the same connection string (the one the layer would
// compose), so both draw on the same pool.
//
// Uses the test server's settings (KS_MARIADB_DIR/test-env, as
// scripts/start-mariadb.sh writes it), a scratch database of its own and a
// private ODBC configuration with pooling on.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ks/module.h"
#include "ksodbc/api.h"
#include "ksodbc/connection.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksodbc/statement.h"
#include "ksp/registry.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ks::odbc;

// Rows inserted into POSTOFFICE. AccountOf wraps every select index into this range, so each
// select hits an existing row; for example, i = 1234 asks for "ACC234".
constexpr int kRows = 1000;
// Each Compare runs one untimed warm-up block per way, then kBlocks pairs of timed blocks: 25 ×
// 200 = 5000 timed selects per way. Their indices 0..4999 sweep the 1000 rows five times.
constexpr int kBlock = 200;
constexpr int kBlocks = 25;
// The HKLM key, in its 64-bit view, where ConfigureLayer names the current provider and its data
// source, and from which ReadConnectionSettings reads.
constexpr char kProviderKey[] =
    "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Connectors\\SF\\Providers\\Configuration";
// Both ways run this same statement. The single '?' is bound to the account, and because Account
// is a unique key at most one row matches. Only columns 2 to 4 are bound, in both ways.
const char kSelect[] =
    "SELECT ID,Name,Status,Account FROM POSTOFFICE WHERE ((Account = ?)) LIMIT 1;";

// Key=value pairs from the test-env file. operator[] yields an empty string for a missing key, so
// only the driver name is checked for absence.
std::map<std::string, std::string> g_env;
// Built at the end of Setup. It is stored in the registry as the layer's data source and is also
// passed directly by the direct paths, so the driver manager sees one identical string from both.
std::string g_connection;  // the test user's, naming the driver

// The layer's last error line, shown when the benchmark gives up.
std::atomic<bool> g_lineTaken{false};
// Printed by Die after its own message.
char g_lastError[1024] = "";
// Receives each line the layer logs. The first three arguments are ignored. Only a level 9 line
// containing "Failed" is kept, and only the first one. The exchange is atomic because the threads
// in ThreadsPerSecond can log at the same time.
void KeepErrors(void*, void*, void*, int level, const char* text) {
  if (level == 9 && std::strstr(text, "Failed") && !g_lineTaken.exchange(true)) {
    std::snprintf(g_lastError, sizeof g_lastError, "%s", text);
  }
}

std::string g_dir;       // the private folder, removed at the end
std::string g_database;  // the scratch database, dropped at the end
// Declared ahead because Die calls Admin to drop the database, while Admin calls Die when it
// fails.
void Admin(const std::string& sql, const std::string& database = "");

// The static flag stops a second round of cleanup. If the DROP inside Die fails, Admin calls Die
// again, which then exits at once instead of recursing.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_odbc: %s\n%s", why.c_str(), g_lastError);
  static bool dying = false;
  if (!dying) {
    dying = true;
    if (!g_database.empty()) Admin("DROP DATABASE IF EXISTS " + g_database);
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
  }
  std::exit(1);
}

// Brace-quotes a connection-string value only when it contains ';', '{' or '}', doubling each '}'.
// For example, p;w}d becomes {p;w}}d}. Any other value is returned unchanged.
std::string Quote(const std::string& v) {
  if (v.find_first_of(";{}") == std::string::npos) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Runs one statement on a fresh connection of its own.
void Admin(const std::string& sql, const std::string& database) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT st;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // Connects as the administrator. DATABASE is added only when one is given, so CREATE and DROP
  // DATABASE run without a current database.
  std::string cs = "DRIVER={" + g_env["KS_TEST_ODBC_DRIVER"] +
                   "};SERVER=127.0.0.1;PORT=" + g_env["KS_MARIADB_PORT"] +
                   ";UID=" + Quote(g_env["KS_MARIADB_ADMIN_USER"]) +
                   ";PWD=" + Quote(g_env["KS_MARIADB_ADMIN_PASSWORD"]) + ";CHARSET=latin1";
  if (!database.empty()) cs += ";DATABASE=" + database;
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0,
                                      nullptr, SQL_DRIVER_NOPROMPT))) {
    Die("cannot connect as the administrator (is the test server running?)");
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  const SQLRETURN rc = SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS);
  // SQL_NO_DATA counts as success, because ODBC returns it for statements that affect no rows.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Die("statement failed: " + sql);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

void Setup(const std::string& dir) {
  // Looks in KS_MARIADB_DIR if it is set and non-empty, otherwise in /tmp/kestrum-mariadb-<uid>. A
  // missing file yields no lines and ends in the driver check below.
  const char* d = std::getenv("KS_MARIADB_DIR");
  const std::string file =
      (d && *d ? std::string(d) : "/tmp/kestrum-mariadb-" + std::to_string(getuid())) + "/test-env";
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may itself contain '='. Lines without '=' are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) g_env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (g_env["KS_TEST_ODBC_DRIVER"].empty()) Die("no test server settings in " + file);

  // A private ODBC configuration with pooling on, before any ODBC call.
  std::string driverPath;
  {
    // Reads the server's own odbcinst.ini, which ODBCSYSINI still names at this point. Every '['
    // line recomputes whether the section matches the driver name, and the last Driver= line
    // inside that section wins.
    std::ifstream inst(g_env["ODBCSYSINI"] + "/odbcinst.ini");
    bool inDriver = false;
    for (std::string line; std::getline(inst, line);) {
      if (!line.empty() && line[0] == '[')
        inDriver = line == "[" + g_env["KS_TEST_ODBC_DRIVER"] + "]";
      if (inDriver && line.rfind("Driver=", 0) == 0) driverPath = line.substr(7);
    }
  }
  if (driverPath.empty()) driverPath = "libmaodbc.so";
  // Written before the setenv calls below and before the first ODBC environment is allocated by
  // Admin. This ordering lets unixODBC read this private file with Pooling=Yes.
  std::ofstream(dir + "/odbcinst.ini")
      << "[ODBC]\nPooling=Yes\n\n[" << g_env["KS_TEST_ODBC_DRIVER"] << "]\nDriver=" << driverPath
      << "\nThreading=0\nCPTimeout=120\n";
  std::ofstream(dir + "/odbc.ini") << "";
  setenv("ODBCSYSINI", dir.c_str(), 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
  // The hive lives in the private folder and is created before ConfigureLayer writes keys into it.
  setenv("KESTRUM_REGISTRY", (dir + "/hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  setenv("KESTRUM_EVENT_LOG", (dir + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);

  // Includes the pid so that concurrent runs get separate databases. The DROP first clears any
  // database left behind by an earlier process with the same pid.
  g_database = "kt_bench_" + std::to_string(getpid());
  Admin("DROP DATABASE IF EXISTS " + g_database);
  Admin("CREATE DATABASE " + g_database + " CHARACTER SET latin1 COLLATE latin1_general_ci");
  // The unique key on Account gives the benchmark's select an index lookup. latin1 matches
  // CHARSET=latin1 in both connection strings.
  Admin(
      "CREATE TABLE POSTOFFICE (ID INT NOT NULL AUTO_INCREMENT PRIMARY KEY, Name VARCHAR(127) "
      "NOT NULL DEFAULT '', Status INT NOT NULL DEFAULT 0, Account VARCHAR(127) NOT NULL "
      "DEFAULT '', UNIQUE KEY ux_account (Account)) ENGINE=InnoDB",
      g_database);
  std::string insert = "INSERT INTO POSTOFFICE (Name,Status,Account) VALUES ";
  // Builds one multi-row INSERT. Row 0 is ('Postoffice 0',1,'ACC0') and every later row is
  // preceded by a comma.
  for (int i = 0; i < kRows; ++i) {
    insert += (i ? ",('" : "('") + std::string("Postoffice ") + std::to_string(i) + "',1,'ACC" +
              std::to_string(i) + "')";
  }
  Admin(insert, g_database);
  // Uses the test user rather than the administrator, and includes the scratch database and
  // timeouts.
  g_connection = "DRIVER={" + g_env["KS_TEST_ODBC_DRIVER"] +
                 "};SERVER=127.0.0.1;PORT=" + g_env["KS_MARIADB_PORT"] + ";DATABASE=" + g_database +
                 ";UID=" + Quote(g_env["KS_TEST_DB_USER"]) +
                 ";PWD=" + Quote(g_env["KS_TEST_DB_PASSWORD"]) +
                 ";CHARSET=latin1;CONN_TIMEOUT=5;READ_TIMEOUT=30;WRITE_TIMEOUT=30";
}

// Points the layer at MySQL with g_connection as its data source and sets connection mode 1 (per
// operation) or 0 (shared). It then reloads the settings and starts the layer; any StartDataLayer
// result other than 1 aborts the run.
void ConfigureLayer(bool perOperation) {
  using ksp::reg::Key;
  Key::Create(ksp::reg::Hive::kLocalMachine, kProviderKey, ksp::reg::Flavour::k64)
      .SetString(ks::kVarCurrentProvider, "MySQL");
  Key::Create(ksp::reg::Hive::kLocalMachine, std::string(kProviderKey) + "\\MySQL",
              ksp::reg::Flavour::k64)
      .SetString(kVarDataSource, g_connection);
  Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProvidersKey, ksp::reg::Flavour::k64)
      .SetDword(kVarConnectionMode, perOperation ? 1 : 0);
  ReadConnectionSettings(kProviderKey, nullptr, nullptr, nullptr);
  if (StartDataLayer() != 1) Die("the layer did not start");
}

// Output buffers for columns 2 to 4. 128 bytes holds a VARCHAR(127) value plus its terminator.
struct Fields {
  char name[128];
  char account[128];
  int32_t status;
};

std::string AccountOf(int i) { return "ACC" + std::to_string(i % kRows); }

// One select through the layer.
bool LayerSelect(int i, Fields* f) {
  SqlClause where;
  AppendEqualCondition(where, "Account", AccountOf(i));
  ScopedConnection c;
  if (!c.ok()) return false;
  Query q;
  if (!q.Allocate(c.get()) || !q.Execute(kSelect, {&where})) return false;
  q.BindText(2, f->name, sizeof f->name);
  q.BindInt(3, &f->status);
  q.BindText(4, f->account, sizeof f->account);
  return q.Fetch() == 1;
}

// The same statement and parameter straight through unixODBC on dbc.
bool DirectStatement(SQLHDBC dbc, int i, Fields* f) {
  SQLHSTMT st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) return false;
  const std::string account = AccountOf(i);
  // nts marks the parameter as NUL-terminated. ind receives the indicators for the three bound
  // columns and must stay alive until SQLFetch returns.
  SQLLEN nts = SQL_NTS, ind[3];
  // Column size is the text length; the buffer length adds one byte for the terminator.
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, account.size(), 0,
                   const_cast<char*>(account.c_str()), account.size() + 1, &nts);
  bool ok = SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)kSelect, SQL_NTS));
  if (ok) {
    SQLBindCol(st, 2, SQL_C_CHAR, f->name, sizeof f->name, &ind[0]);
    SQLBindCol(st, 3, SQL_C_SLONG, &f->status, 0, &ind[1]);
    SQLBindCol(st, 4, SQL_C_CHAR, f->account, sizeof f->account, &ind[2]);
    ok = SQL_SUCCEEDED(SQLFetch(st));
    // Closed only after a successful execute. SQLFreeHandle releases the statement on every path.
    SQLCloseCursor(st);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return ok;
}

// A single ODBC 3 environment that main allocates and both direct modes share. It stays null until
// main sets it, so DirectPerOperation must not run before then.
SQLHENV g_directEnv = SQL_NULL_HENV;

// Connects and disconnects around every select. With pooling on in the private odbcinst.ini, the
// connect can reuse a pooled connection. The login timeout matches CONN_TIMEOUT=5 in the string.
bool DirectPerOperation(int i, Fields* f) {
  SQLHDBC dbc;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, g_directEnv, &dbc))) return false;
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
  bool ok = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)g_connection.c_str(), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  if (ok) {
    ok = DirectStatement(dbc, i, f);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  return ok;
}

template <typename F>
double BlockMicros(F&& op, int start) {
  Fields f{};
  const auto t0 = Clock::now();
  for (int i = 0; i < kBlock; ++i) {
    if (!op(start + i, &f)) Die("a select failed");
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBlock;
}

// With 25 values this returns the 13th smallest (index 12).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternating blocks of the two ways; the median of the ratios of neighbouring
// blocks, which a machine whose load drifts disturbs least.
template <typename A, typename B>
double Compare(const char* name, A&& layer, B&& direct) {
  // The first two blocks are untimed warm-up. Each timed pair yields layer/direct; for example,
  // 110 us against 100 us gives 1.10. The median of those ratios is returned, while the printed
  // times are medians taken separately.
  std::vector<double> l, d, r;
  BlockMicros(layer, 0);
  BlockMicros(direct, 0);
  for (int b = 0; b < kBlocks; ++b) {
    l.push_back(BlockMicros(layer, b * kBlock));
    d.push_back(BlockMicros(direct, b * kBlock));
    r.push_back(l.back() / d.back());
  }
  const double ratio = Median(r);
  std::printf("%s: layer %.1f us, direct %.1f us per select\n", name, Median(l), Median(d));
  return ratio;
}

double ThreadsPerSecond(int threads, double seconds) {
  // Counts every completed attempt, failed or not. A failure only raises the flag, and Die runs in
  // the main thread after the join.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Fields f{};
      // Each thread starts at t × 97, so the threads begin on different rows. Relaxed ordering is
      // enough because join makes all counts visible before the final load.
      for (int i = t * 97; !stop.load(std::memory_order_relaxed); ++i) {
        if (!LayerSelect(i, &f)) failed = true;
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  if (failed) Die("a select failed in the threads case");
  // Divides by the requested sleep, not by the measured elapsed time.
  return done.load() / seconds;
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in place.
  char tmpl[] = "/tmp/bench-odbc-XXXXXX";
  if (!mkdtemp(tmpl)) Die("no temporary folder");
  const std::string dir = tmpl;
  // Set before Setup, so a Die from then on removes the folder.
  g_dir = dir;
  Setup(dir);
  // Installed before the layer starts, so failure lines the layer logs from here on can be shown
  // by Die.
  SetLoggingFunction(nullptr, reinterpret_cast<void*>(&KeepErrors), nullptr, nullptr);

  // Per operation, pooled.
  ConfigureLayer(true);
  // The ODBC version is set before any connection is allocated on this environment.
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_directEnv);
  SQLSetEnvAttr(g_directEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  const double perOp = Compare("per operation, pooled", LayerSelect, DirectPerOperation);
  const double perOpThreads = ThreadsPerSecond(8, 2.0);
  CloseEnvironment();

  // Shared.
  ConfigureLayer(false);
  // Opened once and held across every block, as the direct counterpart of the layer's shared mode.
  SQLHDBC shared;
  SQLAllocHandle(SQL_HANDLE_DBC, g_directEnv, &shared);
  if (!SQL_SUCCEEDED(SQLDriverConnect(shared, nullptr, (SQLCHAR*)g_connection.c_str(), SQL_NTS,
                                      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    Die("the direct shared connection failed");
  }
  const double sharedRatio = Compare(
      "shared", LayerSelect, [&](int i, Fields* f) { return DirectStatement(shared, i, f); });
  const double sharedThreads = ThreadsPerSecond(8, 2.0);
  CloseEnvironment();
  // Released child first: the connection is disconnected and freed before the environment it
  // belongs to.
  SQLDisconnect(shared);
  SQLFreeHandle(SQL_HANDLE_DBC, shared);
  SQLFreeHandle(SQL_HANDLE_ENV, g_directEnv);

  // Cleanup on the success path; Die handles it on failure.
  Admin("DROP DATABASE IF EXISTS " + g_database);
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("8 threads: per operation pooled %.0f selects/s, shared %.0f selects/s\n",
              perOpThreads, sharedThreads);
  // Above 1 means the layer is slower than the direct path.
  std::printf("ratio odbc_select_per_operation_pooled_vs_direct = %.2f (goal <= 1.1)\n", perOp);
  std::printf("ratio odbc_select_shared_vs_direct = %.2f (goal <= 1.1)\n", sharedRatio);
  // Shared throughput over per-operation throughput; any positive value meets the goal.
  std::printf("ratio odbc_8threads_shared_vs_per_operation_pooled = %.2f (goal > 0)\n",
              sharedThreads / perOpThreads);
  return 0;
}
