// Mutex: one mutex handle, opened by name or created. MutexLock: takes a mutex
// with a time-out and releases it when it goes out of scope.
#include "ks/mutex.h"

#include "ksp/handle.h"

Mutex::Mutex(const std::string& /*name*/, const char* osName) {
  // Opens the named mutex when it exists, creates it otherwise; without an
  // operating-system name the mutex is anonymous and private to the process.
  handle_ = ksp::CreateMutex(osName != nullptr && osName[0] != '\0' ? osName : nullptr, false);
}

Mutex::~Mutex() {
  if (handle_ != nullptr) {
    ksp::CloseHandle(handle_);
    handle_ = nullptr;
  }
}

MutexLock::MutexLock(Mutex& mutex, DWORD timeout, bool lockNow)
    : IMutexLock<void*>(mutex.GetHandle(), timeout, lockNow) {
  if (lockNow) Lock();
}

MutexLock::MutexLock(HANDLE handle, DWORD timeout, bool lockNow)
    : IMutexLock<void*>(handle, timeout, lockNow) {
  if (lockNow) Lock();
}

MutexLock::~MutexLock() { Unlock(); }

int MutexLock::LockHandle() {
  if (handle_ == nullptr) return 0;
  switch (ksp::WaitForSingleObject(static_cast<ksp::Handle>(handle_), timeout_)) {
    case ksp::WaitResult::kObject0:
      return 1;
    case ksp::WaitResult::kAbandoned:
      // The previous owner died holding it; this lock owns the mutex now.
      return 3;
    case ksp::WaitResult::kTimeout:
      return 2;
    default:
      return 0;
  }
}

bool MutexLock::UnlockHandle() {
  return handle_ != nullptr && ksp::ReleaseMutex(static_cast<ksp::Handle>(handle_));
}
