// Mutexes and events behind handles.
//
// A mutex is a robust recursive pthread mutex: recursion and ownership per
// thread come from PTHREAD_MUTEX_RECURSIVE, and "abandoned" from robustness (the
// kernel marks a robust mutex whose owner thread or process ended, and the next
// locker gets EOWNERDEAD, makes the mutex consistent and owns it).
//
// A named mutex lives in a POSIX shared-memory object that holds a magic word, a
// layout size and a process-shared mutex. The creator (O_CREAT | O_EXCL) sets the
// object up and publishes the magic word last; openers wait a bounded time for
// it and refuse objects of the wrong size, type or owner. Within one process all
// handles of one name share one mapping, so a mutex always has one address here
// (the robust list of a thread links mutexes by address).
//
// Memory of a mutex that some thread of this process still holds is never freed
// or unmapped: the holder's robust list points into it and the kernel walks that
// list when the thread ends. Closing the last handle of such a mutex moves its
// memory to a retired list instead; it is freed by a later close once no thread
// of this process holds it any more.
#include "ksp/handle.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksp/error.h"

namespace ksp {

namespace {

constexpr uint32_t kObjectMagic = 0x4B534F42;   // a live handle
constexpr uint32_t kSharedMagic = 0x4B534D58;   // an initialised shared mutex block
constexpr size_t kMaxNameLength = 200;
constexpr auto kOpenWait = std::chrono::seconds(2);  // for a creator to finish set-up

enum class Kind : uint32_t { kMutex, kEvent };

// What a named mutex's shared-memory object holds.
struct SharedBlock {
  std::atomic<uint32_t> magic;
  uint32_t layoutSize;  // sizeof(SharedBlock) of the creator
  pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The thread id that holds a robust mutex (0 when free). glibc keeps it in the
// lock word of robust mutexes; the kernel relies on the same word.
pid_t HolderTid(const pthread_mutex_t* m) {
  constexpr unsigned kTidMask = 0x3fffffff;  // FUTEX_TID_MASK
  return static_cast<pid_t>(__atomic_load_n(&m->__data.__lock, __ATOMIC_ACQUIRE) & kTidMask);
}

// True when the mutex is held by a live thread of this process.
bool HeldInThisProcess(const pthread_mutex_t* m) {
  pid_t tid = HolderTid(m);
  if (tid == 0) return false;
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0;
}

bool InitMutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
    return false;
  }
  return true;
}

// One mapping of a named mutex's object, shared by the process's handles of it.
struct Mapping {
  std::string shmName;
  SharedBlock* block = nullptr;
  int handles = 0;
};

struct MappingTable {
  std::mutex mu;
  std::map<std::string, Mapping*> byName;
  // Closed mutexes whose memory a thread of ours still held at the close.
  std::vector<SharedBlock*> retiredBlocks;
  std::vector<pthread_mutex_t*> retiredMutexes;
};

MappingTable& Mappings() {
  static MappingTable* table = new MappingTable;  // outlives every static destructor
  return *table;
}

}  // namespace

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() { magic = 0; }
  uint32_t magic = kObjectMagic;
  Kind kind;
};

namespace {

struct MutexObject final : KernelObject {
  MutexObject() : KernelObject(Kind::kMutex) {}
  pthread_mutex_t* mutex = nullptr;
  Mapping* mapping = nullptr;  // named mutexes only
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool state) : KernelObject(Kind::kEvent), manualReset(manual),
                                         signalled(state) {}
  std::mutex mu;
  std::condition_variable cv;
  bool manualReset;
  bool signalled;
  std::atomic<int> refs{1};  // the handle plus each wait in progress
};

MutexObject* AsMutex(Handle h) {
  if (!h || h->magic != kObjectMagic || h->kind != Kind::kMutex) return nullptr;
  return static_cast<MutexObject*>(h);
}

EventObject* AsEvent(Handle h) {
  if (!h || h->magic != kObjectMagic || h->kind != Kind::kEvent) return nullptr;
  return static_cast<EventObject*>(h);
}

