// Owners of the layer's ODBC environment and connection handles. An owner frees
// its handle through Api() when it goes; a connection handle marked connected
// is disconnected first. Release hands the handle over to a location that
// outlives the owner (the layer's environment, a holder's connection cell, a
// shared link). Thread safety: one owner belongs to one thread at a time.
#pragma once
#include <utility>

#include "ksodbc/api.h"
#include "ksodbc/odbc_headers.h"

namespace ks::odbc::detail {

// What freeing a handle gave: the disconnect's and the free's return codes
// (SQL_SUCCESS for a step that was not needed).
struct FreedHandle {
  SQLRETURN disconnect = SQL_SUCCESS;
  SQLRETURN free = SQL_SUCCESS;
};

template <SQLSMALLINT kType>
class OdbcHandle {
 public:
  OdbcHandle() = default;
  // Takes over handle; connected: disconnect it before it is freed.
  explicit OdbcHandle(SQLHANDLE handle, bool connected = false)
      : handle_(handle), connected_(connected) {}
  ~OdbcHandle() { Free(); }
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;

  // Frees what it held, then allocates a new handle on input. A handle the
  // driver manager gives along with a failure is freed at once.
  SQLRETURN Allocate(SQLHANDLE input) {
    Free();
    const SQLRETURN rc = Api().AllocHandle(kType, input, &handle_);
    if (!SQL_SUCCEEDED(rc)) Free();
    return rc;
  }

  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  void MarkConnected() { connected_ = true; }

  // The handle, no longer owned.
  SQLHANDLE Release() {
    connected_ = false;
    return std::exchange(handle_, nullptr);
  }

  // Disconnects (when connected) and frees the handle; the owner holds none
  // afterwards, whatever the driver manager answered.
  FreedHandle Free() {
    FreedHandle freed;
    if (handle_ == SQL_NULL_HANDLE) return freed;
    if (connected_) freed.disconnect = Api().Disconnect(handle_);
    freed.free = Api().FreeHandle(kType, Release());
    return freed;
  }

 private:
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

using EnvironmentHandle = OdbcHandle<SQL_HANDLE_ENV>;
using ConnectionHandle = OdbcHandle<SQL_HANDLE_DBC>;

}  // namespace ks::odbc::detail
