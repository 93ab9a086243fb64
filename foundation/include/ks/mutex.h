// Mutex and scoped locks. Lock states: -1 constructed, 1 locked, 2 timed out,
// 3 abandoned (held: the previous owner died and this lock now owns the mutex),
// 0 failed, -2 unlocked. States 1 and 3 both count as held.
// Errors: a Mutex that could not be opened or created has a null handle (the
// platform's last error tells why); locking it fails (state 0). A lock held
// when its MutexLock is destroyed is released.
// Thread safety: a Mutex may be shared by threads (it is recursive per thread,
// and process-shared when named); a MutexLock belongs to one thread.
#pragma once
#include <string>

#include "ks/win.h"
#include "ksp/handle.h"

using HANDLE = ksp::Handle;

class Mutex {
 public:
  // Opens the named mutex osName or creates it; osName null: an unnamed mutex.
  Mutex(const std::string& name, const char* osName);
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  HANDLE GetHandle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

template <typename H>
class IMutexLock {
 public:
  IMutexLock(H handle, DWORD timeout, bool /*lockNow*/)
      : handle_(handle), timeout_(timeout), state_(-1), enabled_(true) {}
  ~IMutexLock() = default;

  bool Lock() {
    if (enabled_ && !IsLocked()) state_ = LockHandle();
    return IsLocked();
  }
  bool Unlock() {
    if (enabled_ && IsLocked() && UnlockHandle()) state_ = -2;
    return !IsLocked();
  }
  bool IsLocked() const { return state_ == 1 || state_ == 3; }
  int32_t State() const { return state_; }

 protected:
  virtual int LockHandle() = 0;
  virtual bool UnlockHandle() = 0;
  H handle_;
  DWORD timeout_;
  int32_t state_;
  bool enabled_;
};

class MutexLock : public IMutexLock<void*> {
 public:
  MutexLock(Mutex& mutex, DWORD timeout, bool lockNow);
  MutexLock(HANDLE handle, DWORD timeout, bool lockNow);
  virtual ~MutexLock();

 protected:
  int LockHandle() override;
  bool UnlockHandle() override;
};
