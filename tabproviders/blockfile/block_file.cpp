// The block-file protocol of the tab-delimited tables.
#include "kstab/block_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "ks/case_fold.h"
#include "ks/file_helpers.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/guid.h"
#include "ksp/process.h"
#include "ksp/replace.h"
#include "ksp/tls.h"

namespace ks::tab {

namespace {

// The values under the product root's "Providers" key that time the protocol
// (DWORD, seconds; the rollover in days), each with its default.
constexpr const char kVarUnblockTimeout[] = "UnBlock Timeout";
constexpr uint32_t kDefUnblockTimeout = 80;
constexpr const char kVarReadDeadlockTimeout[] = "Read Deadlock Timeout";
constexpr uint32_t kDefReadDeadlockTimeout = 80;
constexpr const char kVarBackupRolloverFrequency[] = "Backup Rollover Frequency";
constexpr uint32_t kDefBackupRolloverFrequency = 7;
constexpr const char kVarWriteWaitTimeout[] = "Write Wait Timeout";
constexpr uint32_t kDefWriteWaitTimeout = 80;
constexpr const char kVarWriteDeadlockTimeout[] = "Write Deadlock Timeout";
constexpr uint32_t kDefWriteDeadlockTimeout = 70;
constexpr const char kVarReadWaitTimeout[] = "Read Wait Timeout";
constexpr uint32_t kDefReadWaitTimeout = 60;
constexpr const char kVarApplyTimeout[] = "Apply Timeout";
constexpr uint32_t kDefApplyTimeout = 20;

constexpr uint32_t kOneSecond = 1000;
// How often a writer goes through the stale-block rules before giving up when
// a stale block can neither be removed nor replaced.
constexpr int kStaleBlockPasses = 3;

// Keeps the calling thread's last error across calls that may change it, so a
// report names the failure it is about.
class KeepLastError {
 public:
  KeepLastError() : saved_(ksp::GetLastError()) {}
  ~KeepLastError() { ksp::SetLastError(saved_); }

