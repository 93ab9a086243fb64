// The logging callback, failed-call handling and event-log reports.
#include "ksodbc/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/registry.h"
#include "ksodbc/api.h"
#include "ksodbc/settings.h"
#include "ksp/loader.h"
#include "layer_internal.h"

namespace ks::odbc {

using detail::g_layer;

namespace {

// The installation: values first, the callback last, so a concurrent WriteLog
// sees either no callback or a complete installation.
std::atomic<int> g_claimed{0};
std::atomic<void*> g_context{nullptr};
std::atomic<void*> g_user1{nullptr};
std::atomic<void*> g_user2{nullptr};
std::atomic<LoggingFunction> g_callback{nullptr};

constexpr size_t kLineSize = 8192;
constexpr size_t kMessageSize = 512;

struct Diagnostic {
  SQLRETURN code = SQL_ERROR;
  SQLINTEGER native = 0;
  char state[6] = "";
  char message[kMessageSize] = "";
};

Diagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic d;
  SQLSMALLINT length = 0;
  d.code = Api().GetDiagRec(type, handle, 1, d.state, &d.native, d.message,
                            static_cast<SQLSMALLINT>(sizeof d.message), &length);
  d.message[sizeof d.message - 1] = '\0';
  d.state[sizeof d.state - 1] = '\0';
  if (d.code != SQL_SUCCESS && d.code != SQL_SUCCESS_WITH_INFO) {
    d.message[0] = '\0';
    d.state[0] = '\0';
  }
  return d;
}

}  // namespace

int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  if (callback == nullptr) return 2;
  int expected = 0;
  if (!g_claimed.compare_exchange_strong(expected, 1)) return 0;
  g_context.store(context, std::memory_order_relaxed);
  g_user1.store(user1, std::memory_order_relaxed);
  g_user2.store(user2, std::memory_order_relaxed);
  g_callback.store(reinterpret_cast<LoggingFunction>(callback), std::memory_order_release);
  return 1;
}

int WriteLog(int level, const char* text) {
  const LoggingFunction callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr) return 0;
  callback(g_context.load(std::memory_order_relaxed), g_user1.load(std::memory_order_relaxed),
           g_user2.load(std::memory_order_relaxed), level, text ? text : "");
  return 1;
}

int WriteLogF(int level, const char* format, ...) {
  if (g_callback.load(std::memory_order_acquire) == nullptr) return 0;
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return WriteLog(level, line);
}

int IsConnectionLostError(int32_t native) {
  const uint16_t v = static_cast<uint16_t>(native & 0xFFFF);
  return v == 0 || v == 2006 || v == 2013 || v == 10054 ? 1 : 0;
}

int IsDuplicateKeyError(int32_t native) { return native == 2601 || native == 1062 ? 1 : 0; }

bool IsInsertStatement(const char* statementText) {
  if (statementText == nullptr) return false;
  while (*statementText == ' ') ++statementText;
  return ks::AsciiEqualNoCase(std::string_view(statementText, strnlen(statementText, 6)), "INSERT");
}

int IsWriteConflictError(int32_t native, const char* state) {
  return native == 1213 || (state != nullptr && std::strcmp(state, "40001") == 0) ? 1 : 0;
}

namespace {
thread_local bool t_lostWriteConflict = false;

// A statement the database refused on the data's account while the connection
// stays sound: a row that a foreign key forbids (a missing owner on insert, an
// owner that still owns rows on delete or update) or a lock wait that ran out
// of its time. Names the reason, null for any other native error.
const char* RefusalReason(int32_t native) {
  if (g_layer.mysql) {
    if (native == 1451 || native == 1452 || native == 1216 || native == 1217)
      return "a foreign key refused the row";
    if (native == 1205) return "a lock wait ran out of time";
  } else {
    if (native == 547) return "a foreign key refused the row";
    if (native == 1222) return "a lock wait ran out of time";
  }
  return nullptr;
}
}  // namespace

bool LastFailureLostWriteConflict() { return t_lostWriteConflict; }

