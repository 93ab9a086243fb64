// Diagnostics of the data-access layer: the classes of native errors (lost
// connection, duplicate key, write conflict), the diagnostic record of a
// failed call, and whether the calling thread's last failure lost a write
// conflict. What a failure does to its statement or connection is handled
// where those live (HandleStatementError in statement.h, HandleConnectionError
// in connection.h); the lines and reports go through the leaf logging of
// ksodbc/log.h (included here for the layer's users).
// Results as stated per function; none throws, and none sets the last error.
// Thread safety: any thread.
#pragma once
#include "ksodbc/odbc_headers.h"

#include <cstdint>

#include "ksodbc/log.h"

namespace ks::odbc {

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
// Transaction::Commit handles, through NoteFailure).
bool LastFailureLostWriteConflict();

// The first diagnostic record of (type, handle); empty message and state when
// there is none (code then tells what SQLGetDiagRec returned).
struct Diagnostic {
  SQLRETURN code = SQL_ERROR;
  SQLINTEGER native = 0;
  char state[6] = "";
  char message[512] = "";
};
Diagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle);

// Records whether the calling thread's last failure lost a write conflict.
void NoteFailure(bool lostWriteConflict);

}  // namespace ks::odbc
