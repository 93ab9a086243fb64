// A scripted driver manager for unit tests: it checks that statements arrive
// with the exact expected texts, records their bound parameters, and answers
// with scripted rows and errors (return code, SQLSTATE, native error, message),
// including those no local server produces (SQL Server's 2601 or 10054).
//
//   FakeOdbc fake;                                   // installed until destroyed
//   fake.Expect("SELECT TOP 1 ID,Name FROM T WHERE ((Name = ?));",
//               FakeResult::Rows({{"1", "Sales"}}));
//   ... code under test ...
//   EXPECT_EQ(fake.executed()[0].params[0].text, "Sales");
//
// A statement that was not expected next fails the test and gets SQL_ERROR
// with native 1064. Fetch copies values into bound columns as the MariaDB
// driver does: a value of the buffer's width or longer fills the whole buffer
// without a terminating NUL; a NULL without an indicator is error 22002.
// Thread safety: every call takes the fake's own lock.
#pragma once
#include "ksodbc/odbc_headers.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ksodbc/api.h"

namespace ks::odbc::testing {

using FakeRow = std::vector<std::optional<std::string>>;

struct FakeResult {
  SQLRETURN code = SQL_SUCCESS;
  std::string state = "00000";
  SQLINTEGER native = 0;
  std::string message;
  std::vector<FakeRow> rows;
  SQLLEN rowCount = 0;

  static FakeResult Rows(std::vector<FakeRow> rows);
  static FakeResult Error(SQLINTEGER native, std::string state = "HY000",
                          std::string message = "scripted error");
};

struct FakeParam {
  bool isText = true;
  std::string text;
  int32_t number = 0;
  SQLSMALLINT sqlType = 0;
  SQLULEN columnSize = 0;
};

struct FakeExecution {
  std::string text;
  std::vector<FakeParam> params;
  SQLULEN cursorType = 0;
  SQLULEN concurrency = 0;
};

class FakeOdbc final : public OdbcApi {
 public:
  FakeOdbc();
  ~FakeOdbc();
  FakeOdbc(const FakeOdbc&) = delete;
  FakeOdbc& operator=(const FakeOdbc&) = delete;

  // The next statement expected, with its answer.
  void Expect(std::string text, FakeResult result = {});
  // Answers every statement not otherwise expected with result (no failure).
  void AllowAny(FakeResult result = {});
  // Scripted answers of connects, in order (then success).
  void QueueConnect(FakeResult result);
  // Makes the next call of the named kind fail with result: "AllocEnv",
  // "AllocConnect", "AllocStatement", "BindParameter", "Fetch", "GetDiagRec".
  void FailNext(const std::string& call, FakeResult result);
  // Runs hook (outside the fake's lock) at the start of every connect.
  void OnConnect(std::function<void()> hook);

  std::vector<FakeExecution> executed() const;
  // The session settings the layer ran on connections it connected (the
  // shared connection's lock wait): answered with success and kept apart, so
  // that scripts of statements need not name them.
  std::vector<std::string> sessionSettings() const;
  std::vector<std::string> connectStrings() const;
  std::vector<SQLULEN> poolingSettings() const;  // process-wide pooling values set
  std::vector<SQLULEN> odbcVersions() const;     // SQL_ATTR_ODBC_VERSION values set
  int live(SQLSMALLINT type) const;              // handles allocated and not freed
  int connected() const;                         // connections connected and not disconnected
  size_t pendingExpectations() const;

  // OdbcApi
  SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) override;
  SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) override;
  SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                       SQLINTEGER length) override;
  SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER length) override;
  SQLRETURN DriverConnect(SQLHDBC dbc, const char* connectionString, char* out, SQLSMALLINT outSize,
                          SQLSMALLINT* outLength) override;
  SQLRETURN Disconnect(SQLHDBC dbc) override;
  SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value,
                        SQLINTEGER length) override;
  SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                          SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                          SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
                          SQLLEN* indicator) override;
  SQLRETURN ExecDirect(SQLHSTMT stmt, const char* text) override;
  SQLRETURN BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                    SQLLEN bufferLength, SQLLEN* indicator) override;
  SQLRETURN Fetch(SQLHSTMT stmt) override;
  SQLRETURN FetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset) override;
  SQLRETURN CloseCursor(SQLHSTMT stmt) override;
  SQLRETURN FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) override;
  SQLRETURN RowCount(SQLHSTMT stmt, SQLLEN* count) override;
  SQLRETURN EndTran(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT completion) override;
  SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, char* state,
                       SQLINTEGER* native, char* message, SQLSMALLINT messageSize,
                       SQLSMALLINT* messageLength) override;

 private:
  struct Binding {
    SQLSMALLINT type;
    SQLPOINTER target;
    SQLLEN length;
    SQLLEN* indicator;
  };
  struct Param {
    SQLSMALLINT valueType;
    SQLSMALLINT sqlType;
    SQLULEN columnSize;
    SQLPOINTER value;
    SQLLEN* indicator;
  };
  struct Handle {
    SQLSMALLINT type;
    bool connected = false;
    SQLULEN cursorType = 0;
    SQLULEN concurrency = 0;
    std::map<SQLUSMALLINT, Param> params;
    std::map<SQLUSMALLINT, Binding> columns;
    std::vector<FakeRow> rows;
    size_t nextRow = 0;
    bool executed = false;
    SQLLEN rowCount = -1;
    std::optional<FakeResult> diag;
  };
  Handle* Find(SQLHANDLE h, SQLSMALLINT type);
  bool Injected(const std::string& call, Handle* diagOn, SQLRETURN* rc);
  SQLRETURN Fail(Handle* h, const FakeResult& r);
  SQLRETURN FetchRow(Handle* h, size_t index);

  mutable std::mutex mu_;
  OdbcApi* previous_;
  std::deque<std::pair<std::string, FakeResult>> expected_;
  std::optional<FakeResult> allowAny_;
  std::deque<FakeResult> connects_;
  std::function<void()> connectHook_;
  std::map<std::string, std::deque<FakeResult>> failures_;
  std::map<SQLHANDLE, Handle*> handles_;
  std::vector<FakeExecution> executed_;
  std::vector<std::string> sessionSettings_;
  std::vector<std::string> connectStrings_;
  std::vector<SQLULEN> pooling_;
  std::vector<SQLULEN> versions_;
  std::map<SQLSMALLINT, int> live_;
  int connected_ = 0;
};

}  // namespace ks::odbc::testing
