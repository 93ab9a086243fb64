// Diagnostics of the data-access layer: the host's logging callback, the
// handling of failed ODBC calls (lost connections, tolerated duplicates, plain
// failures) and the event-log reports under "Event Log Status".
//
// Log lines begin "KS-IXXXX: " and end with a line feed. Levels: 8 connection
// opened; 9 errors, executed statements, closing; 10 a tolerated native error.
// Statement values never reach a log line (statements carry markers only), and
// connection strings are logged without their passwords.
// Results as stated per function; none throws, and none sets the last error.
// Thread safety: any thread. The callback is installed once (atomically, its
// values before the callback itself) and then only read; the "first failure
// only" choice of the event-log report is an atomic flag. A statement handle
// passed in belongs to the calling thread; the shared connection's
// re-establishment runs under the reconnect mutex (connection.h). The callback
// itself may be called from several threads at once.
#pragma once
#include "ksodbc/odbc_headers.h"

#include "ksp/handle.h"
#include "ksodbc/connection.h"
#include "ksodbc/statement.h"

namespace ks::odbc {

inline constexpr int kLogConnectionOpened = 8;
inline constexpr int kLogError = 9;
inline constexpr int kLogTolerated = 10;

// The host's callback: (context, user value 1, user value 2, level, text).
using LoggingFunction = void (*)(void* context, void* user1, void* user2, int level,
                                 const char* text);

// 1 after installing; 0 when a callback is installed already (the first one
// stays); 2 for a null callback (nothing installed). Takes the callback as the
// exports receive it.
int SetLoggingFunction(void* context, void* callback, void* user1, void* user2);
// Passes one line to the callback: 1, or 0 when none is installed.
int WriteLog(int level, const char* text);
// printf-style WriteLog; the line is cut to 8191 characters.
int WriteLogF(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 1 for the native errors that mean a lost connection (0, 2006, 10054, and the
// driver's 2013), taken as a 16-bit value.
int IsConnectionLostError(int32_t native);

// 1 for the native errors of a duplicate key (SQL Server's 2601, MySQL's 1062).
int IsDuplicateKeyError(int32_t native);
// True when the statement text is an insert ("INSERT" in any case, after blanks).
bool IsInsertStatement(const char* statementText);

// 1 when a statement lost to a concurrent writer: a deadlock victim (native
// 1213) or, on a Galera cluster, a write set that failed certification against
// another node's (SQLSTATE 40001). An autocommit statement is then rolled back
// whole and may run again; the connection is sound.
int IsWriteConflictError(int32_t native, const char* state);
// True when the calling thread's last failed statement or commit lost a write
// conflict (set by every failure that HandleStatementError or
// Transaction::Commit handles).
bool LastFailureLostWriteConflict();

// A statement call (execute, bind, fetch) returned code. 1 when the statement
// counts as done: an insert that ran into a duplicate key (2601 or 1062; the
// statement stays allocated). 0 when it failed, and then the statement has been
// freed. A duplicate key of any other statement, a row a foreign key refuses
// and a lock wait that ran out fail it without touching the connection; in the shared-connection
// mode any other failure re-establishes the connection after the reconnect delay, unless it was a
// write conflict (IsWriteConflictError), which leaves the connection as it is, or the statement ran
// inside a Transaction, whose connection is its own.
int HandleStatementError(StatementHandle& statement, SQLRETURN code, const char* statementText);

// A connection-level call (connect, statement allocation) returned code: reads
// the diagnostics of (type, handle), reports them, and in the shared mode
// re-establishes the holder's connection.
void HandleConnectionError(DbConnection& holder, SQLSMALLINT handleType, SQLHANDLE handle,
                           SQLRETURN code, const char* commandName);

// Writes "FAILURE: (<context>), Module: <program>; Error: <message>" to the
// event log as "Event Log Status" allows. Always 1.
int ReportDatabaseFailure(const char* message, SQLRETURN diagnosticCode, const char* context);

// The part of a path after its last '\' or '/'; a separator in the first
// position does not count; the whole path when there is none.
const char* FileNamePart(const char* path);

}  // namespace ks::odbc
