// Waitable objects: mutexes and events, referred to by handles.
//
// Unnamed mutexes are process-private robust recursive pthread mutexes. Named
// mutexes are robust, recursive, process-shared pthread mutexes in a
// shared-memory object "<namespace>-mtx-<name>" (namespace from
// KESTRUM_OBJECT_NAMESPACE, default "kestrum"), created mode 0600 by the first
// process and checked for owner, size and a magic word by the others.
// A name is private to the account, and nothing another account does can make it
// unusable: each account keeps its objects in a folder where no other account
// can create entries, "/run/kestrum/<uid>" (uid the caller's effective uid), made
// by the superuser (at install for a service account; the superuser makes its
// own on first use). The folder is checked before each first use of a name: a
// folder, not a link, owned by the caller, writable by nobody else, in a
// "/run/kestrum" owned by the superuser and writable by nobody else; otherwise
// the call fails with 5. Only an account without a folder there falls back to
// "/dev/shm/kestrum-<uid>" under the same check; there another account could
// take the folder's name first, and the call then fails with 5.
// The object goes when no process uses it any more (a child made by fork()
// counts as a user of the handles it inherited); one left
// by a process that ended without closing it is replaced by the next user.
// Like the original platform, a mutex is recursive per thread and becomes
// abandoned when its owner (thread or process) ends while holding it: the next
// waiter gets kAbandoned and then owns it.
// Thread safety: any thread; a handle may be shared between threads.
#pragma once
#include <cstdint>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

struct KernelObject;
using Handle = KernelObject*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult : uint32_t {
  kObject0 = 0,       // acquired / signalled
  kAbandoned = 0x80,  // the owner died; the caller now owns the mutex
  kTimeout = 0x102,
  kFailed = 0xFFFFFFFFu,  // last error set
};

// Creates a mutex, or opens the existing one of that name (then last error 183,
// and initialOwner is ignored). name null or empty: an unnamed mutex.
// Null with last error on failure (123 for a name with "/" or over 200 bytes).
Handle CreateMutex(const char* name, bool initialOwner = false);
// Opens an existing named mutex; null with last error 2 when there is none.
Handle OpenMutex(const char* name);
// Releases one level of ownership; false with 288 when the caller does not own it.
bool ReleaseMutex(Handle mutex);

// Unnamed events.
Handle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Waits up to ms milliseconds (kInfinite: no limit, 0: a poll).
WaitResult WaitForSingleObject(Handle handle, uint32_t ms);

// Closes a handle. A mutex owned by the caller stays owned until released or
// until the owning thread ends. A wait in progress on the handle in another
// thread ends as it would have (acquired, abandoned or timed out); the object
// goes with the last of them. False with 6 for null.
bool CloseHandle(Handle handle);

}  // namespace ksp

#pragma GCC visibility pop

#pragma GCC visibility push(default)
namespace ksp {

// A handle closed when its owner goes (mutexes, events). Thread safety: that of
// the handle; the owner itself belongs to one thread at a time.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  ~UniqueHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) CloseHandle(h_);
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  Handle Release() {
    Handle h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  Handle h_ = nullptr;
};

}  // namespace ksp
#pragma GCC visibility pop
