// Environment and connections: per-operation connections and the shared one.
#include "ksodbc/connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ksodbc/api.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksp/handle.h"
#include "ksp/time.h"
#include "layer_internal.h"

namespace ks::odbc {

using detail::ConnectionHandle;
using detail::EnvironmentHandle;
using detail::g_layer;
using detail::g_settings;
using detail::SharedLink;

namespace detail {

LayerState g_layer = {SQL_NULL_HENV, {nullptr}, {0}, {nullptr}, {-1}, {-1}, {-1}};

ksp::Handle ReconnectMutex() {
  ksp::Handle mutex = g_layer.reconnectMutex.load(std::memory_order_acquire);
  if (mutex != nullptr) return mutex;
  ksp::UniqueHandle created(ksp::CreateMutex(nullptr));
  if (!created) return nullptr;
  ksp::KernelObject* expected = nullptr;
  // Another thread's mutex won: ours is closed on the way out.
  if (!g_layer.reconnectMutex.compare_exchange_strong(expected, created.get())) return expected;
  return created.Release();
}

void HandleCommitError(SQLHDBC dbc, SQLRETURN code, SharedLink* link) {
  const Diagnostic d = ReadDiagnostic(SQL_HANDLE_DBC, dbc);
  NoteFailure(IsWriteConflictError(d.native, d.state) == 1);
  if (SaysConnectionLost(d.native, d.state)) MarkLost(link);
  ReportDatabaseFailure(d.message, d.code, "SQLEndTran");
  WriteLogF(kLogError, "KS-IXXXX: Commit Failed: %ld; Native Error: %ld; %s Action: Rolled back.\n",
            static_cast<long>(code), static_cast<long>(d.native), d.message);
}

bool SaysConnectionLost(int32_t native, const char* state) {
  return IsConnectionLostError(native) == 1 || std::strncmp(state, "08", 2) == 0;
}

void MarkLost(SharedLink* link) {
  if (link != nullptr) link->lost.store(true, std::memory_order_release);
}

bool IsLost(const SharedLink* link) {
  return link != nullptr && link->lost.load(std::memory_order_acquire);
}

bool DueForReplacement(const SharedLink* link) {
  return link != nullptr && link->replace.load(std::memory_order_acquire) &&
         ksp::MonotonicMs() >= link->replaceAtMs.load(std::memory_order_relaxed);
}

}  // namespace detail

namespace {

constexpr SQLUINTEGER kLoginTimeoutSeconds = 5;
constexpr SQLSMALLINT kConnectOutSize = 1024;

// Holds the reconnect mutex for a scope; an abandoned mutex counts as held.
class ReconnectLock {
 public:
  ReconnectLock() : mutex_(detail::ReconnectMutex()) {
    uint32_t timeout = 0;
    // Without its time-out the lock is not taken: the caller fails.
    if (mutex_ != nullptr && detail::MutexTimeoutMs(&timeout)) {
      const int r = WaitForMutex(mutex_, timeout);
      held_ = r == 1 || r == 3;
    }
  }
  ~ReconnectLock() {
    if (held_) ksp::ReleaseMutex(mutex_);
  }
  ReconnectLock(const ReconnectLock&) = delete;
  ReconnectLock& operator=(const ReconnectLock&) = delete;
  bool held() const { return held_; }

