// The registry's storage: one SQLite database per hive (internal to the
// platform library; see ksp/registry.h for the contract).
//
// A hive is one SQLite database in WAL mode (schema version 2):
//   keys(id, parent, name, path, fpath, protected)
//       one row per key; the root has id 1 and the empty path. "name" and
//       "path" keep the case they were created with; "fpath" is the full path
//       folded (Windows-1252 upper case), unique, so every lookup is exact.
//   vals(id, key, name, fname, type, data)
//       one row per value; "fname" is the folded name, unique per key; "id"
//       grows with each new value, so values list in the order they were made.
// The folded columns hold ordinary text: another SQLite program (the sqlite3
// shell, a backup restored through SQLite) reads and writes the hive without any
// function of ours, and its writes are seen by the cache like ours.
// A hive of schema version 1 (names compared by SQLite's ASCII-only NOCASE) is
// converted on first open in one transaction; if two of its names fold together
// under the wider rule, the hive is left as it was and reported unusable.
//
// Every write is one IMMEDIATE transaction. A Conn is used by one thread at a
// time.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ksp::reg::store {

inline constexpr size_t kMaxNameLength = 255;  // a key name component
inline constexpr size_t kMaxDepth = 512;       // components of a key path
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr uint32_t kMaxValueBytes = 16u << 20;
inline constexpr int kBusyRetries = 5;
inline constexpr uint32_t kRetry = 0xFFFFFFFFu;  // the transaction met SQLITE_BUSY

// The Windows-1252 upper-case fold of a name or path, as the folded columns
// hold it.
std::string Fold(std::string_view s);
void AppendFold(std::string* out, std::string_view s);

// "\" separated components; leading, trailing and doubled separators dropped.
std::vector<std::string_view> Components(std::string_view path);

uint32_t FromSqlite(sqlite3* db, int rc);
bool IsBusy(int rc);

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
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // An empty view may carry a null pointer, which SQLite would bind as NULL:
  // the empty text is bound instead (the empty value name is the default value).
  Use& Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& Blob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  int64_t ColInt(int i) const { return sqlite3_column_int64(s_, i); }
  std::string ColText(int i) const;
  std::string ColBlob(int i) const;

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
  ~Conn();
  // Opens the hive file (which must exist); null with *status on failure.
  static std::unique_ptr<Conn> Open(const std::string& file, uint32_t* status);

  sqlite3* db() const { return db_; }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // 0 when the file is a hive of ours or an empty database; 1009 for any other
  // database or a damaged file, 5 when it may not be read. Looks through a
  // read-only connection that never checkpoints, so a file refused is left
  // byte for byte as it was, its -wal included.
  static uint32_t CheckAdoptable(const std::string& file);

  // Creates the tables of a new hive, converts a hive of an earlier schema, or
  // checks that an existing file is a hive (after CheckAdoptable).
  uint32_t InitSchema();
  // Prepares the statements used by every operation.
  uint32_t Prepare();

  enum Id {
    kFindByPath,
    kKeyById,
    kInsertKey,
    kGetValue,
    kSetValue,
    kDeleteValue,
    kEnumKey,
    kAllKeys,
    kEnumValue,
    kHasChild,
    kSubtreeProtected,
    kDeleteSubtreeVals,
    kDeleteSubtreeKeys,
    kProtect,
    kFindChild,
    kStatementCount
  };
  const Stmt& S(Id id) const { return *stmts_[id]; }

  // The key with the given normalised path: 0 (found), 2 (missing) or a
  // failure status (kRetry when busy).
  uint32_t FindKey(std::string_view path, KeyRow* row);
  // True (in *result) when the key or one of its ancestors refuses writes.
  uint32_t WriteRefused(int64_t id, bool* result);
  // Finds the key of the given components, creating it and its missing
  // parents. *created is true when the key itself was created.
  uint32_t CreateKey(const std::vector<std::string_view>& parts, int64_t* id, bool* created);
  // The status for a failed step: kRetry for a busy database.
  uint32_t Status(int rc) const { return IsBusy(rc) ? kRetry : FromSqlite(db_, rc); }

 private:
  Conn() = default;
  bool PragmaInt(const char* name, int* out);
  // Runs a statement that gives one number, retrying while the file is busy;
  // the SQLite result.
  int QueryInt(const char* sql, int* out);
  uint32_t Migrate1To2();

  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<Stmt>> stmts_;
  std::string scratch_;
};

// Writes within a transaction of c.
uint32_t KeyForWrite(Conn& c, std::string_view path, KeyRow* row, uint32_t missing);
uint32_t SetValueIn(Conn& c, int64_t key, std::string_view name, uint32_t type, const void* data,
                    uint32_t size);
uint32_t DeleteValueIn(Conn& c, int64_t key, std::string_view name, bool* deleted);
uint32_t DeleteKeyIn(Conn& c, std::string_view path, bool recursive, bool missingIsError);

}  // namespace ksp::reg::store
