// Hive files, their connection pools and the per-thread read cache (see
// registry_cache.h).
#include "registry_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ksp/case_fold.h"
#include "ksp/error.h"
#include "ksp/eventlog.h"
#include "ksp/time.h"

namespace ksp::reg::cache {
namespace {

using store::Conn;
using store::IsBusy;
using store::kBusyRetries;
using store::kRetry;

constexpr size_t kMaxCacheEntries = 8192;  // per thread and hive
constexpr size_t kMaxCachedValueBytes = 4096;
constexpr int kWalIndexRegion = 32768;  // the size SQLite maps the index in

// Folds eight name bytes to upper case: ASCII words by arithmetic, others by
// the table.
inline uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if ((w & kHigh) == 0) {
    const uint64_t fromA = w + 0x1F1F1F1F1F1F1F1Full;  // high bit: byte >= 'a'
    const uint64_t pastZ = w + 0x0505050505050505ull;  // high bit: byte > 'z'
    return w ^ (((fromA & ~pastZ) & kHigh) >> 2);
  }
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t b = kCp1252Upper[(w >> (8 * i)) & 0xFF];
    out |= b << (8 * i);
  }
  return out;
}

inline uint64_t Word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The last bytes of s from offset i (fewer than 8), zero-padded. A string of 8
// bytes or more gives them by one load of its last 8 bytes.
inline uint64_t Tail(std::string_view s, size_t i) {
  const size_t n = s.size() - i;
  if (s.size() >= 8) return Word(s.data() + s.size() - 8) >> (8 * (8 - n));
  uint64_t w = 0;
  for (size_t k = 0; k < n; ++k)
    w |= static_cast<uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
  return w;
}

std::atomic<uint64_t> g_nextInstance{0};

void Reset(ThreadHive& th) {
  th.aliases[0].clear();
  th.aliases[1].clear();
  th.keys.clear();
  th.entries = 0;
  th.instance = g_nextInstance.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Starts the cache over when it could not take n more entries.
void MakeRoom(ThreadHive& th, size_t n) {
  if (th.entries + n <= kMaxCacheEntries) return;
  const Stamp keep = th.stamp;
  Reset(th);
  th.stamp = keep;
}

// Brings the thread's cache up to the hive's current state.
void Refresh(ThreadHive& th) {
  if (!th.file->Watched()) {
    Reset(th);  // nothing can be trusted from one call to the next
    return;
  }
  Stamp now;
  th.file->ReadStamp(&now);
  if (th.instance == 0 || !(now == th.stamp)) {
    Reset(th);
    th.stamp = now;
  }
}

// Per-thread state of the read path. It lives on the heap behind a plain
// pointer and is freed by a pthread key destructor, so code that runs while the
// thread ends (a module's thread detach, which may read settings) still finds
// it; a use after it was freed simply makes a new one, freed in the next round.
struct ThreadScratch {
  std::string hivePath;
  ThreadHive hives[2];
  CachedValue value;
};

thread_local ThreadScratch* t_scratch = nullptr;

void FreeScratch(void* p) {
  delete static_cast<ThreadScratch*>(p);
  t_scratch = nullptr;
}

ThreadScratch& Scratch() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, FreeScratch);
    return k;
  }();
  if (!t_scratch) {
    t_scratch = new ThreadScratch();
    pthread_setspecific(key, t_scratch);
  }
  return *t_scratch;
}

// ---------------------------------------------------------------------------
// The process's hives

struct State {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<HiveFile>> hives;
  // Hives opened before a fork(), and hive files whose name came to lead to
  // another file: never used again, never closed (closing a SQLite connection
  // inherited from the parent could disturb the parent; see Forget).
  std::vector<std::shared_ptr<HiveFile>> abandoned;
  bool forked = false;
  // Advanced whenever hives leave the table (and after fork()), so that the
  // per-thread views are dropped.
  std::atomic<uint64_t> epoch{1};
};

