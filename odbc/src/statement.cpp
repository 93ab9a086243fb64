// Statements, fetches and the per-thread cursor records.
#include "ksodbc/statement.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksodbc/api.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksp/time.h"
#include "layer_internal.h"

namespace ks::odbc {

using detail::g_layer;
using detail::g_settings;

namespace {

// A statement the database refused on the data's account while the connection
// stays sound: a row that a foreign key forbids (a missing owner on insert, an
// owner that still owns rows on delete or update) or a lock wait that ran out
// of its time. Names the reason, null for any other native error.
const char* RefusalReason(int32_t native) {
  if (g_settings.mysql) {
    if (native == 1451 || native == 1452 || native == 1216 || native == 1217)
      return "a foreign key refused the row";
    if (native == 1205) return "a lock wait ran out of time";
  } else {
    if (native == 547) return "a foreign key refused the row";
    if (native == 1222) return "a lock wait ran out of time";
  }
  return nullptr;
}

// Read on first use: the dialect's prefixed name, then the plain one, then the
// default. Threads that race here all store the same value. -1 (nothing
// cached) when the hive could not be read.
int CursorSetting(std::atomic<int>& cache, const char* name, int mysqlDefault,
                  int sqlServerDefault) {
  const int cached = cache.load(std::memory_order_relaxed);
  if (cached != -1) return cached;
  const std::string prefixed =
      std::string(g_settings.mysql ? kPrefixMySql : kPrefixSqlServer) + name;
  const uint64_t faults = ks::RegistryFaultCount();
  int32_t value = 0;
  if (ReadLocalMachineDword(kProvidersKey, prefixed.c_str(), &value) != 1 &&
      ReadLocalMachineDword(kProvidersKey, name, &value) != 1) {
    if (ks::RegistryFaultCount() != faults) {
      ReportUnreadableSettings(ks::LastRegistryFault(), name);
      return -1;
    }
    value = g_settings.mysql ? mysqlDefault : sqlServerDefault;
  }
  cache.store(value, std::memory_order_relaxed);
  return value;
}

void SetCursor(SQLHSTMT statement, SQLULEN cursorType, SQLULEN concurrency) {
  Api().SetStmtAttr(statement, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursorType), 0);
  Api().SetStmtAttr(statement, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(concurrency), 0);
}

// The cursor of the settings; false (nothing set) when a setting could not be
// read: the statement must not run with a cursor its settings did not choose.
bool SetCursorFromSettings(SQLHSTMT statement, int cursorType, int concurrency) {
  if (cursorType < 0 || concurrency < 0) return false;
  SetCursor(statement, static_cast<SQLULEN>(cursorType), static_cast<SQLULEN>(concurrency));
  return true;
}

SQLLEN g_nts = SQL_NTS;  // read by the driver, never written

// Reads the first diagnostic record of a call on statement that failed while
// the caller still holds the call lock: a lost connection marks the shared
// connection lost before any other thread's call can reach it. True when the
// statement lost a write conflict.
bool NoteFailedCall(StatementHandle& statement) {
  char state[6] = "";
  SQLINTEGER native = 0;
  char message[512];
  SQLSMALLINT length = 0;
  const SQLRETURN rc = Api().GetDiagRec(SQL_HANDLE_STMT, statement.get(), 1, state, &native,
                                        message, static_cast<SQLSMALLINT>(sizeof message), &length);
  if (!SQL_SUCCEEDED(rc)) return false;
  state[sizeof state - 1] = '\0';
  if (detail::SaysConnectionLost(native, state)) detail::MarkLost(statement.link());
  return IsWriteConflictError(native, state) == 1;
}

// Executes text on the statement (parameters bound). A statement that lost a
// write conflict to a concurrent writer (a deadlock, or on a cluster another
// node's change of the same row) was rolled back whole, as every statement of
// the layer runs in autocommit mode: it runs again, at once and on the same
// connection, up to kConflictRetries times, so that it then meets the winner's
// row as on one server (an insert of the same key then fails as a duplicate),
// each time after a short random pause.
// The last code is returned, its diagnostics still on the statement. A
// statement outside a transaction whose shared connection was found lost
// before it got the call lock is not sent: notRun is set and the caller makes
// it again on a live connection.
SQLRETURN ExecDirectRetryingConflicts(StatementHandle& statement, const char* text, bool* notRun) {
  *notRun = false;
  for (int attempt = 0;; ++attempt) {
    SQLRETURN rc;
    bool conflict = false;
    {
      CallLock call(statement.lock());
      if (!statement.transaction() && detail::IsLost(statement.link())) {
        *notRun = true;
        return SQL_ERROR;
      }
      rc = Api().ExecDirect(statement.get(), text);
      if (rc == SQL_ERROR) conflict = NoteFailedCall(statement);
    }
    // Inside a transaction the conflict rolled back every statement before
    // this one: only the transaction as a whole may run again.
    if (rc != SQL_ERROR || statement.transaction() || attempt == kWriteConflictRetries ||
        !conflict) {
      return rc;
    }
    WriteLogF(kLogTolerated, "KS-IXXXX: Write conflict, statement run again.\n");
    {
      CallLock call(statement.lock());
      Api().FreeStmt(statement.get(), SQL_CLOSE);
    }
    PauseBeforeConflictRerun(attempt);
  }
}

// A statement not sent because its connection was found lost: the holder
// moves to a live connection (0 when it cannot, or has moved too often).
int MoveForNextTry(DbConnection& holder, int move) {
  WriteLog(kLogError,
           "KS-IXXXX: The shared connection was lost before the statement ran; it runs on a "
           "live one.\n");
  return move < detail::kMovesOffLostConnections && detail::MoveOffLostLink(holder) == 1 ? 1 : 0;
}

}  // namespace

