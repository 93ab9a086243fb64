// What the parts of the block-file library share among themselves: the
// timing values, the locked block file, the breaking and releasing of blocks,
// backup copies, the dependent tables a removal holds and its record.
//
// Inside the library a step reports its failure as a value (Error: 0 for
// success, else the system error); the thread's last error is set only where
// the library's callers read it.
// Thread safety: as block_file.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kstab/block_file.h"
#include "kstab/removal_record.h"
#include "ksp/error.h"
#include "ksp/files.h"

namespace ks::tab::internal {

// An error as a value: kOk when the step succeeded, else the system error.
using Error = uint32_t;
inline constexpr Error kOk = 0;
inline constexpr Error kInvalidData = 13;
inline constexpr Error kGeneralFailure = 31;

// The values under the product root's "Providers" key that time the protocol
// (DWORD, seconds; the rollover in days), each with its default.
inline constexpr const char kVarUnblockTimeout[] = "UnBlock Timeout";
inline constexpr uint32_t kDefUnblockTimeout = 80;
inline constexpr const char kVarReadDeadlockTimeout[] = "Read Deadlock Timeout";
inline constexpr uint32_t kDefReadDeadlockTimeout = 80;
inline constexpr const char kVarBackupRolloverFrequency[] = "Backup Rollover Frequency";
inline constexpr uint32_t kDefBackupRolloverFrequency = 7;
inline constexpr const char kVarWriteWaitTimeout[] = "Write Wait Timeout";
inline constexpr uint32_t kDefWriteWaitTimeout = 80;
inline constexpr const char kVarWriteDeadlockTimeout[] = "Write Deadlock Timeout";
inline constexpr uint32_t kDefWriteDeadlockTimeout = 70;
inline constexpr const char kVarReadWaitTimeout[] = "Read Wait Timeout";
inline constexpr uint32_t kDefReadWaitTimeout = 60;
inline constexpr const char kVarApplyTimeout[] = "Apply Timeout";
inline constexpr uint32_t kDefApplyTimeout = 20;

inline constexpr uint32_t kOneSecond = 1000;

// Keeps the calling thread's last error across calls that may change it, so a
// report names the failure it is about.
class KeepLastError {
 public:
  KeepLastError() : saved_(ksp::GetLastError()) {}
  ~KeepLastError() { ksp::SetLastError(saved_); }

 private:
  uint32_t saved_;
};

inline bool IsNotThere(Error error) {
  return error == ksp::err::kFileNotFound || error == ksp::err::kPathNotFound;
}
// A name the file system refuses (too long, a forbidden character): no file
// is there under it, and none comes by waiting.
inline bool IsNameRefused(Error error) {
  return error == ksp::err::kFilenameExcedRange || error == ksp::err::kInvalidName;
}
inline bool IsLockHeld(Error error) { return error == ksp::err::kLockViolation; }
// The last error of a platform call that failed, never kOk.
Error LastError();
// How many events the store's reports made on this thread so far.
uint64_t ReportsOnThisThread();

// ---- protocol.cpp ----

// The block file opened and locked, while the path still names the file that
// was opened. Deleting, applying and releasing happen while one of these is
// held, so none of them can fall between another's check and its action.
//
// The lock is only ever tried, never waited for: whoever holds it is inside
// one of those short steps, and may have been stopped there (a stopped
// process, a frozen control group, storage that hangs). Waiting for it would
// hold every reader and writer of the table for as long; instead a reader that
// finds it held reads (the table is only ever replaced by an atomic move), and
// a writer counts it as a failed attempt under its timeouts.
class LockedBlock {
 public:
  // 2 or 3 when there is no block file, 33 when another holds the lock.
  Error Lock(const std::string& path);

