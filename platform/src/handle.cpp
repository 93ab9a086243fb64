// Mutexes and events behind handles.
//
// A mutex is a robust recursive pthread mutex: recursion and ownership per
// thread come from PTHREAD_MUTEX_RECURSIVE, and "abandoned" from robustness (the
// kernel marks a robust mutex whose owner thread or process ended, and the next
// locker gets EOWNERDEAD, makes the mutex consistent and owns it).
//
// A named mutex lives in a shared-memory object (a file on a memory file system)
// that holds a magic word, a layout size and a process-shared mutex. Names are
// private to the account: each account keeps its objects in a folder of its own
// where no other account can create entries, "/run/kestrum/<uid>" (made by the
// superuser at install, or by the account itself when it is the superuser), or,
// for an account that has none, "/dev/shm/kestrum-<uid>" (unless a tmpfiles
// entry makes its /run folder at boot: then a missing folder fails the call
// with 3 and an event, see ExpectedFolderMissing). The folder is opened
// without following links and checked before use (a folder, owned by the caller,
// writable by nobody else; the /run parent owned by the superuser and writable
// by nobody else); a folder that fails the check is never used, the call fails
// with 5. Every entry is then reached relative to the folder's descriptor. The
// object's file name is "<namespace>-mtx-<name>". The creator sets up an
// unnamed object (O_TMPFILE) completely and then links it under its name, so an
// object that has a name is always initialised: a creator that dies on the way
// leaves nothing behind, and openers never wait.
//
// Every process that uses an object keeps it open with a shared flock. The
// process that closes its last handle takes the lock exclusively when it can
// (no other process uses the object) and removes the name, so objects do not
// pile up. An object outlives its users when none of them gets to that step: a
// process killed or ending without closing its handles, or a waiter that closes
// last just after the holder died (the dying process still holds its shared
// lock for a moment after the kernel woke the waiter; such a waiter retries its
// removal briefly). Whoever next meets the name finds an object whose lock it
// can take exclusively: nobody uses it, so it is removed and made anew. An
// object another account put under this account's name is never used: it is
// removed where the file system allows it (the superuser may), else refused
// with 5. An object in use whose size, type or magic word is wrong is refused.
//
// A child made by fork() gets for each inherited object descriptor an open
// file description and shared lock of its own, made by the parent before the
// fork (see BeforeFork), so parent and child each keep the name while they use
// it, from the moment of the fork.
//
// An opener takes its shared lock and then checks that the name still leads to
// the object it opened. Within one process all handles of one name share one
// mapping, so a mutex always has one address here (the robust list of a thread
// links mutexes by address).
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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksp/error.h"
#include "ksp/eventlog.h"

namespace ksp {

namespace {

constexpr uint32_t kObjectMagic = 0x4B534F42;  // a live handle
constexpr uint32_t kSharedMagic = 0x4B534D58;  // an initialised shared mutex block
constexpr size_t kMaxNameLength = 200;
constexpr char kRunDir[] = "/run/kestrum";
constexpr char kShmDir[] = "/dev/shm";
// How long a waiter that saw the holder die waits, at its last close, for the
// dying process to let go of the object (polls of 1 ms).
constexpr int kDyingHolderPolls = 200;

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
  std::string key;   // the table's key
  std::string file;  // the object's name in the account's folder
  int dir = -1;      // the account's folder
  SharedBlock* block = nullptr;
  int handles = 0;
  int fd = -1;                         // open with a shared flock while the process uses the object
  std::atomic<bool> ownerDied{false};  // a wait here found the mutex abandoned
  bool inherited = false;  // fd's open file description is shared with the parent (see fork)
  int forkFd = -1;         // the child's description, made before a fork (see fork)
};

// A closed mutex's memory that a thread of ours still held at the close, with
// the object's descriptor (its shared lock keeps the name in place).
struct RetiredBlock {
  SharedBlock* block;
  int fd;
  int dir;
  std::string key;
  std::string file;
  bool inherited = false;
  int forkFd = -1;
};

struct MappingTable {
  std::mutex mu;
  std::map<std::string, Mapping*> byName;
  // Closed mutexes whose memory a thread of ours still held at the close.
  std::vector<RetiredBlock> retiredBlocks;
  std::vector<pthread_mutex_t*> retiredMutexes;
};

MappingTable* table_ = nullptr;

// fork() shares each object descriptor's open file description, and with it the
// flock, between parent and child: a child that closed its last handle would
// turn the parent's shared lock exclusive and remove the name while the parent
// still uses the object (and the reverse). So every inherited descriptor is
// given a description of its own, with its own shared lock, for the child. It
// is made in the parent before the fork, so that the child's claim on the name
// exists from the moment of the fork: a parent that closes its handle at once,
// before the child first runs, still sees the child as a user. The child swaps
// it in; the parent closes its copy. Where it cannot be made the child tries
// once more itself, and else keeps the descriptor marked inherited and never
// removes the name. The table's lock is held across the fork, so the table is
// whole in the child.
int NewDescription(int fd) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int own = open(self, O_RDWR | O_CLOEXEC);
  if (own < 0) return -1;
  if (flock(own, LOCK_SH | LOCK_NB) != 0) {
    close(own);
    return -1;
  }
  return own;
}