State& S() {
  // Never destroyed: modules may read settings while the process exits.
  static State* s = [] {
    auto* st = new State();
    pthread_atfork([] { S().mu.lock(); }, [] { S().mu.unlock(); },
                   [] {
                     S().forked = true;
                     S().epoch.fetch_add(1);
                     S().mu.unlock();
                   });
    return st;
  }();
  return *s;
}

// Makes a new hive at path: its missing folders with dirMode, then the hive
// under a temporary name beside it, linked into place once its tables are
// written. 0 also when another process made the hive meanwhile.
uint32_t MakeHiveFile(const std::string& path, mode_t fileMode, mode_t dirMode) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), dirMode) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  }
  std::string temp = path + ".new-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  fchmod(fd, fileMode);  // whatever the umask
  close(fd);
  uint32_t st = 0;
  {
    auto c = Conn::Open(temp, &st);
    if (c) st = c->InitSchema();
  }  // closed: the new hive is whole in its main file, with no -wal or -shm
  if (st == 0 && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    st = ErrorFromErrno(errno);
  unlink(temp.c_str());
  unlink((temp + "-wal").c_str());
  unlink((temp + "-shm").c_str());
  return st;
}

// What is at a hive's name, followed through links: 0 for a regular file
// that may be a hive, 1009 for anything else (a folder, a FIFO, a socket, a
// device, a file of no bytes, a file cut short of a whole page), or the
// failure to look. Nothing is opened before the name is known to be a regular
// file, and the open cannot block, should a FIFO take its place meanwhile.
uint32_t CheckHiveFileType(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return ErrorFromErrno(errno);
  // Where a hive was, an empty file is damage: taking it as a new hive would
  // run everything on defaults.
  if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return err::kBadDatabase;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  unsigned char header[100];
  uint32_t st = 0;
  if (fstat(fd, &sb) != 0) {
    st = ErrorFromErrno(errno);
  } else if (!S_ISREG(sb.st_mode) || sb.st_size == 0) {
    st = err::kBadDatabase;
  } else {
    const ssize_t n = pread(fd, header, sizeof header, 0);
    if (n < 0) {
      st = ErrorFromErrno(errno);
    } else if (n == static_cast<ssize_t>(sizeof header) &&
               std::memcmp(header, "SQLite format 3", 16) == 0) {
      // A database file holds whole pages: one that ends inside a page was
      // cut short, and what the cut took would read as missing keys and
      // values rather than as damage.
      uint32_t pageSize = static_cast<uint32_t>(header[16]) << 8 | header[17];
      if (pageSize == 1) pageSize = 65536;
      if (pageSize >= 512 && static_cast<uint64_t>(sb.st_size) % pageSize != 0)
        st = err::kBadDatabase;
    }
    // Anything else is judged by SQLite (CheckAdoptable).
  }
  close(fd);
  return st;
}

}  // namespace

// Where a variable sits in the environment tells whether it changed. glibc's
// setenv, putenv and unsetenv never write into an entry's text: a new value is
// a new entry put in the variable's slot, a new variable is added after the
// last entry (the array may move), and unsetenv moves the later entries down.
// So a variable that was set is unchanged while environ is the same array and
// the same entry sits in its slot with the same text (the text is compared too,
// for a putenv string edited in place); one that was unset is still unset while
// environ is the same array and still ends after the same last entry. Every
// slot read lies within the array as it was when the variable was read.
const char* EnvWatch::Read(const char* name) {
  const size_t n = std::strlen(name);
  env_ = environ;
  found_ = false;
  text_.clear();
  size_t i = 0;
  for (; env_ && env_[i]; ++i) {
    if (std::strncmp(env_[i], name, n) == 0 && env_[i][n] == '=') {
      found_ = true;
      slot_ = i;
      entry_ = env_[i];
      text_.assign(entry_);
      return entry_ + n + 1;
    }
  }
  slot_ = i;
  entry_ = i ? env_[i - 1] : nullptr;
  return nullptr;
}