 private:
  ksp::Handle mutex_;
  bool held_ = false;
};

// Waits ms on a fresh event that nobody signals.
void PauseMs(uint32_t ms) {
  const ksp::UniqueHandle event(ksp::CreateEvent(true, false));
  if (!event) {
    ksp::Sleep(ms);
    return;
  }
  WaitPumpingMessages(event.get(), ms);
}

void SetProcessPooling(int32_t mode) {
  SQLULEN value;
  switch (mode) {
    case 1:
    case 2:
      value = SQL_CP_OFF;
      break;
    case 3:
      value = SQL_CP_ONE_PER_DRIVER;
      break;
    case 4:
      value = SQL_CP_ONE_PER_HENV;
      break;
    default:
      return;
  }
  Api().SetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(value),
                   SQL_IS_UINTEGER);
}

// An environment with ODBC version 3 (without it the driver manager refuses
// every connection handle).
bool CreateEnvironment(SQLHENV* env) {
  EnvironmentHandle created;
  if (!SQL_SUCCEEDED(created.Allocate(SQL_NULL_HANDLE))) return false;
  Api().SetEnvAttr(created.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                   0);
  *env = created.Release();
  return true;
}

void AddAttribute(std::string& text, const char* name, int32_t value) {
  if (HasConnectionAttribute(text, name)) return;
  if (text.back() != ';') text += ';';
  text += name;
  text += '=';
  text += std::to_string(value);
}

// The string handed to the driver. The MySQL driver ignores the login
// time-out attribute for its handshake, so the same 5 s bound is given as
// CONN_TIMEOUT; and a server that stalls in the middle of a statement would
// hold the calling thread for good, so reads and writes get "Read Timeout"
// seconds. Attributes the string sets itself are left as they are.
std::string DriverString(const char* connectionString) {
  std::string text = connectionString ? connectionString : "";
  if (g_settings.mysql && !text.empty()) {
    AddAttribute(text, "CONN_TIMEOUT", static_cast<int32_t>(kLoginTimeoutSeconds));
    if (g_settings.readTimeout > 0) {
      AddAttribute(text, "READ_TIMEOUT", g_settings.readTimeout);
      AddAttribute(text, "WRITE_TIMEOUT", g_settings.readTimeout);
    }
  }
  return text;
}

// The longest a statement on the shared connection waits for a row lock that
// another session holds, when no read time-out asks for less.
constexpr int32_t kSharedLockWaitSecondsMax = 10;

// Shared mode: while a statement waits for a lock another session holds, every
// thread of the process waits for the connection. The provider bounds every
// kind of lock wait of the session by the same limit, well under the read
// time-out (which would end the wait as a lost connection, and the
// re-establishment would fail the threads queued behind it): row locks
// (innodb_lock_wait_timeout) and table and metadata locks (lock_wait_timeout:
// LOCK TABLES, FLUSH TABLES WITH READ LOCK, ALTER TABLE). A lock wait that
// runs out is a refused statement, and the connection goes on serving the
// others. SQL Server's LOCK_TIMEOUT covers every kind of lock.
int32_t SharedLockWaitSeconds() {
  if (g_settings.readTimeout <= 0) return kSharedLockWaitSecondsMax;
  return std::min(kSharedLockWaitSecondsMax, g_settings.readTimeout / 2);
}

// Sets the session's lock wait on a connection just connected (shared mode
// only). False, logged, when the setting was refused: the connection is then
// not used.
bool BoundLockWait(SQLHDBC dbc) {
  if (IsPerOperationMode()) return true;
  const int32_t seconds = SharedLockWaitSeconds();
  const std::string text =
      g_settings.mysql ? "SET SESSION innodb_lock_wait_timeout = " + std::to_string(seconds) +
                             ", SESSION lock_wait_timeout = " + std::to_string(seconds) + ";"
                       : "SET LOCK_TIMEOUT " + std::to_string(seconds * 1000) + ";";
  SQLHANDLE statement = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(Api().AllocHandle(SQL_HANDLE_STMT, dbc, &statement))) {
    WriteLog(kLogError, "KS-IXXXX: The lock wait of the shared connection cannot be set.\n");
    return false;
  }
  const SQLRETURN rc = Api().ExecDirect(statement, text.c_str());
  if (!SQL_SUCCEEDED(rc)) {
    char state[6] = "";
    SQLINTEGER native = 0;
    char message[512] = "";
    SQLSMALLINT length = 0;
    Api().GetDiagRec(SQL_HANDLE_STMT, statement, 1, state, &native, message,
                     static_cast<SQLSMALLINT>(sizeof message), &length);
    message[sizeof message - 1] = '\0';
    WriteLogF(kLogError,
              "KS-IXXXX: The lock wait of the shared connection cannot be set (%s): native "
              "error %ld, %s\n",
              text.c_str(), static_cast<long>(native), message);
  }
  Api().FreeHandle(SQL_HANDLE_STMT, statement);
  return SQL_SUCCEEDED(rc);
}

SQLRETURN Connect(SQLHDBC dbc, const char* connectionString) {
  // Settings that could not be read never reach the driver.
  if (UnreadableSettings() != 0) return SQL_ERROR;
  Api().SetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kLoginTimeoutSeconds)), 0);
  std::string text = DriverString(connectionString);
  char out[kConnectOutSize] = "";
  SQLSMALLINT outLength = 0;
  const SQLRETURN rc = Api().DriverConnect(dbc, text.c_str(), out, kConnectOutSize, &outLength);
  // Both texts may carry the password.
  std::memset(text.data(), 0, text.size());
  std::memset(out, 0, sizeof out);
  if (SQL_SUCCEEDED(rc) && !BoundLockWait(dbc)) {
    Api().Disconnect(dbc);
    return SQL_ERROR;
  }
  return rc;
}