// In the child: takes the description made before the fork (or makes one).
void OwnDescription(int* fd, int* forkFd, bool* inherited) {
  int own = *forkFd;
  *forkFd = -1;
  if (own < 0) own = NewDescription(*fd);
  if (own < 0) {
    *inherited = true;
    return;
  }
  close(*fd);
  *fd = own;
}

void DropForkDescription(int* forkFd) {
  if (*forkFd >= 0) close(*forkFd);
  *forkFd = -1;
}

void BeforeFork() {
  table_->mu.lock();
  for (auto& entry : table_->byName) entry.second->forkFd = NewDescription(entry.second->fd);
  for (RetiredBlock& r : table_->retiredBlocks) r.forkFd = NewDescription(r.fd);
}
void AfterForkInParent() {
  for (auto& entry : table_->byName) DropForkDescription(&entry.second->forkFd);
  for (RetiredBlock& r : table_->retiredBlocks) DropForkDescription(&r.forkFd);
  table_->mu.unlock();
}
void AfterForkInChild() {
  for (auto& entry : table_->byName)
    OwnDescription(&entry.second->fd, &entry.second->forkFd, &entry.second->inherited);
  for (RetiredBlock& r : table_->retiredBlocks) OwnDescription(&r.fd, &r.forkFd, &r.inherited);
  table_->mu.unlock();
}

MappingTable& Mappings() {
  static MappingTable* table = [] {
    table_ = new MappingTable;  // outlives every static destructor
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    return table_;
  }();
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
  std::atomic<int> refs{1};    // the handle plus each wait in progress
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool state)
      : KernelObject(Kind::kEvent), manualReset(manual), signalled(state) {}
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

// Where a named object lives: the account's folder (a descriptor) and the
// object's file name in it. key tells objects of different accounts apart in a
// process whose effective uid changed.
struct ObjectName {
  int dir = -1;  // owned
  std::string file;
  std::string key;
};

// Opens the folder name under parent without following a link, making it (mode
// 0700) first when make is set, and checks it: a folder owned by the caller that
// nobody else may write to. -1 with errno ENOENT when it does not exist (and was
// not made); -1 with last error 5 set and errno EACCES when it fails the check.
int OpenAccountFolder(int parent, const char* name, bool make) {
  if (make && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    errno = EACCES;  // a link, or not a folder
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The files that may hold the boot-time entry making the accounts' folders,
// in the order systemd-tmpfiles reads them; KESTRUM_TMPFILES names another.
constexpr const char* kTmpfilesEntries[] = {
    "/etc/tmpfiles.d/kestrum.conf", "/run/tmpfiles.d/kestrum.conf",
    "/usr/local/lib/tmpfiles.d/kestrum.conf", "/usr/lib/tmpfiles.d/kestrum.conf"};

// True when a line of the tmpfiles entry text makes the folder path.
bool EntryMakes(const std::string& text, const std::string& path) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char type[16] = "", target[512] = "";
    if (std::sscanf(line.c_str(), " %15s %511s", type, target) != 2) continue;
    if ((type[0] == 'd' || type[0] == 'D') && path == target) return true;
  }
  return false;
}

// The tmpfiles entry that makes the folder path at boot ("" when none does).
std::string ExpectingEntry(const std::string& path) {
  std::vector<std::string> files;
  const char* own = std::getenv("KESTRUM_TMPFILES");
  if (own && *own) {
    files.emplace_back(own);
  } else {
    files.assign(std::begin(kTmpfilesEntries), std::end(kTmpfilesEntries));
  }
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < (1u << 20) && (n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (EntryMakes(text, path)) return file;
  }
  return "";
}

