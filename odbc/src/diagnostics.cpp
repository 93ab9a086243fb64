// Native error classes, the diagnostic record of a failed call and the
// thread's last failure.
#include "ksodbc/diagnostics.h"

#include <cstring>
#include <string>

#include "ks/case_fold.h"
#include "ksodbc/api.h"

namespace ks::odbc {

// Reads the first diagnostic record of an ODBC handle, sorts native error codes and SQLSTATEs into
// lost-connection, duplicate-key and write-conflict cases, and spots INSERT statements. It also
// keeps a per-thread flag that NoteFailure sets and LastFailureLostWriteConflict reads back on the
// same thread. A record that cannot be read comes back with empty message and state, and both
// buffers are always terminated.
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

int IsConnectionLostError(int32_t native) {
  // Only the low 16 bits are compared. A native of 0x107DD masks to 2013 and counts as lost, and a
  // native of zero also counts as lost.
  const uint16_t v = static_cast<uint16_t>(native & 0xFFFF);
  return v == 0 || v == 2006 || v == 2013 || v == 10054 ? 1 : 0;
}

int IsDuplicateKeyError(int32_t native) { return native == 2601 || native == 1062 ? 1 : 0; }

// Only spaces are skipped, and at most six bytes are read past them, so "  insert" and "INSERTX"
// both match.
bool IsInsertStatement(const char* statementText) {
  if (statementText == nullptr) return false;
  while (*statementText == ' ') ++statementText;
  return ks::AsciiStartsWithNoCase(std::string_view(statementText, strnlen(statementText, 6)),
                                   "INSERT");
}

int IsWriteConflictError(int32_t native, const char* state) {
  return native == 1213 || (state != nullptr && std::strcmp(state, "40001") == 0) ? 1 : 0;
}

namespace {
thread_local bool t_lostWriteConflict = false;
}  // namespace

bool LastFailureLostWriteConflict() { return t_lostWriteConflict; }

void NoteFailure(bool lostWriteConflict) { t_lostWriteConflict = lostWriteConflict; }

}  // namespace ks::odbc