 private:
  uint32_t saved_;
};

bool IsNotThere(uint32_t error) {
  return error == ksp::err::kFileNotFound || error == ksp::err::kPathNotFound;
}

std::string NewTokenText() {
  ksp::Guid g{};
  ksp::CreateGuid(&g);
  char text[128];
  std::snprintf(text, sizeof text, "pid %d owner %08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X\r\n",
                static_cast<int>(ksp::GetProcessId()), g.data1, g.data2, g.data3, g.data4[0],
                g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// The block file opened and locked, while the path still names the file that
// was opened. Deleting, applying and releasing happen while one of these is
// held, so none of them can fall between another's check and its action.
//
// The lock is only ever tried, never waited for: whoever holds it is inside
// one of those short steps, and may have been stopped there (a stopped
// process, a frozen control group, storage that hangs). Waiting for it would hold
// every reader and writer of the table for as long; instead a reader that
// finds it held reads (the table is only ever replaced by an atomic move), and
// a writer counts it as a failed attempt under its timeouts.
class LockedBlock {
 public:
  // False with the last error set: 2 or 3 when there is no block file, 33
  // when another holds the lock.
  bool Lock(const std::string& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      file_ = ksp::fs::CreateFile(path, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
      if (!file_) {
        // "Not found" is believed only when the file is really gone.
        const uint32_t error = ksp::GetLastError();
        if (IsNotThere(error) && ksp::fs::GetFileAttributes(path) != ksp::fs::kInvalidAttributes) {
          ksp::SetLastError(ksp::err::kSharingViolation);
        } else {
          ksp::SetLastError(error);
        }
        return false;
      }
      if (!file_.TryLock()) return false;
      // The file may have been deleted or replaced between the open and the
      // lock; then the lock is on a file that is no longer the block.
      ksp::fs::FileStatus byPath, byHandle;
      if (!file_.GetStatus(&byHandle)) return false;
      if (!ksp::fs::GetFileStatus(path, &byPath)) {
        if (IsNotThere(ksp::GetLastError())) {
          file_.Close();
          ksp::SetLastError(ksp::err::kFileNotFound);
        }
        return false;
      }
      if (byPath.id == byHandle.id) {
        id_ = byHandle.id;
        lastWrite_ = byHandle.lastWriteTime;
        return true;
      }
      file_.Close();  // replaced meanwhile: lock the new one
    }
    ksp::SetLastError(ksp::err::kSharingViolation);
    return false;
  }

  // Whether the block file holds exactly this token; kUnreadable (last error
  // set) when it could not be read.
  enum Owner { kOwn, kForeign, kUnreadable };
  Owner OwnerOf(const BlockToken& token) {
    char buf[256];
    const long n = file_.Read(buf, sizeof buf);
    if (n < 0) return kUnreadable;
    return token.text == std::string_view(buf, static_cast<size_t>(n)) ? kOwn : kForeign;
  }

  // True when the locked block is the file with this identity.
  bool Is(const ksp::fs::FileId& id) const { return id == id_; }
  // The locked file's own last-write time: the moment that block was taken.
  ksp::FileTime lastWrite() const { return lastWrite_; }

  // Closing the file releases the lock.
  ~LockedBlock() = default;

 private:
  ksp::fs::File file_;
  ksp::fs::FileId id_;
  ksp::FileTime lastWrite_ = 0;
};

bool IsLockHeld(uint32_t error) { return error == ksp::err::kLockViolation; }

// Locks the block file and checks that it still holds the writer's token.
// False when it does not: *lost tells that the block is gone or another's. A
// lock held by another (a breaker or a stale writer inside its short step) is
// tried again every second, counted in *waits, while *waits does not exceed
// "Apply Timeout".
bool HoldOwnBlock(LockedBlock& lock, const std::string& blk, const BlockToken& token, bool* lost,
                  uint32_t* waits) {
  while (!lock.Lock(blk)) {
    const uint32_t error = ksp::GetLastError();
    if (!IsLockHeld(error) || *waits > ReadProviderSetting(kVarApplyTimeout, kDefApplyTimeout)) {
      *lost = IsNotThere(error);
      ksp::SetLastError(error);
      return false;
    }
    ksp::Sleep(kOneSecond);
    ++*waits;
  }
  switch (lock.OwnerOf(token)) {
    case LockedBlock::kOwn:
      return true;
    case LockedBlock::kForeign:
      *lost = true;
      return false;
    case LockedBlock::kUnreadable:
      return false;
  }
  return false;
}

// One attempt to create the block file exclusively and write the token.
bool TryCreateBlock(const std::string& path, BlockToken* token) {
  ksp::fs::File f = ksp::fs::CreateFile(path, ksp::fs::kGenericWrite, ksp::fs::kCreateNew);
  if (!f) return false;
  ksp::fs::FileStatus created;
  const bool known = f.GetStatus(&created);
  token->text = NewTokenText();
  const bool written = f.Write(token->text.data(), token->text.size());
  if (f.Close() && written) return true;
  // A block without its token could never be released by its writer: take it
  // away again, unless it was broken meanwhile and the name is another's now.
  const uint32_t error = ksp::GetLastError();
  if (known) {
    LockedBlock lock;
    if (lock.Lock(path) && lock.Is(created.id)) ksp::fs::DeleteFile(path);
  }
  ksp::SetLastError(error);
  return false;
}

// The last-write time of the block file; false when it has none (gone).
bool BlockTime(const std::string& blk, ksp::FileTime* lastWrite) {
  KeepLastError keep;
  return ksp::fs::GetLastWriteTime(blk, lastWrite);
}

// Whether the block file that path leads to now is stale against limit
// seconds; a missing one is not.
bool BlockFileIsStale(const std::string& blk, uint32_t limit) {
  ksp::FileTime lastWrite = 0;
  return BlockTime(blk, &lastWrite) && BlockIsStale(lastWrite, ksp::FileTimeNow(), limit);
}

// Breaks a block file that cannot be opened (another account's, readable by
// it alone): the decision rests on what the folder entry tells, the file's
// identity and age, and the same file is deleted only while it is still stale
// against staleAfter (when given). A writer that still held it finds its
// block gone when it comes to apply, and changes nothing.
bool BreakUnreadableBlock(const std::string& blk, std::optional<uint32_t> staleAfter, bool* young) {
  ksp::fs::FileStatus before;
  if (!ksp::fs::GetFileStatus(blk, &before)) return false;
  if (!before.regular) {
    ksp::SetLastError(ksp::err::kAccessDenied);
    return false;
  }
  if (staleAfter && !BlockIsStale(before.lastWriteTime, ksp::FileTimeNow(), *staleAfter)) {
    *young = true;
    ksp::SetLastError(ksp::err::kSharingViolation);
    return false;
  }
  ksp::fs::FileStatus now;
  if (!ksp::fs::GetFileStatus(blk, &now)) return false;
  if (!(now.id == before.id)) {
    // Replaced by a new block meanwhile: not the block that was judged stale.
    *young = true;
    ksp::SetLastError(ksp::err::kSharingViolation);
    return false;
  }
  return ksp::fs::DeleteFile(blk);
}

// What one attempt to delete a block file met, besides success.
struct DeleteAttempt {
  bool foreign = false;  // the block is another writer's (own release only)
  bool held = false;     // another holds its lock
  bool young = false;    // a breaker found a block that is not stale: left alone
};

// One attempt to delete the block file: any block (token null) or only the
// caller's own. With removeTemp the table's .TMP is deleted first. A breaker
// that judged the block stale against staleAfter judges again the file it
// has locked, which may be a block taken a moment ago by a live writer after
// the stale one went. A block that is broken (token null) but cannot be opened
// is decided from its folder entry.
bool DeleteBlockOnce(const std::string& blk, const BlockToken* token, const std::string* tmp,
                     std::optional<uint32_t> staleAfter, DeleteAttempt* met) {
  LockedBlock lock;
  if (!lock.Lock(blk)) {
    const uint32_t error = ksp::GetLastError();
    if (token == nullptr && error == ksp::err::kAccessDenied) {
      return BreakUnreadableBlock(blk, staleAfter, &met->young);
    }
    met->held = IsLockHeld(error);
    return false;
  }
  if (token != nullptr) {
    switch (lock.OwnerOf(*token)) {
      case LockedBlock::kOwn:
        break;
      case LockedBlock::kForeign:
        met->foreign = true;
        return false;
      case LockedBlock::kUnreadable:
        return false;
    }
  } else if (staleAfter && !BlockIsStale(lock.lastWrite(), ksp::FileTimeNow(), *staleAfter)) {
    met->young = true;
    ksp::SetLastError(ksp::err::kSharingViolation);
    return false;
  }
  if (tmp != nullptr) {
    KeepLastError keep;
    ksp::fs::DeleteFile(*tmp);
  }
  return ksp::fs::DeleteFile(blk);
}

// Deletes the block file: the caller's own (token given) or any (a breaker;
// with staleAfter, only while the block is stale against it). *young tells
// that a breaker left a block alone as not stale.
int Unblock(const TableStore& store, std::string_view table, const BlockToken* token,
            bool removeTemp, std::optional<uint32_t> staleAfter = std::nullopt,
            bool* young = nullptr) {
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tmp = removeTemp ? store.FileOf(table, "TMP") : std::string();
  if (blk.empty()) return 0;
  uint32_t waits = 0;
  for (;;) {
    DeleteAttempt met;
    if (DeleteBlockOnce(blk, token, removeTemp ? &tmp : nullptr, staleAfter, &met)) return 1;
    if (met.young) {
      if (young != nullptr) *young = true;
      return 0;
    }
    if (met.foreign || IsNotThere(ksp::GetLastError())) return 0;
    // A breaker that finds the lock held knows the block's holder is alive,
    // inside a short step: the block is not abandoned, and is left alone.
    // (The writer's own release tries again below: the other holds the lock
    // for a moment only.)
    if (met.held && token == nullptr) return 0;
    // Held open or access denied: try again every second for a while.
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarUnblockTimeout, kDefUnblockTimeout)) break;
  }
  if (BlockFileIsStale(blk, GetReadDeadlockTimeout())) {
    store.Report(kEventTypeInformation, kEventIdBlock,
                 "A deadlock or permissions problem occurred when attempting to remove the block "
                 "for %s.",
                 table);
  }
  return 0;
}

}  // namespace

// ---- Store ----

void TableStore::ReadConfigurationDirectory() {
  char dir[1024];
  if (ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, dir, sizeof dir)) {
    configDir_ = dir;
  } else {
    configDir_.clear();
  }
}