bool EnvWatch::Unchanged() const {
  char** env = environ;
  if (env != env_) return false;
  if (!env) return true;  // still no environment at all
  if (found_) return env[slot_] == entry_ && std::strcmp(entry_, text_.c_str()) == 0;
  return (slot_ == 0 || env[slot_ - 1] == entry_) && env[slot_] == nullptr;
}

bool HivePath(Hive hive, std::string* scratch, std::string_view* out, HiveWatch* watch) {
  auto read = [&](const char* name, EnvWatch* w) {
    return watch ? w->Read(name) : std::getenv(name);
  };
  if (watch) {
    watch->usesHome = false;
    watch->stable = true;
  }
  if (hive == Hive::kLocalMachine) {
    const char* e = read("KESTRUM_REGISTRY", watch ? &watch->primary : nullptr);
    *out = (e && *e) ? e : "/var/lib/kestrum/registry.db";
    return true;
  }
  const char* e = read("KESTRUM_USER_REGISTRY", watch ? &watch->primary : nullptr);
  if (e && *e) {
    *out = e;
    return true;
  }
  if (watch) watch->usesHome = true;
  const char* home = read("HOME", watch ? &watch->home : nullptr);
  if (home && *home) {
    scratch->assign(home);
  } else {
    if (watch) watch->stable = false;  // the user database is asked each time
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir ||
        !*res->pw_dir)
      return false;
    scratch->assign(res->pw_dir);
  }
  scratch->append("/.kestrum/registry.db");
  *out = *scratch;
  return true;
}

namespace {

std::shared_ptr<HiveFile> OpenHive(Hive hive, const std::string& path, bool create,
                                   uint32_t* status) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.forked) {
    for (auto& [p, h] : s.hives) s.abandoned.push_back(std::move(h));
    s.hives.clear();
    s.forked = false;
  }
  auto it = s.hives.find(path);
  if (it != s.hives.end()) return it->second;
  // Hive files that were removed (the temporary hives of earlier tests) are
  // closed once no operation uses them.
  bool dropped = false;
  for (auto i = s.hives.begin(); i != s.hives.end();) {
    if (access(i->first.c_str(), F_OK) != 0) {
      i = s.hives.erase(i);
      dropped = true;
    } else {
      ++i;
    }
  }
  if (dropped) s.epoch.fetch_add(1);
  auto h = std::make_shared<HiveFile>(hive, path);
  const bool machine = hive == Hive::kLocalMachine;
  *status = h->Init(machine ? 0660 : 0600, machine ? 0770 : 0700, create);
  if (*status) {
    if (IsHiveFailure(*status)) ReportUnusable(hive, path, *status);
    return nullptr;
  }
  s.hives.emplace(path, h);
  return h;
}

// Takes a hive file whose name no longer leads to it out of the table, so that
// every thread drops it and the next use opens the file named now. Its
// connections are never closed: SQLite's last close of a database removes the
// "-wal" and "-shm" files by name, which are now those of the new hive.
void Forget(const std::shared_ptr<HiveFile>& h) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.hives.find(h->path());
  if (it == s.hives.end() || it->second != h) return;  // forgotten already
  s.abandoned.push_back(std::move(it->second));
  s.hives.erase(it);
  s.epoch.fetch_add(1);
}