namespace detail {
void NoteFailure(bool lostWriteConflict) { t_lostWriteConflict = lostWriteConflict; }

void HandleCommitError(SQLHDBC dbc, SQLRETURN code) {
  const Diagnostic d = ReadDiagnostic(SQL_HANDLE_DBC, dbc);
  t_lostWriteConflict = IsWriteConflictError(d.native, d.state) == 1;
  ReportDatabaseFailure(d.message, d.code, "SQLEndTran");
  WriteLogF(kLogError, "KS-IXXXX: Commit Failed: %ld; Native Error: %ld; %s Action: Rolled back.\n",
            static_cast<long>(code), static_cast<long>(d.native), d.message);
}

}  // namespace detail

int HandleStatementError(StatementHandle& statement, SQLRETURN code, const char* statementText) {
  t_lostWriteConflict = false;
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
  t_lostWriteConflict = IsWriteConflictError(d.native, d.state) == 1;
  if (d.code == SQL_ERROR || d.code == SQL_INVALID_HANDLE) {
    WriteLogF(kLogError, "KS-IXXXX: SQLGetDiagRec failed. nativeerror %ld\n",
              static_cast<long>(d.native));
    statement.Free();
    return 0;
  }
  // A lost connection: the driver's native codes, or an SQLSTATE of class 08.
  const bool lost = IsConnectionLostError(d.native) || std::strncmp(d.state, "08", 2) == 0;
  if (lost) {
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
  statement.Free();
  // A write conflict is no fault of the connection, and inside a transaction
  // only a lost connection is: a refused statement leaves it as it is.
  if (!IsPerOperationMode() && !IsWriteConflictError(d.native, d.state) && (!transaction || lost)) {
    ReconnectAfterDelay();
  }
  return 0;
}

void HandleConnectionError(DbConnection& holder, SQLSMALLINT handleType, SQLHANDLE handle,
                           SQLRETURN code, const char* commandName) {
  if (code != SQL_ERROR && code != SQL_SUCCESS_WITH_INFO) return;
  const Diagnostic d = ReadDiagnostic(handleType, handle);
  ReportDatabaseFailure(d.message, d.code, commandName);
  // A transaction's holder keeps its connection: a new one would not hold it.
  if (!IsPerOperationMode() && !holder.transaction && ReconnectWithStoredDsn(holder) == SQL_SUCCESS)
    return;
  if (d.message[0] != '\0') {
    WriteLogF(kLogError,
              "KS-IXXXX: Database Command (%s) Failed; Error: %ld; Native Error: %ld, %s\n",
              commandName, static_cast<long>(code), static_cast<long>(d.native), d.message);
  } else {
    WriteLogF(kLogError, "KS-IXXXX: Database Command (%s) Failed; Error: %ld; Native Error: %ld\n",
              commandName, static_cast<long>(code), static_cast<long>(d.native));
  }
}

int ReportDatabaseFailure(const char* message, SQLRETURN diagnosticCode, const char* context) {
  const int32_t status = ks::ReadProvidersDword(kVarEventLogStatus, kDefEventLogStatus);
  if (status == 0) return 1;
  char text[2048] = "";
  CopyBounded(text, "FAILURE: ", sizeof text);
  AppendBounded(text, "(", sizeof text);
  AppendBounded(text, context ? context : "", sizeof text);
  AppendBounded(text, "), ", sizeof text);
  if (diagnosticCode == SQL_ERROR || diagnosticCode == SQL_INVALID_HANDLE) {
    AppendBounded(text, "SQLGetDiagRec failed to retrieve error info\n", sizeof text);
  } else {
    char program[261] = "";
    try {
      CopyBounded(program, ksp::GetModuleFileName(nullptr).c_str(), sizeof program);
    } catch (...) {
    }
    AppendBounded(text, "Module: ", sizeof text);
    AppendBounded(text, FileNamePart(program), sizeof text);
    AppendBounded(text, "; Error: ", sizeof text);
    AppendBounded(text, message ? message : "", sizeof text);
    AppendBounded(text, "\n", sizeof text);
  }
  bool report = false;
  if (status == 1) {
    int expected = 0;
    report = g_layer.reportedOnce.compare_exchange_strong(expected, 1);
  } else if (status == 2) {
    report = true;
  }
  if (report) ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdDatabase, text);
  return 1;
}

const char* FileNamePart(const char* path) {
  if (path == nullptr) return "";
  const char* part = path;
  for (const char* p = path + (path[0] != '\0' ? 1 : 0); *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') part = p + 1;
  }
  return part;
}

}  // namespace ks::odbc
