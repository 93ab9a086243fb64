// The registry on SQLite.
//
// A hive is one SQLite database in WAL mode:
//   keys(id, parent, name, path, protected)  one row per key; the root has id 1
//                                            and the empty path; "path" is the
//                                            full path in its created case
//   vals(key, name, type, data)              one row per value
// Names and paths use COLLATE NOCASE (ASCII-only folding, as the registry
// compares names). Every write is one IMMEDIATE transaction.
//
// Reads are on the hot paths of the modules (settings are read per call), so
// each process keeps a cache of the values it has read, per hive. Beside each
// hive lies "<hive>.gen", an 8-byte counter mapped shared into every process
// that uses the hive; every committed write increments it, and a cache whose
// counter differs from the file's is dropped. An unchanged hive is therefore
// served from memory, and a write is seen by every process as soon as the
// writing call returns.
//
// Connections are pooled per hive file (never shared by two threads at once).
// The hive's file is chosen by the environment at each call, so a process may
// switch hives; after fork() the child opens its own connections (SQLite
// connections must not cross fork()).
#include "ksp/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ksp/error.h"

namespace ksp::reg {
namespace {

constexpr size_t kMaxNameLength = 255;       // a key name component
constexpr size_t kMaxDepth = 512;            // components of a key path
constexpr size_t kMaxValueNameLength = 16383;
constexpr uint32_t kMaxValueBytes = 16u << 20;
constexpr size_t kMaxCacheEntries = 8192;
constexpr size_t kMaxCachedValueBytes = 4096;
constexpr int kBusyTimeoutMs = 10000;
constexpr int kBusyRetries = 5;
constexpr uint32_t kRetry = 0xFFFFFFFFu;  // internal: the transaction met SQLITE_BUSY
constexpr int kApplicationId = 0x4B535247;  // "KSRG"
constexpr int kSchemaVersion = 1;

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void AppendLower(std::string* out, std::string_view s) {
  size_t at = out->size();
  out->resize(at + s.size());
  char* d = out->data() + at;
  for (size_t i = 0; i < s.size(); ++i) d[i] = Lower(s[i]);
}

// "\" separated components; leading, trailing and doubled separators dropped.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Normalise(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::string_view c : Components(path)) {
    if (!out.empty()) out.push_back('\\');
    out.append(c);
  }
  return out;
}

// 0, or 87 for a path the registry cannot hold.
uint32_t CheckPath(std::string_view path) {
  size_t depth = 0, length = 0;
  for (char c : path) {
    if (c == '\\') {
      length = 0;
      continue;
    }
    if (c == '\0') return err::kInvalidParameter;
    if (length++ == 0 && ++depth > kMaxDepth) return err::kInvalidParameter;
    if (length > kMaxNameLength) return err::kInvalidParameter;
  }
  return 0;
}

// True when the path has no leading, trailing or doubled separator.
bool IsNormalised(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

uint32_t CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueNameLength || name.find('\0') != std::string_view::npos)
    return err::kInvalidParameter;
  return 0;
}