// The thread's view of the hive the environment names now. always: check the
// file's identity now, not only when the last check is kIdentityCheckMs old.
// create: a missing hive file is made (writes only).
ThreadHive* View(Hive hive, uint32_t* status, bool always = false, bool create = false) {
  *status = 0;
  ThreadScratch& sc = Scratch();
  ThreadHive& th = sc.hives[hive == Hive::kLocalMachine ? 0 : 1];
  const uint64_t epoch = S().epoch.load(std::memory_order_acquire);
  // The common case: the same file, named by an unchanged environment.
  if (th.named && th.file && th.epoch == epoch && th.watch.Unchanged()) {
    // Even the coarse clock costs a fair part of a cached read: it is read
    // only at every kIdentityCheckOpens-th open.
    if (!always && (++th.opens % kIdentityCheckOpens) != 0) return &th;
    const uint64_t now = CoarseMonotonicMs();
    if (!always && now - th.checkedMs < kIdentityCheckMs) return &th;
    th.checkedMs = now;
    if (th.file->StillNamed()) return &th;
    Forget(th.file);
    return View(hive, status, false, create);
  }
  th.named = false;
  std::string_view path;
  if (!HivePath(hive, &sc.hivePath, &path, &th.watch)) {
    *status = err::kPathNotFound;
    return nullptr;
  }
  if (!(th.file && th.epoch == epoch && th.path == path)) {
    std::string key(path);
    std::shared_ptr<HiveFile> h;
    for (int pass = 0; pass < 2; ++pass) {
      h = OpenHive(hive, key, create, status);
      if (!h) return nullptr;
      if (h->StillNamed()) break;
      Forget(h);  // the process's entry for a file since replaced
    }
    if (h != th.file) {
      th.file = std::move(h);
      th.instance = 0;  // a new file: the cache starts over
    }
    th.path = std::move(key);
    th.epoch = S().epoch.load(std::memory_order_acquire);
    th.checkedMs = CoarseMonotonicMs();
  } else if (always && !th.file->StillNamed()) {
    Forget(th.file);
    return View(hive, status, false, create);  // the branch above opens the file named now
  }
  th.named = true;
  return &th;
}

}  // namespace

// ---------------------------------------------------------------------------

size_t FoldHash::operator()(std::string_view s) const {
  uint64_t h = 0x243F6A8885A308D3ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) h = (h ^ FoldWord(Word(s.data() + i))) * 0x9E3779B97F4A7C15ull;
  if (i < s.size()) h = (h ^ FoldWord(Tail(s, i))) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29) ^ (h >> 47));
}

size_t ExactHash::operator()(std::string_view s) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t a = 0x243F6A8885A308D3ull ^ s.size(), b = 0x13198A2E03707344ull;
  const char* p = s.data();
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    a = (a ^ Word(p + i)) * kMul;
    b = (b ^ Word(p + i + 8)) * kMul;
  }
  if (i + 8 <= s.size()) {
    a = (a ^ Word(p + i)) * kMul;
    i += 8;
  }
  if (i < s.size()) b = (b ^ Tail(s, i)) * kMul;
  const uint64_t h = a ^ (b >> 1) ^ (b << 63);
  return static_cast<size_t>(h ^ (h >> 29) ^ (h >> 47));
}

bool FoldEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  // Mostly a name is looked up as it was first spelt: compare the bytes, and
  // fold only the words that differ.
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    const uint64_t x = Word(a.data() + i), y = Word(b.data() + i);
    if (x != y && FoldWord(x) != FoldWord(y)) return false;
  }
  if (i < a.size()) {
    const uint64_t x = Tail(a, i), y = Tail(b, i);
    if (x != y && FoldWord(x) != FoldWord(y)) return false;
  }
  return true;
}

