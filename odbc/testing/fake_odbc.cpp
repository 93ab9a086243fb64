// The scripted driver manager of the unit tests.
#include "fake_odbc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ks::odbc::testing {

// Builds a result that carries the given rows and leaves every other field at its default.
FakeResult FakeResult::Rows(std::vector<FakeRow> rows) {
  FakeResult r;
  r.rows = std::move(rows);
  return r;
}

// Builds a failing result; Fail stores it as the handle's diagnostic, so the layer's next
// GetDiagRec on that handle reads this native code, state and message.
FakeResult FakeResult::Error(SQLINTEGER native, std::string state, std::string message) {
  FakeResult r;
  r.code = SQL_ERROR;
  r.native = native;
  r.state = std::move(state);
  r.message = std::move(message);
  return r;
}

// Installs the fake as the layer's driver API and remembers the one it replaced, so the destructor
// can put that one back.
FakeOdbc::FakeOdbc() : previous_(SetApi(this)) {}

// Restores the replaced API first, then deletes every handle still recorded, including any the
// code under test never freed.
FakeOdbc::~FakeOdbc() {
  SetApi(previous_);
  for (auto& [h, handle] : handles_) delete handle;
}

// Expectations are matched in the order they were queued: each ExecDirect takes the front one and
// checks its text.
void FakeOdbc::Expect(std::string text, FakeResult result) {
  std::lock_guard lock(mu_);
  expected_.emplace_back(std::move(text), std::move(result));
}

// Only used once the queue of expectations is empty; each statement then gets a copy of this
// result.
void FakeOdbc::AllowAny(FakeResult result) {
  std::lock_guard lock(mu_);
  allowAny_ = std::move(result);
}

// Each DriverConnect consumes one queued result; with the queue empty it uses a
// default-constructed result.
void FakeOdbc::QueueConnect(FakeResult result) {
  std::lock_guard lock(mu_);
  connects_.push_back(std::move(result));
}

// DriverConnect copies the hook under mu_ and calls it with mu_ released, so a hook may call
// members that take mu_.
void FakeOdbc::OnConnect(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  connectHook_ = std::move(hook);
}

// Failures queue per call name and each one is consumed by a single matching call through
// Injected.
void FakeOdbc::FailNext(const std::string& call, FakeResult result) {
  std::lock_guard lock(mu_);
  failures_[call].push_back(std::move(result));
}

// The accessors return copies taken under mu_, so a test can read them while other threads still
// call the fake.
std::vector<FakeExecution> FakeOdbc::executed() const {
  std::lock_guard lock(mu_);
  return executed_;
}
std::vector<std::string> FakeOdbc::sessionSettings() const {
  std::lock_guard lock(mu_);
  return sessionSettings_;
}
std::vector<std::string> FakeOdbc::connectStrings() const {
  std::lock_guard lock(mu_);
  return connectStrings_;
}
std::vector<SQLULEN> FakeOdbc::poolingSettings() const {
  std::lock_guard lock(mu_);
  return pooling_;
}
std::vector<SQLULEN> FakeOdbc::odbcVersions() const {
  std::lock_guard lock(mu_);
  return versions_;
}
// Counts handles allocated and not yet freed; a type never allocated reads as 0.
int FakeOdbc::live(SQLSMALLINT type) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(type);
  return it == live_.end() ? 0 : it->second;
}
int FakeOdbc::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}
size_t FakeOdbc::pendingExpectations() const {
  std::lock_guard lock(mu_);
  return expected_.size();
}

// Null for an unknown handle or one of another type, so passing a statement where a connection is
// wanted yields SQL_INVALID_HANDLE.
FakeOdbc::Handle* FakeOdbc::Find(SQLHANDLE h, SQLSMALLINT type) {
  auto it = handles_.find(h);
  if (it == handles_.end() || it->second->type != type) return nullptr;
  return it->second;
}

// Pops the oldest failure queued for call; when diagOn is null the failure's diagnostic is stored
// nowhere.
bool FakeOdbc::Injected(const std::string& call, Handle* diagOn, SQLRETURN* rc) {
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.empty()) return false;
  FakeResult r = std::move(it->second.front());
  it->second.pop_front();
  *rc = Fail(diagOn, r);
  return true;
}

SQLRETURN FakeOdbc::Fail(Handle* h, const FakeResult& r) {
  if (h != nullptr) h->diag = r;
  return r.code;
}