uint32_t FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return err::kTimeout;
    case SQLITE_FULL: return err::kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return err::kAccessDenied;
    case SQLITE_NOMEM: return err::kNotEnoughMemory;
    case SQLITE_TOOBIG: return err::kInvalidParameter;
    case SQLITE_CANTOPEN:
      if (db && (sqlite3_system_errno(db) == EACCES || sqlite3_system_errno(db) == EPERM))
        return err::kAccessDenied;
      return err::kBadDatabase;
    default: return err::kBadDatabase;
  }
}

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// ---------------------------------------------------------------------------
// Connections

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  int Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Binds and resets a statement for one use.
class Use {
 public:
  explicit Use(const Stmt& st) : s_(st.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Use& Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& Blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  int64_t ColInt(int i) const { return sqlite3_column_int64(s_, i); }
  std::string ColText(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::string ColBlob(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return (p && n > 0) ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                        : std::string();
  }

 private:
  sqlite3_stmt* s_;
};

struct KeyRow {
  int64_t id = 0;
  std::string path;
  bool isProtected = false;
};

class Conn {
 public:
  ~Conn() {
    // Statements first, then the database.
    stmts_.clear();
    sqlite3_close_v2(db_);
  }

  static std::unique_ptr<Conn> Open(const std::string& file, uint32_t* status) {
    auto c = std::unique_ptr<Conn>(new Conn());
    int rc = sqlite3_open_v2(file.c_str(), &c->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *status = FromSqlite(c->db_, rc);
      return nullptr;
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
    c->Exec("PRAGMA synchronous=NORMAL");
    *status = 0;
    return c;
  }

  sqlite3* db() const { return db_; }

  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Creates the tables of a new hive, or checks that an existing file is one.
  uint32_t InitSchema() {
    int rc = SQLITE_BUSY;
    for (int i = 0; i < kBusyRetries * 10 && IsBusy(rc); ++i) {
      rc = Exec("PRAGMA journal_mode=WAL");
      if (IsBusy(rc)) usleep(20000);
    }
    if (rc != SQLITE_OK) return FromSqlite(db_, rc);
    int version = 0, appId = 0;
    if (!PragmaInt("user_version", &version) || !PragmaInt("application_id", &appId))
      return err::kBadDatabase;
    if (version == kSchemaVersion && appId == kApplicationId) return 0;
    if (version != 0 || (appId != 0 && appId != kApplicationId)) return err::kBadDatabase;
    static const char* kSchema =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY,"
        " parent INTEGER NOT NULL,"
        " name TEXT NOT NULL COLLATE NOCASE,"
        " path TEXT NOT NULL COLLATE NOCASE UNIQUE,"
        " protected INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name);"
        "CREATE TABLE IF NOT EXISTS vals("
        " key INTEGER NOT NULL,"
        " name TEXT NOT NULL COLLATE NOCASE,"
        " type INTEGER NOT NULL,"
        " data BLOB NOT NULL,"
        " PRIMARY KEY(key, name)) WITHOUT ROWID;"
        "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES(1, 0, '', '');"
        "PRAGMA application_id=1263751751;"
        "PRAGMA user_version=1;"
        "COMMIT;";
    static_assert(kApplicationId == 1263751751);
    rc = Exec(kSchema);
    if (rc != SQLITE_OK) {
      Exec("ROLLBACK");
      return FromSqlite(db_, rc);
    }
    return 0;
  }

  // Prepares the statements used by every operation.
  uint32_t Prepare() {
    static const char* kSql[] = {
        /*kFindByPath*/ "SELECT id, path, protected FROM keys WHERE path = ?1",
        /*kFindChild*/ "SELECT id, path, protected FROM keys WHERE parent = ?1 AND name = ?2",
        /*kKeyById*/ "SELECT parent, protected FROM keys WHERE id = ?1",
        /*kInsertKey*/ "INSERT INTO keys(parent, name, path) VALUES(?1, ?2, ?3)",
        /*kGetValue*/ "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2",
        /*kSetValue*/
        "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
        /*kDeleteValue*/ "DELETE FROM vals WHERE key = ?1 AND name = ?2",
        /*kEnumKey*/ "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
        /*kAllKeys*/ "SELECT name FROM keys WHERE parent = ?1 ORDER BY name",
        /*kEnumValue*/
        "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
        /*kHasChild*/ "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
        /*kSubtreeProtected*/
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON "
        "k.parent = t.id) SELECT 1 FROM keys WHERE id IN t AND protected <> 0 LIMIT 1",
        /*kDeleteSubtreeVals*/
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON "
        "k.parent = t.id) DELETE FROM vals WHERE key IN t",
        /*kDeleteSubtreeKeys*/
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON "
        "k.parent = t.id) DELETE FROM keys WHERE id IN t",
        /*kProtect*/ "UPDATE keys SET protected = ?2 WHERE id = ?1",
    };
    for (const char* sql : kSql) {
      stmts_.push_back(std::make_unique<Stmt>());
      int rc = stmts_.back()->Prepare(db_, sql);
      if (rc != SQLITE_OK) return FromSqlite(db_, rc);
    }
    return 0;
  }

  enum Id {
    kFindByPath, kFindChild, kKeyById, kInsertKey, kGetValue, kSetValue, kDeleteValue,
    kEnumKey, kAllKeys, kEnumValue, kHasChild, kSubtreeProtected, kDeleteSubtreeVals,
    kDeleteSubtreeKeys, kProtect
  };
  const Stmt& S(Id id) const { return *stmts_[id]; }

  // The key with the given normalised path. Returns 0 (found), 2 (missing) or
  // a failure status.
  uint32_t FindKey(std::string_view path, KeyRow* row) {
    if (path.empty()) {
      row->id = 1;
      row->path.clear();
      row->isProtected = false;
      // The root may carry the protection flag too.
      Use u(S(kKeyById));
      u.Int(1, 1);
      int rc = u.Step();
      if (rc == SQLITE_ROW) row->isProtected = u.ColInt(1) != 0;
      else if (rc != SQLITE_DONE) return Status(rc);
      return 0;
    }
    Use u(S(kFindByPath));
    u.Text(1, path);
    int rc = u.Step();
    if (rc == SQLITE_ROW) {
      row->id = u.ColInt(0);
      row->path = u.ColText(1);
      row->isProtected = u.ColInt(2) != 0;
      return 0;
    }
    return rc == SQLITE_DONE ? err::kFileNotFound : Status(rc);
  }

  // True (in *result) when the key or one of its ancestors refuses writes.
  uint32_t WriteRefused(int64_t id, bool* result) {
    *result = false;
    for (size_t depth = 0; id != 0 && depth <= kMaxDepth + 1; ++depth) {
      Use u(S(kKeyById));
      u.Int(1, id);
      int rc = u.Step();
      if (rc == SQLITE_DONE) return 0;
      if (rc != SQLITE_ROW) return Status(rc);
      if (u.ColInt(1) != 0) {
        *result = true;
        return 0;
      }
      id = u.ColInt(0);
    }
    return 0;
  }

  // Finds the key of the given components, creating it and its missing
  // parents. *created is true when the key itself was created.
  uint32_t CreateKey(const std::vector<std::string_view>& parts, int64_t* id, bool* created) {
    *created = false;
    int64_t cur = 1;
    bool refused = false;
    uint32_t st = WriteRefused(1, &refused);
    if (st) return st;
    std::string path;
    for (std::string_view name : parts) {
      int64_t next = 0;
      {
        Use u(S(kFindChild));
        u.Int(1, cur).Text(2, name);
        int rc = u.Step();
        if (rc == SQLITE_ROW) {
          next = u.ColInt(0);
          path = u.ColText(1);
          refused = refused || u.ColInt(2) != 0;
        } else if (rc != SQLITE_DONE) {
          return Status(rc);
        }
      }
      if (next == 0) {
        if (refused) return err::kAccessDenied;
        if (!path.empty()) path.push_back('\\');
        path.append(name);
        Use u(S(kInsertKey));
        u.Int(1, cur).Text(2, name).Text(3, path);
        int rc = u.Step();
        if (rc != SQLITE_DONE) return Status(rc);
        next = sqlite3_last_insert_rowid(db_);
        *created = true;
      } else {
        *created = false;
      }
      cur = next;
    }
    *id = cur;
    return 0;
  }

  // The status for a failed step: kRetry for a busy database.
  uint32_t Status(int rc) const { return IsBusy(rc) ? kRetry : FromSqlite(db_, rc); }

 private:
  bool PragmaInt(const char* name, int* out) {
    std::string sql = std::string("PRAGMA ") + name;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    int rc = sqlite3_step(st);
    bool ok = rc == SQLITE_ROW;
    if (ok) *out = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return ok;
  }

  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<Stmt>> stmts_;
};

// ---------------------------------------------------------------------------
// Hive files, their connection pools and their read caches

struct CachedValue {
  uint32_t status = 0;  // 0 found, 2 value missing, 1018 key missing
  uint32_t type = 0;
  std::string data;
};

class HiveFile;

// Per thread, the hive file last used for each hive: most calls find their
// hive here without taking the process-wide lock.
struct ThreadHive {
  std::string path;
  std::shared_ptr<HiveFile> file;
  uint64_t epoch = 0;
};

// Per-thread scratch of the read path. It lives on the heap behind a plain
// pointer and is freed by a pthread key destructor, so code that runs while the
// thread ends (a module's thread detach, which may read settings) still finds
// it; a use after it was freed simply makes a new one, freed in the next round.
struct ThreadScratch {
  std::string valueKey;
  std::string keyKey;
  std::string hivePath;
  ThreadHive recent[2];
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

class HiveFile {
 public:
  explicit HiveFile(std::string path) : path_(std::move(path)) {}
  ~HiveFile() {
    if (gen_) munmap(const_cast<uint64_t*>(gen_), sizeof(uint64_t));
  }
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  const std::string& path() const { return path_; }

  // Creates the file (and its folder) when missing, with the mode given, and
  // checks that it is a hive.
  uint32_t Init(mode_t fileMode, mode_t dirMode) {
    uint32_t st = EnsureFile(path_, fileMode, dirMode);
    if (st) return st;
    auto c = Conn::Open(path_, &st);
    if (!c) return st;
    st = c->InitSchema();
    if (st) return st;
    st = c->Prepare();
    if (st) return st;
    idle_.push_back(std::move(c));
    MapGeneration(fileMode);
    return 0;
  }

  // A connection for the duration of one operation.
  class Lease {
   public:
    Lease(HiveFile* h, std::unique_ptr<Conn> c) : h_(h), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) h_->Return(std::move(c_));
    }
    Conn* operator->() const { return c_.get(); }
    Conn& operator*() const { return *c_; }
    explicit operator bool() const { return c_ != nullptr; }

   private:
    HiveFile* h_;
    std::unique_ptr<Conn> c_;
  };

  Lease Take(uint32_t* status) {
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

  void Return(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> g(poolMu_);
    if (idle_.size() < 16) idle_.push_back(std::move(c));
  }

  // Runs body in one IMMEDIATE transaction, retrying when the database is
  // busy; commits on 0, rolls back otherwise. Every commit advances the
  // generation counter.
  uint32_t Write(const std::function<uint32_t(Conn&)>& body) {
    uint32_t st = 0;
    Lease c = Take(&st);
    if (!c) return st;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      int rc = c->Exec("BEGIN IMMEDIATE");
      if (rc != SQLITE_OK) {
        if (IsBusy(rc)) continue;
        return FromSqlite(c->db(), rc);
      }
      st = body(*c);
      if (st == 0) {
        rc = c->Exec("COMMIT");
        if (rc == SQLITE_OK) {
          BumpGeneration();
          return 0;
        }
        st = c->Status(rc);
      }
      c->Exec("ROLLBACK");
      if (st != kRetry) return st;
    }
    return err::kTimeout;
  }

  // Reads through the cache. status in *out: 0, 2 (value missing) or 1018 (key
  // missing); the function's result is a failure of the hive itself.
  uint32_t ReadValue(std::string_view path, std::string_view name, CachedValue* out) {
    std::string& cacheKey = Scratch().valueKey;
    uint64_t gen = 0;
    bool cacheable = gen_ != nullptr;
    if (cacheable) {
      cacheKey.clear();
      cacheKey.push_back('v');
      AppendLower(&cacheKey, path);
      cacheKey.push_back('\0');
      AppendLower(&cacheKey, name);
      if (FromCache(cacheKey, &gen, &cacheable, [out](const CachedValue& v) { *out = v; })) return 0;
    }
    uint32_t st = 0;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      st = ReadValueUncached(path, name, out);
      if (st != kRetry) break;
    }
    if (st == kRetry) st = err::kTimeout;
    if (st) return st;
    if (cacheable && out->data.size() <= kMaxCachedValueBytes) ToCache(cacheKey, gen, *out);
    return 0;
  }

  // 0 (exists), 2 (missing) or a failure, through the cache.
  uint32_t KeyExists(std::string_view path) {
    std::string& cacheKey = Scratch().keyKey;
    uint64_t gen = 0;
    bool cacheable = gen_ != nullptr;
    if (cacheable) {
      cacheKey.clear();
      cacheKey.push_back('k');
      AppendLower(&cacheKey, path);
      uint32_t cached = 0;
      if (FromCache(cacheKey, &gen, &cacheable, [&cached](const CachedValue& v) { cached = v.status; })) {
        return cached;
      }
    }
    uint32_t st = 0;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      uint32_t leaseStatus = 0;
      Lease c = Take(&leaseStatus);
      if (!c) return leaseStatus;
      KeyRow row;
      st = c->FindKey(path, &row);
      if (st != kRetry) break;
      usleep(1000);
    }
    if (st == kRetry) return err::kTimeout;
    if (st != 0 && st != err::kFileNotFound) return st;
    if (cacheable) {
      CachedValue v;
      v.status = st;
      ToCache(cacheKey, gen, std::move(v));
    }
    return st;
  }