void PauseBeforeConflictRerun(int attempt) {
  thread_local std::minstd_rand random(static_cast<uint32_t>(
      ksp::GetTickCount() ^ reinterpret_cast<uintptr_t>(&attempt) ^ 0x9E3779B9u));
  const uint32_t base = 2u << std::clamp(attempt, 0, 8);
  ksp::Sleep(base + static_cast<uint32_t>(random() % base));
}

int GetFetchConcurrencyType() {
  return CursorSetting(g_layer.fetchConcurrency, kVarFetchConcurrencyType,
                       kDefFetchConcurrencyTypeMySql, kDefFetchConcurrencyTypeSqlServer);
}
int GetFetchCursorType() {
  return CursorSetting(g_layer.fetchCursor, kVarFetchCursorType, kDefFetchCursorType,
                       kDefFetchCursorType);
}
int GetExecCursorType() {
  return CursorSetting(g_layer.execCursor, kVarExecCursorType, kDefExecCursorType,
                       kDefExecCursorType);
}

StatementHandle& StatementHandle::operator=(StatementHandle&& other) noexcept {
  if (this != &other) {
    Free();
    lock_ = other.lock_;
    link_ = other.link_;
    transaction_ = other.transaction_;
    handle_ = other.release();
  }
  return *this;
}

void StatementHandle::Free() {
  if (handle_ != SQL_NULL_HSTMT) {
    CallLock call(lock_);
    Api().FreeHandle(SQL_HANDLE_STMT, handle_);
    handle_ = SQL_NULL_HSTMT;
  }
}

CallLock::CallLock(ksp::Handle lock) : lock_(lock) {
  if (lock_ != nullptr) {
    const ksp::WaitResult r = ksp::WaitForSingleObject(lock_, ksp::kInfinite);
    held_ = r == ksp::WaitResult::kObject0 || r == ksp::WaitResult::kAbandoned;
  }
}

CallLock::~CallLock() {
  if (held_) ksp::ReleaseMutex(lock_);
}

// Allocates a statement on the holder's connection under its call lock. A
// shared connection found lost while this thread waited for the lock is left
// for a live one first. SQL_ERROR with the holder's connection null when none
// could be had.
SQLRETURN AllocStatement(DbConnection& holder, StatementHandle& statement) {
  statement.Free();
  for (int move = 0;; ++move) {
    statement.set_lock(holder.callLock());
    statement.set_link(holder.link);
    statement.set_transaction(holder.transaction);
    {
      CallLock call(statement.lock());
      if (holder.transaction || !detail::IsLost(holder.link))
        return Api().AllocHandle(SQL_HANDLE_STMT, holder.handle(), statement.out());
    }
    if (!MoveForNextTry(holder, move)) {
      // The holder may still point at the lost connection: nothing of it is
      // used for the failure.
      ReleaseConnection(holder);
      return SQL_ERROR;
    }
  }
}

