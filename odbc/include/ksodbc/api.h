// The calls the data-access layer makes to the ODBC driver manager, behind one
// replaceable interface.
//
// Every ODBC call of the layer, and of the providers built on it, goes through
// Api(). By default that is unixODBC itself; unit tests install a scripted
// driver (odbc/testing/fake_odbc.h) with SetApi to check the exact statement
// texts and to return rows and errors that no local server produces.
//
// Texts are narrow (ANSI) character data, NUL-terminated where no length is
// given. Results are the ODBC return codes.
// Thread safety: Api() may be called from any thread; SetApi only while no
// other thread uses the layer (tests install their driver before starting).
#pragma once
#include "ksodbc/odbc_headers.h"

namespace ks::odbc {

class OdbcApi {
 public:
  virtual SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) = 0;
  virtual SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) = 0;
  virtual SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                               SQLINTEGER length) = 0;
  virtual SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                   SQLINTEGER length) = 0;
  // SQLDriverConnect without a window and without prompting.
  virtual SQLRETURN DriverConnect(SQLHDBC dbc, const char* connectionString, char* out,
                                  SQLSMALLINT outSize, SQLSMALLINT* outLength) = 0;
  virtual SQLRETURN Disconnect(SQLHDBC dbc) = 0;
  virtual SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                                SQLINTEGER length) = 0;
  virtual SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                                  SQLSMALLINT valueType, SQLSMALLINT parameterType,
                                  SQLULEN columnSize, SQLSMALLINT decimalDigits, SQLPOINTER value,
                                  SQLLEN bufferLength, SQLLEN* indicator) = 0;
  virtual SQLRETURN ExecDirect(SQLHSTMT stmt, const char* text) = 0;
  virtual SQLRETURN BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType,
                            SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) = 0;
  virtual SQLRETURN Fetch(SQLHSTMT stmt) = 0;
  virtual SQLRETURN FetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset) = 0;
  virtual SQLRETURN CloseCursor(SQLHSTMT stmt) = 0;
  // SQLFreeStmt with SQL_UNBIND or SQL_RESET_PARAMS (never SQL_DROP).
  virtual SQLRETURN FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) = 0;
  virtual SQLRETURN RowCount(SQLHSTMT stmt, SQLLEN* count) = 0;
  // SQLEndTran: commits (SQL_COMMIT) or rolls back (SQL_ROLLBACK) the
  // connection's transaction.
  virtual SQLRETURN EndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completion) = 0;
  // Diagnostic record `record` of a handle: SQLSTATE (6 bytes with the NUL),
  // native error and message (cut to messageSize - 1).
  virtual SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, char* state,
                               SQLINTEGER* native, char* message, SQLSMALLINT messageSize,
                               SQLSMALLINT* messageLength) = 0;

 protected:
  ~OdbcApi() = default;
};

// The driver manager in use.
OdbcApi& Api();
// Installs another implementation (null: back to unixODBC); returns the
// previous one.
OdbcApi* SetApi(OdbcApi* api);

}  // namespace ks::odbc