bool TableStore::Usable() const {
  if (!configDir_.empty() && (configDir_[0] == '/' || configDir_[0] == '\\')) return true;
  if (!reportedUnusable_.exchange(true)) {
    Report(kEventTypeError, kEventIdGeneral,
           "The configuration directory \"%s\" is empty or not an absolute path; the table files "
           "cannot be used.",
           configDir_);
  }
  ksp::SetLastError(ksp::err::kPathNotFound);
  return false;
}

std::string TableStore::PathOf(std::string_view relative) const {
  std::string path;
  path.reserve(configDir_.size() + 1 + relative.size());
  path.append(configDir_).append("\\").append(relative);
  if (path.size() > kMaxTablePath) {
    ksp::SetLastError(ksp::err::kFilenameExcedRange);
    return {};
  }
  return path;
}

std::string TableStore::FileOf(std::string_view table, const char* ext) const {
  if (table.size() > kMaxTableName) {
    ksp::SetLastError(ksp::err::kFilenameExcedRange);
    return {};
  }
  std::string rel(table);
  rel.append(".").append(ext);
  return PathOf(rel);
}

void TableStore::Report(int type, int eventId, const char* format, std::string_view table) const {
  if (report_ == nullptr) return;
  KeepLastError keep;
  char text[256];
  const std::string name(table);
  std::snprintf(text, sizeof text, format, name.c_str());
  report_(type, kEventSource, "", eventId, text);
}

void TableStore::ReportLineTooLong(std::string_view table) const {
  {
    std::lock_guard<std::mutex> lock(tooLongMu_);
    if (!tooLongReported_.emplace(table).second) return;
  }
  static_assert(kMaxLineLength == 1048576, "the text names the limit");
  Report(kEventTypeError, kEventIdGeneral,
         "The table %s holds a line longer than 1048576 characters and can neither be read nor "
         "changed.",
         table);
}

// ---- Settings and ages ----

uint32_t ReadProviderSetting(const char* name, uint32_t defaultValue) {
  KeepLastError keep;
  return static_cast<uint32_t>(ks::ReadProvidersDword(name, static_cast<int32_t>(defaultValue)));
}

uint32_t GetReadDeadlockTimeout() {
  return ReadProviderSetting(kVarReadDeadlockTimeout, kDefReadDeadlockTimeout);
}
uint32_t GetBackupRolloverFrequency() {
  return ReadProviderSetting(kVarBackupRolloverFrequency, kDefBackupRolloverFrequency);
}

uint32_t FileAgeDays(ksp::FileTime lastWrite, ksp::FileTime now) {
  if (lastWrite > now) return 0;
  ksp::SystemTime t{};
  if (!ksp::FileTimeToSystemTime(now - lastWrite, &t)) return 0;
  return (static_cast<uint32_t>(t.year) - 1601u) * 365u + (t.month - 1u) * 30u + t.day;
}

uint32_t FileAgeSeconds(ksp::FileTime lastWrite, ksp::FileTime now) {
  if (lastWrite > now) return 0;
  ksp::SystemTime t{};
  if (!ksp::FileTimeToSystemTime(now - lastWrite, &t)) return 0;
  uint32_t days =
      (static_cast<uint32_t>(t.year) - 1601u) * 365u + (t.month - 1u) * 30u + (t.day - 1u);
  return ((days * 24u + t.hour) * 60u + t.minute) * 60u + t.second;
}

bool BlockIsStale(ksp::FileTime lastWrite, ksp::FileTime now, uint32_t limitSeconds) {
  constexpr ksp::FileTime kTicksPerSecond = 10'000'000;
  if (lastWrite > now) return lastWrite - now > limitSeconds * kTicksPerSecond;
  return FileAgeSeconds(lastWrite, now) > limitSeconds;
}

