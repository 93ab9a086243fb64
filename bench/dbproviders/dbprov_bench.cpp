// podbprov against the same statements run directly through unixODBC on the
// same MariaDB server and the same kind of connection (one shared connection,
// podbprov's "Connection Mode" 0):
//   - enumeration by cursor: PostofficeFindFirst/FindNext over 10,000
//     postoffices against one SELECT ... ORDER BY Name fetched row by row;
//   - enumeration by last ID: GroupFindFirst/FindNext over 10,000 groups
//     against the same single-row SELECT ... ID > n ORDER BY ID per row;
//   - the removal cascade: PostofficeRemove of postoffices that own rows in
//     every table against the same eleven DELETE statements with bound values
//     (podbprov's own, from podbprov_tables.h), in one transaction each.
// Each ratio is the median of the ratios of runs made in turn (a whole
// enumeration by cursor, one FindNext by last ID, one postoffice removal, each
// next to its direct counterpart, which of the two goes first alternating), so
// that a busy machine weighs on both alike. One ratio line per case, the cascade's last.
//
// Uses the test server's settings (as scripts/start-mariadb.sh leaves them),
// a database of its own and a private registry.
// ks/win.h before the ODBC headers, whose BOOL macro would break its names.
#include "ks/win.h"
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ks/records_postoffice.h"
#include "podbprov_tables.h"
#include "ks_test_db.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
namespace db = kstest::db;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
constexpr int kRounds = 7;
constexpr int kCascades = 120;
constexpr char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_dbproviders: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The median of the ratios of steps taken in turn: steps next to each other
// in time meet the same load.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
  return r.empty() ? 0 : r[r.size() / 2];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

void Admin(const std::string& sql, const std::string& database) {
  std::string error;
  if (!db::AdminExec(sql, &error, database)) Die(error);
}

// One connection of the test user, as the direct runs use it.
class Direct {
 public:
  explicit Direct(const std::string& connectionString) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)connectionString.c_str(), SQL_NTS,
                                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
      Die("direct connection: " + db::Odbc::Diag(SQL_HANDLE_DBC, dbc_));
  }
  void Autocommit(bool on) {
    const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0)))
      Die("direct autocommit");
  }
  void Commit() {
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT))) Die("direct commit");
  }
  ~Direct() {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // A statement with the cursor attributes podbprov's statements get in the
  // shared mode on MySQL (keyset-driven, concurrency "values").
  SQLHSTMT Statement() {
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    SQLSetStmtAttr(st, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN),
                   0);
    SQLSetStmtAttr(st, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_VALUES), 0);
    return st;
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

int DirectCursor(Direct& d) {
  SQLHSTMT st = d.Statement();
  if (!SQL_SUCCEEDED(SQLExecDirect(
          st, (SQLCHAR*)"SELECT ID,Name,Status,Account FROM POSTOFFICE ORDER BY Name;", SQL_NTS)))
    Die("direct select");
  PostofficeRecord r{};
  SQLLEN ind[3];
  SQLBindCol(st, 2, SQL_C_CHAR, r.Name, sizeof r.Name, &ind[0]);
  SQLBindCol(st, 3, SQL_C_SLONG, &r.Status, 0, &ind[1]);
  SQLBindCol(st, 4, SQL_C_CHAR, r.Account, sizeof r.Account, &ind[2]);
  int rows = 0;
  while (SQL_SUCCEEDED(SQLFetch(st))) {
    r.Name[sizeof r.Name - 1] = r.Account[sizeof r.Account - 1] = '\0';
    ++rows;
  }
  SQLCloseCursor(st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rows;
}

// One step of the direct last-ID enumeration: the first group after *last.
bool DirectNextGroup(Direct& d, int32_t* last) {
  SQLHSTMT st = d.Statement();
  const std::string text =
      "SELECT ID,RecipientAddress,Postoffice,GroupName,GroupFile,GroupStatus FROM PO_GROUP WHERE "
      "ID > " +
      std::to_string(*last) + " ORDER BY ID LIMIT 1;";
  if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)text.c_str(), SQL_NTS)))
    Die("direct group select");
  GroupRecord g{};
  int32_t id = 0;
  SQLLEN ind[6];
  SQLBindCol(st, 1, SQL_C_SLONG, &id, 0, &ind[0]);
  SQLBindCol(st, 2, SQL_C_CHAR, g.RecipientAddress, sizeof g.RecipientAddress, &ind[1]);
  SQLBindCol(st, 3, SQL_C_CHAR, g.Postoffice, sizeof g.Postoffice, &ind[2]);
  SQLBindCol(st, 4, SQL_C_CHAR, g.GroupName, sizeof g.GroupName, &ind[3]);
  SQLBindCol(st, 5, SQL_C_CHAR, g.GroupFile, sizeof g.GroupFile, &ind[4]);
  SQLBindCol(st, 6, SQL_C_SLONG, &g.GroupStatus, 0, &ind[5]);
  const bool row = SQL_SUCCEEDED(SQLFetch(st));
  SQLCloseCursor(st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  if (row) *last = id;
  return row;
}