// An account whose folder under /run is expected (a tmpfiles entry makes it at
// boot) but missing never falls back to /dev/shm: that would split each name
// into two mutexes once the folder is back, and leave the names where any
// account can block them. Reported once per process; false then (last error 3).
bool ExpectedFolderMissing(const std::string& uid) {
  const std::string path = std::string(kRunDir) + "/" + uid;
  const std::string entry = ExpectingEntry(path);
  if (entry.empty()) return false;
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    const std::string first = "Kestrum Platform error: " + std::to_string(err::kPathNotFound);
    const std::string text = "The folder " + path +
                             " of this account's named mutexes is missing, " + "although " + entry +
                             " makes it at boot: named mutexes are refused " +
                             "until it is made again (systemd-tmpfiles --create " + entry + ")";
    (void)ReportEvent(kDefaultEventSource, kEventError, 0, kEventIdGeneral, {first, text});
  }
  SetLastError(err::kPathNotFound);
  return true;
}

// The account's folder for named objects (see the top); -1 with last error.
int AccountFolder() {
  const bool superuser = geteuid() == 0;
  const std::string uid = std::to_string(geteuid());
  // The superuser makes the parent (readable by all, whatever the umask) and
  // its own folder.
  if (superuser && mkdir(kRunDir, 0755) == 0) chmod(kRunDir, 0755);
  int run = open(kRunDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run >= 0) {
    struct stat st {};
    if (fstat(run, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      close(run);
      SetLastError(err::kAccessDenied);
      return -1;
    }
    int fd = OpenAccountFolder(run, uid.c_str(), superuser);
    const int openErrno = errno;
    close(run);
    if (fd >= 0) return fd;
    if (openErrno != ENOENT) {
      SetLastError(err::kAccessDenied);
      return -1;
    }
  } else if (errno != ENOENT && errno != EACCES) {  // EACCES: none there for this account
    SetLastError(err::kAccessDenied);
    return -1;
  }
  if (ExpectedFolderMissing(uid)) return -1;
  int shm = open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shm < 0) {
    FailWithErrno(errno);
    return -1;
  }
  const std::string own = "kestrum-" + uid;
  int fd = OpenAccountFolder(shm, own.c_str(), true);
  const int openErrno = errno;
  close(shm);
  if (fd < 0) SetLastError(openErrno == EACCES ? err::kAccessDenied : ErrorFromErrno(openErrno));
  return fd;
}

