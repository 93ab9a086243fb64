// Thread-local slots on pthread keys. A key's value starts as null in every
// thread, as a slot does on the original platform; no destructor runs for a
// slot's value when a thread ends.
#include "ksp/tls.h"

#include <pthread.h>

#include <cerrno>

#include "ksp/error.h"

namespace ksp {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "slot indexes are 32-bit");

uint32_t TlsAlloc() noexcept {
  pthread_key_t key;
  int rc = pthread_key_create(&key, nullptr);
  if (rc != 0) {
    SetLastError(rc == EAGAIN ? err::kNotEnoughMemory : ErrorFromErrno(rc));
    return kTlsOutOfIndexes;
  }
  if (static_cast<uint32_t>(key) == kTlsOutOfIndexes) {  // cannot happen with glibc's small keys
    pthread_key_delete(key);
    SetLastError(err::kNotEnoughMemory);
    return kTlsOutOfIndexes;
  }
  return static_cast<uint32_t>(key);
}

// glibc answers null for a key that is out of range or not allocated (it checks
// the key's sequence number), so an invalid index reads as an unset slot.
void* TlsGetValue(uint32_t index) noexcept {
  if (index == kTlsOutOfIndexes) {
    SetLastError(err::kInvalidParameter);
    return nullptr;
  }
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool TlsSetValue(uint32_t index, void* value) noexcept {
  if (index == kTlsOutOfIndexes) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  int rc = pthread_setspecific(static_cast<pthread_key_t>(index), value);
  if (rc != 0) {
    SetLastError(rc == EINVAL ? err::kInvalidParameter : ErrorFromErrno(rc));
    return false;
  }
  return true;
}

bool TlsFree(uint32_t index) noexcept {
  if (index == kTlsOutOfIndexes) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  int rc = pthread_key_delete(static_cast<pthread_key_t>(index));
  if (rc != 0) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace ksp