uint32_t GetFileAgeDays(std::string_view path) {
  ksp::FileTime lastWrite = 0;
  KeepLastError keep;
  if (!ksp::fs::GetLastWriteTime(path, &lastWrite)) return 0;
  return FileAgeDays(lastWrite, ksp::FileTimeNow());
}

uint32_t GetFileAgeSeconds(ksp::FileTime lastWrite) {
  return FileAgeSeconds(lastWrite, ksp::FileTimeNow());
}

// ---- Protocol ----

std::string ResolveTableName(const TableStore& store, std::string_view table) {
  const size_t cut = table.find_last_of("\\/");
  const std::string_view folder =
      cut == std::string_view::npos ? std::string_view() : table.substr(0, cut + 1);
  const std::string_view stem = cut == std::string_view::npos ? table : table.substr(cut + 1);
  KeepLastError keep;
  for (const char* ext : {"TAB", "BLK"}) {
    const std::string path = store.FileOf(table, ext);
    if (path.empty()) break;
    ksp::fs::Find find;
    ksp::fs::FindData data;
    if (!find.First(path, &data)) continue;
    const std::string& name = data.name;
    const size_t dot = name.rfind('.');
    // Spelled alike as file names (the folder search folds as the file system does).
    if (dot == stem.size() && ks::Cp1252EqualNoCase(std::string_view(name).substr(0, dot), stem)) {
      std::string resolved(folder);
      resolved.append(name, 0, dot);
      return resolved;
    }
  }
  return std::string(table);
}

int BlockTable(const TableStore& store, std::string_view table, BlockToken* token) {
  const std::string blk = store.FileOf(table, "BLK");
  if (blk.empty()) return 0;
  uint32_t waits = 0;
  bool noFolder = false;
  for (;;) {
    if (TryCreateBlock(blk, token)) return 1;
    // A missing folder does not come by waiting: the outcome is that of the
    // waits (timed out, no block to break), without them.
    if (ksp::GetLastError() == ksp::err::kPathNotFound) {
      noFolder = true;
      break;
    }
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarWriteWaitTimeout, kDefWriteWaitTimeout)) break;
  }
  for (int pass = 0; pass < kStaleBlockPasses; ++pass) {
    store.Report(kEventTypeError, kEventIdBlock, "Timed out waiting to block for %s.", table);
    if (noFolder) return 0;
    // Only a block older than the deadlock time (or dated further ahead than
    // it: the clock was stepped back) is taken for abandoned.
    const uint32_t deadlock =
        ReadProviderSetting(kVarWriteDeadlockTimeout, kDefWriteDeadlockTimeout);
    if (!BlockFileIsStale(blk, deadlock)) return 0;
    bool young = false;
    if (Unblock(store, table, nullptr, false, deadlock, &young) == 0) {
      // The block there now is another than the one judged stale: a live
      // writer's, left alone.
      if (young) return 0;
      store.Report(kEventTypeError, kEventIdGeneral, "Failed to remove block for %s.", table);
    }
    if (TryCreateBlock(blk, token)) return 1;
    ksp::Sleep(kOneSecond);
  }
  return 0;
}

int UnblockTable(const TableStore& store, std::string_view table) {
  return Unblock(store, table, nullptr, false);
}

int BreakStaleBlock(const TableStore& store, std::string_view table, uint32_t limitSeconds) {
  return Unblock(store, table, nullptr, false, limitSeconds);
}

int UnblockOwnTable(const TableStore& store, std::string_view table, const BlockToken& token,
                    bool removeTemp) {
  return Unblock(store, table, &token, removeTemp);
}

int IsTableBlocked(const TableStore& store, std::string_view table) {
  const std::string blk = store.FileOf(table, "BLK");
  if (blk.empty()) return 0;
  KeepLastError keep;
  return ksp::fs::GetFileAttributes(blk) != ksp::fs::kInvalidAttributes ? 1 : 0;
}

void WaitForTableUnblock(const TableStore& store, std::string_view table) {
  uint32_t waits = 0;
  while (IsTableBlocked(store, table)) {
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarReadWaitTimeout, kDefReadWaitTimeout)) {
      // A block that cannot be removed would hold the reader for ever; the
      // table is replaced only by an atomic move, so reading is safe.
      if (UnblockTable(store, table) == 0 && IsTableBlocked(store, table)) return;
    }
  }
}

