// The registry's storage on SQLite (see registry_store.h).
#include "registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "ksp/case_fold.h"
#include "ksp/error.h"

namespace ksp::reg::store {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kApplicationId = 0x4B535247;  // "KSRG"
constexpr int kSchemaVersion = 2;
static_assert(kApplicationId == 1263751751);

#define KS_KEYS_TABLE(name)          \
  "CREATE TABLE IF NOT EXISTS " name \
  "("                                \
  " id INTEGER PRIMARY KEY,"         \
  " parent INTEGER NOT NULL,"        \
  " name TEXT NOT NULL,"             \
  " path TEXT NOT NULL,"             \
  " fpath TEXT NOT NULL UNIQUE,"     \
  " protected INTEGER NOT NULL DEFAULT 0);"
#define KS_VALS_TABLE(name)          \
  "CREATE TABLE IF NOT EXISTS " name \
  "("                                \
  " id INTEGER PRIMARY KEY,"         \
  " key INTEGER NOT NULL,"           \
  " name TEXT NOT NULL,"             \
  " fname TEXT NOT NULL,"            \
  " type INTEGER NOT NULL,"          \
  " data BLOB NOT NULL,"             \
  " UNIQUE(key, fname));"
#define KS_INDEXES                                                    \
  "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fpath);" \
  "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key, id);"

// ks_fold(text): the folded text; used only to convert a hive of schema 1.
void FoldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  std::string out = Fold(std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0));
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// SQLite's own opens of a hive and its -wal, -shm and journal files: they
// cannot block, and take nothing but a regular file or a folder (the folder a
// new file's name is made durable in). A FIFO at one of those names would
// otherwise hold every reader in open() with no limit; a device or socket is
// no file of a hive.
int GuardedOpen(const char* path, int flags, int mode) {
  // SQLite seeds its randomness (WAL salts, temporary names) from here.
  if (std::strcmp(path, "/dev/urandom") == 0) return open(path, flags, static_cast<mode_t>(mode));
  const int fd = open(path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Puts GuardedOpen in place of the open() of SQLite's default file system
// layer, once, before the first database is opened.
void GuardOpens() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(GuardedOpen));
  });
}

}  // namespace

void AppendFold(std::string* out, std::string_view s) {
  const size_t at = out->size();
  out->resize(at + s.size());
  char* d = out->data() + at;
  for (size_t i = 0; i < s.size(); ++i) d[i] = Cp1252Upper(s[i]);
}

std::string Fold(std::string_view s) {
  std::string out;
  AppendFold(&out, s);
  return out;
}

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

namespace {
bool IsOneOf(uint32_t code, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if (c == code) return true;
  return false;
}
}  // namespace

uint32_t FromSqlite(sqlite3* db, int rc) {
  const int sysErrno = db ? sqlite3_system_errno(db) : 0;
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return err::kTimeout;
    case SQLITE_FULL:
      return err::kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return err::kAccessDenied;
    case SQLITE_NOMEM:
      return err::kNotEnoughMemory;
    case SQLITE_TOOBIG:
      return err::kInvalidParameter;
    case SQLITE_IOERR: {
      // What the system said: a full disk or quota is no damage to restore
      // from, and an I/O error is the device's.
      if (rc == SQLITE_IOERR_NOMEM) return err::kNotEnoughMemory;
      // A read that found the file shorter than its pages: cut short.
      if (rc == SQLITE_IOERR_SHORT_READ) return err::kBadDatabase;
      const uint32_t code = ErrorFromErrno(sysErrno);
      return IsOneOf(code, {err::kDiskFull, err::kAccessDenied, err::kNotEnoughMemory})
                 ? code
                 : err::kIoDevice;
    }
    case SQLITE_CANTOPEN: {
      const uint32_t code = ErrorFromErrno(sysErrno);
      if (code == err::kFileNotFound) return err::kPathNotFound;  // gone since it was looked at
      return IsOneOf(code, {err::kAccessDenied, err::kPathNotFound, err::kDiskFull, err::kIoDevice,
                            err::kTooManyOpenFiles})
                 ? code
                 : err::kBadDatabase;  // not a file a hive can be
    }
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return err::kBadDatabase;
    default:
      return err::kBadDatabase;  // not a hive of ours
  }
}

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

std::string Use::ColText(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
}

std::string Use::ColBlob(int i) const {
  const void* p = sqlite3_column_blob(s_, i);
  const int n = sqlite3_column_bytes(s_, i);
  return (p && n > 0) ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                      : std::string();
}

Conn::~Conn() {
  stmts_.clear();  // statements first, then the database
  sqlite3_close_v2(db_);
}

