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
  // A call on it found the connection lost (set while that call still held
  // the call lock): a thread that gets the lock afterwards does not send its
  // own call here but moves to a live connection.
  std::atomic<bool> lost{false};
  // A statement on it failed for a reason other than a lost connection: the
  // first acquisition from replaceAtMs (ksp::MonotonicMs) on replaces it.
  std::atomic<bool> replace{false};
  std::atomic<uint64_t> replaceAtMs{0};
};

// How often one call moves off a connection found lost while it waited for it.
inline constexpr int kMovesOffLostConnections = 2;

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
// A commit on dbc returned code: logs and reports its diagnostics, notes
// whether it lost a write conflict and marks link (may be null) lost when the
// connection went.
void HandleCommitError(SQLHDBC dbc, SQLRETURN code, SharedLink* link);

// Whether a failed call's first diagnostic (native error, SQLSTATE) says the
// connection is gone: the driver's native codes, or an SQLSTATE of class 08.
bool SaysConnectionLost(int32_t native, const char* state);
// Marks the link lost (no-op for null).
void MarkLost(SharedLink* link);
bool IsLost(const SharedLink* link);
// True when a failed statement's delay has passed for the link (ReplaceAfterDelay).
bool DueForReplacement(const SharedLink* link);
// Shared mode: points a holder whose connection was found lost by another
// thread at a live one: the current connection when it is live, else a new
// one made current at once. 1 when the holder refers to an open connection.
int MoveOffLostLink(DbConnection& holder);
// Shared mode, after a statement on failed failed for a reason other than a
// lost connection: the first acquisition once "Reconnect Delay" has passed
// replaces failed (when it is still current) by a new connection. Nothing
// waits: the failed call returns at once, so that no lock its caller holds
// (a postoffice's folder lock, shared with other processes) is held through
// the delay, and the other threads go on with the connection meanwhile, as
// they would while a call waited. A lost connection needs none of this: the
// next acquisition replaces it at once.
void ReplaceAfterDelay(SharedLink* failed);
// Shared mode, after a statement on failed failed: waits "Reconnect Delay"
// holding no lock of the layer, then replaces the current connection when it
// is still failed (or there is none); a connection another thread has put in
// its place meanwhile stays. failed null: whatever is current.
void ReconnectAfterDelay(SharedLink* failed);

// Drops one reference; the last one closes and frees the connection.
void DropLink(SharedLink* link);
// Shared mode: points the holder at the current shared connection, opening one
// when there is none. 1 when the holder refers to an open connection.
int FillSharedHolder(DbConnection& holder);

}  // namespace ks::odbc::detail