uint32_t HiveFile::Init(mode_t fileMode, mode_t dirMode, bool create) {
  const bool machine = hive_ == Hive::kLocalMachine;
  struct stat sb;
  if (lstat(path_.c_str(), &sb) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return ErrorFromErrno(errno);
    // Nothing at the name. The user's hive is made by the user's first write
    // and read as empty until then. The machine hive is made once, by the
    // installer or the registry editor (CreateHive); after that it is the
    // configuration, and its absence (deleted, or its folder not mounted) is
    // a configuration that cannot be read, never an empty one.
    if (!create) return machine ? err::kPathNotFound : err::kFileNotFound;
    if (uint32_t st = MakeHiveFile(path_, fileMode, dirMode)) return st;
  } else if (S_ISLNK(sb.st_mode) && stat(path_.c_str(), &sb) != 0) {
    // A link that leads nowhere (its volume not mounted, its target gone) is
    // damage, never made into a hive: a file made through it would be one the
    // link's volume hides once mounted.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return err::kBadDatabase;
    return ErrorFromErrno(errno);
  }
  if (uint32_t st = CheckHiveFileType(path_)) {
    // Gone since the look above: as absent.
    return st == err::kFileNotFound && machine ? err::kPathNotFound : st;
  }
  // Another program's database is refused before anything is written to it,
  // and the look leaves it as it was, its -wal included.
  if (uint32_t st = store::Conn::CheckAdoptable(path_)) return st;
  uint32_t st = 0;
  auto c = Conn::Open(path_, &st);
  if (!c) return st;
  // The file just opened (a file made anew between the open and this stat is
  // only noticed as a change later, which does no harm).
  if (stat(path_.c_str(), &sb) == 0) {
    device_ = sb.st_dev;
    inode_ = sb.st_ino;
  }
  st = c->InitSchema();
  if (st) return st;
  st = c->Prepare();
  if (st) return st;
  // A read maps the WAL index of the watching connection; its first region
  // starts with the header every commit rewrites.
  store::KeyRow root;
  for (int attempt = 0; attempt < kBusyRetries && (st = c->FindKey("", &root)) == kRetry; ++attempt)
    usleep(1000);
  if (st) return st == kRetry ? err::kTimeout : st;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(c->db(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file && file->pMethods && file->pMethods->iVersion >= 2 && file->pMethods->xShmMap) {
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) == SQLITE_OK && region)
      header_ = const_cast<const uint64_t*>(static_cast<volatile uint64_t*>(region));
  }
  watch_ = std::move(c);
  return 0;
}

bool HiveFile::StillNamed() const {
  struct stat sb;
  return stat(path_.c_str(), &sb) == 0 && sb.st_dev == device_ && sb.st_ino == inode_;
}

HiveFile::Lease HiveFile::Take(uint32_t* status) {
  {
    std::lock_guard<std::mutex> g(poolMu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      *status = 0;
      return Lease(this, std::move(c));
    }
  }
  auto c = Conn::Open(path_, status);
  if (c) {
    *status = c->Prepare();
    if (*status) c.reset();
  }
  return Lease(this, std::move(c));
}

void HiveFile::Return(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> g(poolMu_);
  if (idle_.size() < 16) idle_.push_back(std::move(c));
}

uint32_t HiveFile::Write(const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  Lease c = Take(&st);
  if (!c) return st;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    int rc = c->Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
      if (IsBusy(rc)) continue;
      return store::FromSqlite(c->db(), rc);
    }
    st = body(*c);
    if (st == 0) {
      rc = c->Exec("COMMIT");
      if (rc == SQLITE_OK) return 0;
      st = c->Status(rc);
    }
    c->Exec("ROLLBACK");
    if (st != kRetry) return st;
  }
  return err::kTimeout;
}

uint32_t HiveFile::Read(const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    Lease c = Take(&st);
    if (c) st = body(*c);
    if (st == kRetry) {
      usleep(1000);
      continue;
    }
    if (IsHiveFailure(st)) ReportUnusable(hive_, path_, st);
    return st;
  }
  return err::kTimeout;
}

bool IsHiveFailure(uint32_t status) {
  switch (status) {
    case 0:
    case err::kFileNotFound:
    case err::kInvalidParameter:
    case err::kMoreData:
    case err::kNoMoreItems:
    case err::kKeyDeleted:
    case kRetry:
      return false;
    default:
      return true;
  }
}