// The failed allocation's reasons are kept on the connection; a holder left
// without one (no live connection to be had) has none to read.
void HandleAllocError(DbConnection& holder, SQLRETURN rc) {
  if (holder.handle() == SQL_NULL_HDBC) {
    WriteLog(kLogError, "KS-IXXXX: No live DB Connection for the statement.\n");
    return;
  }
  HandleConnectionError(holder, SQL_HANDLE_DBC, holder.handle(), rc, "SQLAllocHandle");
}

int AllocQueryStatement(DbConnection& holder, StatementHandle& statement) {
  const SQLRETURN rc = AllocStatement(holder, statement);
  if (!SQL_SUCCEEDED(rc)) {
    statement.release();
    HandleAllocError(holder, rc);
    return 0;
  }
  if (IsPerOperationMode()) {
    SetCursor(statement.get(), SQL_CURSOR_FORWARD_ONLY, SQL_CONCUR_READ_ONLY);
  } else if (g_settings.mysql) {
    if (!SetCursorFromSettings(statement.get(), GetFetchCursorType(), GetFetchConcurrencyType())) {
      statement.Free();
      return 0;
    }
  } else {
    SetCursor(statement.get(), SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_READ_ONLY);
  }
  return 1;
}

int AllocScrollStatement(DbConnection& holder, StatementHandle& statement) {
  const SQLRETURN rc = AllocStatement(holder, statement);
  if (!SQL_SUCCEEDED(rc)) {
    const SQLHSTMT failed = statement.release();
    if (rc == SQL_ERROR) {
      HandleAllocError(holder, rc);
    } else {
      HandleConnectionError(holder, SQL_HANDLE_STMT, failed, rc, "SQLAllocHandle");
    }
    return 0;
  }
  if (!SetCursorFromSettings(statement.get(), GetFetchCursorType(), GetFetchConcurrencyType())) {
    statement.Free();
    return 0;
  }
  return 1;
}

int BindParameters(StatementHandle& statement, std::initializer_list<const SqlClause*> clauses) {
  SQLUSMALLINT number = 1;
  for (const SqlClause* clause : clauses) {
    if (clause == nullptr) continue;
    for (const SqlValue& value : clause->values) {
      SQLRETURN rc;
      if (value.isText) {
        rc = Api().BindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                 std::max<SQLULEN>(value.text.size(), 1), 0,
                                 const_cast<char*>(value.text.c_str()),
                                 static_cast<SQLLEN>(value.text.size() + 1), &g_nts);
      } else {
        rc = Api().BindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER,
                                 0, 0, const_cast<int32_t*>(&value.number), 0, nullptr);
      }
      if (!SQL_SUCCEEDED(rc) && HandleStatementError(statement, rc, "SQLBindParameter") == 0) {
        return 0;
      }
      ++number;
    }
  }
  return 1;
}

int ExecuteStatement(DbConnection& holder, std::string_view text,
                     std::initializer_list<const SqlClause*> clauses, int64_t* rowCount) {
  if (rowCount != nullptr) *rowCount = -1;
  const std::string statementText(text);
  WriteLogF(kLogError, "KS-IXXXX: Executing Query: %s\n", statementText.c_str());
  if (holder.transaction) {
    // The transaction's own connection: never another one in its place.
  } else if (IsPerOperationMode()) {
    if (!holder.open && holder.hasCell &&
        !OpenConnectionWithRecovery(holder, ConnectionString(), ConnectionUserName(), "")) {
      return 0;
    }
  } else if (!detail::FillSharedHolder(holder)) {
    // The shared connection after a failed re-establishment, or a newer one.
    return 0;
  }
  if (!holder.open) return 0;
  StatementHandle statement;
  SQLRETURN exec = SQL_ERROR;
  for (int move = 0;; ++move) {
    const SQLRETURN rc = AllocStatement(holder, statement);
    if (!SQL_SUCCEEDED(rc)) {
      statement.release();
      HandleAllocError(holder, rc);
      return 0;
    }
    if (!SetCursorFromSettings(statement.get(), GetExecCursorType(), SQL_CONCUR_VALUES)) return 0;
    if (!BindParameters(statement, clauses)) return 0;
    bool notRun = false;
    exec = ExecDirectRetryingConflicts(statement, statementText.c_str(), &notRun);
    if (!notRun) break;
    statement.Free();
    if (!MoveForNextTry(holder, move)) return 0;
  }
  if (SQL_SUCCEEDED(exec)) {
    SQLLEN count = -1;
    if (rowCount != nullptr && SQL_SUCCEEDED(Api().RowCount(statement.get(), &count)))
      *rowCount = count;
    return 1;
  }
  if (rowCount != nullptr) *rowCount = 0;  // a tolerated error wrote nothing
  return HandleStatementError(statement, exec, statementText.c_str());
}