// A connection needs a live environment and a statement a live connection as its parent; the new
// Handle's own address is the handle value.
SQLRETURN FakeOdbc::AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  std::lock_guard lock(mu_);
  *output = SQL_NULL_HANDLE;
  SQLRETURN rc;
  Handle* parent = nullptr;
  if (type == SQL_HANDLE_DBC) parent = Find(input, SQL_HANDLE_ENV);
  if (type == SQL_HANDLE_STMT) parent = Find(input, SQL_HANDLE_DBC);
  if (type != SQL_HANDLE_ENV && parent == nullptr) return SQL_INVALID_HANDLE;
  const char* call = type == SQL_HANDLE_ENV   ? "AllocEnv"
                     : type == SQL_HANDLE_DBC ? "AllocConnect"
                                              : "AllocStatement";
  // An injected allocation failure is recorded on the parent, where the layer looks for the
  // reasons; an environment has no parent, so none are kept.
  if (Injected(call, parent, &rc)) return rc;
  if (type == SQL_HANDLE_STMT && !parent->connected) {
    return Fail(parent, FakeResult::Error(0, "08003", "Connection does not exist"));
  }
  auto* h = new Handle();
  h->type = type;
  handles_[h] = h;
  ++live_[type];
  *output = h;
  return SQL_SUCCESS;
}

// Freeing an unknown or already freed handle fails the test as well as returning
// SQL_INVALID_HANDLE.
SQLRETURN FakeOdbc::FreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
  std::lock_guard lock(mu_);
  Handle* h = Find(handle, type);
  if (h == nullptr) {
    ADD_FAILURE() << "FreeHandle of an unknown or freed handle (type " << type << ")";
    return SQL_INVALID_HANDLE;
  }
  // Mirrors the driver manager's order: a connection must be disconnected before it is freed, and
  // every connection freed before its environment.
  if (type == SQL_HANDLE_DBC && h->connected) {
    h->diag = FakeResult::Error(0, "HY010", "Function sequence error");
    return SQL_ERROR;
  }
  if (type == SQL_HANDLE_ENV && live_[SQL_HANDLE_DBC] > 0) {
    h->diag = FakeResult::Error(0, "HY010", "Function sequence error");
    return SQL_ERROR;
  }
  handles_.erase(handle);
  --live_[type];
  delete h;
  return SQL_SUCCESS;
}

// Records each pooling and ODBC version value in call order; other attributes are accepted and
// ignored.
SQLRETURN FakeOdbc::SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value,
                               SQLINTEGER /*length*/) {
  std::lock_guard lock(mu_);
  const auto v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  if (attribute == SQL_ATTR_CONNECTION_POOLING) pooling_.push_back(v);
  if (attribute == SQL_ATTR_ODBC_VERSION) versions_.push_back(v);
  (void)env;
  return SQL_SUCCESS;
}

// Touches no state, so it needs no lock.
SQLRETURN FakeOdbc::SetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}

// The connection string is recorded before the outcome is known, so failed attempts appear in
// connectStrings too.
SQLRETURN FakeOdbc::DriverConnect(SQLHDBC dbc, const char* connectionString, char* out,
                                  SQLSMALLINT outSize, SQLSMALLINT* outLength) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = connectHook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  Handle* h = Find(dbc, SQL_HANDLE_DBC);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  connectStrings_.emplace_back(connectionString ? connectionString : "");
  if (out && outSize > 0) out[0] = '\0';
  if (outLength) *outLength = 0;
  FakeResult r;
  if (!connects_.empty()) {
    r = std::move(connects_.front());
    connects_.pop_front();
  }
  // A failing connect leaves the handle unconnected with the failure as its diagnostic; only
  // success counts toward connected.
  if (!SQL_SUCCEEDED(r.code)) return Fail(h, r);
  h->connected = true;
  ++connected_;
  return r.code;
}

// A second Disconnect of the same handle fails with 08003.
SQLRETURN FakeOdbc::Disconnect(SQLHDBC dbc) {
  std::lock_guard lock(mu_);
  Handle* h = Find(dbc, SQL_HANDLE_DBC);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  if (!h->connected) {
    h->diag = FakeResult::Error(0, "08003", "Connection not open");
    return SQL_ERROR;
  }
  h->connected = false;
  --connected_;
  return SQL_SUCCESS;
}

