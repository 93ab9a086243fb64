// The registry's hive files and the per-thread read cache (internal to the
// platform library; see ksp/registry.h for the contract).
//
// Reads are on the hot paths of the modules (settings are read per call), so
// each thread keeps what it has read from a hive, and drops all of it as soon
// as the hive changed. The change check is SQLite's own: a hive is a database
// in WAL mode, and every committed write, by any program through any path to
// the file (this library, the sqlite3 shell, a backup restored through SQLite,
// a symbolic link to the hive), rewrites the header of the WAL index that all
// of them share in "<hive>-shm". Each hive file keeps one connection open that
// holds that index mapped; a read compares the header's 48 bytes with those
// its cache was filled under. An unchanged hive is therefore served from
// memory, and a write is seen by every process as soon as the writing call
// returns. When the index cannot be mapped, nothing is cached.
//
// A hive file deleted (with its "-wal" and "-shm" files) or renamed away while
// this process uses it, and possibly made anew by another process, is noticed
// by its identity (device and inode) under the hive's name: at every write and
// enumeration, and by a thread that goes on reading within kIdentityCheckMs
// and kIdentityCheckOpens key opens of the change.
// Then the process drops its connections to the old file and goes on with the
// file the name leads to now, rather than reading and writing an unlinked file
// for ever. A machine hive that is missing then fails every read and write
// (only CreateHive makes one); a user's hive is made afresh by a write.
//
// Connections are pooled per hive file (never shared by two threads at once).
// The hive's file is chosen by the environment at each call, so a process may
// switch hives; after fork() the child opens its own connections (SQLite
// connections must not cross fork()). Each thread remembers where in the
// environment it found the variables naming its hives, so that telling they
// are unchanged costs a few pointer compares rather than a search.
//
// A cached open is one exact look-up: each thread keeps, per view (direct or
// redirected), the paths as callers spelt them, each pointing at the cached key
// and at the resolved path that the opened Key shares. Other spellings of the
// same key are resolved and checked once, then find the key in the folded map.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ksp/registry.h"
#include "registry_store.h"

namespace ksp::reg::cache {

// The header of the shared WAL index: what changes with every commit.
struct Stamp {
  uint64_t w[6] = {};
  bool operator==(const Stamp& o) const {
    return ((w[0] ^ o.w[0]) | (w[1] ^ o.w[1]) | (w[2] ^ o.w[2]) | (w[3] ^ o.w[3]) |
            (w[4] ^ o.w[4]) | (w[5] ^ o.w[5])) == 0;
  }
};

class HiveFile {
 public:
  HiveFile(Hive hive, std::string path) : hive_(hive), path_(std::move(path)) {}
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  const std::string& path() const { return path_; }

  // Opens the hive, checks that it is one and maps its WAL index. A missing
  // file is 2 for the user's hive and 3 for the machine's, unless create is
  // set; then it (and its folder) is made with the modes given: under a
  // temporary name, linked into place once whole, so that no process ever
  // sees a half-made hive. Anything at the name but a regular file after
  // links (a link leading nowhere, a FIFO, a device, a folder), a file of no
  // bytes or one cut short of a whole page is damage (1009), never a new hive,
  // and nothing there is opened in a way that could block.
  uint32_t Init(mode_t fileMode, mode_t dirMode, bool create);
  // True while the hive's name still leads to the file this object opened.
  bool StillNamed() const;

  // A connection for the duration of one operation.
  class Lease {
   public:
    Lease(HiveFile* h, std::unique_ptr<store::Conn> c) : h_(h), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) h_->Return(std::move(c_));
    }
    store::Conn* operator->() const { return c_.get(); }
    store::Conn& operator*() const { return *c_; }
    explicit operator bool() const { return c_ != nullptr; }

   private:
    HiveFile* h_;
    std::unique_ptr<store::Conn> c_;
  };
  Lease Take(uint32_t* status);
  void Return(std::unique_ptr<store::Conn> c);

  // Runs body in one IMMEDIATE transaction, retrying while the database is
  // busy; commits on 0, rolls back otherwise.
  uint32_t Write(const std::function<uint32_t(store::Conn&)>& body);
  // Runs a read-only body, retrying while the hive is busy. A failure of the
  // hive itself is reported (see ReportUnusable).
  uint32_t Read(const std::function<uint32_t(store::Conn&)>& body);

  // False when the WAL index could not be mapped: then nothing is cached.
  bool Watched() const { return header_ != nullptr; }
  void ReadStamp(Stamp* s) const {
    for (int i = 0; i < 6; ++i) s->w[i] = __atomic_load_n(&header_[i], __ATOMIC_ACQUIRE);
  }

 private:
  Hive hive_;
  std::string path_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<store::Conn>> idle_;
  std::unique_ptr<store::Conn> watch_;  // never leased: keeps the index mapped
  const uint64_t* header_ = nullptr;
  dev_t device_ = 0;  // the identity of the file opened
  ino_t inode_ = 0;
};

// How often reads check that the hive's name still leads to the file open: at
// every kIdentityCheckOpens-th key open when the last check is kIdentityCheckMs
// old.
inline constexpr uint64_t kIdentityCheckMs = 1000;
inline constexpr uint32_t kIdentityCheckOpens = 32;