bool Query::Execute(std::string_view text, std::initializer_list<const SqlClause*> clauses) {
  tolerated_ = false;
  const std::string statementText(text);
  SQLRETURN rc = SQL_ERROR;
  for (int move = 0;; ++move) {
    if (!statement_) return false;
    if (!BindParameters(statement_, clauses)) return false;
    bool notRun = false;
    rc = ExecDirectRetryingConflicts(statement_, statementText.c_str(), &notRun);
    if (!notRun) break;
    statement_.Free();
    bound_ = false;
    if (holder_ == nullptr || !MoveForNextTry(*holder_, move)) return false;
    if ((scroll_ ? AllocScrollStatement(*holder_, statement_)
                 : AllocQueryStatement(*holder_, statement_)) != 1) {
      return false;
    }
  }
  if (SQL_SUCCEEDED(rc)) return true;
  if (logExecutionFailures_)
    WriteLogF(9, "KS-IXXXX: SQLExecDirect Failed: %ld. %s\n", static_cast<long>(rc),
              statementText.c_str());
  const bool tolerated = HandleStatementError(statement_, rc, statementText.c_str()) == 1;
  tolerated_ = tolerated;
  if (tolerated && logExecutionFailures_)
    WriteLogF(9, "KS-IXXXX: SQLExecDirect Failed: %ld.\n", static_cast<long>(rc));
  return tolerated;
}

void Query::BindText(int column, char* field, size_t width) {
  columns_.push_back(Column{column, true, field, width, 0});
  bound_ = false;
}

void Query::BindInt(int column, int32_t* field) {
  columns_.push_back(Column{column, false, field, sizeof(int32_t), 0});
  bound_ = false;
}

void Query::ClearColumns() {
  if (statement_ && !columns_.empty()) Api().FreeStmt(statement_.get(), SQL_UNBIND);
  columns_.clear();
  bound_ = false;
}

bool Query::BindColumns() {
  if (bound_) return true;
  for (Column& c : columns_) {
    const SQLRETURN rc =
        c.isText ? Api().BindCol(statement_.get(), static_cast<SQLUSMALLINT>(c.number), SQL_C_CHAR,
                                 c.field, static_cast<SQLLEN>(c.width), &c.indicator)
                 : Api().BindCol(statement_.get(), static_cast<SQLUSMALLINT>(c.number), SQL_C_SLONG,
                                 c.field, 0, &c.indicator);
    if (!SQL_SUCCEEDED(rc)) return false;
  }
  bound_ = true;
  return true;
}

int Query::AfterFetch(SQLRETURN code) {
  if (!SQL_SUCCEEDED(code)) return 0;
  for (Column& c : columns_) {
    if (c.isText) {
      char* text = static_cast<char*>(c.field);
      if (c.width == 0) continue;
      if (c.indicator == SQL_NULL_DATA) {
        text[0] = '\0';
      } else if (c.indicator >= 0 && static_cast<size_t>(c.indicator) < c.width) {
        text[c.indicator] = '\0';
      }
      // The driver may fill the whole field without a terminator.
      text[c.width - 1] = '\0';
    } else if (c.indicator == SQL_NULL_DATA) {
      *static_cast<int32_t*>(c.field) = 0;
    }
  }
  return 1;
}

int Query::Fetch() {
  if (!statement_ || !BindColumns()) return 0;
  SQLRETURN rc;
  {
    CallLock call(statement_.lock());
    rc = Api().Fetch(statement_.get());
    if (rc == SQL_ERROR) NoteFailedCall(statement_);
  }
  return AfterFetch(rc);
}