namespace {

// Makes `to` a copy of `from` (bytes and last-write time, so that a backup's
// age is the age of the table it holds) without ever leaving `to` incomplete:
// the copy is written beside it, under a name of this process and call, synced
// and moved over it. On any failure `to` stays as it was and the copy goes.
bool CopyIntoPlace(const std::string& from, const std::string& to) {
  static std::atomic<unsigned> counter{0};
  const std::string aside = to + "." + std::to_string(ksp::GetProcessId()) + "-" +
                            std::to_string(counter.fetch_add(1)) + ".tmp";
  ksp::fs::File in = ksp::fs::CreateFile(from, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
  ksp::FileTime lastWrite = 0;
  ksp::fs::FileStatus source;
  if (!in || !in.GetStatus(&source) || !ksp::fs::GetLastWriteTime(from, &lastWrite)) return false;
  ksp::fs::ReplacementFile copy;
  // A first backup takes the table's permission bits; a later one keeps its own.
  if (!copy.Create(to, aside, source.mode)) return false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const long n = in.Read(buf.data(), buf.size());
    if (n < 0 || (n > 0 && !copy.Write(buf.data(), static_cast<size_t>(n)))) {
      copy.Abandon();
      return false;
    }
    if (n == 0) break;
  }
  if (!copy.Finish() || !ksp::fs::SetLastWriteTime(aside, lastWrite)) {
    copy.Abandon();
    return false;
  }
  return copy.Commit();
}

// The change is refused because the writer's block is gone: keep the backup
// as it stood in .OLD.
int RefuseForLostBlock(const TableStore& store, std::string_view table) {
  store.Report(kEventTypeError, kEventIdGeneral,
               "About to apply changes for %s but no block file exists", table);
  KeepLastError keep;
  const std::string sav = store.FileOf(table, "SAV");
  const std::string old = store.FileOf(table, "OLD");
  if (!sav.empty() && !old.empty()) CopyIntoPlace(sav, old);
  return 0;
}

// ---- Abandoned copies ----

// Whether name is "<stem>.<EXT>.<pid>-<n>.tmp" for a backup, a kept backup or a
// removal record (the copies CopyIntoPlace and ReplaceFileContents write
// beside their target); *pid is the process that wrote it.
bool IsAsideCopyName(std::string_view name, std::string_view stem, uint32_t* pid) {
  if (name.size() <= stem.size() + 5 || name[stem.size()] != '.') return false;
  std::string_view rest = name.substr(stem.size() + 1);
  bool known = false;
  for (const char* ext : {"SAV.", "OLD.", "DEL."}) known |= rest.substr(0, 4) == ext;
  if (!known) return false;
  rest.remove_prefix(4);
  auto number = [&rest](uint64_t* value) {
    size_t n = 0;
    *value = 0;
    while (n < rest.size() && n < 10 && rest[n] >= '0' && rest[n] <= '9') {
      *value = *value * 10 + static_cast<uint64_t>(rest[n] - '0');
      ++n;
    }
    rest.remove_prefix(n);
    return n > 0;
  };
  uint64_t writer = 0, count = 0;
  if (!number(&writer) || rest.empty() || rest[0] != '-') return false;
  rest.remove_prefix(1);
  if (!number(&count) || rest != ".tmp" || writer == 0 || writer > UINT32_MAX) return false;
  *pid = static_cast<uint32_t>(writer);
  return true;
}

// A writer killed while it copied the table into its backup (or made a kept
// backup or a removal record) leaves its partial copy beside the target, and
// nobody else would ever remove it. The block holder removes those whose
// writer no longer runs; a live writer's copy (its own, or a stale writer's
// that is still at work) stays.
void RemoveAbandonedCopies(const TableStore& store, std::string_view table) {
  KeepLastError keep;
  const std::string tab = store.FileOf(table, "TAB");
  if (tab.empty()) return;
  const size_t cut = tab.find_last_of("\\/");
  const std::string folder = tab.substr(0, cut + 1);
  const std::string stem = tab.substr(cut + 1, tab.size() - cut - 5);  // less ".TAB"
  ksp::fs::Find find;
  ksp::fs::FindData data;
  if (!find.First(folder + stem + ".*.tmp", &data)) return;
  std::vector<std::string> abandoned;
  do {
    uint32_t pid = 0;
    if (IsAsideCopyName(data.name, stem, &pid) && !ksp::ProcessIsRunning(pid)) {
      abandoned.push_back(folder + data.name);
    }
  } while (find.Next(&data));
  find.Close();
  for (const std::string& path : abandoned) ksp::fs::DeleteFile(path);
}

// ---- Dependent tables ----

// A dependent table the change removes, and the block the writer holds on it
// from before the change is applied until its files are gone.
struct HeldDependent {
  DependentTable dependent;  // its name as spelled on disk
  BlockToken token;
  bool held = false;
};
using HeldDependents = std::vector<HeldDependent>;

bool AnyFileOf(const TableStore& store, const DependentTable& dependent) {
  KeepLastError keep;
  auto exists = [&](const char* ext) {
    const std::string path = store.FileOf(dependent.table, ext);
    return !path.empty() && ksp::fs::GetFileAttributes(path) != ksp::fs::kInvalidAttributes;
  };
  if (exists("BLK")) return true;
  for (const std::string& ext : dependent.files) {
    if (exists(ext.c_str())) return true;
  }
  return false;
}

void ReleaseDependents(const TableStore& store, HeldDependents& held) {
  KeepLastError keep;
  for (HeldDependent& h : held) {
    if (h.held) UnblockOwnTable(store, h.dependent.table, h.token);
    h.held = false;
  }
}

// Takes the block of every dependent table that has files (one with none
// needs no removing: a writer that makes it later makes it anew). False, with
// the blocks taken so far released, when one cannot be taken.
bool TakeDependents(const TableStore& store, std::string_view owner,
                    std::vector<DependentTable> dependents, HeldDependents* held) {
  for (DependentTable& d : dependents) {
    d.table = ResolveTableName(store, d.table);
    // Named twice, it is blocked once: a second block would wait for the
    // first, as one on the owning table itself would wait for the caller's.
    const bool twice = ks::Cp1252EqualNoCase(d.table, owner) ||
                       std::any_of(held->begin(), held->end(), [&d](const HeldDependent& h) {
                         return ks::Cp1252EqualNoCase(h.dependent.table, d.table);
                       });
    if (twice || !AnyFileOf(store, d)) continue;
    HeldDependent h{std::move(d), {}, false};
    if (!BlockTable(store, h.dependent.table, &h.token)) {
      const uint32_t error = ksp::GetLastError();
      ReleaseDependents(store, *held);
      ksp::SetLastError(error);
      return false;
    }
    h.held = true;
    held->push_back(std::move(h));
  }
  return true;
}

// Deletes a dependent table's files under its block, while that block is
// still the writer's: no writer of that table is then between its copy and
// its move, and none that made its copy before can publish it afterwards. A
// block broken meanwhile (a reader that waited too long) is taken again.
bool DeleteDependent(const TableStore& store, HeldDependent& h) {
  const std::string blk = store.FileOf(h.dependent.table, "BLK");
  for (int attempt = 0; attempt < 2; ++attempt) {
    LockedBlock lock;
    uint32_t waits = 0;
    bool lost = false;
    if (HoldOwnBlock(lock, blk, h.token, &lost, &waits)) {
      bool all = true;
      for (const std::string& ext : h.dependent.files) {
        const std::string path = store.FileOf(h.dependent.table, ext.c_str());
        if (!path.empty() && !ksp::fs::DeleteFile(path) && !IsNotThere(ksp::GetLastError())) {
          all = false;
        }
      }
      return all;
    }
    if (!lost) return false;
    h.held = BlockTable(store, h.dependent.table, &h.token) == 1;
    if (!h.held) return false;
  }
  return false;
}

bool DeleteDependents(const TableStore& store, HeldDependents& held) {
  bool all = true;
  for (HeldDependent& h : held) all = DeleteDependent(store, h) && all;
  return all;
}

// ---- The removal record ----

// The dependent tables a change removes are recorded in NAME.DEL before the
// change is applied, with the identity of the new table, and the record is
// deleted once they are gone. A writer that dies between the two leaves it
// behind, and the next writer of the table finishes the removal before its
// own change: when NAME.TAB is still the table that record names, the change
// was applied and its dependents go; otherwise the change never was, and the
// record goes alone. So a record added again later under the same name never
// takes over the tables of the one removed.

// Writes the record for the change about to move .TMP over .TAB; false with
// the last error when it could not be written (the change must not go on).
bool WriteRemovalRecord(const TableStore& store, std::string_view table,
                        const HeldDependents& held) {
  ksp::fs::FileStatus next;
  const std::string tmp = store.FileOf(table, "TMP");
  const std::string record = store.FileOf(table, "DEL");
  if (record.empty() || !ksp::fs::GetFileStatus(tmp, &next)) return false;
  RemovalRecord text{next.id, {}};
  for (const HeldDependent& h : held) text.dependents.push_back(h.dependent);
  return ksp::fs::ReplaceFileContents(record, FormRemovalRecord(text));
}

bool DeleteRemovalRecord(const TableStore& store, std::string_view table) {
  const std::string record = store.FileOf(table, "DEL");
  return !record.empty() && (ksp::fs::DeleteFile(record) || IsNotThere(ksp::GetLastError()));
}

// Finishes a removal that a writer of this table recorded and did not live to
// finish (see above). Runs while the caller holds the table's block; false
// (the caller changes nothing) when it could not be finished.
bool FinishRecordedRemoval(const TableStore& store, std::string_view table,
                           const BlockToken& token) {
  const std::string path = store.FileOf(table, "DEL");
  if (path.empty()) return false;
  ksp::fs::File file = ksp::fs::OpenRegularFileForRead(path);
  if (!file) return IsNotThere(ksp::GetLastError());
  std::string bytes;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const long n = file.Read(buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    if (bytes.size() > kMaxRemovalRecord) break;
  }
  file.Close();
  RemovalRecord record;
  if (!ParseRemovalRecord(bytes, &record)) {
    store.Report(kEventTypeError, kEventIdGeneral,
                 "The removal record of %s is damaged; the table is not changed until it is "
                 "removed.",
                 table);
    ksp::SetLastError(13);  // the data is invalid
    return false;
  }
  ksp::fs::FileStatus now;
  const bool applied =
      ksp::fs::GetFileStatus(store.FileOf(table, "TAB"), &now) && now.id == record.table;
  if (applied) {
    HeldDependents held;
    if (!TakeDependents(store, table, std::move(record.dependents), &held)) return false;
    const bool deleted = DeleteDependents(store, held);
    ReleaseDependents(store, held);
    if (!deleted) return false;
  }
  LockedBlock lock;
  uint32_t waits = 0;
  bool lost = false;
  return HoldOwnBlock(lock, store.FileOf(table, "BLK"), token, &lost, &waits) &&
         DeleteRemovalRecord(store, table);
}

// Moves .TMP over .TAB (or, for a new table, to .TAB only when no table
// exists) while the block file still holds the token. Retries a move that
// fails for another reason than a missing file every second for "Apply
// Timeout". *lost tells that the block was not the writer's any more. After
// a successful move, and before anything is released, the edit (when given)
// finishes its change. With dependents, the removal record is written before
// the move (and goes again when the move fails).
bool MoveUnderBlock(const TableStore& store, std::string_view table, const BlockToken& token,
                    bool replace, bool backup, TableEdit* edit, bool* lost,
                    const HeldDependents* dependents = nullptr) {
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tab = store.FileOf(table, "TAB");
  const std::string tmp = store.FileOf(table, "TMP");
  uint32_t waits = 0;
  LockedBlock lock;
  if (!HoldOwnBlock(lock, blk, token, lost, &waits)) return false;
  RemoveAbandonedCopies(store, table);
  if (backup) {
    KeepLastError keep;
    const std::string sav = store.FileOf(table, "SAV");
    const int64_t tabSize = std::max<int64_t>(ksp::fs::GetFileSize(tab), 0);
    const int64_t savSize = std::max<int64_t>(ksp::fs::GetFileSize(sav), 0);
    if (tabSize > savSize || GetFileAgeDays(sav) >= GetBackupRolloverFrequency()) {
      // A failed refresh is not reported; the previous backup stays.
      CopyIntoPlace(tab, sav);
    }
  }
  const bool recorded = dependents != nullptr && !dependents->empty();
  if (recorded && !WriteRemovalRecord(store, table, *dependents)) return false;
  for (;;) {
    if (ksp::fs::MoveFile(tmp, tab, replace)) {
      if (edit != nullptr) {
        KeepLastError keep;
        try {
          edit->Applied();
        } catch (...) {
          // The change itself is made; what follows it is done as far as it went.
        }
      }
      return true;
    }
    const uint32_t error = ksp::GetLastError();
    if (IsNotThere(error) || !replace ||
        waits > ReadProviderSetting(kVarApplyTimeout, kDefApplyTimeout)) {
      if (recorded) {
        KeepLastError keep;
        DeleteRemovalRecord(store, table);  // the change was not made
      }
      ksp::SetLastError(error);
      return false;
    }
    ksp::Sleep(kOneSecond);
    ++waits;
    ksp::SetLastError(error);
  }
}

// After the move: the dependents go, then their record, while the table's
// block is still the writer's. False when they could not all go (the record
// stays, and the next writer of the table finishes the removal).
bool FinishRemoval(const TableStore& store, std::string_view table, const BlockToken& token,
                   HeldDependents& dependents) {
  if (dependents.empty()) return true;
  KeepLastError keep;
  if (!DeleteDependents(store, dependents)) return false;
  LockedBlock lock;
  uint32_t waits = 0;
  bool lost = false;
  return HoldOwnBlock(lock, store.FileOf(table, "BLK"), token, &lost, &waits) &&
         DeleteRemovalRecord(store, table);
}

// Applies the change and releases the blocks. 1 when the table was replaced.
// The dependent tables the change removes go with it; when one could not be
// deleted (a failing disk), the removal record keeps it, and the next write
// cycle of the table deletes it before anything else: the removal is made,
// and what is left of it is finished before the table can change again.
int Apply(const TableStore& store, std::string_view table, const BlockToken& token, TableEdit* edit,
          HeldDependents* dependents = nullptr) {
  bool lost = false;
  const bool moved = MoveUnderBlock(store, table, token, true, true, edit, &lost, dependents);
  bool finished = true;
  if (moved && dependents != nullptr) finished = FinishRemoval(store, table, token, *dependents);
  if (dependents != nullptr) ReleaseDependents(store, *dependents);
  if (lost) return RefuseForLostBlock(store, table);
  {
    KeepLastError keep;
    UnblockOwnTable(store, table, token);
  }
  if (!moved) {
    store.Report(kEventTypeError, kEventIdGeneral, "Timed out waiting to apply changes for %s.",
                 table);
    return 0;
  }
  if (!finished) {
    store.Report(kEventTypeError, kEventIdGeneral,
                 "The tables of the records removed from %s could not all be deleted; the next "
                 "change of the table deletes them.",
                 table);
  }
  return 1;
}

}  // namespace