// The cursor type and concurrency are kept on the handle and copied into each FakeExecution, so
// tests can check what cursor a statement ran with.
SQLRETURN FakeOdbc::SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  const auto v = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
  if (attribute == SQL_ATTR_CURSOR_TYPE) h->cursorType = v;
  if (attribute == SQL_ATTR_CONCURRENCY) h->concurrency = v;
  return SQL_SUCCESS;
}

// Only pointers are kept: the bound values are read at ExecDirect, so the caller's buffers must
// still hold them then. Rebinding a number replaces the earlier binding.
SQLRETURN FakeOdbc::BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                                  SQLSMALLINT valueType, SQLSMALLINT parameterType,
                                  SQLULEN columnSize, SQLSMALLINT, SQLPOINTER value, SQLLEN,
                                  SQLLEN* indicator) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  SQLRETURN rc;
  if (Injected("BindParameter", h, &rc)) return rc;
  EXPECT_EQ(ioType, SQL_PARAM_INPUT);
  h->params[number] = Param{valueType, parameterType, columnSize, value, indicator};
  return SQL_SUCCESS;
}

SQLRETURN FakeOdbc::ExecDirect(SQLHSTMT stmt, const char* text) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  // Session timeout statements are recorded apart: they consume no expectation and their
  // parameters are not checked.
  if (text != nullptr &&
      (std::string_view(text).starts_with("SET SESSION innodb_lock_wait_timeout") ||
       std::string_view(text).starts_with("SET LOCK_TIMEOUT"))) {
    sessionSettings_.emplace_back(text);
    h->executed = true;
    return SQL_SUCCESS;
  }
  FakeExecution e;
  e.text = text ? text : "";
  e.cursorType = h->cursorType;
  e.concurrency = h->concurrency;
  SQLUSMALLINT expectNumber = 1;
  // Numbers must come as 1, 2, 3 in iteration order; binding 1 and 3 only fails at 3, where 2 was
  // expected.
  for (const auto& [n, p] : h->params) {
    EXPECT_EQ(n, expectNumber++) << "parameters must be numbered from 1 without gaps";
    FakeParam fp;
    fp.sqlType = p.sqlType;
    fp.columnSize = p.columnSize;
    if (p.valueType == SQL_C_CHAR) {
      // Text parameters must point at an indicator holding SQL_NTS, as BindParameters does with
      // g_nts.
      EXPECT_TRUE(p.indicator != nullptr && *p.indicator == SQL_NTS);
      fp.text = static_cast<const char*>(p.value);
    } else {
      fp.isText = false;
      fp.number = *static_cast<const int32_t*>(p.value);
    }
    e.params.push_back(std::move(fp));
  }
  // The markers in the text must match the bound parameters.
  size_t markers = 0;
  // Every '?' counts, one inside a string literal as well.
  for (char c : e.text) markers += c == '?';
  EXPECT_EQ(markers, e.params.size()) << e.text;
  executed_.push_back(e);

  FakeResult r;
  // A queued expectation wins over AllowAny; with neither, the test fails and the statement
  // returns a 1064 / 42000 error.
  if (!expected_.empty()) {
    auto [want, result] = std::move(expected_.front());
    expected_.pop_front();
    EXPECT_EQ(e.text, want);
    r = std::move(result);
  } else if (allowAny_) {
    r = *allowAny_;
  } else {
    ADD_FAILURE() << "unexpected statement: " << e.text;
    r = FakeResult::Error(1064, "42000", "unexpected statement");
  }
  // A failed execution leaves the previous rows and executed flag of the handle as they were.
  if (!SQL_SUCCEEDED(r.code)) return Fail(h, r);
  h->rows = r.rows;
  h->nextRow = 0;
  h->executed = true;
  h->rowCount = r.rowCount;
  return r.code;
}

SQLRETURN FakeOdbc::BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType,
                            SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  h->columns[column] = Binding{targetType, target, bufferLength, indicator};
  return SQL_SUCCESS;
}