int Query::FetchAbsolute(int32_t row) {
  if (!statement_ || !BindColumns()) return 0;
  SQLRETURN rc;
  {
    CallLock call(statement_.lock());
    rc = Api().FetchScroll(statement_.get(), SQL_FETCH_ABSOLUTE, row);
    if (rc == SQL_ERROR) NoteFailedCall(statement_);
  }
  return AfterFetch(rc);
}

int64_t Query::RowCount() {
  SQLLEN count = -1;
  if (!statement_ || !SQL_SUCCEEDED(Api().RowCount(statement_.get(), &count))) return -1;
  return count;
}

void Query::Close() {
  if (statement_) {
    {
      CallLock call(statement_.lock());
      Api().CloseCursor(statement_.get());
    }
    statement_.Free();
  }
  columns_.clear();
  bound_ = false;
}

CursorRecord::~CursorRecord() { CloseCursor(*this); }

void CloseCursor(CursorRecord& record) noexcept {
  try {
    record.query.Close();
    ReleaseConnection(record.connection);
  } catch (...) {
  }
}

int HandleStatementError(StatementHandle& statement, SQLRETURN code, const char* statementText) {
  NoteFailure(false);
  if (code == SQL_NO_DATA) {
    statement.Free();
    return 0;
  }
  if (code != SQL_ERROR && code != SQL_SUCCESS_WITH_INFO) {
    statement.Free();
    return 0;
  }
  WriteLog(kLogError, "KS-IXXXX: Getting error details.\n");
  const Diagnostic d = ReadDiagnostic(SQL_HANDLE_STMT, statement.get());
  NoteFailure(IsWriteConflictError(d.native, d.state) == 1);
  if (d.code == SQL_ERROR || d.code == SQL_INVALID_HANDLE) {
    WriteLogF(kLogError, "KS-IXXXX: SQLGetDiagRec failed. nativeerror %ld\n",
              static_cast<long>(d.native));
    statement.Free();
    return 0;
  }
  const bool lost = detail::SaysConnectionLost(d.native, d.state);
  if (lost) {
    detail::MarkLost(statement.link());
    ReportDatabaseFailure(d.message, d.code, statementText ? statementText : "");
    WriteLogF(kLogError, "KS-IXXXX: Database Connection connection closed due to error. %ld %s\n",
              static_cast<long>(d.native), d.message);
  } else if (IsDuplicateKeyError(d.native)) {
    if (IsInsertStatement(statementText)) {
      // An insert whose row is there already: what the caller wanted.
      WriteLogF(kLogTolerated, "KS-IXXXX: Native error %d.\n", static_cast<int>(d.native));
      return 1;
    }
    // Any other statement running into a unique key (an update renaming a row
    // onto another) failed; the connection itself is fine.
    WriteLogF(kLogError, "KS-IXXXX: Native error %d: the statement would duplicate a key.\n",
              static_cast<int>(d.native));
    statement.Free();
    return 0;
  } else if (const char* reason = RefusalReason(d.native)) {
    // The connection is fine: threads waiting for it go on at once.
    WriteLogF(kLogError, "KS-IXXXX: Native error %d: %s.\n", static_cast<int>(d.native), reason);
    statement.Free();
    return 0;
  }
  if (d.message[0] != '\0') {
    WriteLogF(kLogError,
              "KS-IXXXX: Database Connection Failed, Native Error: %ld; Connection Error: %s; "
              "Action: Connection Closed.\n",
              static_cast<long>(d.native), d.message);
  } else {
    WriteLogF(kLogError, "KS-IXXXX: Database Connection Failed: %ld. Connection Closed.\n",
              static_cast<long>(d.native));
  }
  const bool transaction = statement.transaction();
  detail::SharedLink* const link = statement.link();  // kept by the statement's holder
  statement.Free();
  // A write conflict is no fault of the connection, and inside a transaction
  // only a lost connection is: a refused statement leaves it as it is. A lost
  // connection is replaced by the next acquisition, at once; any other failure
  // has the connection replaced once the reconnect delay has passed. The call
  // itself never waits for the delay.
  if (!IsPerOperationMode() && !IsWriteConflictError(d.native, d.state) && !transaction && !lost) {
    detail::ReplaceAfterDelay(link);
  }
  return 0;
}

}  // namespace ks::odbc