struct CachedValue {
  uint32_t status = 0;  // 0 found, 2 value missing
  uint32_t type = 0;
  std::string data;
};

// Hash and equality of names under the registry's case fold, so a lookup
// needs no folded copy of the name it looks up.
struct FoldHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};
struct FoldEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
template <typename T>
using FoldMap = std::unordered_map<std::string, T, FoldHash, FoldEqual>;

struct KeyEntry {
  uint32_t status = 0;  // 0 the key exists, 2 it does not
  int64_t id = 0;
  FoldMap<CachedValue> values;
};

// A key path as one caller spelt it, in one view.
struct Alias {
  KeyEntry* entry = nullptr;                // in ThreadHive::keys
  std::shared_ptr<const std::string> path;  // the resolved path, spelt as given
};

// Hash of the exact bytes of a path (two lanes, so long paths hash quickly).
struct ExactHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};
using AliasMap = std::unordered_map<std::string, Alias, ExactHash, std::equal_to<>>;

// Remembers where one environment variable was found, so that a later call can
// tell cheaply that it is unchanged (see registry_cache.cpp).
class EnvWatch {
 public:
  // The variable's value now (null when unset), as getenv gives it.
  const char* Read(const char* name);
  bool Unchanged() const;

 private:
  char** env_ = nullptr;
  size_t slot_ = 0;              // the variable's slot; the count of entries when it was unset
  const char* entry_ = nullptr;  // the entry in that slot; the last entry when unset
  std::string text_;             // "NAME=value" as it was read
  bool found_ = false;
};

// The variables a hive's file name was made from.
struct HiveWatch {
  EnvWatch primary;  // KESTRUM_REGISTRY or KESTRUM_USER_REGISTRY
  EnvWatch home;     // HOME, when the primary was unset (HKCU)
  bool usesHome = false;
  bool stable = false;  // false: the name came from elsewhere (the user database)
  bool Unchanged() const {
    return stable && primary.Unchanged() && (!usesHome || home.Unchanged());
  }
};

// One thread's view of one hive.
struct ThreadHive {
  std::string path;  // the file as the environment named it
  HiveWatch watch;   // what named it; valid while named is true
  bool named = false;
  std::shared_ptr<HiveFile> file;
  uint64_t epoch = 0;      // of the process's hive table
  uint64_t checkedMs = 0;  // when reads last checked the file's identity
  uint32_t opens = 0;      // key opens since the view was made (wrapping)
  uint64_t instance = 0;   // unique per cache content, in every thread
  Stamp stamp;
  size_t entries = 0;
  FoldMap<KeyEntry> keys;
  AliasMap aliases[2];  // [0] direct, [1] redirected into the 32-bit view
};

// The calling thread's view of the hive the environment names now, its cache
// brought up to date; null with *status when the hive cannot be used.
ThreadHive* Current(Hive hive, uint32_t* status);
// The calling thread's view of the hive when its cache still has the content
// instance names (and the hive did not change since); else null.
ThreadHive* Hinted(Hive hive, uint64_t instance);
// The cached key (status 0 or 2); null with *status when the hive failed.
KeyEntry* FindKey(ThreadHive& th, std::string_view path, uint32_t* status);
// The key a caller reaches by the path exactly as given, in the direct or the
// redirected view, when this thread has opened it so before; else null.
inline const Alias* FindAlias(ThreadHive& th, std::string_view given, bool redirected) {
  const AliasMap& m = th.aliases[redirected ? 1 : 0];
  auto it = m.find(given);
  return it == m.end() ? nullptr : &it->second;
}
// Remembers that the path as given reaches the (checked) resolved path, looking
// the key up; null with *status when the hive failed.
const Alias* AddAlias(ThreadHive& th, std::string_view given, bool redirected, std::string resolved,
                      uint32_t* status);
// The value name of key; *out points at it until the next call on this thread.
// The result is a failure of the hive; (*out)->status tells found (0) or
// missing (2).
uint32_t GetValue(ThreadHive& th, KeyEntry& key, std::string_view name, const CachedValue** out);

// The file of the hive as the environment names it now (in *out, which may
// point into *scratch); false when no home folder can be found for HKCU. With
// a watch, the variables read are remembered in it.
bool HivePath(Hive hive, std::string* scratch, std::string_view* out, HiveWatch* watch = nullptr);

// The hive file the environment names now, for operations that bypass the
// cache (writes, enumerations). Only create makes a missing hive.
std::shared_ptr<HiveFile> GetHive(Hive hive, uint32_t* status, bool create);

// True for a status that tells the hive itself could not be used (damaged,
// not a hive, not readable, a full disk, ...), as against an answer about a
// key or value (missing, deleted, too large, no more items) or a busy retry.
bool IsHiveFailure(uint32_t status);
// Reports a hive that could not be used to the event log: an error event
// naming the hive, its file and the status, once per process and hive file.
void ReportUnusable(Hive hive, const std::string& path, uint32_t status);

}  // namespace ksp::reg::cache