// Takes the connection handle out of its location and frees it (disconnected
// first when connected).
void FreeConnectionHandle(SQLHDBC* dbc, bool connected) {
  ConnectionHandle(std::exchange(*dbc, nullptr), connected).Free();
}

// A new link with its call lock; null when either cannot be made.
std::unique_ptr<SharedLink> NewLink() {
  std::unique_ptr<SharedLink> made(new (std::nothrow) SharedLink);
  if (made == nullptr) return nullptr;
  made->callLock = ksp::UniqueHandle(ksp::CreateMutex(nullptr));
  if (!made->callLock) return nullptr;
  return made;
}

// Closes the link's connection with the closing lines; the link (and its call
// lock) goes with the owner.
void CloseLink(std::unique_ptr<SharedLink> link) {
  DbConnection holder;
  holder.env = &g_layer.env;
  holder.dbc = &link->dbc;
  holder.open = true;
  CloseConnection(holder);
}

// Makes link the current shared connection (the caller holds the reconnect
// mutex); the previous one loses its reference for being current. From here
// on the references own the link.
SharedLink* Publish(std::unique_ptr<SharedLink> owned) {
  SharedLink* link = owned.release();
  link->published = true;
  link->refs.store(1, std::memory_order_relaxed);
  SharedLink* previous = g_layer.current.exchange(link, std::memory_order_acq_rel);
  if (previous != nullptr) detail::DropLink(previous);
  return link;
}

void RetireCurrent() {
  SharedLink* previous = g_layer.current.exchange(nullptr, std::memory_order_acq_rel);
  if (previous != nullptr) detail::DropLink(previous);
}

// Opens a new shared connection and makes it current (the caller holds the
// reconnect mutex). 1 when it opened.
int OpenShared() {
  std::unique_ptr<SharedLink> link = NewLink();
  if (link == nullptr) return 0;
  DbConnection holder;
  holder.env = &g_layer.env;
  holder.dbc = &link->dbc;
  holder.link = link.get();
  const int opened = OpenConnectionWithRecovery(holder, g_settings.connectionString,
                                                g_settings.userName, g_settings.password);
  if (!opened) return 0;  // the link frees a handle it still holds
  Publish(std::move(link));
  return 1;
}

// A new link connected with the stored connection string on env; null when it
// could not be made (rc then says why). Nothing is left behind on failure.
std::unique_ptr<SharedLink> ConnectNewLink(SQLHENV env, SQLRETURN* rc) {
  *rc = SQL_ERROR;
  std::unique_ptr<SharedLink> link = NewLink();
  if (link == nullptr) return nullptr;
  ConnectionHandle dbc;
  if (!SQL_SUCCEEDED(dbc.Allocate(env))) return nullptr;
  *rc = Connect(dbc.get(), g_settings.connectionString);
  if (!SQL_SUCCEEDED(*rc)) return nullptr;
  link->dbc = dbc.Release();
  return link;
}

// Gives the holder a reference on the current shared connection (the caller
// holds the reconnect mutex), dropping the one it had.
void Adopt(DbConnection& holder, SharedLink* link) {
  if (holder.link == link) return;
  if (link != nullptr) link->refs.fetch_add(1, std::memory_order_relaxed);
  if (holder.link != nullptr) detail::DropLink(holder.link);
  holder.link = link;
  holder.env = &g_layer.env;
  holder.dbc = link ? &link->dbc : nullptr;
  holder.open = link != nullptr;
}

}  // namespace