 private:
  static uint32_t EnsureFile(const std::string& path, mode_t fileMode, mode_t dirMode) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) return 0;
    // Create the missing folders.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      std::string dir = path.substr(0, pos);
      if (mkdir(dir.c_str(), dirMode) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd < 0) return errno == EEXIST ? 0 : ErrorFromErrno(errno);
    fchmod(fd, fileMode);  // exactly the mode asked, whatever the umask
    close(fd);
    return 0;
  }

  void MapGeneration(mode_t fileMode) {
    std::string genPath = path_ + ".gen";
    int fd = open(genPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd >= 0) {
      fchmod(fd, fileMode);
    } else if (errno == EEXIST) {
      fd = open(genPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return;  // no counter: every read goes to the database
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) ||
        (sb.st_size < static_cast<off_t>(sizeof(uint64_t)) &&
         ftruncate(fd, sizeof(uint64_t)) != 0)) {
      close(fd);
      return;
    }
    void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) gen_ = static_cast<uint64_t*>(p);
  }

  void BumpGeneration() {
    if (gen_) __atomic_add_fetch(gen_, 1, __ATOMIC_SEQ_CST);
  }

  // With cacheMu_ held: brings the cache to generation gen; false when gen is
  // older than the cache (another thread has seen a newer one).
  bool SyncCache(uint64_t gen) {
    if (gen == cacheGen_) return true;
    if (gen < cacheGen_ && cacheValid_) return false;
    cache_.clear();
    cacheGen_ = gen;
    cacheValid_ = true;
    return true;
  }

  // Looks key up in the cache at the hive's current generation, which *gen
  // receives; a hit is handed to take (with the cache locked). Clears
  // *cacheable when the cache is behind another thread's view and must not be
  // filled from this read.
  template <typename Take>
  bool FromCache(const std::string& key, uint64_t* gen, bool* cacheable, Take take) {
    *gen = __atomic_load_n(gen_, __ATOMIC_ACQUIRE);
    std::lock_guard<std::mutex> g(cacheMu_);
    if (!SyncCache(*gen)) {
      *cacheable = false;
      return false;
    }
    auto it = cache_.find(key);
    if (it == cache_.end()) return false;
    take(it->second);
    return true;
  }

  // Keeps what a read found, unless the hive changed since the read's
  // generation; a full cache starts over.
  void ToCache(const std::string& key, uint64_t gen, CachedValue value) {
    std::lock_guard<std::mutex> g(cacheMu_);
    if (cacheGen_ != gen) return;
    if (cache_.size() >= kMaxCacheEntries) cache_.clear();
    cache_.emplace(key, std::move(value));
  }

  uint32_t ReadValueUncached(std::string_view path, std::string_view name, CachedValue* out) {
    uint32_t st = 0;
    Lease c = Take(&st);
    if (!c) return st;
    KeyRow row;
    st = c->FindKey(path, &row);
    if (st == err::kFileNotFound) {
      out->status = err::kKeyDeleted;
      out->type = 0;
      out->data.clear();
      return 0;
    }
    if (st) return st;
    Use u(c->S(Conn::kGetValue));
    u.Int(1, row.id).Text(2, name);
    int rc = u.Step();
    if (rc == SQLITE_ROW) {
      out->status = 0;
      out->type = static_cast<uint32_t>(u.ColInt(0));
      out->data = u.ColBlob(1);
      return 0;
    }
    if (rc == SQLITE_DONE) {
      out->status = err::kFileNotFound;
      out->type = 0;
      out->data.clear();
      return 0;
    }
    return c->Status(rc);
  }

  std::string path_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  volatile uint64_t* gen_ = nullptr;
  std::mutex cacheMu_;
  uint64_t cacheGen_ = 0;
  bool cacheValid_ = false;
  std::unordered_map<std::string, CachedValue> cache_;
};