void ReleaseEventRef(EventObject* e) {
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

// The shared-memory name of a named mutex, or false (last error 123).
bool SharedName(const char* name, std::string* out) {
  size_t len = std::strlen(name);
  if (len > kMaxNameLength || std::strchr(name, '/')) {
    SetLastError(err::kInvalidName);
    return false;
  }
  const char* ns = std::getenv("KESTRUM_OBJECT_NAMESPACE");
  if (!ns || !*ns) ns = "kestrum";
  if (std::strchr(ns, '/') || std::strlen(ns) > kMaxNameLength) {
    SetLastError(err::kInvalidName);
    return false;
  }
  *out = std::string("/") + ns + "-mtx-" + name;
  if (out->size() > 255) {  // NAME_MAX of /dev/shm
    SetLastError(err::kInvalidName);
    return false;
  }
  return true;
}

// Sets up a freshly created object (fd open, O_EXCL succeeded) and maps it.
SharedBlock* InitialiseCreated(int fd) {
  if (ftruncate(fd, sizeof(SharedBlock)) != 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    FailWithErrno(errno);
    return nullptr;
  }
  auto* block = static_cast<SharedBlock*>(p);
  block->layoutSize = sizeof(SharedBlock);
  if (!InitMutex(&block->mutex, true)) {
    munmap(p, sizeof(SharedBlock));
    return nullptr;
  }
  block->magic.store(kSharedMagic, std::memory_order_release);
  return block;
}

// Checks and maps an object another process created. Waits (bounded) for its
// creator to finish; refuses an object that is not ours or not a mutex block.
SharedBlock* MapExisting(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  struct stat st{};
  for (;;) {
    if (fstat(fd, &st) != 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_IWOTH)) {
      SetLastError(err::kAccessDenied);
      return nullptr;
    }
    if (st.st_size == static_cast<off_t>(sizeof(SharedBlock))) break;
    if (st.st_size != 0 || std::chrono::steady_clock::now() >= deadline) {
      SetLastError(st.st_size != 0 ? err::kInvalidHandle : err::kTimeout);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void* p = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    FailWithErrno(errno);
    return nullptr;
  }
  auto* block = static_cast<SharedBlock*>(p);
  for (;;) {
    uint32_t magic = block->magic.load(std::memory_order_acquire);
    if (magic == kSharedMagic && block->layoutSize == sizeof(SharedBlock)) return block;
    if (magic != 0) {
      SetLastError(err::kInvalidHandle);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(err::kTimeout);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  munmap(p, sizeof(SharedBlock));
  return nullptr;
}

// Finds or maps the named object. create: make it when missing. *existed tells
// whether it was there already. Null with last error on failure.
Mapping* AcquireMapping(const std::string& shmName, bool create, bool* existed) {
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.byName.find(shmName);
  if (it != table.byName.end()) {
    ++it->second->handles;
    *existed = true;
    return it->second;
  }
  SharedBlock* block = nullptr;
  for (int attempt = 0; attempt < 16 && !block; ++attempt) {
    int fd = -1;
    if (create) {
      fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        *existed = false;
        block = InitialiseCreated(fd);
        uint32_t saved = GetLastError();
        close(fd);
        if (!block) {
          shm_unlink(shmName.c_str());  // nobody can have used an object never initialised
          SetLastError(saved);
          return nullptr;
        }
        break;
      }
      if (errno != EEXIST) {
        FailWithErrno(errno);
        return nullptr;
      }
    }
    fd = shm_open(shmName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT && create) continue;  // removed between our two opens
      SetLastError(errno == ENOENT ? err::kFileNotFound : ErrorFromErrno(errno));
      return nullptr;
    }
    *existed = true;
    block = MapExisting(fd);
    uint32_t saved = GetLastError();
    close(fd);
    if (!block) {
      SetLastError(saved);
      return nullptr;
    }
  }
  if (!block) {
    SetLastError(err::kFileNotFound);
    return nullptr;
  }
  auto* m = new Mapping{shmName, block, 1};
  table.byName.emplace(shmName, m);
  return m;
}

// Frees retired mutexes nobody here holds any more. With table.mu held.
void ReclaimRetired(MappingTable& table) {
  auto& blocks = table.retiredBlocks;
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (HeldInThisProcess(&(*it)->mutex)) {
      ++it;
    } else {
      munmap(*it, sizeof(SharedBlock));
      it = blocks.erase(it);
    }
  }
  auto& mutexes = table.retiredMutexes;
  for (auto it = mutexes.begin(); it != mutexes.end();) {
    if (HeldInThisProcess(*it)) {
      ++it;
    } else {
      pthread_mutex_destroy(*it);
      delete *it;
      it = mutexes.erase(it);
    }
  }
}

void ReleaseMapping(Mapping* m) {
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mu);
  ReclaimRetired(table);
  if (--m->handles > 0) return;
  table.byName.erase(m->shmName);
  // A thread of ours still holding it keeps the mapping alive (see the top).
  if (HeldInThisProcess(&m->block->mutex)) {
    table.retiredBlocks.push_back(m->block);
  } else {
    munmap(m->block, sizeof(SharedBlock));
  }
  delete m;
}

void DestroyUnnamed(pthread_mutex_t* m) {
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mu);
  ReclaimRetired(table);
  if (HeldInThisProcess(m)) {
    table.retiredMutexes.push_back(m);
  } else {
    pthread_mutex_destroy(m);
    delete m;
  }
}