// Where a named mutex's object lives, or false (last error 123 for a bad name,
// 5 when the account's folder cannot be trusted).
bool SharedName(const char* name, ObjectName* out) {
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
  out->file = std::string(ns) + "-mtx-" + name;
  if (out->file.size() > 255) {  // NAME_MAX
    SetLastError(err::kInvalidName);
    return false;
  }
  out->key = std::to_string(geteuid()) + "/" + out->file;
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the name in dir still leads to the file open as fd.
bool NameLeadsTo(int dir, const std::string& file, int fd) {
  struct stat mine {
  }, named{};
  return fstat(fd, &mine) == 0 && fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(mine, named);
}

// Removes the object's name when no other process uses it. fd is ours, with a
// shared lock (released by the close that follows). ownerDied: a holder of the
// mutex died while this process waited for it; its process may still hold its
// shared lock for a moment, so the removal is retried for a while.
void RemoveIfUnused(int dir, const std::string& file, int fd, bool ownerDied = false) {
  for (int poll = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++poll) {
    if (!ownerDied || errno != EWOULDBLOCK || poll >= kDyingHolderPolls) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (NameLeadsTo(dir, file, fd)) unlinkat(dir, file.c_str(), 0);
}

// Makes an initialised object with the given name: set up unnamed, then linked
// into place. Null with *exists true when the name was taken meanwhile.
SharedBlock* CreateObject(const ObjectName& on, int* fdOut, bool* exists) {
  *exists = false;
  int fd = openat(on.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string temporary;
  if (fd < 0) {  // no unnamed files here: a private temporary name instead
    static std::atomic<unsigned> counter{0};
    temporary = ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd =
        openat(on.dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      FailWithErrno(errno);
      return nullptr;
    }
  }
  auto fail = [&](uint32_t error, void* mapped) -> SharedBlock* {
    if (mapped) munmap(mapped, sizeof(SharedBlock));
    if (!temporary.empty()) unlinkat(on.dir, temporary.c_str(), 0);
    close(fd);
    SetLastError(error);
    return nullptr;
  };
  if (fchmod(fd, 0600) != 0) return fail(ErrorFromErrno(errno), nullptr);
  // The pages are reserved before they are touched: a sparse object on a full
  // file system would fault (SIGBUS) at the first write through the mapping.
  if (const int rc = posix_fallocate(fd, 0, sizeof(SharedBlock)); rc != 0)
    return fail(ErrorFromErrno(rc), nullptr);
  void* p = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(ErrorFromErrno(errno), nullptr);
  auto* block = static_cast<SharedBlock*>(p);
  block->layoutSize = sizeof(SharedBlock);
  if (!InitMutex(&block->mutex, true)) return fail(GetLastError(), p);
  block->magic.store(kSharedMagic, std::memory_order_release);
  // Locked before it has a name, so no closing process can remove it under us.
  if (flock(fd, LOCK_SH) != 0) return fail(ErrorFromErrno(errno), p);
  int rc;
  if (temporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    rc = linkat(AT_FDCWD, self.c_str(), on.dir, on.file.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = linkat(on.dir, temporary.c_str(), on.dir, on.file.c_str(), 0);
    unlinkat(on.dir, temporary.c_str(), 0);
    temporary.clear();
  }
  if (rc != 0) {
    *exists = errno == EEXIST;
    return fail(ErrorFromErrno(errno), p);
  }
  *fdOut = fd;
  return block;
}

enum class Found { kMapped, kGone, kLeftover, kRefused };

// Removes an entry found under a name in the account's folder that is not an
// object of the account (another account's file, a link, a special file): only
// the superuser could have put it there, and only it may remove it. Otherwise
// the call fails with 5.
bool RemoveForeign(const ObjectName& on) {
  struct stat st {};
  if (fstatat(on.dir, on.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) return false;
  return unlinkat(on.dir, on.file.c_str(), 0) == 0 || errno == ENOENT;
}

// Checks and maps an object another process made; fd holds our shared lock.
Found MapExisting(const ObjectName& on, int fd, SharedBlock** out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    FailWithErrno(errno);
    return Found::kRefused;
  }
  if (!NameLeadsTo(on.dir, on.file, fd))
    return Found::kGone;  // removed (or replaced) between our open and our lock
  if (st.st_mode & S_IWOTH) {
    SetLastError(err::kAccessDenied);
    return Found::kRefused;
  }
  if (st.st_size == 0) return Found::kLeftover;
  if (st.st_size != static_cast<off_t>(sizeof(SharedBlock))) {
    SetLastError(err::kInvalidHandle);
    return Found::kRefused;
  }
  void* p = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    FailWithErrno(errno);
    return Found::kRefused;
  }
  auto* block = static_cast<SharedBlock*>(p);
  const uint32_t magic = block->magic.load(std::memory_order_acquire);
  if (magic == kSharedMagic && block->layoutSize == sizeof(SharedBlock)) {
    *out = block;
    return Found::kMapped;
  }
  munmap(p, sizeof(SharedBlock));
  if (magic == 0) return Found::kLeftover;
  SetLastError(err::kInvalidHandle);
  return Found::kRefused;
}

// Finds or maps the named object in the account's folder (on.dir, whose
// descriptor the mapping takes over on success). create: make it when missing.
// *existed tells whether it was there already. Null with last error on failure.
Mapping* AcquireMapping(ObjectName& on, bool create, bool* existed) {
  MappingTable& table = Mappings();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.byName.find(on.key);
  if (it != table.byName.end()) {
    ++it->second->handles;
    *existed = true;
    return it->second;
  }
  on.dir = AccountFolder();
  if (on.dir < 0) return nullptr;
  struct DirCloser {
    ObjectName& on;
    ~DirCloser() {
      if (on.dir >= 0) close(on.dir);
    }
  } closer{on};
  SharedBlock* block = nullptr;
  int fd = -1;
  for (int attempt = 0; attempt < 200 && !block; ++attempt) {
    fd = openat(on.dir, on.file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        FailWithErrno(errno);
        close(fd);
        return nullptr;
      }
      if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        fd = -1;
        errno = EACCES;
      }
    }
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM || errno == ELOOP) {
        // Not ours (another account's object, a link or a special file).
        if (RemoveForeign(on)) continue;
        SetLastError(err::kAccessDenied);
        return nullptr;
      }
      if (errno != ENOENT) {
        FailWithErrno(errno);
        return nullptr;
      }
      if (!create) {
        SetLastError(err::kFileNotFound);
        return nullptr;
      }
      bool taken = false;
      block = CreateObject(on, &fd, &taken);
      if (!block && !taken) return nullptr;
      *existed = false;
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody uses it: a leftover of a process that did not close it. Removed
      // (when the name still leads to it) and made anew.
      if (NameLeadsTo(on.dir, on.file, fd)) unlinkat(on.dir, on.file.c_str(), 0);
      close(fd);
      fd = -1;
      continue;
    }
    if (flock(fd, LOCK_SH) != 0) {
      FailWithErrno(errno);
      close(fd);
      return nullptr;
    }
    Found found = MapExisting(on, fd, &block);
    if (found == Found::kMapped) {
      *existed = true;
      break;
    }
    if (found == Found::kLeftover) {
      // Nobody can use an object that was never initialised: remove it (when no
      // other process is at the same step) and make it anew.
      RemoveIfUnused(on.dir, on.file, fd);
    }
    const uint32_t saved = GetLastError();
    close(fd);
    fd = -1;
    if (found == Found::kRefused) {
      SetLastError(saved);
      return nullptr;
    }
    if (found == Found::kLeftover) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!block) {
    SetLastError(err::kFileNotFound);
    return nullptr;
  }
  auto* m = new Mapping{on.key, on.file, on.dir, block, 1, fd};
  on.dir = -1;  // the mapping's now
  // The shared lock is what keeps the object; the descriptor need not block.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  table.byName.emplace(m->key, m);
  return m;
}

