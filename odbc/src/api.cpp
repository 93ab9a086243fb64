// The driver manager behind the layer: unixODBC, unless a test installed
// another implementation.
#include "ksodbc/api.h"

#include <atomic>
#include <type_traits>

namespace ks::odbc {

namespace {

// Casts away const so caller text can be passed to ODBC entry points that take a non-const
// SQLCHAR*. Both callers pass it with SQL_NTS, so the driver manager finds the length from the
// terminating null.
SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// Each override forwards its arguments unchanged to the ODBC C function of the same name. The
// class has no data members, which is what the static_assert below relies on.
class UnixOdbc final : public OdbcApi {
 public:
  SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) override {
    return SQLAllocHandle(type, input, output);
  }
  SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) override {
    return SQLFreeHandle(type, handle);
  }
  SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                       SQLINTEGER length) override {
    return SQLSetEnvAttr(env, attribute, value, length);
  }
  SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER length) override {
    return SQLSetConnectAttr(dbc, attribute, value, length);
  }
  // No window handle is given and SQL_DRIVER_NOPROMPT is set, so the driver can never open a
  // dialog. The completed connection string is written to out, at most outSize bytes, and its
  // length goes to outLength.
  SQLRETURN DriverConnect(SQLHDBC dbc, const char* connectionString, char* out, SQLSMALLINT outSize,
                          SQLSMALLINT* outLength) override {
    return SQLDriverConnect(dbc, nullptr, Text(connectionString), SQL_NTS,
                            reinterpret_cast<SQLCHAR*>(out), outSize, outLength,
                            SQL_DRIVER_NOPROMPT);
  }
  SQLRETURN Disconnect(SQLHDBC dbc) override { return SQLDisconnect(dbc); }
  SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                        SQLINTEGER length) override {
    return SQLSetStmtAttr(stmt, attribute, value, length);
  }
  SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                          SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                          SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
                          SQLLEN* indicator) override {
    return SQLBindParameter(stmt, number, ioType, valueType, parameterType, columnSize,
                            decimalDigits, value, bufferLength, indicator);
  }
  SQLRETURN ExecDirect(SQLHSTMT stmt, const char* text) override {
    return SQLExecDirect(stmt, Text(text), SQL_NTS);
  }
  SQLRETURN BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                    SQLLEN bufferLength, SQLLEN* indicator) override {
    return SQLBindCol(stmt, column, targetType, target, bufferLength, indicator);
  }
  SQLRETURN Fetch(SQLHSTMT stmt) override { return SQLFetch(stmt); }
  SQLRETURN FetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset) override {
    return SQLFetchScroll(stmt, orientation, offset);
  }
  SQLRETURN CloseCursor(SQLHSTMT stmt) override { return SQLCloseCursor(stmt); }
  SQLRETURN FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) override {
    return SQLFreeStmt(stmt, option);
  }
  SQLRETURN RowCount(SQLHSTMT stmt, SQLLEN* count) override { return SQLRowCount(stmt, count); }
  SQLRETURN EndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completion) override {
    return SQLEndTran(handleType, handle, completion);
  }
  // state and message are plain char buffers reinterpreted as SQLCHAR. Their sizes are the
  // caller's: messageSize bounds only message.
  SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, char* state,
                       SQLINTEGER* native, char* message, SQLSMALLINT messageSize,
                       SQLSMALLINT* messageLength) override {
    return SQLGetDiagRec(type, handle, record, reinterpret_cast<SQLCHAR*>(state), native,
                         reinterpret_cast<SQLCHAR*>(message), messageSize, messageLength);
  }
};

// Stateless, with nothing to destroy: usable during a host's exit, and nothing
// allocated that a module unload would leave behind.
UnixOdbc g_unixOdbc;
// Breaks the build if a member with a non-trivial destructor is ever added, which keeps the
// promise of the comment above.
static_assert(std::is_trivially_destructible_v<UnixOdbc>);

// The fallback used whenever no implementation is installed; its address never changes.
UnixOdbc* RealApi() { return &g_unixOdbc; }

// Null means "use the real API". It is atomic so that Api() can run on other threads while SetApi
// swaps it.
std::atomic<OdbcApi*> g_api{nullptr};

}  // namespace

// The acquire load pairs with the exchange in SetApi, so an installed object is fully built before
// any thread calls through it.
OdbcApi& Api() {
  OdbcApi* api = g_api.load(std::memory_order_acquire);
  return api ? *api : *RealApi();
}

// Installs api (null restores the real one) and returns what was active before, never null. With
// nothing installed, that is the real API, so passing the result back restores the earlier state.
OdbcApi* SetApi(OdbcApi* api) {
  OdbcApi* previous = g_api.exchange(api, std::memory_order_acq_rel);
  return previous ? previous : RealApi();
}

}  // namespace ks::odbc