namespace detail {

void DropLink(SharedLink* link) {
  if (link->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    CloseLink(std::unique_ptr<SharedLink>(link));  // the last reference owned it
}

// Shared mode: points the holder at the current connection, opening one when
// there is none. 1 when the holder refers to an open connection.
int FillSharedHolder(DbConnection& holder) {
  if (UnreadableSettings() != 0) return 0;  // also a connection opened before
  ReconnectLock lock;
  if (!lock.held()) return 0;
  holder.env = &g_layer.env;
  // A connection some call found lost is replaced at once: the threads that
  // come after it did not fail and need not wait for the failed one's delay.
  if (SharedLink* current = g_layer.current.load(std::memory_order_acquire);
      IsLost(current) || DueForReplacement(current)) {
    RetireCurrent();
  }
  if (g_layer.current.load(std::memory_order_acquire) == nullptr) OpenShared();
  Adopt(holder, g_layer.current.load(std::memory_order_acquire));
  return holder.open ? 1 : 0;
}

int MoveOffLostLink(DbConnection& holder) {
  if (holder.transaction) return 0;  // its transaction went with the connection
  return FillSharedHolder(holder);
}

void ReplaceAfterDelay(SharedLink* failed) {
  uint32_t delay = 0;
  // Without its delay the connection is not replaced; the next acquisition
  // finds out whether it still works.
  if (failed == nullptr || !ReconnectDelayMs(&delay)) return;
  if (failed->replace.load(std::memory_order_acquire)) return;  // the first failure's delay
  failed->replaceAtMs.store(ksp::MonotonicMs() + delay, std::memory_order_relaxed);
  failed->replace.store(true, std::memory_order_release);
}

void ReconnectAfterDelay(SharedLink* failed) {
  uint32_t delay = 0;
  // Without its delay the connection is not re-established here; the next
  // acquisition finds out whether it still works.
  if (!ReconnectDelayMs(&delay)) return;
  // No lock of the layer is held meanwhile: other threads go on with the
  // connection, or with a new one when this one was lost.
  PauseMs(delay);
  ReconnectLock lock;
  if (!lock.held()) return;
  SharedLink* current = g_layer.current.load(std::memory_order_acquire);
  if (failed != nullptr && current != nullptr && current != failed) return;
  RetireCurrent();
  OpenShared();
}

}  // namespace detail

ksp::Handle DbConnection::callLock() const { return link ? link->callLock.get() : nullptr; }

int StartDataLayer() {
  ForgetReportedFailure();
  if (IsPerOperationMode()) {
    // Pooled per driver whatever "Connection Pooling Mode" says.
    SetProcessPooling(3);
    if (g_layer.env == SQL_NULL_HENV && !CreateEnvironment(&g_layer.env)) return 0;
    return 1;
  }
  ReconnectLock lock;
  if (lock.held() && g_layer.current.load() == nullptr) OpenShared();
  return 1;
}

// The password travels inside the connection string; the parameter keeps the
// layer's call form.
int OpenConnection(DbConnection& holder, const char* connectionString, const char* userName,
                   [[maybe_unused]] const char* password) {
  if (holder.env == nullptr || holder.dbc == nullptr) return 0;
  holder.open = false;
  if (const uint32_t status = UnreadableSettings(); status != 0) {
    WriteLogF(kLogError,
              "KS-IXXXX: No DB Connection opened: the settings could not be read (registry "
              "error %lu).\n",
              static_cast<unsigned long>(status));
    return 0;
  }
  if (*holder.env == SQL_NULL_HENV) {
    ReconnectLock lock;
    if (*holder.env == SQL_NULL_HENV) {
      SetProcessPooling(g_settings.poolingMode);
      if (!CreateEnvironment(holder.env)) return 0;
    }
  }
  ConnectionHandle allocated;
  if (!SQL_SUCCEEDED(allocated.Allocate(*holder.env))) return 0;
  // From here the location holds it: a failed connect may have it replaced in
  // place (shared mode), so what is freed is what the location then holds.
  *holder.dbc = allocated.Release();
  WriteLogF(kLogConnectionOpened, "KS-IXXXX: Open DB Connection (DSN:%s; USER:%s)\n",
            HidePasswords(connectionString ? connectionString : "").c_str(),
            userName ? userName : "");
  const SQLRETURN rc = Connect(*holder.dbc, connectionString);
  if (SQL_SUCCEEDED(rc)) {
    holder.open = true;
    return 1;
  }
  HandleConnectionError(holder, SQL_HANDLE_DBC, *holder.dbc, rc, "SQLDriverConnect");
  // In the shared mode that may have connected the handle again.
  FreeConnectionHandle(holder.dbc, holder.open);
  holder.open = false;
  return 0;
}

int OpenConnectionWithRecovery(DbConnection& holder, const char* connectionString,
                               const char* userName, const char* password) {
  if (IsPerOperationMode() || g_settings.recoveryMode != 1) {
    return OpenConnection(holder, connectionString, userName, password);
  }
  int expected = 0;
  if (!g_layer.openGuard.compare_exchange_strong(expected, 2)) return 0;
  const int opened = OpenConnection(holder, connectionString, userName, password);
  uint32_t pause = 0;
  if (!opened && detail::OpenRetryPauseMs(&pause)) {
    PauseMs(pause);
    WriteLog(kLogError, "KS-IXXXX: Timeout occurred Opening DB Connection\n");
  }
  g_layer.openGuard.store(0);
  return opened;
}

void CloseConnection(DbConnection& holder) {
  if (holder.dbc != nullptr && *holder.dbc != SQL_NULL_HDBC) {
    const detail::FreedHandle freed =
        ConnectionHandle(std::exchange(*holder.dbc, nullptr), true).Free();
    if (freed.disconnect != SQL_SUCCESS) WriteLog(kLogError, "KS-IXXXX: Problem disconnecting\n");
    if (freed.free != SQL_SUCCESS) WriteLog(kLogError, "KS-IXXXX: Problem freeing handle\n");
  }
  WriteLog(kLogError, holder.open ? "KS-IXXXX: Closed DB Connection\n"
                                  : "KS-IXXXX: Closed DB Connection, but it was already closed.\n");
  holder.open = false;
}

void CloseEnvironment() {
  try {
    if (!IsPerOperationMode()) {
      ReconnectLock lock;
      if (g_layer.current.load() == nullptr) {
        WriteLog(kLogError, "KS-IXXXX: Closed DB Connection, but it was already closed.\n");
      }
      RetireCurrent();
    }
    if (g_layer.env != SQL_NULL_HENV) {
      // A free that fails (connections still open on it) keeps the handle.
      if (EnvironmentHandle(g_layer.env).Free().free != SQL_SUCCESS) {
        WriteLog(kLogError, "KS-IXXXX: Problem freeing handle\n");
      } else {
        g_layer.env = SQL_NULL_HENV;
      }
    }
    WriteLog(kLogError, "KS-IXXXX: Closed DB Connection, but it was already closed.\n");
    g_layer.openGuard.store(0);
    // The library is being freed: its reconnect mutex goes with it.
    if (ksp::Handle mutex = g_layer.reconnectMutex.exchange(nullptr)) ksp::CloseHandle(mutex);
  } catch (...) {
    // Clean-up at detach never fails the host.
  }
}

int AcquireConnection(DbConnection& holder) {
  if (UnreadableSettings() != 0) return 0;  // the holder stays empty
  if (IsPerOperationMode()) {
    holder.env = &g_layer.env;
    holder.cell = SQL_NULL_HDBC;
    holder.dbc = &holder.cell;
    holder.hasCell = true;
    return OpenConnectionWithRecovery(holder, g_settings.connectionString, g_settings.userName,
                                      g_settings.password);
  }
  return detail::FillSharedHolder(holder);
}

int ReleaseConnection(DbConnection& holder) {
  if (holder.hasCell) {
    CloseConnection(holder);
    holder.hasCell = false;
    holder.env = nullptr;
    holder.dbc = nullptr;
  } else if (holder.link != nullptr) {
    detail::DropLink(holder.link);
    holder.link = nullptr;
    holder.env = nullptr;
    holder.dbc = nullptr;
    holder.open = false;
  }
  return 1;
}

Transaction::Transaction() {
  connection_.transaction = true;
  NoteFailure(false);
  if (AcquireConnection(connection_) != 1) return;
  // The shared connection is this transaction's alone until it ends: every
  // call on it holds its call lock, which is recursive for this thread. A
  // connection that the lock's last holder found lost is left for a live one
  // (a few times at most: each new one could be lost as well).
  for (int move = 0;; ++move) {
    lock_ = connection_.callLock();
    if (lock_ == nullptr) break;
    const ksp::WaitResult r = ksp::WaitForSingleObject(lock_, ksp::kInfinite);
    if (r != ksp::WaitResult::kObject0 && r != ksp::WaitResult::kAbandoned) {
      lock_ = nullptr;
      return;
    }
    if (!detail::IsLost(connection_.link)) break;
    ksp::ReleaseMutex(lock_);
    lock_ = nullptr;
    if (move == detail::kMovesOffLostConnections || detail::FillSharedHolder(connection_) != 1)
      return;
  }
  const SQLHDBC dbc = connection_.handle();
  const SQLRETURN rc = Api().SetConnectAttr(
      dbc, SQL_ATTR_AUTOCOMMIT,
      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)), 0);
  if (!SQL_SUCCEEDED(rc)) {
    HandleConnectionError(connection_, SQL_HANDLE_DBC, dbc, rc, "SQLSetConnectAttr");
    return;
  }
  open_ = true;
  ok_ = true;
}

