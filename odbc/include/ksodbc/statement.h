// Statements of the data-access layer: allocation with the configured cursor
// type and concurrency, bound parameters, execution, fetch into bound record
// fields, and the cursor records that hold a thread's enumeration.
//
// Fetched text columns are always NUL-terminated inside their field: a value of
// the field's width or longer arrives cut to width - 1 characters, and a NULL
// column reads as "" (a NULL number as 0).
//
// Typical provider call:
//   ScopedConnection c;  if (!c.ok()) return 0;
//   Query q;             if (!q.Allocate(c.get())) return 0;
//   if (!q.Execute(text, {&where})) return 0;     // failure handled and logged
//   q.BindText(2, rec->Name, sizeof rec->Name);  q.BindInt(3, &rec->Status);
//   return q.Fetch();
//
// Results as stated per function (1/true done, 0/false failed); a failure is
// handled, logged and reported by HandleStatementError (below), never thrown,
// and a failed statement is freed. Thread safety: a StatementHandle, a Query and a
// CursorRecord belong to one thread at a time; statements on the shared
// connection serialise their server calls through its call lock. The cursor
// settings are read once (atomically cached), so all free functions may be
// called from any thread.
#pragma once
#include "ksodbc/odbc_headers.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ksodbc/builders.h"
#include "ksodbc/connection.h"

namespace ks::odbc {

// The cursor settings: DWORDs under ks::kProvidersKey, each read first under
// its name with the dialect's prefix ("MySQL Fetch Cursor Type"), then plain.
inline constexpr char kVarFetchConcurrencyType[] = "Fetch Concurrency Type";
inline constexpr int32_t kDefFetchConcurrencyTypeMySql = 4;
inline constexpr int32_t kDefFetchConcurrencyTypeSqlServer = 1;
inline constexpr char kVarFetchCursorType[] = "Fetch Cursor Type";
inline constexpr int32_t kDefFetchCursorType = 1;
inline constexpr char kVarExecCursorType[] = "Exec Cursor Type";
inline constexpr int32_t kDefExecCursorType = 1;
inline constexpr char kPrefixMySql[] = "MySQL ";
inline constexpr char kPrefixSqlServer[] = "SQL Server ";

// How often a statement that lost a write conflict (IsWriteConflictError) runs
// again, and a transaction that lost one is tried again by its caller.
inline constexpr int kWriteConflictRetries = 3;
// The pause before rerun number attempt + 1 (attempt from 0): a random time
// that doubles with each attempt (about 2-4 ms, then 4-8, 8-16), so that
// writers that keep meeting each other's rows spread out instead of meeting
// again at once. Taken without any lock of the layer.
void PauseBeforeConflictRerun(int attempt);

// The cursor settings, read on first use and kept for the life of the process;
// -1 (kept for no one) while their hive cannot be read, and the statements
// that need them then fail.
int GetFetchConcurrencyType();
int GetFetchCursorType();
int GetExecCursorType();

// Owns an ODBC statement handle and frees it exactly once. A statement on the
// shared connection also carries that connection's call lock: the MySQL driver
// mixes up the replies of statements that threads run on one connection at the
// same time ("Commands out of sync"), so every call that talks to the server
// (execute, fetch, close, free) holds the lock of its connection.
class StatementHandle {
 public:
  StatementHandle() = default;
  explicit StatementHandle(SQLHSTMT handle) : handle_(handle) {}
  ~StatementHandle() { Free(); }
  StatementHandle(StatementHandle&& other) noexcept
      : handle_(other.release()),
        lock_(other.lock_),
        link_(other.link_),
        transaction_(other.transaction_) {}
  StatementHandle& operator=(StatementHandle&& other) noexcept;
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;

  SQLHSTMT get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HSTMT; }
  SQLHSTMT* out() { return &handle_; }
  SQLHSTMT release() {
    SQLHSTMT h = handle_;
    handle_ = SQL_NULL_HSTMT;
    return h;
  }
  // SQLFreeHandle when set; the handle is null afterwards.
  void Free();

  // The call lock of the connection the statement runs on (null: none needed).
  ksp::Handle lock() const { return lock_; }
  void set_lock(ksp::Handle lock) { lock_ = lock; }
  // The shared connection the statement runs on (null per operation); its
  // holder keeps it alive while the statement is.
  detail::SharedLink* link() const { return link_; }
  void set_link(detail::SharedLink* link) { link_ = link; }
  // True for a statement inside a Transaction (DbConnection::transaction).
  bool transaction() const { return transaction_; }
  void set_transaction(bool transaction) { transaction_ = transaction; }

 private:
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  ksp::Handle lock_ = nullptr;
  detail::SharedLink* link_ = nullptr;
  bool transaction_ = false;
};

// Holds a connection's call lock for a scope (no-op for null).
class CallLock {
 public:
  explicit CallLock(ksp::Handle lock);
  ~CallLock();
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  ksp::Handle lock_;
  bool held_ = false;
};

