// Process-wide state of the data-access layer (one copy per provider library).
// Everything here is trivially destructible: a host may exit without the
// provider's clean-up, and nothing may run at exit.
#pragma once
#include "ksodbc/odbc_headers.h"

#include <atomic>
#include <cstdint>

#include "handles.h"
#include "ksp/handle.h"
#include "settings_internal.h"

namespace ks::odbc {
struct DbConnection;
}  // namespace ks::odbc

namespace ks::odbc::detail {

// One shared connection. The current one carries a reference for being current;
// each holder using it carries one more. The last reference closes and frees it.
// Owned through std::unique_ptr until it is published; a connection handle it
// still holds when it goes (one that never connected) is freed with it.
struct SharedLink {
  SharedLink() = default;
  ~SharedLink() { ConnectionHandle(dbc).Free(); }
  SharedLink(const SharedLink&) = delete;
  SharedLink& operator=(const SharedLink&) = delete;

  SQLHDBC dbc = SQL_NULL_HDBC;  // holders point at it; CloseConnection clears it
  std::atomic<int> refs{0};
  bool published = false;      // became the current shared connection once
  ksp::UniqueHandle callLock;  // serialises the calls on this connection
};

// The connections and statements' state, above the settings.
struct LayerState {
  SQLHENV env;
  std::atomic<SharedLink*> current;
  std::atomic<int> openGuard;
  std::atomic<ksp::KernelObject*> reconnectMutex;
  std::atomic<int> fetchConcurrency;
  std::atomic<int> fetchCursor;
  std::atomic<int> execCursor;
};

extern LayerState g_layer;

// The reconnect mutex, created on first use; null when it cannot be created.
ksp::Handle ReconnectMutex();
// A commit on dbc returned code: logs and reports its diagnostics and notes
// whether it lost a write conflict.
void HandleCommitError(SQLHDBC dbc, SQLRETURN code);

// Drops one reference; the last one closes and frees the connection.
void DropLink(SharedLink* link);
// Shared mode: points the holder at the current shared connection, opening one
// when there is none. 1 when the holder refers to an open connection.
int FillSharedHolder(DbConnection& holder);

}  // namespace ks::odbc::detail