int ApplyTableChanges(const TableStore& store, std::string_view table, const BlockToken& token) {
  return Apply(store, table, token, nullptr);
}

// ---- Cycles ----

ReadOutcome ReadTable(const TableStore& store, std::string_view table, LineVisitor& visitor,
                      bool wait) {
  if (!store.Usable()) return {ReadStatus::kFailed, ksp::GetLastError()};
  const std::string name = ResolveTableName(store, table);
  const std::string tab = store.FileOf(name, "TAB");
  if (tab.empty()) return {ReadStatus::kNotOpened, ksp::GetLastError()};
  if (wait) WaitForTableUnblock(store, name);
  FILE* f = nullptr;
  OpenFileStream(&f, tab.c_str(), "rb");
  if (f == nullptr) return {ReadStatus::kNotOpened, ksp::GetLastError()};
  ksp::fs::Stream stream(f);
  LineReader reader(f);
  std::string_view line;
  ReadOutcome outcome{ReadStatus::kRead, 0};
  while (reader.Next(&line)) {
    if (!visitor.Line(line, reader.lineNumber())) break;
  }
  if (reader.failed()) {
    outcome = {ReadStatus::kFailed, ksp::GetLastError()};
    if (reader.tooLong()) store.ReportLineTooLong(name);
  }
  return outcome;
}