// ---------------------------------------------------------------------------
// The process's hives

struct State {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<HiveFile>> hives;
  // Hives opened before a fork(): never used again, never closed (closing a
  // SQLite connection inherited from the parent could disturb the parent).
  std::vector<std::shared_ptr<HiveFile>> abandoned;
  bool forked = false;
  // Advanced whenever hives leave the table (and after fork()), so that the
  // per-thread shortcuts below are dropped.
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

// The file of the hive as the environment names it now.
bool HivePath(Hive hive, std::string* scratch, std::string_view* out) {
  if (hive == Hive::kLocalMachine) {
    const char* e = std::getenv("KESTRUM_REGISTRY");
    *out = (e && *e) ? e : "/var/lib/kestrum/registry.db";
    return true;
  }
  const char* e = std::getenv("KESTRUM_USER_REGISTRY");
  if (e && *e) {
    *out = e;
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    scratch->assign(home);
  } else {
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


std::shared_ptr<HiveFile> GetHive(Hive hive, uint32_t* status) {
  *status = 0;
  std::string& scratch = Scratch().hivePath;
  ThreadHive* recent = Scratch().recent;
  std::string_view path;
  if (!HivePath(hive, &scratch, &path)) {
    *status = err::kPathNotFound;
    return nullptr;
  }
  State& s = S();
  ThreadHive& th = recent[hive == Hive::kLocalMachine ? 0 : 1];
  if (th.file && th.epoch == s.epoch.load(std::memory_order_acquire) && th.path == path)
    return th.file;

  std::lock_guard<std::mutex> g(s.mu);
  if (s.forked) {
    for (auto& [p, h] : s.hives) s.abandoned.push_back(std::move(h));
    s.hives.clear();
    s.forked = false;
  }
  std::string key(path);
  std::shared_ptr<HiveFile> h;
  auto it = s.hives.find(key);
  if (it != s.hives.end()) {
    h = it->second;
  } else {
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
    h = std::make_shared<HiveFile>(key);
    bool machine = hive == Hive::kLocalMachine;
    *status = h->Init(machine ? 0660 : 0600, machine ? 0770 : 0700);
    if (*status) return nullptr;
    s.hives.emplace(key, h);
  }
  th.path = std::move(key);
  th.file = h;
  th.epoch = s.epoch.load(std::memory_order_acquire);
  return h;
}

// Runs a read-only operation on a connection, retrying while the hive is busy.
uint32_t Read(Hive hive, const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  auto h = GetHive(hive, &st);
  if (!h) return st;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    HiveFile::Lease c = h->Take(&st);
    if (!c) return st;
    st = body(*c);
    if (st != kRetry) return st;
    usleep(1000);
  }
  return err::kTimeout;
}

uint32_t Write(Hive hive, const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  auto h = GetHive(hive, &st);
  if (!h) return st;
  return h->Write(body);
}

// The existing key for a write: 0, 1018 when it no longer exists, 5 when it
// refuses writes.
uint32_t KeyForWrite(Conn& c, std::string_view path, KeyRow* row, uint32_t missing) {
  uint32_t st = c.FindKey(path, row);
  if (st == err::kFileNotFound) return missing;
  if (st) return st;
  bool refused = false;
  st = c.WriteRefused(row->id, &refused);
  if (st) return st;
  return refused ? err::kAccessDenied : 0;
}

uint32_t SetValueIn(Conn& c, int64_t key, std::string_view name, uint32_t type, const void* data,
                    uint32_t size) {
  Use u(c.S(Conn::kSetValue));
  u.Int(1, key).Text(2, name).Int(3, type).Blob(4, data, size);
  int rc = u.Step();
  return rc == SQLITE_DONE ? 0 : c.Status(rc);
}

uint32_t DeleteKeyIn(Conn& c, std::string_view path, bool recursive, bool missingIsError) {
  if (path.empty()) return err::kAccessDenied;  // the hive's root stays
  KeyRow row;
  uint32_t st = KeyForWrite(c, path, &row, err::kFileNotFound);
  if (st == err::kFileNotFound && !missingIsError) return 0;
  if (st) return st;
  {
    Use u(c.S(Conn::kHasChild));
    u.Int(1, row.id);
    int rc = u.Step();
    if (rc == SQLITE_ROW && !recursive) return err::kAccessDenied;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c.Status(rc);
  }
  {
    Use u(c.S(Conn::kSubtreeProtected));
    u.Int(1, row.id);
    int rc = u.Step();
    if (rc == SQLITE_ROW) return err::kAccessDenied;
    if (rc != SQLITE_DONE) return c.Status(rc);
  }
  for (Conn::Id id : {Conn::kDeleteSubtreeVals, Conn::kDeleteSubtreeKeys}) {
    Use u(c.S(id));
    u.Int(1, row.id);
    int rc = u.Step();
    if (rc != SQLITE_DONE) return c.Status(rc);
  }
  return 0;
}

uint32_t Done(uint32_t st) { return st ? Fail(st) : 0; }

}  // namespace

// ---------------------------------------------------------------------------

std::string ResolveViewPath(Hive hive, std::string_view path, Flavour flavour,
                            uint32_t viewFlags) {
  bool redirect = hive == Hive::kLocalMachine &&
                  (flavour == Flavour::k32 ? (viewFlags & kWow64_64Key) == 0
                                           : (viewFlags & kWow64_32Key) != 0);
  if (!redirect && IsNormalised(path)) return std::string(path);
  std::vector<std::string_view> parts = Components(path);
  std::string out;
  out.reserve(path.size() + 12);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\\');
    out.append(parts[i]);
    if (i == 0 && redirect && EqualsNoCase(parts[0], "SOFTWARE") &&
        (parts.size() == 1 || !EqualsNoCase(parts[1], "Wow6432Node"))) {
      out.append("\\Wow6432Node");
    }
  }
  return out;
}