WaitResult LockMutex(pthread_mutex_t* m, uint32_t ms) {
  int rc;
  if (ms == kInfinite) {
    rc = pthread_mutex_lock(m);
  } else if (ms == 0) {
    rc = pthread_mutex_trylock(m);
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      return WaitResult::kObject0;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      return WaitResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    case EAGAIN:  // recursion count exhausted
      SetLastError(err::kNotEnoughMemory);
      return WaitResult::kFailed;
    default:
      SetLastError(ErrorFromErrno(rc));
      return WaitResult::kFailed;
  }
}

WaitResult WaitEvent(EventObject* e, uint32_t ms) {
  e->refs.fetch_add(1, std::memory_order_relaxed);
  bool got;
  {
    std::unique_lock<std::mutex> lock(e->mu);
    auto ready = [e] { return e->signalled; };
    if (ms == kInfinite) {
      e->cv.wait(lock, ready);
      got = true;
    } else {
      got = e->cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
    }
    if (got && !e->manualReset) e->signalled = false;
  }
  ReleaseEventRef(e);
  return got ? WaitResult::kObject0 : WaitResult::kTimeout;
}

}  // namespace

Handle CreateMutex(const char* name, bool initialOwner) {
  if (!name || !*name) {
    auto* m = new pthread_mutex_t;
    if (!InitMutex(m, false)) {
      delete m;
      return nullptr;
    }
    auto* obj = new MutexObject;
    obj->mutex = m;
    if (initialOwner) pthread_mutex_lock(m);
    return obj;
  }
  std::string shmName;
  if (!SharedName(name, &shmName)) return nullptr;
  bool existed = false;
  Mapping* mapping = AcquireMapping(shmName, true, &existed);
  if (!mapping) return nullptr;
  auto* obj = new MutexObject;
  obj->mutex = &mapping->block->mutex;
  obj->mapping = mapping;
  if (existed) {
    SetLastError(err::kAlreadyExists);
  } else {
    if (initialOwner && LockMutex(obj->mutex, kInfinite) == WaitResult::kFailed) {
      uint32_t code = GetLastError();
      CloseHandle(obj);
      SetLastError(code);
      return nullptr;
    }
    SetLastError(err::kSuccess);
  }
  return obj;
}

Handle OpenMutex(const char* name) {
  if (!name || !*name) {
    SetLastError(err::kInvalidParameter);
    return nullptr;
  }
  std::string shmName;
  if (!SharedName(name, &shmName)) return nullptr;
  bool existed = false;
  Mapping* mapping = AcquireMapping(shmName, false, &existed);
  if (!mapping) return nullptr;
  auto* obj = new MutexObject;
  obj->mutex = &mapping->block->mutex;
  obj->mapping = mapping;
  return obj;
}

bool ReleaseMutex(Handle mutex) {
  MutexObject* m = AsMutex(mutex);
  if (!m) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  int rc = pthread_mutex_unlock(m->mutex);
  if (rc == 0) return true;
  SetLastError(rc == EPERM ? err::kNotOwner : ErrorFromErrno(rc));
  return false;
}

Handle CreateEvent(bool manualReset, bool initialState) {
  return new EventObject(manualReset, initialState);
}

bool SetEvent(Handle event) {
  EventObject* e = AsEvent(event);
  if (!e) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(e->mu);
    e->signalled = true;
  }
  if (e->manualReset) {
    e->cv.notify_all();
  } else {
    e->cv.notify_one();
  }
  return true;
}

bool ResetEvent(Handle event) {
  EventObject* e = AsEvent(event);
  if (!e) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  std::lock_guard<std::mutex> lock(e->mu);
  e->signalled = false;
  return true;
}

WaitResult WaitForSingleObject(Handle handle, uint32_t ms) {
  if (MutexObject* m = AsMutex(handle)) return LockMutex(m->mutex, ms);
  if (EventObject* e = AsEvent(handle)) return WaitEvent(e, ms);
  SetLastError(err::kInvalidHandle);
  return WaitResult::kFailed;
}

bool CloseHandle(Handle handle) {
  if (MutexObject* m = AsMutex(handle)) {
    if (m->mapping) {
      ReleaseMapping(m->mapping);
    } else {
      DestroyUnnamed(m->mutex);
    }
    delete m;
    return true;
  }
  if (EventObject* e = AsEvent(handle)) {
    e->magic = 0;  // no new operations through this handle
    ReleaseEventRef(e);
    return true;
  }
  SetLastError(err::kInvalidHandle);
  return false;
}

}  // namespace ksp