bool Transaction::Commit() {
  if (!open_) return false;
  open_ = false;
  const SQLHDBC dbc = connection_.handle();
  const SQLRETURN rc = Api().EndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
  if (SQL_SUCCEEDED(rc)) return true;
  detail::HandleCommitError(dbc, rc, connection_.link);
  Api().EndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
  return false;
}

Transaction::~Transaction() {
  try {
    const SQLHDBC dbc = connection_.handle();
    if (ok_ && dbc != SQL_NULL_HDBC) {
      if (open_) Api().EndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
      Api().SetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON)),
                           0);
    }
    // A connection lost under the transaction is replaced by the next
    // acquisition, at once; the threads queued behind the call lock move to a
    // live connection. Nothing waits here: the caller may hold a lock of its
    // own that other processes wait for.
    if (lock_ != nullptr) ksp::ReleaseMutex(lock_);
    ReleaseConnection(connection_);
  } catch (...) {
    // Never throws: closing the connection rolls back whatever is left.
  }
}

int ReconnectAfterDelay() {
  detail::ReconnectAfterDelay(nullptr);
  return 1;
}

SQLRETURN ReconnectWithStoredDsn(DbConnection& holder) {
  ReconnectLock lock;
  if (!lock.held()) return SQL_ERROR;
  if (holder.env == nullptr) holder.env = &g_layer.env;
  if (*holder.env == SQL_NULL_HENV) return SQL_ERROR;

  if (holder.link != nullptr && !holder.link->published && holder.dbc != nullptr) {
    // A connection still being opened: connect its handle again in place.
    FreeConnectionHandle(holder.dbc, holder.open);
    holder.open = false;
    ConnectionHandle allocated;
    if (!SQL_SUCCEEDED(allocated.Allocate(*holder.env))) return SQL_ERROR;
    *holder.dbc = allocated.Release();
    const SQLRETURN rc = Connect(*holder.dbc, g_settings.connectionString);
    holder.open = SQL_SUCCEEDED(rc);
    return rc;
  }

  SharedLink* current = g_layer.current.load(std::memory_order_acquire);
  if (current != nullptr && current != holder.link && !detail::IsLost(current)) {
    // Someone re-established it meanwhile.
    Adopt(holder, current);
    return SQL_SUCCESS;
  }
  SQLRETURN rc = SQL_ERROR;
  std::unique_ptr<SharedLink> link = ConnectNewLink(*holder.env, &rc);
  if (link == nullptr) {
    // The old connection is given up: the next acquisition opens a new one.
    RetireCurrent();
    return rc;
  }
  Adopt(holder, Publish(std::move(link)));
  return rc;
}