Key Key::Open(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags) {
  Key k;
  std::string resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  if (uint32_t st = CheckPath(resolved)) {
    Fail(st);
    return k;
  }
  uint32_t st = 0;
  auto h = GetHive(hive, &st);
  if (!h) {
    Fail(st);
    return k;
  }
  if (!resolved.empty()) {
    st = h->KeyExists(resolved);
    if (st) {
      Fail(st);
      return k;
    }
  }
  k.hive_ = hive;
  k.path_ = std::move(resolved);
  k.valid_ = true;
  return k;
}

Key Key::Create(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                bool* created) {
  Key k;
  if (created) *created = false;
  std::string resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  if (uint32_t st = CheckPath(resolved)) {
    Fail(st);
    return k;
  }
  // An existing key is only opened: no write, so other processes keep their caches.
  uint32_t st = 0;
  auto h = GetHive(hive, &st);
  if (!h) {
    Fail(st);
    return k;
  }
  if (h->KeyExists(resolved) == 0) {
    k.hive_ = hive;
    k.path_ = std::move(resolved);
    k.valid_ = true;
    return k;
  }
  std::vector<std::string_view> parts = Components(resolved);
  bool made = false;
  st = h->Write([&](Conn& c) {
    int64_t id = 0;
    return c.CreateKey(parts, &id, &made);
  });
  if (st) {
    Fail(st);
    return k;
  }
  if (created) *created = made;
  k.hive_ = hive;
  k.path_ = std::move(resolved);
  k.valid_ = true;
  return k;
}