namespace {

// Creates .TMP afresh, under the block and only while the block is still the
// writer's own: a writer whose block was broken must never delete or replace
// the copy of the writer that holds the table now. (A stale writer that made
// its copy before the break goes on writing into a file the next owner's
// create unlinks.) The copy takes the table's permission bits; it is left in
// place for the move under the block, and deleted only under the block, by the
// writer that owns it. *lost tells that the block was not the writer's any more.
bool CreateTemp(const TableStore& store, std::string_view table, const BlockToken& token,
                ksp::fs::ReplacementFile& temp, const std::string& tab, const std::string& tmp,
                bool* lost) {
  LockedBlock lock;
  uint32_t waits = 0;
  if (!HoldOwnBlock(lock, store.FileOf(table, "BLK"), token, lost, &waits)) return false;
  temp.Keep();
  return temp.Create(tab, tmp);
}

// Writes out and flushes .TMP to disk; false with the last error on failure.
bool FinishTemp(ksp::fs::ReplacementFile& temp, TableWriter& out) {
  if (!out.Flush()) return false;
  return temp.Finish();
}

}  // namespace

WriteOutcome RunWriteCycle(const TableStore& store, std::string_view table, TableEdit& edit) {
  if (!store.Usable()) return {WriteStatus::kFailed, ksp::GetLastError()};
  const std::string name = ResolveTableName(store, table);
  const std::string tab = store.FileOf(name, "TAB");
  const std::string tmp = store.FileOf(name, "TMP");
  if (tab.empty() || tmp.empty()) return {WriteStatus::kFailed, ksp::GetLastError()};

  BlockToken token;
  if (!BlockTable(store, name, &token)) return {WriteStatus::kNotBlocked, ksp::GetLastError()};

  // Gives up: the table stays as it was; the block and any copy go.
  auto abandon = [&](WriteStatus status, uint32_t error) {
    UnblockOwnTable(store, name, token, true);
    return WriteOutcome{status, error};
  };
  // A removal a writer did not live to finish goes before anything else.
  if (!FinishRecordedRemoval(store, name, token)) {
    return abandon(WriteStatus::kFailed, ksp::GetLastError());
  }
  edit.BlockTaken();
  // The copy could not be made: with the block lost, the change is refused as
  // at apply time and nothing of the new owner's is touched.
  auto failTemp = [&](bool lost) {
    const uint32_t error = ksp::GetLastError();
    if (!lost) return abandon(WriteStatus::kFailed, error);
    RefuseForLostBlock(store, name);
    return WriteOutcome{WriteStatus::kFailed, error};
  };

  FILE* inFile = nullptr;
  errno = 0;
  OpenFileStream(&inFile, tab.c_str(), "rb");
  ksp::fs::Stream in(inFile);
  if (!in) {
    const int openErrno = errno;
    const uint32_t error = ksp::GetLastError();
    if (openErrno != ENOENT) return abandon(WriteStatus::kOpenFailed, error);
    TableWriter lines;
    if (!edit.CreateWhenMissing(lines)) return abandon(WriteStatus::kMissing, error);
    ksp::fs::ReplacementFile temp;
    bool lost = false;
    if (!CreateTemp(store, name, token, temp, tab, tmp, &lost)) return failTemp(lost);
    TableWriter out(&temp.file());
    out.Put(lines.data());
    if (!FinishTemp(temp, out)) return abandon(WriteStatus::kFailed, ksp::GetLastError());
    // A new table is only ever moved where no table exists.
    if (!MoveUnderBlock(store, name, token, false, false, &edit, &lost)) {
      const uint32_t moveError = ksp::GetLastError();
      if (lost) {
        RefuseForLostBlock(store, name);
        return {WriteStatus::kFailed, moveError};
      }
      return abandon(WriteStatus::kFailed, moveError);
    }
    UnblockOwnTable(store, name, token);
    return {WriteStatus::kApplied, 0};
  }

  ksp::fs::ReplacementFile temp;
  bool lost = false;
  if (!CreateTemp(store, name, token, temp, tab, tmp, &lost)) {
    in.Close();
    return failTemp(lost);
  }
  TableWriter out(&temp.file());
  LineReader reader(in.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (!line.empty()) edit.Line(line, out);
    if (out.failed()) break;
  }
  const bool readFailed = reader.failed();
  const uint32_t readError = ksp::GetLastError();
  in.Close();
  if (readFailed) {
    if (reader.tooLong()) store.ReportLineTooLong(name);
    return abandon(WriteStatus::kFailed, readError);
  }
  edit.End(out);
  if (!FinishTemp(temp, out)) return abandon(WriteStatus::kFailed, ksp::GetLastError());
  HeldDependents dependents;
  if (!TakeDependents(store, name, edit.RemovedTables(), &dependents)) {
    return abandon(WriteStatus::kFailed, ksp::GetLastError());
  }
  if (!Apply(store, name, token, &edit, &dependents)) {
    return {WriteStatus::kFailed, ksp::GetLastError()};
  }
  return {WriteStatus::kApplied, 0};
}

int TableProviderEntry(TableStore& store, std::span<uint32_t> slots, EventReporter report,
                       uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      store.SetReporter(report);
      store.ReadConfigurationDirectory();
      for (uint32_t& slot : slots) {
        slot = ksp::TlsAlloc();
        if (slot == ksp::kTlsOutOfIndexes) return 0;
      }
      return 1;
    case ksp::kThreadAttach:
      for (uint32_t slot : slots) ksp::TlsSetValue(slot, nullptr);
      return 1;
    case ksp::kProcessDetach:
      if (reserved != nullptr) return 1;  // process exit: nothing is released
      for (uint32_t& slot : slots) {
        if (slot != ksp::kTlsOutOfIndexes) ksp::TlsFree(slot);
        slot = ksp::kTlsOutOfIndexes;
      }
      return 1;
    default:
      return 1;
  }
}

}  // namespace ks::tab
