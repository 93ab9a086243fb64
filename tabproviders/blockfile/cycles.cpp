// The read and write cycles every record operation is built from.
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "block_internal.h"
#include "ks/file_helpers.h"
#include "ksp/replace.h"

namespace ks::tab {

using namespace internal;

namespace {

// Holds every dependent's block under lock, each still the writer's own, and
// records what its table is now. An error when one is not: nothing may change.
Error LockDependents(const TableStore& store, HeldDependents& held, std::vector<LockedBlock>& locks,
                     uint32_t* waits) {
  for (size_t i = 0; i < held.size(); ++i) {
    const std::string& table = held[i].recorded.dependent.table;
    bool lost = false;
    if (const Error error =
            HoldOwnBlock(locks[i], store.FileOf(table, "BLK"), held[i].token, &lost, waits);
        error != kOk) {
      return error;
    }
    if (const Error error = TableIdentityOf(store, table, &held[i].recorded.identity);
        error != kOk) {
      return error;
    }
  }
  return kOk;
}

// Moves .TMP over .TAB (or, for a new table, to .TAB only when no table
// exists) while the block file still holds the token. Retries a move that
// fails for another reason than a missing file every second for "Apply
// Timeout". *lost tells that the block was not the writer's any more. After
// a successful move, and before anything is released, the edit (when given)
// finishes its change.
//
// With dependents, the whole removal happens under the locks of the table's
// block and of every dependent's block, each checked to be still the
// writer's: nobody can break one of them meanwhile, so no writer of a
// dependent can come between. The record is written before the move (and goes
// again when the move fails); after the move the dependents' files go, then
// the record. *deferred is the error of a delete that failed (kOk when none
// did): the record stays and keeps the dependents gone until the next writer
// of the table deletes them.
Error MoveUnderBlock(const TableStore& store, std::string_view table, const BlockToken& token,
                     bool replace, bool backup, TableEdit* edit, bool* lost,
                     HeldDependents* dependents = nullptr, Error* deferred = nullptr) {
  KeepLastError keep;
  const std::string blk = store.FileOf(table, "BLK");
  const std::string tab = store.FileOf(table, "TAB");
  const std::string tmp = store.FileOf(table, "TMP");
  uint32_t waits = 0;
  LockedBlock lock;
  if (const Error error = HoldOwnBlock(lock, blk, token, lost, &waits); error != kOk) return error;
  RemoveAbandonedCopies(store, table);
  const bool removes = dependents != nullptr && !dependents->empty();
  std::vector<LockedBlock> locks(removes ? dependents->size() : 0);
  if (removes) {
    if (const Error error = LockDependents(store, *dependents, locks, &waits); error != kOk) {
      return error;
    }
  }
  // A failed refresh of the backup is not reported; the previous backup
  // stays. With a removal record to write as well, the two are written (and
  // flushed to disk) at once, each in a file of its own: the record on this
  // thread, the backup on another, both complete before the move.
  std::thread refreshing;
  if (backup) {
    const std::string sav = store.FileOf(table, "SAV");
    const int64_t tabSize = std::max<int64_t>(ksp::fs::GetFileSize(tab), 0);
    const int64_t savSize = std::max<int64_t>(ksp::fs::GetFileSize(sav), 0);
    if (tabSize > savSize || GetFileAgeDays(sav) >= GetBackupRolloverFrequency()) {
      if (removes) {
        try {
          refreshing = std::thread([tab, sav] { CopyIntoPlace(tab, sav); });
        } catch (const std::system_error&) {
          CopyIntoPlace(tab, sav);  // no thread to spare: one after the other
        }
      } else {
        CopyIntoPlace(tab, sav);
      }
    }
  }
  if (removes) {
    const Error error = WriteRemovalRecord(store, table, *dependents);
    if (refreshing.joinable()) refreshing.join();
    if (error != kOk) return error;
  }
  for (;;) {
    if (ksp::fs::MoveFile(tmp, tab, replace)) break;
    const Error error = LastError();
    if (IsNotThere(error) || !replace ||
        waits > ReadProviderSetting(kVarApplyTimeout, kDefApplyTimeout, kUnreadableWaits)) {
      if (removes) DeleteRemovalRecord(store, table);  // the change was not made
      return error;
    }
    ksp::Sleep(kOneSecond);
    ++waits;
  }
  if (edit != nullptr) {
    try {
      edit->Applied();
    } catch (...) {
      // The change itself is made; what follows it is done as far as it went.
    }
  }
  if (removes) {
    Error first = kOk;
    for (const HeldDependent& h : *dependents) {
      const Error error = DeleteDependentFiles(store, h.recorded);
      if (first == kOk) first = error;
    }
    *deferred = first != kOk ? first : DeleteRemovalRecord(store, table);
  }
  return kOk;
}

// Applies the change and releases the blocks; kOk when the table was replaced.
// The dependent tables the change removes go with it; when one could not be
// deleted (a failing disk), the removal record keeps it gone for every reader
// and writer, and the next write cycle of the table deletes it before
// anything else.
Error Apply(const TableStore& store, std::string_view table, const BlockToken& token,
            TableEdit* edit, HeldDependents* dependents = nullptr) {
  bool lost = false;
  Error deferred = kOk;
  const Error error =
      MoveUnderBlock(store, table, token, true, true, edit, &lost, dependents, &deferred);
  if (dependents != nullptr) ReleaseDependents(store, *dependents);
  if (lost) {
    RefuseForLostBlock(store, table);
    return error;
  }
  UnblockOwnTable(store, table, token);
  if (error != kOk) {
    store.Report(kEventTypeError, kEventIdGeneral, "Timed out waiting to apply changes for %s.",
                 table);
    return error;
  }
  if (deferred != kOk) {
    KeepLastError keep;
    ksp::SetLastError(deferred);
    std::string names;
    for (const HeldDependent& h : *dependents) {
      names += (names.empty() ? "" : ", ") + h.recorded.dependent.table;
    }
    store.ReportText(kEventTypeError, kEventIdGeneral,
                     "The tables of the records removed from " + std::string(table) +
                         " could not all be deleted (of " + names +
                         "); they read as empty, and the next change of the table deletes them "
                         "as its removal record " +
                         ShownPath(store.FileOf(table, "DEL")) + " names them.");
  }
  return kOk;
}

// Creates .TMP afresh, under the block and only while the block is still the
// writer's own: a writer whose block was broken must never delete or replace
// the copy of the writer that holds the table now. (A stale writer that made
// its copy before the break goes on writing into a file the next owner's
// create unlinks.) The copy takes the table's permission bits; it is left in
// place for the move under the block, and deleted only under the block, by the
// writer that owns it. *lost tells that the block was not the writer's any more.
Error CreateTemp(const TableStore& store, std::string_view table, const BlockToken& token,
                 ksp::fs::ReplacementFile& temp, const std::string& tab, const std::string& tmp,
                 bool* lost) {
  LockedBlock lock;
  uint32_t waits = 0;
  if (const Error error = HoldOwnBlock(lock, store.FileOf(table, "BLK"), token, lost, &waits);
      error != kOk) {
    return error;
  }
  temp.Keep();
  return temp.Create(tab, tmp) ? kOk : LastError();
}

// Writes out and flushes .TMP to disk.
Error FinishTemp(ksp::fs::ReplacementFile& temp, TableWriter& out) {
  if (!out.Flush() || !temp.Finish()) return LastError();
  return kOk;
}

// Whether a pending removal of the table's owner names the table as it is
// now (then its lines are gone). *identity is what it is now.
Error GoneByRemoval(const TableStore& store, std::string_view table, bool* gone,
                    std::optional<TableIdentity>* identity) {
  *gone = false;
  bool record = false;
  if (const Error error = OwnerHasRecord(store, table, &record); error != kOk) return error;
  if (!record) return kOk;
  if (const Error error = TableIdentityOf(store, table, identity); error != kOk) return error;
  if (!*identity) return kOk;
  Pending pending = Pending::kNone;
  const Error error = PendingRemovalOf(store, table, **identity, &pending);
  *gone = pending == Pending::kNamed;
  return error;
}

// The backups of a table a pending removal names hold removed lines: they go
// under the writer's block before its change makes a new table, which would
// otherwise inherit them.
Error DeleteGoneBackups(const TableStore& store, std::string_view table, const BlockToken& token) {
  LockedBlock lock;
  if (const Error error = HoldTableBlock(lock, store, table, token); error != kOk) return error;
  return DeleteBackups(store, table);
}

// A table a pending removal names, met by a change that makes no table: it
// goes under the writer's block while it is still the named file.
void DeleteGoneTable(const TableStore& store, std::string_view table, const BlockToken& token,
                     const TableIdentity& named) {
  KeepLastError keep;
  LockedBlock lock;
  if (HoldTableBlock(lock, store, table, token) != kOk) return;
  std::optional<TableIdentity> now;
  if (TableIdentityOf(store, table, &now) == kOk && now && *now == named) {
    ksp::fs::DeleteFile(store.FileOf(table, "TAB"));
  }
}

long ReadFromFile(void* ctx, char* buf, size_t size) {
  return static_cast<ksp::fs::File*>(ctx)->Read(buf, size);
}

// Reads a dependent table whose owner has a removal record: a table the
// record names as gone reads as missing.
ReadOutcome ReadDependentTable(const TableStore& store, std::string_view name,
                               const std::string& tab, LineVisitor& visitor) {
  ksp::fs::File file = ksp::fs::CreateFile(tab, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
  if (!file) return {ReadStatus::kNotOpened, LastError()};
  ksp::fs::FileStatus status;
  if (!file.GetStatus(&status)) return {ReadStatus::kFailed, LastError()};
  Pending pending = Pending::kNone;
  if (const Error error =
          PendingRemovalOf(store, name, {status.id, status.lastWriteTime}, &pending);
      error != kOk) {
    return {ReadStatus::kFailed, error};
  }
  if (pending == Pending::kNamed) return {ReadStatus::kNotOpened, ksp::err::kFileNotFound};
  LineReader reader(ReadFromFile, &file);
  std::string_view line;
  while (reader.Next(&line)) {
    if (!visitor.Line(line, reader.lineNumber())) break;
  }
  if (reader.failed()) {
    if (reader.tooLong()) store.ReportLineTooLong(name);
    return {ReadStatus::kFailed, LastError()};
  }
  return {ReadStatus::kRead, 0};
}

}  // namespace

int ApplyTableChanges(const TableStore& store, std::string_view table, const BlockToken& token) {
  const Error error = Apply(store, table, token, nullptr);
  if (error == kOk) return 1;
  ksp::SetLastError(error);
  return 0;
}

ReadOutcome ReadTable(const TableStore& store, std::string_view table, LineVisitor& visitor,
                      bool wait) {
  if (!store.Usable()) return {ReadStatus::kFailed, ksp::GetLastError()};
  const std::string name = ResolveTableName(store, table);
  const std::string tab = store.FileOf(name, "TAB");
  if (tab.empty()) return {ReadStatus::kNotOpened, ksp::GetLastError()};
  if (wait) WaitForTableUnblock(store, name);
  bool record = false;
  if (const Error error = OwnerHasRecord(store, name, &record); error != kOk) {
    ksp::SetLastError(error);
    return {ReadStatus::kFailed, error};
  }
  if (record) {
    const ReadOutcome outcome = ReadDependentTable(store, name, tab, visitor);
    if (outcome.status != ReadStatus::kRead) ksp::SetLastError(outcome.error);
    return outcome;
  }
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

WriteOutcome RunWriteCycle(const TableStore& store, std::string_view table, TableEdit& edit) {
  if (!store.Usable()) return {WriteStatus::kFailed, ksp::GetLastError()};
  const std::string name = ResolveTableName(store, table);
  const std::string tab = store.FileOf(name, "TAB");
  const std::string tmp = store.FileOf(name, "TMP");
  if (tab.empty() || tmp.empty()) return {WriteStatus::kFailed, ksp::GetLastError()};

  BlockToken token;
  if (!BlockTable(store, name, &token)) return {WriteStatus::kNotBlocked, ksp::GetLastError()};

  // Gives up: the table stays as it was; the block and any copy go. A
  // failure that no step reported on its way is reported here.
  const uint64_t reports = ReportsOnThisThread();
  auto abandon = [&](WriteStatus status, Error error) {
    UnblockOwnTable(store, name, token, true);
    if (status == WriteStatus::kFailed && ReportsOnThisThread() == reports) {
      ReportRecordRefusal(store, error,
                          "No change of the table " + name +
                              " was made: a step of it failed (error " + std::to_string(error) +
                              ": " + ksp::ErrorMessage(error) + ").");
    }
    ksp::SetLastError(error);
    return WriteOutcome{status, error};
  };
  // A removal a writer did not live to finish goes before anything else.
  if (const Error error = FinishRecordedRemoval(store, name, token); error != kOk) {
    return abandon(WriteStatus::kFailed, error);
  }
  // A table a pending removal of its owner names is gone: the change starts
  // from an empty table, and its own new file replaces the named one.
  bool gone = false;
  std::optional<TableIdentity> identity;
  if (const Error error = GoneByRemoval(store, name, &gone, &identity); error != kOk) {
    return abandon(WriteStatus::kFailed, error);
  }
  if (gone) {
    if (const Error error = DeleteGoneBackups(store, name, token); error != kOk) {
      return abandon(WriteStatus::kFailed, error);
    }
  }
  edit.BlockTaken();
  // The copy could not be made: with the block lost, the change is refused as
  // at apply time and nothing of the new owner's is touched.
  auto failTemp = [&](Error error, bool lost) {
    if (!lost) return abandon(WriteStatus::kFailed, error);
    RefuseForLostBlock(store, name);
    ksp::SetLastError(error);
    return WriteOutcome{WriteStatus::kFailed, error};
  };

  FILE* inFile = nullptr;
  errno = 0;
  if (!gone) OpenFileStream(&inFile, tab.c_str(), "rb");
  ksp::fs::Stream in(inFile);
  if (!in) {
    const int openErrno = gone ? ENOENT : errno;
    const Error error = gone ? ksp::err::kFileNotFound : ksp::GetLastError();
    if (openErrno != ENOENT) return abandon(WriteStatus::kOpenFailed, error);
    TableWriter lines;
    if (!edit.CreateWhenMissing(lines)) {
      if (gone) DeleteGoneTable(store, name, token, *identity);
      return abandon(WriteStatus::kMissing, error);
    }
    ksp::fs::ReplacementFile temp;
    bool lost = false;
    if (const Error e = CreateTemp(store, name, token, temp, tab, tmp, &lost); e != kOk) {
      return failTemp(e, lost);
    }
    TableWriter out(&temp.file());
    out.Put(lines.data());
    if (const Error e = FinishTemp(temp, out); e != kOk) return abandon(WriteStatus::kFailed, e);
    // A new table is only ever moved where no table exists (or over the one
    // a pending removal names).
    if (const Error e = MoveUnderBlock(store, name, token, gone, false, &edit, &lost); e != kOk) {
      if (lost) {
        RefuseForLostBlock(store, name);
        ksp::SetLastError(e);
        return {WriteStatus::kFailed, e};
      }
      return abandon(WriteStatus::kFailed, e);
    }
    UnblockOwnTable(store, name, token);
    return {WriteStatus::kApplied, 0};
  }

  ksp::fs::ReplacementFile temp;
  bool lost = false;
  if (const Error e = CreateTemp(store, name, token, temp, tab, tmp, &lost); e != kOk) {
    in.Close();
    return failTemp(e, lost);
  }
  TableWriter out(&temp.file());
  LineReader reader(in.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (!line.empty()) edit.Line(line, out);
    if (out.failed()) break;
  }
  const bool readFailed = reader.failed();
  const Error readError = ksp::GetLastError();
  in.Close();
  if (readFailed) {
    if (reader.tooLong()) store.ReportLineTooLong(name);
    return abandon(WriteStatus::kFailed, readError);
  }
  edit.End(out);
  if (const Error e = FinishTemp(temp, out); e != kOk) return abandon(WriteStatus::kFailed, e);
  HeldDependents dependents;
  if (const Error e = TakeDependents(store, name, edit.RemovedTables(), &dependents); e != kOk) {
    return abandon(WriteStatus::kFailed, e);
  }
  if (const Error e = Apply(store, name, token, &edit, &dependents); e != kOk) {
    ksp::SetLastError(e);
    return {WriteStatus::kFailed, e};
  }
  return {WriteStatus::kApplied, 0};
}

}  // namespace ks::tab