uint32_t Key::Query(std::string_view name, uint32_t* type, void* data, uint32_t* size) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  if (data && !size) return Fail(err::kInvalidParameter);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  uint32_t st = 0;
  auto h = GetHive(hive_, &st);
  if (!h) return Fail(st);
  CachedValue& v = Scratch().value;
  st = h->ReadValue(path_, name, &v);
  if (st) return Fail(st);
  if (v.status) return Fail(v.status);
  uint32_t n = static_cast<uint32_t>(v.data.size());
  if (data && *size < n) {
    *size = n;
    return Fail(err::kMoreData);
  }
  if (data && n) std::memcpy(data, v.data.data(), n);
  if (size) *size = n;
  if (type) *type = v.type;
  return 0;
}

bool Key::GetString(std::string_view name, std::string* out) const {
  uint32_t size = 0;
  if (Query(name, nullptr, nullptr, &size) != 0) return false;
  std::string buf(size, '\0');
  // The value may have grown in between: ask again with its new size.
  for (int i = 0; i < 4; ++i) {
    uint32_t st = Query(name, nullptr, buf.data(), &size);
    if (st == 0) {
      buf.resize(size);
      size_t nul = buf.find('\0');
      if (nul != std::string::npos) buf.resize(nul);
      *out = std::move(buf);
      return true;
    }
    if (st != err::kMoreData) return false;
    buf.assign(size, '\0');
  }
  return false;
}