// One postoffice removal as podbprov runs it: the cascade statements of
// podbprov_tables.h, then its own row (the owned rows' foreign keys keep it
// until they are gone), each with the account bound, all in one transaction.
void DirectCascade(Direct& d, const std::string& account) {
  const std::string pattern = account + "/%";
  std::vector<const char*> statements = {podbprov::kRemoveOptionsStatement};
  statements.insert(statements.end(), podbprov::kRemoveOwnedRowsStatements.begin(),
                    podbprov::kRemoveOwnedRowsStatements.end());
  statements.push_back("DELETE FROM POSTOFFICE WHERE (Account = ?);");
  d.Autocommit(false);
  for (const char* text : statements) {
    SQLHSTMT st = d.Statement();
    SQLLEN nts = SQL_NTS, nts2 = SQL_NTS;
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, account.size(), 0,
                     (SQLPOINTER)account.c_str(), 0, &nts);
    if (std::strstr(text, "LIKE"))
      SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, pattern.size(), 0,
                       (SQLPOINTER)pattern.c_str(), 0, &nts2);
    if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)text, SQL_NTS)))
      Die(std::string("direct: ") + text);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
  d.Commit();
  d.Autocommit(true);
}

// Postoffices CASCADE0.. with rows in every table that the removal empties.
void FillCascade(const std::string& database) {
  Admin(
      "INSERT INTO POSTOFFICE (Name,Status,Account) SELECT CONCAT('Cascade "
      "',seq),1,CONCAT('CASCADE',seq) "
      "FROM seq_0_to_" +
          std::to_string(kCascades - 1),
      database);
  for (const char* sql :
       {"INSERT INTO MAILBOX (Postoffice,Mailbox) SELECT "
        "CONCAT('CASCADE',a.seq),CONCAT('box',b.seq) "
        "FROM seq_0_to_MAXC a, seq_1_to_20 b",
        "INSERT INTO OPTIONS (Scope,Query) SELECT 2,CONCAT('CASCADE',a.seq,'/box',b.seq) FROM "
        "seq_0_to_MAXC a, "
        "seq_1_to_20 b",
        "INSERT INTO OPTIONS (Scope,Query) SELECT 1,CONCAT('CASCADE',seq) FROM seq_0_to_MAXC",
        "INSERT INTO PO_GROUP (Postoffice,GroupName) SELECT "
        "CONCAT('CASCADE',a.seq),CONCAT('g',b.seq) "
        "FROM seq_0_to_MAXC a, seq_1_to_5 b",
        "INSERT INTO GROUP_MEMBER (Address,Postoffice,Mailbox) SELECT "
        "CONCAT('m',b.seq),CONCAT('CASCADE',a.seq),'g1' "
        "FROM seq_0_to_MAXC a, seq_1_to_10 b",
        "INSERT INTO LIST (ListName,AccountName) SELECT 'l',CONCAT('CASCADE',seq) FROM "
        "seq_0_to_MAXC",
        "INSERT INTO LIST_MEMBER (Address,Postoffice,Mailbox) SELECT "
        "CONCAT('m',b.seq),CONCAT('CASCADE',a.seq),'l' "
        "FROM seq_0_to_MAXC a, seq_1_to_10 b",
        "INSERT INTO DOMAIN (DomainName,Account) SELECT "
        "CONCAT('d',seq,'.example'),CONCAT('CASCADE',seq) "
        "FROM seq_0_to_MAXC",
        "INSERT INTO SMTP_BLACKLIST (TargetDomainName,Account) SELECT 't',CONCAT('CASCADE',seq) "
        "FROM seq_0_to_MAXC",
        "INSERT INTO SMTP_ACCESS (AddressMask,Account) SELECT '*',CONCAT('CASCADE',seq) FROM "
        "seq_0_to_MAXC",
        "INSERT INTO ADDRESS_MAP (Account) SELECT CONCAT('CASCADE',seq) FROM seq_0_to_MAXC"}) {
    std::string text = sql;
    const std::string maxc = std::to_string(kCascades - 1);
    for (size_t at; (at = text.find("MAXC")) != std::string::npos;) text.replace(at, 4, maxc);
    Admin(text, database);
  }
}

}  // namespace

