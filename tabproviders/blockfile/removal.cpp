// The removal record NAME.DEL at work: written before a removal is applied,
// finished by the next writer of the table when its writer did not live to
// finish it, and consulted by the writers and readers of the tables it names.
//
// The dependent tables a change removes are recorded with the identity each
// .TAB had while the remover held its block, and with the identity of the new
// table; the record is deleted once they are gone. A writer that dies between
// the two (or a delete that fails) leaves it behind. While it stays, a table
// it names is gone for everyone: a writer of that table that finds its .TAB
// to be the recorded file starts from an empty table (its own change makes a
// new file), and a reader reads nothing. The next writer of the owner
// finishes the removal before its own change: when NAME.TAB is still the
// table the record names, the change was applied, and each dependent is
// deleted under its own block only while its .TAB is still the recorded file
// (a table made after the removal is never touched); otherwise the change
// never was, and the record goes alone.
#include <algorithm>
#include <vector>

#include "block_internal.h"
#include "ks/case_fold.h"
#include "ksp/replace.h"

namespace ks::tab::internal {

namespace {

// Reads and parses owner's record. kOk with *exists false when there is none;
// an error (reported, for the table `of`) when it cannot be read or is damaged.
Error ReadRemovalRecord(const TableStore& store, std::string_view owner, std::string_view of,
                        RemovalRecord* record, bool* exists) {
  *exists = false;
  const std::string path = store.FileOf(owner, "DEL");
  if (path.empty()) return LastError();
  const std::string refusal = EqualNoCase(owner, of)
                                  ? std::string("no change of the table is made")
                                  : "the table " + std::string(of) + " is neither read nor changed";
  // The record is the regular file itself: a link is never followed.
  ksp::fs::File file = ksp::fs::OpenRegularFileForReadNoLink(path);
  if (!file) {
    const Error error = LastError();
    if (IsNotThere(error)) return kOk;
    const std::string shown = ShownPath(path);
    ksp::fs::FileStatus status;
    if (!ksp::fs::GetLinkStatus(path, &status)) {
      // Whether there is a record at all is not known.
      ReportUnchecked(store, error, "The removal record", shown, refusal);
    } else if (status.link || status.directory || !status.regular) {
      const char* kind = status.link        ? "a symbolic link"
                         : status.directory ? "a folder"
                                            : "not a regular file (a FIFO, device or socket)";
      ReportRecordRefusal(
          store, error,
          "The removal record " + shown + " is " + kind + "; " + refusal + " until it is removed.");
    } else {
      ReportRecordRefusal(store, error,
                          "The removal record " + shown + " could not be opened (error " +
                              std::to_string(error) + ": " + ksp::ErrorMessage(error) + "); " +
                              refusal + ".");
    }
    return error;
  }
  std::string bytes;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const long n = file.Read(buf.data(), buf.size());
    if (n < 0) {
      const Error error = LastError();
      ReportRecordRefusal(store, error,
                          "The removal record " + ShownPath(path) + " cannot be read (error " +
                              std::to_string(error) + ": " + ksp::ErrorMessage(error) + "); " +
                              refusal + ".");
      return error;
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    if (bytes.size() > kMaxRemovalRecord) break;
  }
  file.Close();
  if (!ParseRemovalRecord(bytes, owner, record)) {
    ReportRecordRefusal(store, kInvalidData,
                        "The removal record " + ShownPath(path) +
                            " is damaged or names a table outside the folders of " +
                            std::string(owner) + "; " + refusal + " until it is removed.");
    return kInvalidData;
  }
  *exists = true;
  return kOk;
}

// Deletes one recorded dependent under a block of its own.
Error FinishDependent(const TableStore& store, const RecordedDependent& recorded) {
  RecordedDependent d = recorded;
  d.dependent.table = ResolveTableName(store, d.dependent.table);
  // Without its folder the recorded table is gone (one made later is not it).
  FolderState state = FolderState::kFolder;
  if (const Error error = FolderOf(store, d.dependent.table, &state); error != kOk) return error;
  if (state != FolderState::kFolder) return kOk;
  BlockToken token;
  if (!BlockTable(store, d.dependent.table, &token)) return LastError();
  Error error = kOk;
  {
    LockedBlock lock;
    error = HoldTableBlock(lock, store, d.dependent.table, token);
    if (error == kOk) error = DeleteDependentFiles(store, d);
  }
  UnblockOwnTable(store, d.dependent.table, token);
  return error;
}

}  // namespace

void ReportRecordRefusal(const TableStore& store, Error error, std::string_view why) {
  KeepLastError keep;
  ksp::SetLastError(error);
  store.ReportText(kEventTypeError, kEventIdGeneral, why);
}

std::string ShownPath(std::string_view path) {
  KeepLastError keep;
  std::string shown;
  if (ksp::fs::ToNativePath(path, &shown)) return shown;
  shown.assign(path);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

void ReportUnchecked(const TableStore& store, Error error, std::string_view what,
                     std::string_view path, std::string_view consequence) {
  ReportRecordRefusal(store, error,
                      std::string(what) + " " + std::string(path) +
                          " could not be checked (error " + std::to_string(error) + ": " +
                          ksp::ErrorMessage(error) + "); " + std::string(consequence) + ".");
}

Error WriteRemovalRecord(const TableStore& store, std::string_view table,
                         const HeldDependents& held) {
  KeepLastError keep;
  ksp::fs::FileStatus next;
  const std::string tmp = store.FileOf(table, "TMP");
  const std::string record = store.FileOf(table, "DEL");
  if (record.empty() || !ksp::fs::GetFileStatus(tmp, &next)) return LastError();
  RemovalRecord text{next.id, {}};
  for (const HeldDependent& h : held) text.dependents.push_back(h.recorded);
  return ksp::fs::ReplaceFileContents(record, FormRemovalRecord(text)) ? kOk : LastError();
}

Error DeleteRemovalRecord(const TableStore& store, std::string_view table) {
  KeepLastError keep;
  const std::string record = store.FileOf(table, "DEL");
  if (record.empty()) return LastError();
  if (ksp::fs::DeleteFile(record)) return kOk;
  const Error error = LastError();
  return IsNotThere(error) ? kOk : error;
}

Error FinishRecordedRemoval(const TableStore& store, std::string_view table,
                            const BlockToken& token) {
  KeepLastError keep;
  RemovalRecord record;
  bool exists = false;
  if (const Error error = ReadRemovalRecord(store, table, table, &record, &exists); error != kOk) {
    return error;
  }
  if (!exists) return kOk;
  // Whether the recorded change was applied: only a table that is not there
  // or another file says it was not; a failed probe decides nothing.
  ksp::fs::FileStatus now;
  const std::string tab = store.FileOf(table, "TAB");
  bool applied = false;
  if (ksp::fs::GetFileStatus(tab, &now)) {
    applied = now.id == record.table;
  } else if (const Error error = LastError(); !IsNotThere(error)) {
    ReportUnchecked(store, error, "The table", ShownPath(tab),
                    "its removal record " + ShownPath(store.FileOf(table, "DEL")) +
                        " can be neither finished nor dropped, and no change of the table is "
                        "made");
    return error;
  }
  if (applied) {
    Error first = kOk;
    std::string pending;
    for (const RecordedDependent& d : record.dependents) {
      const Error error = FinishDependent(store, d);
      if (error == kOk) continue;
      if (first == kOk) first = error;
      pending += (pending.empty() ? "" : ", ") + d.dependent.table;
    }
    if (first != kOk) {
      ReportRecordRefusal(store, first,
                          "The removal record " + ShownPath(store.FileOf(table, "DEL")) + " of " +
                              std::string(table) + " names tables that could not be deleted (" +
                              pending + "); no change of the table is made until they are.");
      return first;
    }
  }
  LockedBlock lock;
  if (const Error error = HoldTableBlock(lock, store, table, token); error != kOk) return error;
  return DeleteRemovalRecord(store, table);
}

Error OwnerHasRecord(const TableStore& store, std::string_view table, bool* has) {
  *has = false;
  const std::string owner = OwnerOfDependent(table);
  if (owner.empty()) return kOk;
  KeepLastError keep;
  const std::string path = store.FileOf(owner, "DEL");
  if (path.empty()) return LastError();
  // Any entry there counts, a link (dangling or not) too: reading it refuses it.
  ksp::fs::FileStatus status;
  if (ksp::fs::GetLinkStatus(path, &status)) {
    *has = true;
    return kOk;
  }
  const Error error = LastError();
  if (IsNotThere(error)) return kOk;
  ReportUnchecked(store, error, "The removal record", ShownPath(path),
                  "the table " + std::string(table) + " is neither read nor changed");
  return error;
}

Error PendingRemovalOf(const TableStore& store, std::string_view table,
                       const TableIdentity& current, Pending* pending) {
  KeepLastError keep;
  *pending = Pending::kNone;
  const std::string owner = OwnerOfDependent(table);
  if (owner.empty()) return kOk;
  RemovalRecord record;
  bool exists = false;
  if (const Error error = ReadRemovalRecord(store, owner, table, &record, &exists); error != kOk) {
    return error;
  }
  if (!exists) return kOk;
  // A record whose change was never applied names nothing that is gone.
  ksp::fs::FileStatus ownerTable;
  const std::string ownerTab = store.FileOf(owner, "TAB");
  if (!ksp::fs::GetFileStatus(ownerTab, &ownerTable)) {
    const Error error = LastError();
    if (IsNotThere(error)) return kOk;
    ReportUnchecked(store, error, "The table", ShownPath(ownerTab),
                    "the table " + std::string(table) + " is neither read nor changed");
    return error;
  }
  if (!(ownerTable.id == record.table)) return kOk;
  for (const RecordedDependent& d : record.dependents) {
    if (d.identity && *d.identity == current && ks::Cp1252EqualNoCase(d.dependent.table, table)) {
      *pending = Pending::kNamed;
    }
  }
  return kOk;
}

}  // namespace ks::tab::internal