bool Key::GetDword(std::string_view name, uint32_t* out) const {
  uint8_t b[4] = {0, 0, 0, 0};
  uint32_t size = sizeof b;
  if (Query(name, nullptr, b, &size) != 0) return false;
  if (size == 0) return false;  // nothing was read
  *out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

uint32_t Key::Set(std::string_view name, uint32_t type, const void* data, uint32_t size) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  if (!data && size) return Fail(err::kInvalidParameter);
  if (size > kMaxValueBytes) return Fail(err::kInvalidParameter);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  return Done(Write(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = KeyForWrite(c, path_, &row, err::kKeyDeleted);
    if (st) return st;
    return SetValueIn(c, row.id, name, type, data, size);
  }));
}

uint32_t Key::SetString(std::string_view name, std::string_view text) const {
  std::string buf(text);
  return Set(name, kSz, buf.c_str(), static_cast<uint32_t>(buf.size() + 1));
}

uint32_t Key::SetDword(std::string_view name, uint32_t value) const {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Set(name, kDword, b, sizeof b);
}

uint32_t Key::DeleteValue(std::string_view name) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  return Done(Write(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = KeyForWrite(c, path_, &row, err::kKeyDeleted);
    if (st) return st;
    Use u(c.S(Conn::kDeleteValue));
    u.Int(1, row.id).Text(2, name);
    int rc = u.Step();
    if (rc != SQLITE_DONE) return c.Status(rc);
    return sqlite3_changes(c.db()) > 0 ? 0u : err::kFileNotFound;
  }));
}

uint32_t Key::EnumKey(uint32_t index, std::string* name) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  return Done(Read(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = c.FindKey(path_, &row);
    if (st) return st == err::kFileNotFound ? err::kKeyDeleted : st;
    Use u(c.S(Conn::kEnumKey));
    u.Int(1, row.id).Int(2, index);
    int rc = u.Step();
    if (rc == SQLITE_DONE) return err::kNoMoreItems;
    if (rc != SQLITE_ROW) return c.Status(rc);
    if (name) *name = u.ColText(0);
    return 0u;
  }));
}

