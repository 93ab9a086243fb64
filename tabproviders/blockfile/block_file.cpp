// The block-file protocol of the tab-delimited tables.
#include "kstab/block_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

  // Closing the file releases the lock.
  ~LockedBlock() = default;

 private:
  ksp::fs::File file_;
  ksp::fs::FileId id_;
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

uint32_t BlockAgeSeconds(const std::string& blk);

// Breaks a block file that cannot be opened (another account's, readable by
// it alone): the decision rests on what the folder entry tells, the file's
// identity and age, and the same file is deleted only while it is still older
// than minAge. A writer that still held it finds its block gone when it comes
// to apply, and changes nothing.
bool BreakUnreadableBlock(const std::string& blk, uint32_t minAge) {
  ksp::fs::FileStatus before;
  if (!ksp::fs::GetFileStatus(blk, &before)) return false;
  if (!before.regular) {
    ksp::SetLastError(ksp::err::kAccessDenied);
    return false;
  }
  const uint32_t age = BlockAgeSeconds(blk);
  ksp::fs::FileStatus now;
  if (!ksp::fs::GetFileStatus(blk, &now)) return false;
  if (!(now.id == before.id) || (minAge > 0 && age <= minAge)) {
    // Replaced by a new block meanwhile, or young again: not the block that
    // was judged stale.
    ksp::SetLastError(ksp::err::kSharingViolation);
    return false;
  }
  return ksp::fs::DeleteFile(blk);
}

// One attempt to delete the block file: any block (token null) or only the
// caller's own. With removeTemp the table's .TMP is deleted first. A block
// that is broken (token null) but cannot be opened is decided from its folder
// entry, older than minAge. *held tells that its lock was held by another.
bool DeleteBlockOnce(const std::string& blk, const BlockToken* token, const std::string* tmp,
                     bool* foreign, bool* held, uint32_t minAge) {
  LockedBlock lock;
  if (!lock.Lock(blk)) {
    const uint32_t error = ksp::GetLastError();
    if (token == nullptr && error == ksp::err::kAccessDenied) {
      return BreakUnreadableBlock(blk, minAge);
    }
    *held = IsLockHeld(error);
    return false;
  }
  if (token != nullptr) {
    switch (lock.OwnerOf(*token)) {
      case LockedBlock::kOwn:
        break;
      case LockedBlock::kForeign:
        *foreign = true;
        return false;
      case LockedBlock::kUnreadable:
        return false;
    }
  }
  if (tmp != nullptr) {
    KeepLastError keep;
    ksp::fs::DeleteFile(*tmp);
  }
  return ksp::fs::DeleteFile(blk);
}

uint32_t BlockAgeSeconds(const std::string& blk) {
  ksp::FileTime lastWrite = 0;
  KeepLastError keep;
  if (!ksp::fs::GetLastWriteTime(blk, &lastWrite)) return 0;
  return GetFileAgeSeconds(lastWrite);
}

int Unblock(const TableStore& store, std::string_view table, const BlockToken* token,
            bool removeTemp, uint32_t minAge = 0) {
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tmp = removeTemp ? store.FileOf(table, "TMP") : std::string();
  if (blk.empty()) return 0;
  uint32_t waits = 0;
  for (;;) {
    bool foreign = false;
    bool held = false;
    if (DeleteBlockOnce(blk, token, removeTemp ? &tmp : nullptr, &foreign, &held, minAge)) return 1;
    if (foreign || IsNotThere(ksp::GetLastError())) return 0;
    // A breaker that finds the lock held knows the block's holder is alive,
    // inside a short step: the block is not abandoned, and is left alone.
    // (The writer's own release tries again below: the other holds the lock
    // for a moment only.)
    if (held && token == nullptr) return 0;
    // Held open or access denied: try again every second for a while.
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarUnblockTimeout, kDefUnblockTimeout)) break;
  }
  if (BlockAgeSeconds(blk) > GetReadDeadlockTimeout()) {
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
    // Only a block older than the deadlock time is taken for abandoned.
    const uint32_t deadlock =
        ReadProviderSetting(kVarWriteDeadlockTimeout, kDefWriteDeadlockTimeout);
    if (BlockAgeSeconds(blk) <= deadlock) return 0;
    if (Unblock(store, table, nullptr, false, deadlock) == 0) {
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

// Moves .TMP over .TAB (or, for a new table, to .TAB only when no table
// exists) while the block file still holds the token. Retries a move that
// fails for another reason than a missing file every second for "Apply
// Timeout". *lost tells that the block was not the writer's any more. After
// a successful move, and before anything is released, the edit (when given)
// finishes its change.
bool MoveUnderBlock(const TableStore& store, std::string_view table, const BlockToken& token,
                    bool replace, bool backup, TableEdit* edit, bool* lost) {
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tab = store.FileOf(table, "TAB");
  const std::string tmp = store.FileOf(table, "TMP");
  uint32_t waits = 0;
  LockedBlock lock;
  if (!HoldOwnBlock(lock, blk, token, lost, &waits)) return false;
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
    if (IsNotThere(error) || !replace) return false;
    if (waits > ReadProviderSetting(kVarApplyTimeout, kDefApplyTimeout)) return false;
    ksp::Sleep(kOneSecond);
    ++waits;
    ksp::SetLastError(error);
  }
}

int Apply(const TableStore& store, std::string_view table, const BlockToken& token,
          TableEdit* edit) {
  bool lost = false;
  const bool moved = MoveUnderBlock(store, table, token, true, true, edit, &lost);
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
  edit.BlockTaken();

  // Gives up: the table stays as it was; the block and any copy go.
  auto abandon = [&](WriteStatus status, uint32_t error) {
    UnblockOwnTable(store, name, token, true);
    return WriteOutcome{status, error};
  };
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
  if (!Apply(store, name, token, &edit)) return {WriteStatus::kFailed, ksp::GetLastError()};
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