// Allocates the statement of a provider call on the holder's connection with the
// cursor type and concurrency of the mode and dialect. 1/0 (failures reported).
int AllocQueryStatement(DbConnection& holder, StatementHandle& statement);
// The statement of a positional lookup: the fetch cursor type and concurrency.
int AllocScrollStatement(DbConnection& holder, StatementHandle& statement);
// Binds the values of the clauses, in order, as input parameters numbered from
// 1. The clauses must stay alive until the statement has run. 1, or 0 after
// HandleStatementError (which freed the statement unless it tolerated the code).
int BindParameters(StatementHandle& statement, std::initializer_list<const SqlClause*> clauses);
// Runs a statement that returns no rows on an acquired connection, logging it at
// level 9 first. 1 done (also when a tolerated error let it pass), 0 failed.
// rowCount, when given, receives the rows the statement touched (-1 unknown or
// failed).
int ExecuteStatement(DbConnection& holder, std::string_view text,
                     std::initializer_list<const SqlClause*> clauses, int64_t* rowCount = nullptr);

// A statement with its column bindings: one provider call, or the open cursor of
// an enumeration (kept in a CursorRecord between calls).
class Query {
 public:
  Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() { Close(); }

  // The holder must outlive the query's last Execute: a statement whose shared
  // connection another thread found lost before it ran is made again on a
  // live connection of the holder.
  bool Allocate(DbConnection& holder) {
    holder_ = &holder;
    scroll_ = false;
    return AllocQueryStatement(holder, statement_) == 1;
  }
  bool AllocateScroll(DbConnection& holder) {
    holder_ = &holder;
    scroll_ = true;
    return AllocScrollStatement(holder, statement_) == 1;
  }
  // Binds the clauses' values and executes text. True when it ran (or a
  // tolerated error let it pass); false when it failed, the statement freed.
  bool Execute(std::string_view text, std::initializer_list<const SqlClause*> clauses = {});
  // True when the last Execute passed only because its error was tolerated (an
  // insert whose key was there already): nothing was written.
  bool tolerated() const { return tolerated_; }
  // Makes a failed execution also write, at level 9, "KS-IXXXX: SQLExecDirect
  // Failed: <code>. <statement>" before the error is handled, and "KS-IXXXX:
  // SQLExecDirect Failed: <code>." when the error is then tolerated.
  void LogExecutionFailures() { logExecutionFailures_ = true; }

  // Column bindings for the next fetches (columns numbered from 1). The field
  // must stay valid until the last Fetch; ClearColumns drops all bindings.
  void BindText(int column, char* field, size_t width);
  void BindInt(int column, int32_t* field);
  void ClearColumns();

  // 1 when a row was fetched into the bound fields; 0 at the end or on error.
  int Fetch();
  // Fetches row n (from 1) of the result; 1/0 like Fetch.
  int FetchAbsolute(int32_t row);
  // The rows an insert, update or delete touched (-1 when unknown).
  int64_t RowCount();
  // Closes the cursor and frees the statement (no-op when none is open).
  void Close();

  bool isOpen() const { return static_cast<bool>(statement_); }
  StatementHandle& handle() { return statement_; }

 private:
  struct Column {
    int number;
    bool isText;
    void* field;
    size_t width;
    SQLLEN indicator;
  };
  int AfterFetch(SQLRETURN code);
  bool BindColumns();

  StatementHandle statement_;
  DbConnection* holder_ = nullptr;
  bool scroll_ = false;
  std::vector<Column> columns_;
  bool bound_ = false;
  bool logExecutionFailures_ = false;
  bool tolerated_ = false;
};

// One thread's enumeration: its open statement and the connection it runs on.
// Destroying the record closes the enumeration (see CloseCursor), so a thread
// that ends with one open gives back its statement and connection.
struct CursorRecord {
  CursorRecord() = default;
  CursorRecord(const CursorRecord&) = delete;
  CursorRecord& operator=(const CursorRecord&) = delete;
  ~CursorRecord();

  Query query;
  DbConnection connection;
};

// Closes the record's enumeration: its statement, then its connection given
// back. A record with none open is left as it is. Never throws.
void CloseCursor(CursorRecord& record) noexcept;

// A statement call (execute, bind, fetch) returned code. 1 when the statement
// counts as done: an insert that ran into a duplicate key (2601 or 1062; the
// statement stays allocated). 0 when it failed, and then the statement has been
// freed. A duplicate key of any other statement, a row a foreign key refuses
// and a lock wait that ran out fail it without touching the connection; in the
// shared-connection mode a lost connection is replaced by the next acquisition
// (at once), and any other failure has the connection replaced by the first
// acquisition once the reconnect delay has passed, unless it was a write
// conflict (IsWriteConflictError), which leaves the connection as it is, or
// the statement ran inside a Transaction, whose connection is its own. The
// failed call never waits out a delay: its caller may hold a lock that other
// processes wait for.
//
// Shared mode: a call that finds the connection lost marks it so before it
// gives up the call lock; a statement of another thread that gets the lock
// afterwards has not reached the server and moves to a live connection (the
// current one, or a new one at once) to run there: a thread that only waited
// never fails for the connection its predecessor lost.
int HandleStatementError(StatementHandle& statement, SQLRETURN code, const char* statementText);

}  // namespace ks::odbc