uint32_t Key::EnumValue(uint32_t index, std::string* name, uint32_t* type,
                        std::vector<uint8_t>* data) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  return Done(Read(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = c.FindKey(path_, &row);
    if (st) return st == err::kFileNotFound ? err::kKeyDeleted : st;
    Use u(c.S(Conn::kEnumValue));
    u.Int(1, row.id).Int(2, index);
    int rc = u.Step();
    if (rc == SQLITE_DONE) return err::kNoMoreItems;
    if (rc != SQLITE_ROW) return c.Status(rc);
    if (name) *name = u.ColText(0);
    if (type) *type = static_cast<uint32_t>(u.ColInt(1));
    if (data) {
      std::string b = u.ColBlob(2);
      data->assign(b.begin(), b.end());
    }
    return 0u;
  }));
}

std::vector<std::string> Key::SubKeys() const {
  std::vector<std::string> names;
  if (!valid_) {
    Fail(err::kInvalidHandle);
    return names;
  }
  Done(Read(hive_, [&](Conn& c) {
    names.clear();
    KeyRow row;
    uint32_t st = c.FindKey(path_, &row);
    if (st) return st == err::kFileNotFound ? err::kKeyDeleted : st;
    Use u(c.S(Conn::kAllKeys));
    u.Int(1, row.id);
    int rc;
    while ((rc = u.Step()) == SQLITE_ROW) names.push_back(u.ColText(0));
    if (rc != SQLITE_DONE) {
      names.clear();
      return c.Status(rc);
    }
    return 0u;
  }));
  return names;
}

uint32_t DeleteKey(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                   bool recursive) {
  std::string resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  if (uint32_t st = CheckPath(resolved)) return Fail(st);
  return Done(Write(hive, [&](Conn& c) { return DeleteKeyIn(c, resolved, recursive, true); }));
}

uint32_t SetWriteProtected(Hive hive, std::string_view resolvedPath, bool protect) {
  std::string path = Normalise(resolvedPath);
  if (uint32_t st = CheckPath(path)) return Fail(st);
  return Done(Write(hive, [&](Conn& c) {
    KeyRow row;
    uint32_t st = c.FindKey(path, &row);
    if (st) return st;
    Use u(c.S(Conn::kProtect));
    u.Int(1, row.id).Int(2, protect ? 1 : 0);
    int rc = u.Step();
    return rc == SQLITE_DONE ? 0u : c.Status(rc);
  }));
}

uint32_t ApplyChanges(Hive hive, const std::vector<Change>& changes) {
  // Check everything before the transaction starts.
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const Change& ch : changes) {
    paths.push_back(Normalise(ch.path));
    if (uint32_t st = CheckPath(paths.back())) return Fail(st);
    if (ch.kind == Change::Kind::kSetValue || ch.kind == Change::Kind::kDeleteValue) {
      if (uint32_t st = CheckValueName(ch.name)) return Fail(st);
      if (ch.data.size() > kMaxValueBytes) return Fail(err::kInvalidParameter);
    }
  }
  return Done(Write(hive, [&](Conn& c) -> uint32_t {
    for (size_t i = 0; i < changes.size(); ++i) {
      const Change& ch = changes[i];
      const std::string& path = paths[i];
      uint32_t st = 0;
      switch (ch.kind) {
        case Change::Kind::kCreateKey:
        case Change::Kind::kSetValue: {
          int64_t id = 0;
          bool created = false;
          st = c.CreateKey(Components(path), &id, &created);
          if (st) return st;
          if (ch.kind == Change::Kind::kSetValue) {
            bool refused = false;
            st = c.WriteRefused(id, &refused);
            if (st) return st;
            if (refused) return err::kAccessDenied;
            st = SetValueIn(c, id, ch.name, ch.type, ch.data.data(),
                            static_cast<uint32_t>(ch.data.size()));
          }
          break;
        }
        case Change::Kind::kDeleteKey:
          st = DeleteKeyIn(c, path, true, false);
          break;
        case Change::Kind::kDeleteValue: {
          KeyRow row;
          st = KeyForWrite(c, path, &row, err::kFileNotFound);
          if (st == err::kFileNotFound) {
            st = 0;
            break;
          }
          if (st) return st;
          Use u(c.S(Conn::kDeleteValue));
          u.Int(1, row.id).Text(2, ch.name);
          int rc = u.Step();
          if (rc != SQLITE_DONE) st = c.Status(rc);
          break;
        }
      }
      if (st) return st;
    }
    return 0u;
  }));
}

std::string HiveFilePath(Hive hive) {
  std::string scratch;
  std::string_view path;
  if (!HivePath(hive, &scratch, &path)) return {};
  return std::string(path);
}

}  // namespace ksp::reg