ksp::Handle OpenOrCreateMutex(const char* name) {
  if (name != nullptr && name[0] != '\0') {
    ksp::Handle existing = ksp::OpenMutex(name);
    if (existing != nullptr) return existing;
  }
  return ksp::CreateMutex(name, false);
}

int WaitForMutex(ksp::Handle mutex, uint32_t ms) {
  if (mutex == nullptr) return 0;
  switch (ksp::WaitForSingleObject(mutex, ms)) {
    case ksp::WaitResult::kObject0:
      return 1;
    case ksp::WaitResult::kTimeout:
      return 2;
    case ksp::WaitResult::kAbandoned:
      return 3;
    default:
      return 0;
  }
}

int WaitPumpingMessages(ksp::Handle handle, uint32_t ms) {
  if (handle == nullptr) return 0;
  return ksp::WaitForSingleObject(handle, ms) == ksp::WaitResult::kObject0 ? 1 : 0;
}

void HandleConnectionError(DbConnection& holder, SQLSMALLINT handleType, SQLHANDLE handle,
                           SQLRETURN code, const char* commandName) {
  if (code != SQL_ERROR && code != SQL_SUCCESS_WITH_INFO) return;
  const Diagnostic d = ReadDiagnostic(handleType, handle);
  if (detail::SaysConnectionLost(d.native, d.state)) detail::MarkLost(holder.link);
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

}  // namespace ks::odbc