void ReportUnusable(Hive hive, const std::string& path, uint32_t status) {
  static std::mutex mu;
  static auto* reported = new std::vector<std::string>();  // never freed: used at exit
  {
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& p : *reported)
      if (p == path) return;
    reported->push_back(path);
  }
  const uint32_t lastError = GetLastError();
  const char* name = hive == Hive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  const std::string first = std::string(kRegistryEventTitle) + " error: " + std::to_string(status);
  const std::string text = std::string("The registry hive ") + name + " (" + path +
                           ") cannot be read: " + ErrorMessage(status) + " (" +
                           std::to_string(status) +
                           "). Settings kept there are not read; what needs them fails.";
  (void)ReportEvent(kDefaultEventSource, kEventError, 0, kEventIdGeneral, {first, text});
  SetLastError(lastError);
}

std::shared_ptr<HiveFile> GetHive(Hive hive, uint32_t* status, bool create) {
  ThreadHive* th = View(hive, status, true, create);
  return th ? th->file : nullptr;
}

ThreadHive* Current(Hive hive, uint32_t* status) {
  ThreadHive* th = View(hive, status);
  if (th) Refresh(*th);
  return th;
}

ThreadHive* Hinted(Hive hive, uint64_t instance) {
  if (instance == 0 || t_scratch == nullptr) return nullptr;
  ThreadHive& th = t_scratch->hives[hive == Hive::kLocalMachine ? 0 : 1];
  if (th.instance != instance || !th.file) return nullptr;
  if (th.epoch != S().epoch.load(std::memory_order_acquire)) return nullptr;
  Refresh(th);
  return th.instance == instance ? &th : nullptr;
}

KeyEntry* FindKey(ThreadHive& th, std::string_view path, uint32_t* status) {
  *status = 0;
  auto it = th.keys.find(path);
  if (it != th.keys.end()) return &it->second;
  KeyEntry e;
  store::KeyRow row;
  uint32_t st = th.file->Read([&](Conn& c) { return c.FindKey(path, &row); });
  if (st != 0 && st != err::kFileNotFound) {
    *status = st;
    return nullptr;
  }
  e.status = st;
  e.id = row.id;
  MakeRoom(th, 1);  // a full cache starts over
  ++th.entries;
  return &th.keys.emplace(std::string(path), std::move(e)).first->second;
}

const Alias* AddAlias(ThreadHive& th, std::string_view given, bool redirected, std::string resolved,
                      uint32_t* status) {
  MakeRoom(th, 2);  // the key and its alias fit without starting over between them
  KeyEntry* e = FindKey(th, resolved, status);
  if (!e) return nullptr;
  ++th.entries;
  Alias a{e, std::make_shared<const std::string>(std::move(resolved))};
  return &th.aliases[redirected ? 1 : 0]
              .insert_or_assign(std::string(given), std::move(a))
              .first->second;
}

uint32_t GetValue(ThreadHive& th, KeyEntry& key, std::string_view name, const CachedValue** out) {
  auto it = key.values.find(name);
  if (it != key.values.end()) {
    *out = &it->second;
    return 0;
  }
  CachedValue& v = Scratch().value;
  std::string fname = store::Fold(name);
  uint32_t st = th.file->Read([&](Conn& c) -> uint32_t {
    store::Use u(c.S(Conn::kGetValue));
    u.Int(1, key.id).Text(2, fname);
    int rc = u.Step();
    if (rc == SQLITE_ROW) {
      v.status = 0;
      v.type = static_cast<uint32_t>(u.ColInt(0));
      v.data = u.ColBlob(1);
      return 0;
    }
    if (rc == SQLITE_DONE) {
      v.status = err::kFileNotFound;
      v.type = 0;
      v.data.clear();
      return 0;
    }
    return c.Status(rc);
  });
  if (st) return st;
  if (v.data.size() <= kMaxCachedValueBytes && th.entries < kMaxCacheEntries) {
    ++th.entries;
    *out = &key.values.emplace(std::string(name), v).first->second;
  } else {
    *out = &v;
  }
  return 0;
}

}  // namespace ksp::reg::cache