// Frees retired mutexes nobody here holds any more. With table.mu held.
void ReclaimRetired(MappingTable& table) {
  auto& blocks = table.retiredBlocks;
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (HeldInThisProcess(&it->block->mutex)) {
      ++it;
    } else {
      munmap(it->block, sizeof(SharedBlock));
      if (!it->inherited && table.byName.find(it->key) == table.byName.end())
        RemoveIfUnused(it->dir, it->file, it->fd);
      close(it->fd);
      close(it->dir);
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
  table.byName.erase(m->key);
  // A thread of ours still holding it keeps the mapping alive (see the top).
  if (HeldInThisProcess(&m->block->mutex)) {
    table.retiredBlocks.push_back(
        RetiredBlock{m->block, m->fd, m->dir, m->key, m->file, m->inherited});
  } else {
    munmap(m->block, sizeof(SharedBlock));
    if (!m->inherited)
      RemoveIfUnused(m->dir, m->file, m->fd, m->ownerDied.load(std::memory_order_relaxed));
    close(m->fd);
    close(m->dir);
  }
  delete m;
}

void DestroyUnnamed(pthread_mutex_t* m);

// Drops one reference; the last one (the handle closed and no wait left in
// progress) lets go of the mutex's memory.
void ReleaseMutexRef(MutexObject* m) {
  if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (m->mapping) {
    ReleaseMapping(m->mapping);
  } else {
    DestroyUnnamed(m->mutex);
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
  ObjectName on;
  if (!SharedName(name, &on)) return nullptr;
  bool existed = false;
  Mapping* mapping = AcquireMapping(on, true, &existed);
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
  ObjectName on;
  if (!SharedName(name, &on)) return nullptr;
  bool existed = false;
  Mapping* mapping = AcquireMapping(on, false, &existed);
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
  if (MutexObject* m = AsMutex(handle)) {
    // A free mutex is taken at once, without bookkeeping; a wait that may block
    // holds a reference, so that a close meanwhile leaves the mutex's memory to
    // the last waiter.
    WaitResult r = LockMutex(m->mutex, 0);
    const bool blocks = r == WaitResult::kTimeout && ms != 0;
    if (blocks) {
      m->refs.fetch_add(1, std::memory_order_relaxed);
      r = LockMutex(m->mutex, ms);
    }
    if (r == WaitResult::kAbandoned && m->mapping)
      m->mapping->ownerDied.store(true, std::memory_order_relaxed);
    if (blocks) ReleaseMutexRef(m);
    return r;
  }
  if (EventObject* e = AsEvent(handle)) return WaitEvent(e, ms);
  SetLastError(err::kInvalidHandle);
  return WaitResult::kFailed;
}

bool CloseHandle(Handle handle) {
  if (MutexObject* m = AsMutex(handle)) {
    m->magic = 0;  // no new operations through this handle
    ReleaseMutexRef(m);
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
