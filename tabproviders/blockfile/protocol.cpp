// The block itself: taking, holding, releasing and breaking a table's block
// file (see block_file.h).
#include <cstdio>
#include <optional>

#include "block_internal.h"
#include "ks/case_fold.h"
#include "ksp/guid.h"
#include "ksp/process.h"

namespace ks::tab {

using namespace internal;

namespace internal {

Error LastError() {
  const Error error = ksp::GetLastError();
  return error == kOk ? kGeneralFailure : error;
}

Error LockedBlock::Lock(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    file_ = ksp::fs::CreateFile(path, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
    if (!file_) {
      // "Not found" is believed only when the file is really gone; a probe
      // that fails otherwise tells nothing, and its error stands.
      const Error error = LastError();
      if (!IsNotThere(error)) return error;
      if (ksp::fs::GetFileAttributes(path) != ksp::fs::kInvalidAttributes) {
        return ksp::err::kSharingViolation;
      }
      const Error probe = LastError();
      return IsNotThere(probe) ? error : probe;
    }
    if (!file_.TryLock()) return LastError();
    // The file may have been deleted or replaced between the open and the
    // lock; then the lock is on a file that is no longer the block.
    ksp::fs::FileStatus byPath, byHandle;
    if (!file_.GetStatus(&byHandle)) return LastError();
    if (!ksp::fs::GetFileStatus(path, &byPath)) {
      const Error error = LastError();
      if (IsNotThere(error)) {
        file_.Close();
        return ksp::err::kFileNotFound;
      }
      return error;
    }
    if (byPath.id == byHandle.id) {
      id_ = byHandle.id;
      lastWrite_ = byHandle.lastWriteTime;
      return kOk;
    }
    file_.Close();  // replaced meanwhile: lock the new one
  }
  return ksp::err::kSharingViolation;
}

LockedBlock::Owner LockedBlock::OwnerOf(const BlockToken& token, Error* error) {
  char buf[256];
  const long n = file_.Read(buf, sizeof buf);
  if (n < 0) {
    *error = LastError();
    return kUnreadable;
  }
  return token.text == std::string_view(buf, static_cast<size_t>(n)) ? kOwn : kForeign;
}

Error HoldOwnBlock(LockedBlock& lock, const std::string& blk, const BlockToken& token, bool* lost,
                   uint32_t* waits) {
  for (;;) {
    const Error error = lock.Lock(blk);
    if (error == kOk) break;
    if (!IsLockHeld(error) ||
        *waits > ReadProviderSetting(kVarApplyTimeout, kDefApplyTimeout, kUnreadableWaits)) {
      *lost = IsNotThere(error);
      return error;
    }
    ksp::Sleep(kOneSecond);
    ++*waits;
  }
  Error error = kOk;
  switch (lock.OwnerOf(token, &error)) {
    case LockedBlock::kOwn:
      return kOk;
    case LockedBlock::kForeign:
      *lost = true;
      return ksp::err::kFileNotFound;
    case LockedBlock::kUnreadable:
      return error;
  }
  return kGeneralFailure;
}

Error HoldTableBlock(LockedBlock& lock, const TableStore& store, std::string_view table,
                     const BlockToken& token) {
  uint32_t waits = 0;
  bool lost = false;
  return HoldOwnBlock(lock, store.FileOf(table, "BLK"), token, &lost, &waits);
}

}  // namespace internal

namespace {

// A writer taking a block that cannot be removed nor replaced goes through
// the stale-block rules this often before it gives up.
constexpr int kStaleBlockPasses = 3;

std::string NewTokenText() {
  ksp::Guid g{};
  ksp::CreateGuid(&g);
  char text[128];
  std::snprintf(text, sizeof text, "pid %d owner %08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X\r\n",
                static_cast<int>(ksp::GetProcessId()), g.data1, g.data2, g.data3, g.data4[0],
                g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// One attempt to create the block file exclusively and write the token.
Error TryCreateBlock(const std::string& path, BlockToken* token) {
  ksp::fs::File f = ksp::fs::CreateFile(path, ksp::fs::kGenericWrite, ksp::fs::kCreateNew);
  if (!f) return LastError();
  ksp::fs::FileStatus created;
  const bool known = f.GetStatus(&created);
  token->text = NewTokenText();
  const bool written = f.Write(token->text.data(), token->text.size());
  if (f.Close() && written) return kOk;
  // A block without its token could never be released by its writer: take it
  // away again, unless it was broken meanwhile and the name is another's now.
  const Error error = LastError();
  if (known) {
    LockedBlock lock;
    if (lock.Lock(path) == kOk && lock.Is(created.id)) ksp::fs::DeleteFile(path);
  }
  return error;
}

// Whether the block file that path leads to now is stale against limit
// seconds; a missing one is not.
bool BlockFileIsStale(const std::string& blk, uint32_t limit) {
  KeepLastError keep;
  ksp::FileTime lastWrite = 0;
  return ksp::fs::GetLastWriteTime(blk, &lastWrite) &&
         BlockIsStale(lastWrite, ksp::FileTimeNow(), limit);
}

// Breaks a block file that cannot be opened (another account's, readable by
// it alone): the decision rests on what the folder entry tells, the file's
// identity and age, and the same file is deleted only while it is still stale
// against staleAfter (when given). A writer that still held it finds its
// block gone when it comes to apply, and changes nothing.
Error BreakUnreadableBlock(const std::string& blk, std::optional<uint32_t> staleAfter,
                           bool* young) {
  ksp::fs::FileStatus before;
  if (!ksp::fs::GetFileStatus(blk, &before)) return LastError();
  if (!before.regular) return ksp::err::kAccessDenied;
  if (staleAfter && !BlockIsStale(before.lastWriteTime, ksp::FileTimeNow(), *staleAfter)) {
    *young = true;
    return ksp::err::kSharingViolation;
  }
  ksp::fs::FileStatus now;
  if (!ksp::fs::GetFileStatus(blk, &now)) return LastError();
  if (!(now.id == before.id)) {
    // Replaced by a new block meanwhile: not the block that was judged stale.
    *young = true;
    return ksp::err::kSharingViolation;
  }
  return ksp::fs::DeleteFile(blk) ? kOk : LastError();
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
Error DeleteBlockOnce(const std::string& blk, const BlockToken* token, const std::string* tmp,
                      std::optional<uint32_t> staleAfter, DeleteAttempt* met) {
  LockedBlock lock;
  if (const Error error = lock.Lock(blk); error != kOk) {
    if (token == nullptr && error == ksp::err::kAccessDenied) {
      return BreakUnreadableBlock(blk, staleAfter, &met->young);
    }
    met->held = IsLockHeld(error);
    return error;
  }
  if (token != nullptr) {
    Error error = kOk;
    switch (lock.OwnerOf(*token, &error)) {
      case LockedBlock::kOwn:
        break;
      case LockedBlock::kForeign:
        met->foreign = true;
        return ksp::err::kAccessDenied;
      case LockedBlock::kUnreadable:
        return error;
    }
  } else if (staleAfter && !BlockIsStale(lock.lastWrite(), ksp::FileTimeNow(), *staleAfter)) {
    met->young = true;
    return ksp::err::kSharingViolation;
  }
  if (tmp != nullptr) ksp::fs::DeleteFile(*tmp);
  return ksp::fs::DeleteFile(blk) ? kOk : LastError();
}

}  // namespace

namespace internal {

int Unblock(const TableStore& store, std::string_view table, const BlockToken* token,
            bool removeTemp, std::optional<uint32_t> staleAfter, bool* young) {
  KeepLastError keep;
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tmp = removeTemp ? store.FileOf(table, "TMP") : std::string();
  if (blk.empty()) return 0;
  uint32_t waits = 0;
  for (;;) {
    DeleteAttempt met;
    const Error error = DeleteBlockOnce(blk, token, removeTemp ? &tmp : nullptr, staleAfter, &met);
    if (error == kOk) return 1;
    if (met.young) {
      if (young != nullptr) *young = true;
      return 0;
    }
    if (met.foreign || IsNotThere(error) || IsNameRefused(error)) return 0;
    // A breaker that finds the lock held knows the block's holder is alive,
    // inside a short step: the block is not abandoned, and is left alone.
    // (The writer's own release tries again below: the other holds the lock
    // for a moment only.)
    if (met.held && token == nullptr) return 0;
    // Held open or access denied: try again every second for a while.
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarUnblockTimeout, kDefUnblockTimeout, kUnreadableWaits))
      break;
  }
  if (BlockFileIsStale(blk, GetReadDeadlockTimeout())) {
    store.Report(kEventTypeInformation, kEventIdBlock,
                 "A deadlock or permissions problem occurred when attempting to remove the block "
                 "for %s.",
                 table);
  }
  return 0;
}

}  // namespace internal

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
  Error error = kOk;
  for (;;) {
    error = TryCreateBlock(blk, token);
    if (error == kOk) return 1;
    // A missing folder or a name the file system refuses does not come by
    // waiting: the outcome is that of the waits (timed out, no block to
    // break), without them.
    if (error == ksp::err::kPathNotFound || IsNameRefused(error)) break;
    ksp::Sleep(kOneSecond);
    ++waits;
    if (waits > ReadProviderSetting(kVarWriteWaitTimeout, kDefWriteWaitTimeout, kUnreadableWaits))
      break;
  }
  const bool noBlock = error == ksp::err::kPathNotFound || IsNameRefused(error);
  for (int pass = 0; pass < kStaleBlockPasses; ++pass) {
    store.Report(kEventTypeError, kEventIdBlock, "Timed out waiting to block for %s.", table);
    if (noBlock) break;
    // Only a block older than the deadlock time (or dated further ahead than
    // it: the clock was stepped back) is taken for abandoned.
    const uint32_t deadlock =
        ReadProviderSetting(kVarWriteDeadlockTimeout, kDefWriteDeadlockTimeout, kUnreadableAge);
    if (!BlockFileIsStale(blk, deadlock)) break;
    bool young = false;
    if (Unblock(store, table, nullptr, false, deadlock, &young) == 0) {
      // The block there now is another than the one judged stale: a live
      // writer's, left alone.
      if (young) break;
      store.Report(kEventTypeError, kEventIdGeneral, "Failed to remove block for %s.", table);
    }
    error = TryCreateBlock(blk, token);
    if (error == kOk) return 1;
    ksp::Sleep(kOneSecond);
  }
  ksp::SetLastError(error);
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
  if (ksp::fs::GetFileAttributes(blk) != ksp::fs::kInvalidAttributes) return 1;
  // Only "not there" (or a name under which no file can be) means unblocked;
  // a probe that failed otherwise may have missed a block, and the caller
  // waits as for one.
  const Error error = LastError();
  return IsNotThere(error) || IsNameRefused(error) ? 0 : 1;
}

void WaitForTableUnblock(const TableStore& store, std::string_view table) {
  uint32_t waits = 0;
  while (IsTableBlocked(store, table)) {
    ksp::Sleep(kOneSecond);
    ++waits;
    uint32_t limit = 0;
    // Without its limit the reader neither breaks the block nor waits on:
    // the table is replaced only by an atomic move, so reading is safe.
    if (!TryReadProviderSetting(kVarReadWaitTimeout, kDefReadWaitTimeout, &limit)) return;
    if (waits > limit) {
      // A block that cannot be removed would hold the reader for ever; the
      // table is replaced only by an atomic move, so reading is safe.
      if (UnblockTable(store, table) == 0 && IsTableBlocked(store, table)) return;
    }
  }
}

}  // namespace ks::tab