std::unique_ptr<Conn> Conn::Open(const std::string& file, uint32_t* status) {
  GuardOpens();
  auto c = std::unique_ptr<Conn>(new Conn());
  int rc =
      sqlite3_open_v2(file.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *status = FromSqlite(c->db_, rc);
    return nullptr;
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
  c->Exec("PRAGMA synchronous=NORMAL");
  sqlite3_create_function(c->db_, "ks_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          FoldFunction, nullptr, nullptr);
  *status = 0;
  return c;
}

bool Conn::PragmaInt(const char* name, int* out) {
  std::string sql = std::string("PRAGMA ") + name;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  int rc = sqlite3_step(st);
  bool ok = rc == SQLITE_ROW;
  if (ok) *out = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return ok;
}

int Conn::QueryInt(const char* sql, int* out) {
  int rc = SQLITE_BUSY;
  for (int i = 0; i < kBusyRetries * 10 && IsBusy(rc); ++i) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        *out = sqlite3_column_int(st, 0);
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_CORRUPT;  // a pragma or count without its row
      }
    }
    sqlite3_finalize(st);
    if (IsBusy(rc)) usleep(20000);
  }
  return rc;
}

uint32_t Conn::CheckAdoptable(const std::string& file) {
  GuardOpens();
  auto c = std::unique_ptr<Conn>(new Conn());
  int rc =
      sqlite3_open_v2(file.c_str(), &c->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return FromSqlite(c->db_, rc);
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
  // The last connection to close would otherwise checkpoint the -wal into the
  // main file and delete it.
  sqlite3_db_config(c->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int appId = 0, version = 0, objects = 0;
  rc = c->QueryInt("PRAGMA application_id", &appId);
  if (rc == SQLITE_OK && appId == kApplicationId) return 0;
  if (rc == SQLITE_OK) rc = c->QueryInt("PRAGMA user_version", &version);
  if (rc == SQLITE_OK) rc = c->QueryInt("SELECT count(*) FROM sqlite_master", &objects);
  if (rc != SQLITE_OK) return FromSqlite(c->db_, rc);
  // Another program's database (a mistyped hive name) is never changed.
  if (appId != 0 || version != 0 || objects != 0) return err::kBadDatabase;
  return 0;
}

uint32_t Conn::InitSchema() {
  // Nothing is written before the file is known to be a hive or empty
  // (CheckAdoptable, by the opener).
  int rc = SQLITE_BUSY;
  for (int i = 0; i < kBusyRetries * 10 && IsBusy(rc); ++i) {
    rc = Exec("PRAGMA journal_mode=WAL");
    if (IsBusy(rc)) usleep(20000);
  }
  if (rc != SQLITE_OK) return FromSqlite(db_, rc);
  int version = 0, appId = 0;
  if (!PragmaInt("user_version", &version) || !PragmaInt("application_id", &appId))
    return err::kBadDatabase;
  if (appId != 0 && appId != kApplicationId) return err::kBadDatabase;
  if (version == kSchemaVersion && appId == kApplicationId) return 0;
  if (version == 1 && appId == kApplicationId) return Migrate1To2();
  if (version != 0) return err::kBadDatabase;
  static const char* kSchema =
      "BEGIN IMMEDIATE;" KS_KEYS_TABLE("keys") KS_VALS_TABLE("vals") KS_INDEXES
      "INSERT OR IGNORE INTO keys(id, parent, name, path, fpath) VALUES(1, 0, '', '', '');"
      "PRAGMA application_id=1263751751;"
      "PRAGMA user_version=2;"
      "COMMIT;";
  rc = Exec(kSchema);
  if (rc != SQLITE_OK) {
    Exec("ROLLBACK");
    return FromSqlite(db_, rc);
  }
  return 0;
}

uint32_t Conn::Migrate1To2() {
  int rc = Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return FromSqlite(db_, rc);
  int version = 0;
  if (!PragmaInt("user_version", &version)) {
    Exec("ROLLBACK");
    return err::kBadDatabase;
  }
  if (version == kSchemaVersion) {  // another process converted it meanwhile
    Exec("COMMIT");
    return 0;
  }
  // Values of a schema-1 hive keep the order they listed in before.
  static const char* kConvert =
      KS_KEYS_TABLE("keys2")
      "INSERT INTO keys2(id, parent, name, path, fpath, protected)"
      " SELECT id, parent, name, path, ks_fold(path), protected FROM keys;"
      KS_VALS_TABLE("vals2")
      "INSERT INTO vals2(key, name, fname, type, data)"
      " SELECT key, name, ks_fold(name), type, data FROM vals ORDER BY key, name COLLATE NOCASE;"
      "DROP TABLE vals;"
      "DROP TABLE keys;"
      "ALTER TABLE keys2 RENAME TO keys;"
      "ALTER TABLE vals2 RENAME TO vals;" KS_INDEXES
      "PRAGMA user_version=2;";
  rc = Exec(kConvert);
  if (rc != SQLITE_OK) {
    Exec("ROLLBACK");
    // Two names that fold together under the wider rule: the hive stays as it
    // was, for an administrator to rename one of them.
    return (rc & 0xff) == SQLITE_CONSTRAINT ? err::kBadDatabase : FromSqlite(db_, rc);
  }
  rc = Exec("COMMIT");
  if (rc != SQLITE_OK) {
    Exec("ROLLBACK");
    return FromSqlite(db_, rc);
  }
  return 0;
}

uint32_t Conn::Prepare() {
  static const char* kSql[kStatementCount] = {
      /*kFindByPath*/ "SELECT id, path, protected FROM keys WHERE fpath = ?1",
      /*kKeyById*/ "SELECT parent, protected FROM keys WHERE id = ?1",
      /*kInsertKey*/ "INSERT INTO keys(parent, name, path, fpath) VALUES(?1, ?2, ?3, ?4)",
      /*kGetValue*/ "SELECT type, data FROM vals WHERE key = ?1 AND fname = ?2",
      /*kSetValue*/
      "INSERT INTO vals(key, name, fname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key, fname) DO UPDATE SET type = excluded.type, data = excluded.data",
      /*kDeleteValue*/ "DELETE FROM vals WHERE key = ?1 AND fname = ?2",
      /*kEnumKey*/ "SELECT name FROM keys WHERE parent = ?1 ORDER BY fpath LIMIT 1 OFFSET ?2",
      /*kAllKeys*/ "SELECT name FROM keys WHERE parent = ?1 ORDER BY fpath",
      /*kEnumValue*/
      "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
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
      /*kFindChild*/
      "SELECT id FROM keys INDEXED BY keys_by_parent WHERE parent = ?1 AND fpath = ?2",
  };
  for (const char* sql : kSql) {
    stmts_.push_back(std::make_unique<Stmt>());
    int rc = stmts_.back()->Prepare(db_, sql);
    if (rc != SQLITE_OK) return FromSqlite(db_, rc);
  }
  return 0;
}

uint32_t Conn::FindKey(std::string_view path, KeyRow* row) {
  if (path.empty()) {
    row->id = 1;
    row->path.clear();
    row->isProtected = false;
    // The root may carry the protection flag too.
    Use u(S(kKeyById));
    u.Int(1, 1);
    int rc = u.Step();
    if (rc == SQLITE_ROW)
      row->isProtected = u.ColInt(1) != 0;
    else if (rc != SQLITE_DONE)
      return Status(rc);
    return 0;
  }
  scratch_.clear();
  AppendFold(&scratch_, path);
  Use u(S(kFindByPath));
  u.Text(1, scratch_);
  int rc = u.Step();
  if (rc == SQLITE_ROW) {
    row->id = u.ColInt(0);
    row->path = u.ColText(1);
    row->isProtected = u.ColInt(2) != 0;
    return 0;
  }
  return rc == SQLITE_DONE ? err::kFileNotFound : Status(rc);
}

uint32_t Conn::WriteRefused(int64_t id, bool* result) {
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

uint32_t Conn::CreateKey(const std::vector<std::string_view>& parts, int64_t* id, bool* created) {
  *created = false;
  int64_t cur = 1;
  bool refused = false;
  uint32_t st = WriteRefused(1, &refused);
  if (st) return st;
  std::string path, fpath;
  for (std::string_view name : parts) {
    if (!path.empty()) {
      path.push_back('\\');
      fpath.push_back('\\');
    }
    const size_t at = path.size();
    path.append(name);
    AppendFold(&fpath, name);
    int64_t next = 0;
    {
      Use u(S(kFindByPath));
      u.Text(1, fpath);
      int rc = u.Step();
      if (rc == SQLITE_ROW) {
        next = u.ColInt(0);
        path = u.ColText(1);  // the stored spelling of what exists
        refused = refused || u.ColInt(2) != 0;
      } else if (rc != SQLITE_DONE) {
        return Status(rc);
      }
    }
    if (next == 0) {
      if (refused) return err::kAccessDenied;
      // Missed by the path but listed under its parent: the path index is
      // damaged, and a second row for the key would only hide that.
      {
        Use u(S(kFindChild));
        u.Int(1, cur).Text(2, fpath);
        const int rc = u.Step();
        if (rc == SQLITE_ROW) return err::kBadDatabase;
        if (rc != SQLITE_DONE) return Status(rc);
      }
      Use u(S(kInsertKey));
      u.Int(1, cur).Text(2, std::string_view(path).substr(at)).Text(3, path).Text(4, fpath);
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
  std::string fname = Fold(name);
  Use u(c.S(Conn::kSetValue));
  u.Int(1, key).Text(2, name).Text(3, fname).Int(4, type).Blob(5, data, size);
  int rc = u.Step();
  return rc == SQLITE_DONE ? 0 : c.Status(rc);
}

uint32_t DeleteValueIn(Conn& c, int64_t key, std::string_view name, bool* deleted) {
  std::string fname = Fold(name);
  Use u(c.S(Conn::kDeleteValue));
  u.Int(1, key).Text(2, fname);
  int rc = u.Step();
  if (rc != SQLITE_DONE) return c.Status(rc);
  *deleted = sqlite3_changes(c.db()) > 0;
  return 0;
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

}  // namespace ksp::reg::store