int main() {
  const db::Settings& s = db::Get();
  std::string why;
  if (!db::Reachable(s, &why)) Die(why);

  const fs::path scratch =
      fs::temp_directory_path() / ("ks-bench-dbprov-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  setenv("KESTRUM_REGISTRY", (scratch / "hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  setenv("KESTRUM_USER_REGISTRY", (scratch / "hkcu.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (scratch / "events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);

  const std::string database = "kt_bench_" + std::to_string(getpid());
  Admin("DROP DATABASE IF EXISTS " + database, "");
  Admin("CREATE DATABASE " + database + " CHARACTER SET latin1 COLLATE latin1_general_ci", "");
  for (const std::string& st : db::SchemaStatements()) Admin(st, database);
  Admin(
      "INSERT INTO POSTOFFICE (Name,Status,Account) SELECT "
      "CONCAT('po',LPAD(seq,5,'0')),1,CONCAT('ACC',seq) "
      "FROM seq_1_to_" +
          std::to_string(kRows),
      database);
  Admin(
      "INSERT INTO PO_GROUP (RecipientAddress,Postoffice,GroupName,GroupFile,GroupStatus) "
      "SELECT CONCAT('g',seq,'@example.com'),'ACC1',CONCAT('g',seq),'file',1 FROM seq_1_to_" +
          std::to_string(kRows),
      database);

  const std::string cs = db::DirectConnectionString(s, database);
  const std::string family = std::string(kRoot) + "\\Connectors\\SF\\Providers\\Configuration";
  auto key = [](const std::string& path) {
    return ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, path, ksp::reg::Flavour::k64);
  };
  key(family).SetString("Current Provider", "MySQL");
  key(family + "\\MySQL").SetString("Data Source", cs);
  key(std::string(kRoot) + "\\Providers").SetDword("Connection Mode", 0);

  ksp::Module podbprov = ksp::LoadLibrary(std::string(KS_BUILD_DIR) + "/lib64/podbprov.so");
  if (!podbprov) Die("podbprov did not load: " + ksp::LoadErrorDetail());
  auto fn = [&](const char* name) {
    void* p = ksp::GetProcAddress(podbprov, name);
    if (!p) Die(std::string("no export ") + name);
    return p;
  };
  auto poFirst = reinterpret_cast<int (*)(PostofficeRecord*)>(fn("PostofficeFindFirst"));
  auto poNext = reinterpret_cast<int (*)(PostofficeRecord*)>(fn("PostofficeFindNext"));
  auto groupFirst = reinterpret_cast<int (*)(GroupRecord*)>(fn("GroupFindFirst"));
  auto groupNext = reinterpret_cast<int (*)(GroupRecord*)>(fn("GroupFindNext"));
  auto poRemove = reinterpret_cast<int (*)(PostofficeRecord*)>(fn("PostofficeRemove"));
  // The driver options the layer gives its MySQL connections (time-outs of
  // reads and writes), so that only the providers' own work differs.
  Direct direct(cs + ";READ_TIMEOUT=30;WRITE_TIMEOUT=30");

  double cursorProvider = 1e9, cursorDirect = 1e9, lastIdProvider = 1e9, lastIdDirect = 1e9;
  double cascadeProvider = 1e9, cascadeDirect = 1e9;
  // The enumeration by cursor: whole enumerations, podbprov first in one
  // round and the direct one first in the next. The last-ID enumeration and the
  // cascade interleave their steps (one podbprov call and its direct
  // counterpart, in turn first), so that a busy machine weighs on both alike.
  std::vector<double> cursorSteps[2], lastIdSteps[2], cascadeSteps[2];
  auto cursorCase = [&] {
    auto t0 = Clock::now();
    int rows = 0;
    PostofficeRecord r{};
    for (int more = poFirst(&r); more == 1; more = poNext(&r)) ++rows;
    cursorSteps[0].push_back(Seconds(t0));
    cursorProvider = std::min(cursorProvider, cursorSteps[0].back());
    if (rows != kRows) Die("podbprov enumerated " + std::to_string(rows) + " postoffices");
  };
  auto cursorDirectCase = [&] {
    auto t0 = Clock::now();
    if (DirectCursor(direct) != kRows) Die("direct enumeration");
    cursorSteps[1].push_back(Seconds(t0));
    cursorDirect = std::min(cursorDirect, cursorSteps[1].back());
  };
  auto lastIdCase = [&] {
    double provider = 0, directTime = 0;
    int rows = 0;
    int32_t last = 0;
    GroupRecord g{};
    for (int more = 1; more == 1; ++rows) {
      bool directRow = false;
      auto viaProvider = [&] {
        auto t0 = Clock::now();
        more = rows == 0 ? groupFirst(&g) : groupNext(&(g = GroupRecord{}));
        lastIdSteps[0].push_back(Seconds(t0));
        provider += lastIdSteps[0].back();
      };
      auto viaDirect = [&] {
        auto t0 = Clock::now();
        directRow = DirectNextGroup(direct, &last);
        lastIdSteps[1].push_back(Seconds(t0));
        directTime += lastIdSteps[1].back();
      };
      // Which one goes first alternates, as in the other cases: the second
      // of a pair meets a machine the first one just woke.
      if (rows % 2 == 0) {
        viaProvider();
        viaDirect();
      } else {
        viaDirect();
        viaProvider();
      }
      if (directRow != (more == 1)) Die("the enumerations differ");
    }
    if (rows - 1 != kRows) Die("podbprov enumerated " + std::to_string(rows - 1) + " groups");
    lastIdProvider = std::min(lastIdProvider, provider);
    lastIdDirect = std::min(lastIdDirect, directTime);
  };
  // Postoffices of even numbers go through podbprov, odd ones directly.
  auto cascadeCase = [&] {
    double provider = 0, directTime = 0;
    for (int i = 0; i < kCascades; i += 2) {
      PostofficeRecord po{};
      Put(po.Account, "CASCADE" + std::to_string(i));
      auto viaProvider = [&] {
        auto t0 = Clock::now();
        if (poRemove(&po) != 1) Die("PostofficeRemove failed");
        cascadeSteps[0].push_back(Seconds(t0));
        provider += cascadeSteps[0].back();
      };
      auto viaDirect = [&] {
        auto t0 = Clock::now();
        DirectCascade(direct, "CASCADE" + std::to_string(i + 1));
        cascadeSteps[1].push_back(Seconds(t0));
        directTime += cascadeSteps[1].back();
      };
      if (i % 4 == 0) {
        viaProvider();
        viaDirect();
      } else {
        viaDirect();
        viaProvider();
      }
    }
    cascadeProvider = std::min(cascadeProvider, provider);
    cascadeDirect = std::min(cascadeDirect, directTime);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int pair = 0; pair < 4; ++pair) {
      if (pair % 2 == 0) {
        cursorCase();
        cursorDirectCase();
      } else {
        cursorDirectCase();
        cursorCase();
      }
    }
    if (round < 3) lastIdCase();
    FillCascade(database);
    cascadeCase();
    if (db::AdminQuery("SELECT COUNT(*) FROM MAILBOX", database).at(0).at(0) != "0")
      Die("cascade left mailboxes");
  }
  ksp::FreeLibrary(podbprov);
  Admin("DROP DATABASE IF EXISTS " + database, "");
  fs::remove_all(scratch);

  std::printf("cursor enumeration, %d rows (best round): podbprov %.1f ms, direct %.1f ms\n", kRows,
              cursorProvider * 1e3, cursorDirect * 1e3);
  std::printf("last-ID enumeration, %d rows (best round): podbprov %.1f ms, direct %.1f ms\n",
              kRows, lastIdProvider * 1e3, lastIdDirect * 1e3);
  std::printf("  one FindNext (median): podbprov %.1f us, direct %.1f us\n",
              Median(lastIdSteps[0]) * 1e6, Median(lastIdSteps[1]) * 1e6);
  std::printf(
      "removal cascade of one postoffice (median of %zu): podbprov %.2f ms, direct %.2f ms\n",
      cascadeSteps[0].size(), Median(cascadeSteps[0]) * 1e3, Median(cascadeSteps[1]) * 1e3);
  std::printf("ratio podbprov_cursor_10k_vs_direct = %.2f (goal <= 1.1)\n",
              MedianRatio(cursorSteps[0], cursorSteps[1]));
  std::printf("ratio podbprov_lastid_10k_vs_direct = %.2f (goal <= 1.1)\n",
              MedianRatio(lastIdSteps[0], lastIdSteps[1]));
  std::printf("ratio podbprov_cascade_vs_direct = %.2f (goal <= 1.1)\n",
              MedianRatio(cascadeSteps[0], cascadeSteps[1]));
  return 0;
}