  // Whether the block file holds exactly this token; kUnreadable (*error
  // set) when it could not be read.
  enum Owner { kOwn, kForeign, kUnreadable };
  Owner OwnerOf(const BlockToken& token, Error* error);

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

// Locks the block file and checks that it still holds the writer's token.
// An error when it does not: *lost tells that the block is gone or another's.
// A lock held by another (a breaker or a stale writer inside its short step)
// is tried again every second, counted in *waits, while *waits does not
// exceed "Apply Timeout".
Error HoldOwnBlock(LockedBlock& lock, const std::string& blk, const BlockToken& token, bool* lost,
                   uint32_t* waits);
// HoldOwnBlock on the table's block file, with waits of its own.
Error HoldTableBlock(LockedBlock& lock, const TableStore& store, std::string_view table,
                     const BlockToken& token);

// Deletes the block file: the caller's own (token given) or any (a breaker;
// with staleAfter, only while the block is stale against it). *young tells
// that a breaker left a block alone as not stale. 1 when deleted.
int Unblock(const TableStore& store, std::string_view table, const BlockToken* token,
            bool removeTemp, std::optional<uint32_t> staleAfter = std::nullopt,
            bool* young = nullptr);

// ---- backups.cpp ----

// Makes `to` a copy of `from` (bytes and last-write time) without ever leaving
// `to` incomplete. On any failure `to` stays as it was and the copy goes.
Error CopyIntoPlace(const std::string& from, const std::string& to);
// The change is refused because the writer's block is gone: keeps the backup
// as it stood in .OLD. Returns 0 (the outcome of the refused call).
int RefuseForLostBlock(const TableStore& store, std::string_view table);

// ---- abandoned_copies.cpp ----

// Removes the copies beside the table's files that writers which no longer
// run left behind (backups, kept backups, removal records).
void RemoveAbandonedCopies(const TableStore& store, std::string_view table);

// ---- dependents.cpp ----

// A dependent table the change removes, and the block the writer holds on it
// from before the change is applied until its files are gone.
struct HeldDependent {
  RecordedDependent recorded;  // its name as spelled on disk; identity once held under lock
  BlockToken token;
  bool held = false;
};
using HeldDependents = std::vector<HeldDependent>;

// Takes the block of every dependent table (files or not), making its
// folder first when there is none, so that no writer can make the table
// while the owner's change is under way. An error (reported when it is not a
// refused block), with the blocks taken so far released, when one is not
// owner's, its folder cannot be checked or made, or its block cannot be taken.
Error TakeDependents(const TableStore& store, std::string_view owner,
                     std::vector<DependentTable> dependents, HeldDependents* held);
void ReleaseDependents(const TableStore& store, HeldDependents& held);
// What is at the place of the folder a table lives in: nothing (2 or 3), a
// folder, or something else (where no table can be). An error when the probe
// failed otherwise: that is not "nothing".
enum class FolderState { kAbsent, kFolder, kOther };
Error FolderOf(const TableStore& store, std::string_view table, FolderState* state);
// Deletes a table's backups (.SAV, .OLD): they hold lines of a table that is
// removed. The first failure other than "not there".
Error DeleteBackups(const TableStore& store, std::string_view table);
// The identity of a table's .TAB: none when there is none; an error when it
// could not be told.
Error TableIdentityOf(const TableStore& store, std::string_view table,
                      std::optional<TableIdentity>* identity);
// Deletes a dependent's files while the caller holds its block under lock:
// its .TAB only while it is still the recorded file, the other recorded files,
// a writer's left copy (.TMP) and dead writers' copies. The first failure.
Error DeleteDependentFiles(const TableStore& store, const RecordedDependent& d);

// ---- removal.cpp ----

// The record of the removal this change makes, written while every dependent
// block is held under lock, before the move.
Error WriteRemovalRecord(const TableStore& store, std::string_view table,
                         const HeldDependents& held);
Error DeleteRemovalRecord(const TableStore& store, std::string_view table);
// Finishes a removal recorded by an earlier writer of the table before the
// caller's own change (the caller holds the table's block).
Error FinishRecordedRemoval(const TableStore& store, std::string_view table,
                            const BlockToken& token);
// Whether a pending removal of the table's owner names the table file of
// this identity: then its lines are gone, and the table reads as empty.
enum class Pending { kNone, kNamed };
Error PendingRemovalOf(const TableStore& store, std::string_view table,
                       const TableIdentity& current, Pending* pending);
// Whether the table is a dependent whose owner has a removal record at all
// (the cheap test before PendingRemovalOf): any entry at the record's path,
// a link or a folder too. An error, reported, when the probe failed for
// another reason than "not there".
Error OwnerHasRecord(const TableStore& store, std::string_view table, bool* has);
// Reports that a removal record could not be finished or read; the event
// carries the error that stopped it.
void ReportRecordRefusal(const TableStore& store, Error error, std::string_view why);
// A file's path as events show it: with one kind of separator, spelled as on
// disk where it exists, so that it can be pasted into a shell.
std::string ShownPath(std::string_view path);
// Reports that an existence probe failed: "<what> <path> could not be checked
// (error N: text); <consequence>."
void ReportUnchecked(const TableStore& store, Error error, std::string_view what,
                     std::string_view path, std::string_view consequence);

}  // namespace ks::tab::internal
