// Connections of the data-access layer.
//
// Two modes, chosen by "Connection Mode": a connection per operation (each
// operation opens its own connection on the shared environment and closes it
// when done; ODBC pooling makes that cheap), or one connection shared by all
// threads of the process. Every provider operation works on a DbConnection:
//
//   ScopedConnection c;           // AcquireConnection ... ReleaseConnection
//   if (!c.ok()) return 0;
//   ... statements on c.get() ...
//
// Shared mode: the reconnect mutex (unnamed, recursive; a wait that finds it
// abandoned counts as acquired) serialises filling a holder, reopening a closed
// connection and the two re-establishments. A holder keeps a reference on the
// connection it was given, so a re-establishment swaps in a new connection and
// the old one is closed and freed only when the last holder using it (an open
// cursor of another thread, say) lets it go: no thread ever runs a statement on
// a freed handle. Statements themselves run without any lock.
//
// Thread safety: every function may be called from any thread, except
// ReadConnectionSettings, StartDataLayer and CloseEnvironment, which belong to
// the provider's process attach and detach.
#pragma once
#include "ksodbc/odbc_headers.h"

#include <cstdint>

#include "ksp/handle.h"

namespace ks::odbc {

namespace detail {
struct SharedLink;
}

// The connection one operation works on: the locations of the environment and
// of the connection handle. Neither copyable nor movable (it points into itself).
struct DbConnection {
  DbConnection() = default;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  SQLHENV* env = nullptr;
  SQLHDBC* dbc = nullptr;
  // Per-operation mode: the connection cell, and whether it was allocated.
  SQLHDBC cell = SQL_NULL_HDBC;
  bool hasCell = false;
  bool open = false;
  // Shared mode: the shared connection this holder references.
  detail::SharedLink* link = nullptr;
  // A connection that holds a transaction (Transaction): statements stay on
  // it (no other connection is put in its place halfway), a refused statement
  // costs no reconnect delay, and a statement that loses a write conflict is
  // not run again by itself (the database rolled back the whole transaction
  // with it).
  bool transaction = false;

  SQLHDBC handle() const { return dbc ? *dbc : SQL_NULL_HDBC; }
  // The lock that calls on the shared connection hold (null per operation).
  ksp::Handle callLock() const;
};

// Start-up at process attach, after ReadConnectionSettings: per-operation mode
// creates the environment (ODBC version 3, pooling one per driver); shared mode
// opens the shared connection. 0 when the per-operation environment cannot be
// created; 1 otherwise.
int StartDataLayer();

// Opens a connection on holder's locations: creates the environment when its
// location is null, allocates the connection handle, logs the open line (at
// level 8, passwords hidden), sets the 5-second login time-out and connects
// without prompting. 1 connected; 0 failed (the handle freed and cleared).
int OpenConnection(DbConnection& holder, const char* connectionString, const char* userName,
                   const char* password);
// OpenConnection; in shared mode with "Connection Recovery Mode" 1 guarded so
// that one thread at a time opens (another gets 0 at once), with a pause of
// "Open Retry Pause" (2 s) and a log line after a failure.
int OpenConnectionWithRecovery(DbConnection& holder, const char* connectionString,
                               const char* userName, const char* password);
// Disconnects and frees holder's connection handle, with the closing lines.
void CloseConnection(DbConnection& holder);
// Process-detach clean-up: the shared connection, then the environment.
void CloseEnvironment();

// 1 when the holder refers to an open connection, else 0. Pair every call with
// ReleaseConnection, whether it succeeded or not.
int AcquireConnection(DbConnection& holder);
// Per-operation mode: closes the holder's connection; shared mode: drops the
// holder's reference. Always 1.
int ReleaseConnection(DbConnection& holder);

// Shared mode, after a statement failure: waits "Reconnect Delay" (20 s) under
// the reconnect mutex, then replaces the shared connection with a new one.
int ReconnectAfterDelay();
// Shared mode, after a connection-level failure: connects a new shared
// connection with the stored connection string at once and gives it to the
// holder. The connect's return code (0 connected), or SQL_ERROR.
SQLRETURN ReconnectWithStoredDsn(DbConnection& holder);

// The mutex and wait helpers the layer uses.
ksp::Handle OpenOrCreateMutex(const char* name);
// 1 acquired, 2 timed out, 3 abandoned (now owned), 0 no handle or failure.
int WaitForMutex(ksp::Handle mutex, uint32_t ms);
// Waits for handle up to ms: 1 signalled, 0 time-out or failure (at once for
// null). There is no message queue to pump here.
int WaitPumpingMessages(ksp::Handle handle, uint32_t ms);

// One transaction: per operation on the operation's own connection; in the
// shared mode on the shared connection, whose call lock the transaction holds
// from construction to destruction, so that no other thread's statement runs
// inside it (they wait a transaction's length). Autocommit is off from
// construction to Commit or destruction; the destructor rolls back what was not
// committed and turns autocommit back on before the connection is given back (a
// pooled connection returns to the pool as it came). A refused statement or
// commit inside it costs no reconnect delay; only a lost connection
// re-establishes the shared one.
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // True when the connection is open and the transaction began.
  bool ok() const { return ok_; }
  DbConnection& get() { return connection_; }
  // Commits: true when done; false (logged) when the commit failed, and the
  // transaction is then rolled back. LastFailureLostWriteConflict tells
  // whether it lost to a concurrent writer.
  bool Commit();

 private:
  DbConnection connection_;
  ksp::Handle lock_ = nullptr;  // the shared connection's call lock, held
  bool ok_ = false;
  bool open_ = false;  // a transaction begun and not yet ended
};

// AcquireConnection on construction, ReleaseConnection on destruction.
class ScopedConnection {
 public:
  ScopedConnection() : ok_(AcquireConnection(connection_) == 1) {}
  ~ScopedConnection() { ReleaseConnection(connection_); }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;

  bool ok() const { return ok_; }
  DbConnection& get() { return connection_; }

 private:
  DbConnection connection_;
  bool ok_;
};

// A connection-level call (connect, statement allocation) returned code: reads
// the diagnostics of (type, handle), reports them, and in the shared mode
// re-establishes the holder's connection.
void HandleConnectionError(DbConnection& holder, SQLSMALLINT handleType, SQLHANDLE handle,
                           SQLRETURN code, const char* commandName);

}  // namespace ks::odbc
