// The registry's interface (see ksp/registry.h): path and name checks, view
// redirection, and the operations on keys and values. Storage lives in
// registry_store.*, hive files and the read cache in registry_cache.*.
#include "ksp/registry.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ksp/case_fold.h"
#include "ksp/error.h"
#include "registry_cache.h"
#include "registry_store.h"

namespace ksp::reg {
namespace {

using store::Components;
using store::Conn;
using store::KeyRow;
using store::kMaxValueBytes;
using store::Use;

// The code is stored as the thread's last error and also returned, so a caller can fail in one
// statement.
uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

// A zero status passes through without touching the last error.
uint32_t Done(uint32_t st) { return st ? Fail(st) : 0; }

// The path is rebuilt from the parts Components yields, joined by single backslashes.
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
  // Depth counts each name as its first character is seen, and length restarts at every backslash.
  // For "A\\BC", depth reaches 2 and the longest name has length 2; each is compared against the
  // store's limits.
  size_t depth = 0, length = 0;
  for (char c : path) {
    if (c == '\\') {
      length = 0;
      continue;
    }
    if (c == '\0') return err::kInvalidParameter;
    if (length++ == 0 && ++depth > store::kMaxDepth) return err::kInvalidParameter;
    if (length > store::kMaxNameLength) return err::kInvalidParameter;
  }
  return 0;
}

// True when the path has no leading, trailing or doubled separator.
bool IsNormalised(std::string_view path) {
  // An empty path names the hive root and counts as normalised.
  if (path.empty()) return true;
  if (path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

// True when the path is in resolved form already and acceptable, in one pass:
// no leading, trailing or doubled separator, no NUL, names and depth within the
// limits.
bool PlainPath(std::string_view path) {
  if (!path.empty() && path.back() == '\\') return false;
  size_t depth = 0, length = 0;
  // prev starts as a backslash, so a leading separator is caught as a doubled one.
  char prev = '\\';
  for (char c : path) {
    if (c == '\\') {
      if (prev == '\\') return false;
      length = 0;
    } else {
      if (c == '\0') return false;
      if (length++ == 0 && ++depth > store::kMaxDepth) return false;
      if (length > store::kMaxNameLength) return false;
    }
    prev = c;
  }
  return true;
}

// Only the local-machine hive is redirected. A 32-bit caller is redirected unless it asks for the
// 64-bit view, and a 64-bit caller only when it asks for the 32-bit view.
bool Redirects(Hive hive, Flavour flavour, uint32_t viewFlags) {
  return hive == Hive::kLocalMachine && (flavour == Flavour::k32 ? (viewFlags & kWow64_64Key) == 0
                                                                 : (viewFlags & kWow64_32Key) != 0);
}

uint32_t CheckValueName(std::string_view name) {
  if (name.size() > store::kMaxValueNameLength || name.find('\0') != std::string_view::npos)
    return err::kInvalidParameter;
  return 0;
}

// The hive is not created when it is missing, and the status from GetHive is returned instead.
uint32_t Read(Hive hive, const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  auto h = cache::GetHive(hive, &st, false);
  return h ? h->Read(body) : st;
}

// A write makes the user's hive when it is missing, never the machine hive
// (see CreateHive).
uint32_t Write(Hive hive, const std::function<uint32_t(Conn&)>& body) {
  uint32_t st = 0;
  auto h = cache::GetHive(hive, &st, hive == Hive::kCurrentUser);
  return h ? h->Write(body) : st;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ResolveViewPath(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags) {
  // A path that needs no redirection and is already normalised is returned as it came.
  const bool redirect = Redirects(hive, flavour, viewFlags);
  if (!redirect && IsNormalised(path)) return std::string(path);
  std::vector<std::string_view> parts = Components(path);
  std::string out;
  // The 12 extra bytes fit "\\Wow6432Node", which is one backslash and eleven letters.
  out.reserve(path.size() + 12);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\\');
    out.append(parts[i]);
    // Wow6432Node is inserted after a first part equal to SOFTWARE in any case, unless it already
    // follows. With redirection, "Software\\Foo" becomes "Software\\Wow6432Node\\Foo", while
    // "SOFTWARE\\Wow6432Node\\Foo" stays as it is.
    if (i == 0 && redirect && Cp1252EqualNoCase(parts[0], "SOFTWARE") &&
        (parts.size() == 1 || !Cp1252EqualNoCase(parts[1], "Wow6432Node"))) {
      out.append("\\Wow6432Node");
    }
  }
  return out;
}

namespace {

// The path a caller reaches, checked: 0, or 87 for a path the registry cannot hold.
uint32_t Resolve(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                 bool redirects, std::string* resolved) {
  // A plain path is accepted without the rebuild, because PlainPath already made every check
  // CheckPath would make.
  if (!redirects && PlainPath(path)) {
    resolved->assign(path);  // the common case, checked in one pass
    return 0;
  }
  *resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  return CheckPath(*resolved);
}

}  // namespace

const std::string& Key::path() const {
  static const std::string* const kNone = new std::string();  // never freed: used at exit
  return path_ ? *path_ : *kNone;
}

Key Key::Open(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags) {
  Key k;
  const bool redirects = Redirects(hive, flavour, viewFlags);
  uint32_t st = 0;
  // If this thread has no usable cache for the hive, the only result is an error.
  cache::ThreadHive* th = cache::Current(hive, &st);
  if (!th) {
    // A path the registry cannot hold is reported before an unusable hive.
    std::string resolved;
    if (uint32_t bad = Resolve(hive, path, flavour, viewFlags, redirects, &resolved)) st = bad;
    Fail(st);
    return k;
  }
  // A path this thread has opened before, spelt the same way, was checked and
  // resolved then: one look-up finds its key.
  const cache::Alias* a = cache::FindAlias(*th, path, redirects);
  if (!a) {
    std::string resolved;
    if (uint32_t bad = Resolve(hive, path, flavour, viewFlags, redirects, &resolved)) {
      Fail(bad);
      return k;
    }
    a = cache::AddAlias(*th, path, redirects, std::move(resolved), &st);
    if (!a) {
      Fail(st);
      return k;
    }
  }
  // When the cached entry holds a nonzero status, that status is returned and no key is produced.
  if (a->entry->status) {
    Fail(a->entry->status);
    return k;
  }
  k.hive_ = hive;
  k.path_ = a->path;
  k.valid_ = true;
  // The key remembers the cache instance and entry, so a later Query on the same thread can skip
  // the look-up.
  k.cacheInstance_ = th->instance;
  k.cacheEntry_ = a->entry;
  return k;
}

Key Key::Create(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                bool* created) {
  if (created) *created = false;
  // The last error is saved here, so the kFileNotFound set by Open does not survive a successful
  // create.
  const uint32_t lastError = GetLastError();
  Key k = Open(hive, path, flavour, viewFlags);
  // An existing key is only opened: no write, so other processes keep their caches.
  if (k || GetLastError() != err::kFileNotFound) return k;
  SetLastError(lastError);
  std::string resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  // The path is resolved a second time, without the alias cache, because the key must be made
  // component by component.
  std::vector<std::string_view> parts = Components(resolved);
  bool made = false;
  // CreateKey makes every missing component on the path, and made reports whether it created the
  // key.
  uint32_t st = Write(hive, [&](Conn& c) {
    int64_t id = 0;
    return c.CreateKey(parts, &id, &made);
  });
  if (st) {
    Fail(st);
    return k;
  }
  if (created) *created = made;
  k.hive_ = hive;
  k.path_ = std::make_shared<const std::string>(std::move(resolved));
  k.valid_ = true;
  return k;
}

uint32_t Key::Query(std::string_view name, uint32_t* type, void* data, uint32_t* size) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  // Passing data without size is refused. Passing size with null data asks only for the value's
  // length.
  if (data && !size) return Fail(err::kInvalidParameter);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  uint32_t st = 0;
  // The opening thread finds the key where its cache left it; any other use
  // looks it up again.
  cache::ThreadHive* th = cache::Hinted(hive_, cacheInstance_);
  cache::KeyEntry* e = nullptr;
  if (th) {
    e = static_cast<cache::KeyEntry*>(const_cast<void*>(cacheEntry_));
  } else {
    th = cache::Current(hive_, &st);
    if (!th) return Fail(st);
    e = cache::FindKey(*th, *path_, &st);
    if (!e) return Fail(st);
  }
  // A nonzero status on the entry means the key went away after it was opened.
  if (e->status) return Fail(err::kKeyDeleted);
  const cache::CachedValue* v = nullptr;
  st = cache::GetValue(*th, *e, name, &v);
  if (st) return Fail(st);
  if (v->status) return Fail(v->status);
  uint32_t n = static_cast<uint32_t>(v->data.size());
  // A buffer that is too small receives nothing. *size is set to the length needed: a 4-byte
  // buffer for a 10-byte value gets *size = 10 and kMoreData.
  if (data && *size < n) {
    *size = n;
    return Fail(err::kMoreData);
  }
  if (data && n) std::memcpy(data, v->data.data(), n);
  // The size and type are written only once the query has succeeded.
  if (size) *size = n;
  if (type) *type = v->type;
  return 0;
}

bool Key::GetString(std::string_view name, std::string* out) const {
  uint32_t size = 0;
  // This first call, with no buffer, only learns the length of the value.
  if (Query(name, nullptr, nullptr, &size) != 0) return false;
  std::string buf(size, '\0');
  // The value may have grown in between: ask again with its new size.
  for (int i = 0; i < 4; ++i) {
    uint32_t st = Query(name, nullptr, buf.data(), &size);
    if (st == 0) {
      buf.resize(size);
      size_t nul = buf.find('\0');
      // The string is cut at its first NUL. That drops the terminator SetString stores, and it
      // also cuts at any embedded NUL.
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
  // The buffer starts zeroed, so a shorter value leaves the high bytes at 0: the two bytes 0x34,
  // 0x12 read as 0x1234. A value longer than 4 bytes fails with kMoreData.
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
  // Null data is allowed only with a size of 0, which stores an empty value.
  if (!data && size) return Fail(err::kInvalidParameter);
  if (size > kMaxValueBytes) return Fail(err::kInvalidParameter);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  return Done(Write(hive_, [&](Conn& c) {
    KeyRow row;
    // Each write finds the key again by its path. If the key is gone, the result is kKeyDeleted.
    uint32_t st = store::KeyForWrite(c, *path_, &row, err::kKeyDeleted);
    if (st) return st;
    return store::SetValueIn(c, row.id, name, type, data, size);
  }));
}

uint32_t Key::SetString(std::string_view name, std::string_view text) const {
  std::string buf(text);
  // The text is copied so it ends in a NUL, and that terminator is stored: "abc" becomes 4 bytes.
  return Set(name, kSz, buf.c_str(), static_cast<uint32_t>(buf.size() + 1));
}

uint32_t Key::SetDword(std::string_view name, uint32_t value) const {
  // The value is stored as four bytes, least significant first.
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Set(name, kDword, b, sizeof b);
}

uint32_t Key::DeleteValue(std::string_view name) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  if (uint32_t st = CheckValueName(name)) return Fail(st);
  return Done(Write(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = store::KeyForWrite(c, *path_, &row, err::kKeyDeleted);
    if (st) return st;
    bool deleted = false;
    st = store::DeleteValueIn(c, row.id, name, &deleted);
    if (st) return st;
    // Deleting a value that is not there reports kFileNotFound.
    return deleted ? 0u : err::kFileNotFound;
  }));
}

// Each call runs its own read, so a key added or removed between calls can shift the indexes. An
// index past the end gives kNoMoreItems.
uint32_t Key::EnumKey(uint32_t index, std::string* name) const {
  if (!valid_) return Fail(err::kInvalidHandle);
  return Done(Read(hive_, [&](Conn& c) {
    KeyRow row;
    uint32_t st = c.FindKey(*path_, &row);
    // If the key is missing from the store, it was deleted after it was opened, so the result is
    // kKeyDeleted.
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
    uint32_t st = c.FindKey(*path_, &row);
    if (st) return st == err::kFileNotFound ? err::kKeyDeleted : st;
    Use u(c.S(Conn::kEnumValue));
    u.Int(1, row.id).Int(2, index);
    int rc = u.Step();
    if (rc == SQLITE_DONE) return err::kNoMoreItems;
    if (rc != SQLITE_ROW) return c.Status(rc);
    if (name) *name = u.ColText(0);
    if (type) *type = static_cast<uint32_t>(u.ColInt(1));
    if (data) {
      // The blob is copied byte for byte into the caller's vector.
      std::string b = u.ColBlob(2);
      data->assign(b.begin(), b.end());
    }
    return 0u;
  }));
}

uint32_t Key::SubKeys(std::vector<std::string>* names) const {
  names->clear();
  if (!valid_) return Fail(err::kInvalidHandle);
  return Done(Read(hive_, [&](Conn& c) {
    // The list is cleared again inside the body, so every run of the body starts from an empty
    // list.
    names->clear();
    KeyRow row;
    uint32_t st = c.FindKey(*path_, &row);
    if (st) return st == err::kFileNotFound ? err::kKeyDeleted : st;
    Use u(c.S(Conn::kAllKeys));
    u.Int(1, row.id);
    int rc;
    while ((rc = u.Step()) == SQLITE_ROW) names->push_back(u.ColText(0));
    if (rc != SQLITE_DONE) {
      names->clear();
      return c.Status(rc);
    }
    return 0u;
  }));
}

// The status is dropped here, and on any failure the list comes back empty.
std::vector<std::string> Key::SubKeys() const {
  std::vector<std::string> names;
  SubKeys(&names);
  return names;
}

uint32_t DeleteKey(Hive hive, std::string_view path, Flavour flavour, uint32_t viewFlags,
                   bool recursive) {
  // The path always goes through the full resolve and check, with no fast path, before any write
  // starts.
  std::string resolved = ResolveViewPath(hive, path, flavour, viewFlags);
  if (uint32_t st = CheckPath(resolved)) return Fail(st);
  return Done(
      Write(hive, [&](Conn& c) { return store::DeleteKeyIn(c, resolved, recursive, true); }));
}

uint32_t SetWriteProtected(Hive hive, std::string_view resolvedPath, bool protect) {
  // The path is already in resolved form, so it is only normalised and never redirected.
  std::string path = Normalise(resolvedPath);
  if (uint32_t st = CheckPath(path)) return Fail(st);
  return Done(Write(hive, [&](Conn& c) {
    KeyRow row;
    uint32_t st = c.FindKey(path, &row);
    // A missing key returns the status from FindKey unchanged.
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
    // A bad path, value name or data size anywhere in the batch rejects the whole batch before any
    // change is written.
    if (ch.kind == Change::Kind::kSetValue || ch.kind == Change::Kind::kDeleteValue) {
      if (uint32_t st = CheckValueName(ch.name)) return Fail(st);
      if (ch.data.size() > kMaxValueBytes) return Fail(err::kInvalidParameter);
    }
  }
  // All changes run in one write, in their given order. The status of the first change that fails
  // is returned.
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
          // Setting a value first makes any missing key on its path.
          st = c.CreateKey(Components(path), &id, &created);
          if (st) return st;
          if (ch.kind == Change::Kind::kSetValue) {
            bool refused = false;
            st = c.WriteRefused(id, &refused);
            if (st) return st;
            // Writes to a key marked by SetWriteProtected are refused with access denied.
            if (refused) return err::kAccessDenied;
            st = store::SetValueIn(c, id, ch.name, ch.type, ch.data.data(),
                                   static_cast<uint32_t>(ch.data.size()));
          }
          break;
        }
        case Change::Kind::kDeleteKey:
          // Deleting a key in a batch always deletes its subkeys too.
          st = store::DeleteKeyIn(c, path, true, false);
          break;
        case Change::Kind::kDeleteValue: {
          KeyRow row;
          st = store::KeyForWrite(c, path, &row, err::kFileNotFound);
          // Deleting a value under a missing key counts as done. A missing value also passes,
          // because deleted is never checked.
          if (st == err::kFileNotFound) {
            st = 0;
            break;
          }
          if (st) return st;
          bool deleted = false;
          st = store::DeleteValueIn(c, row.id, ch.name, &deleted);
          break;
        }
      }
      if (st) return st;
    }
    return 0u;
  }));
}

uint32_t CheckHive(Hive hive) {
  return Done(Read(hive, [](Conn& c) -> uint32_t {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c.db(), "PRAGMA quick_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) return c.Status(rc);
    bool ok = false;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      ok = text != nullptr && std::strcmp(text, "ok") == 0;
      rc = SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return c.Status(rc);
    return ok ? 0u : err::kBadDatabase;
  }));
}

uint32_t CreateHive(Hive hive) {
  uint32_t st = 0;
  // Unlike Write, this call creates any hive it is given when that hive is missing.
  return cache::GetHive(hive, &st, true) ? 0u : Fail(st);
}

std::string HiveFilePath(Hive hive) {
  std::string scratch;
  std::string_view path;
  // The view may point into scratch, so it is copied out before scratch goes away. An empty string
  // means there is no path for the hive.
  if (!cache::HivePath(hive, &scratch, &path)) return {};
  return std::string(path);
}

}  // namespace ksp::reg