// Index is zero-based. An injected failure is checked first, then a statement never executed (or
// closed) fails with 24000, then an index past the rows gives SQL_NO_DATA.
SQLRETURN FakeOdbc::FetchRow(Handle* h, size_t index) {
  SQLRETURN rc;
  if (Injected("Fetch", h, &rc)) return rc;
  if (!h->executed) {
    return Fail(h, FakeResult::Error(0, "24000", "Invalid cursor state"));
  }
  if (index >= h->rows.size()) return SQL_NO_DATA;
  const FakeRow& row = h->rows[index];
  SQLRETURN result = SQL_SUCCESS;
  for (auto& [n, b] : h->columns) {
    // Columns are numbered from 1; column 0 or one beyond the row's width fails with 07009.
    if (n == 0 || n > row.size()) {
      return Fail(h, FakeResult::Error(0, "07009", "Invalid descriptor index"));
    }
    const std::optional<std::string>& v = row[n - 1];
    if (!v) {
      if (b.indicator == nullptr) {
        return Fail(h, FakeResult::Error(0, "22002", "Indicator variable required"));
      }
      *b.indicator = SQL_NULL_DATA;
      continue;
    }
    // Parsed with strtol in base 10, so text that is not a number reads as 0.
    if (b.type == SQL_C_SLONG) {
      *static_cast<int32_t*>(b.target) = static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
      if (b.indicator) *b.indicator = sizeof(int32_t);
      continue;
    }
    // Character data as the MariaDB driver writes it.
    char* dst = static_cast<char*>(b.target);
    const size_t cap = static_cast<size_t>(b.length);
    if (v->size() < cap) {
      std::memcpy(dst, v->data(), v->size());
      dst[v->size()] = '\0';
    } else {
      std::memcpy(dst, v->data(), cap);
      if (v->size() > cap) result = SQL_SUCCESS_WITH_INFO;
    }
    if (b.indicator) *b.indicator = static_cast<SQLLEN>(v->size());
  }
  return result;
}

// Only a successful fetch advances, so SQL_NO_DATA repeats on the next call.
SQLRETURN FakeOdbc::Fetch(SQLHSTMT stmt) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  const SQLRETURN rc = FetchRow(h, h->nextRow);
  if (SQL_SUCCEEDED(rc)) ++h->nextRow;
  return rc;
}

// Row 1 is index 0; after FetchScroll(3) reads rows[2], nextRow is 3 and a plain Fetch reads
// rows[3]. Other orientations and offsets below 1 give SQL_NO_DATA.
SQLRETURN FakeOdbc::FetchScroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  if (orientation != SQL_FETCH_ABSOLUTE || offset < 1) return SQL_NO_DATA;
  const SQLRETURN rc = FetchRow(h, static_cast<size_t>(offset - 1));
  if (SQL_SUCCEEDED(rc)) h->nextRow = static_cast<size_t>(offset);
  return rc;
}

// Drops the rows and marks the statement unexecuted, so a later Fetch fails with 24000; bindings
// and parameters stay.
SQLRETURN FakeOdbc::CloseCursor(SQLHSTMT stmt) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  h->executed = false;
  h->rows.clear();
  return SQL_SUCCESS;
}

// Only SQL_UNBIND and SQL_RESET_PARAMS change state; any other option, SQL_CLOSE included,
// succeeds with the cursor left as it is.
SQLRETURN FakeOdbc::FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  if (option == SQL_UNBIND) h->columns.clear();
  if (option == SQL_RESET_PARAMS) h->params.clear();
  return SQL_SUCCESS;
}

SQLRETURN FakeOdbc::EndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) { return SQL_SUCCESS; }

// Reports the row count of the last successful ExecDirect on this statement.
SQLRETURN FakeOdbc::RowCount(SQLHSTMT stmt, SQLLEN* count) {
  std::lock_guard lock(mu_);
  Handle* h = Find(stmt, SQL_HANDLE_STMT);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  *count = h->rowCount;
  return SQL_SUCCESS;
}

// Only record 1 exists; a handle with no stored failure gives SQL_NO_DATA. An injected GetDiagRec
// failure is stored on no handle.
SQLRETURN FakeOdbc::GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, char* state,
                               SQLINTEGER* native, char* message, SQLSMALLINT messageSize,
                               SQLSMALLINT* messageLength) {
  std::lock_guard lock(mu_);
  Handle* h = Find(handle, type);
  if (h == nullptr) return SQL_INVALID_HANDLE;
  SQLRETURN rc;
  if (Injected("GetDiagRec", nullptr, &rc)) return rc;
  if (record != 1 || !h->diag) return SQL_NO_DATA;
  // The state is cut to five characters plus terminator, and the message to messageSize;
  // messageLength still reports the full message length.
  std::snprintf(state, 6, "%s", h->diag->state.c_str());
  *native = h->diag->native;
  if (message && messageSize > 0)
    std::snprintf(message, messageSize, "%s", h->diag->message.c_str());
  if (messageLength) *messageLength = static_cast<SQLSMALLINT>(h->diag->message.size());
  return SQL_SUCCESS;
}

}  // namespace ks::odbc::testing
