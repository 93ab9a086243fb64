// The block-file protocol of the tab-delimited tables, and the read and write
// cycles that every record operation of the table providers is built from.
//
// A table "NAME" (a path relative to the configuration directory, with "\"
// separators, e.g. "POSTOFFICES\SALES\MAILBOX") lives in NAME.TAB. Writers take
// turns through NAME.BLK, created exclusively; its existence marks the table as
// held and its last-write time is the moment it was taken. A writer copies the
// table into NAME.TMP (changing, dropping or adding lines), flushes it to disk
// and moves it over NAME.TAB, after refreshing the backup NAME.SAV when the
// table has grown beyond it or the backup is old; NAME.OLD keeps the backup as
// it stood when a change was refused. Readers wait while a block exists and
// never take one.
//
// Ownership: the block file holds a token that names its writer. A writer
// applies its change and removes the block only while the block file still
// holds its own token, so a writer whose block was broken (by a reader that
// waited too long or a writer that found it stale) never applies over another
// writer's change nor releases another writer's block. Creating NAME.TMP,
// applying, releasing and breaking each run under an advisory lock on the
// block file (creating and applying only while it holds the writer's token),
// so none of them can fall between another's check and its action, and a
// stale writer never deletes, replaces or publishes the current owner's copy.
// The lock is never waited for: its holder is alive and inside one of those
// short steps (or stopped there), so a breaker that finds it held leaves the
// block alone (a reader then reads), and a writer that finds it held on its
// own block tries again every second within "Apply Timeout".
// A stale block file that the breaker cannot open (another account's) is
// broken by its folder entry: its identity and age. Other programs see only
// the existence and the last-write time of NAME.BLK, as before.
//
// Staleness: a writer takes a block for abandoned when it is older than
// "Write Deadlock Timeout", or dated further ahead than that (the clock was
// stepped back). Having judged it so, the breaker judges again the block file
// it has locked (or, unopenable, the same folder entry): the name may lead by
// then to a block a live writer took a moment ago, which is left alone.
//
// Backups: NAME.SAV (and NAME.OLD) are written beside their place and moved
// into it, so a failed refresh (a full disk) keeps the previous backup. Such a
// copy left behind by a writer that died while making it ("NAME.SAV.<pid>-<n>
// .tmp") is removed by a later block holder once that process no longer runs.
//
// Dependent tables: a change that removes records may name tables that belong
// to them (TableEdit::RemovedTables, in the owner's own dependent folders: see
// removal_record.h). Each is blocked from before the change, files or not
// (its folder is made first when there is none), and goes with its backups
// (.SAV, .OLD) and any writer's copy; the move and the deletes then run under the locks of
// the table's block and of every dependent's block, each checked to be still
// the writer's, so no writer of a dependent comes between and none is ever
// deleted after its block was lost. NAME.DEL records them, with the identity
// of each one's .TAB, from before the move until they are gone. While a record
// stays (its writer was killed, or a delete failed), a table it names as it is
// reads as empty for readers, and its next writer starts from an empty table;
// the next writer of NAME deletes each only while it is still the recorded
// file, so nothing added after the removal is lost. A record that cannot be
// taken (damaged, naming another folder, or no regular file: a link is never
// followed) stops the changes of NAME and of the tables it may name, each
// refusal reported with its path. A probe of a record, a table or a folder
// that fails otherwise than with "not there" is no answer: the call fails,
// reported, and nothing is taken for missing.
//
// Timing: the seven REG_DWORD values under the product root's "Providers" key
// ("Write Wait Timeout" 80, "Write Deadlock Timeout" 70, "Read Wait Timeout" 60,
// "UnBlock Timeout" 80, "Read Deadlock Timeout" 80, "Apply Timeout" 20,
// "Backup Rollover Frequency" 7) are read anew at every wait; each wait is one
// second. Failures are reported through the store's reporter.
//
// Thread safety: every function may be called from any thread; the protocol
// works alike between threads and between processes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks/eventlog.h"
#include "kstab/removal_record.h"
#include "kstab/table_file.h"
#include "ksp/files.h"
#include "ksp/time.h"

namespace ks::tab {

// The event reporter of a provider: (type, source, reserved, event id, text).
using EventReporter = void (*)(int type, const char* source, const char* reserved, int eventId,
                               const char* text);

// The event types and ids of ks/eventlog.h, under the names table code uses.
using ::kEventIdBlock;
using ::kEventIdGeneral;
using ::kEventTypeError;
using ::kEventTypeInformation;

inline constexpr size_t kMaxTableName = kMaxDependentName;
inline constexpr size_t kMaxTablePath = 1023;

// Where a provider keeps its tables and how it reports. One per module.
class TableStore {
 public:
  TableStore() = default;
  TableStore(std::string configDir, EventReporter report)
      : configDir_(std::move(configDir)), report_(report) {}

  // Reads "Configuration Directory" under the product root (1023 characters
  // at most). A hive that cannot be read leaves no directory and makes the
  // store unusable (never a folder taken by default).
  void ReadConfigurationDirectory();
  void SetConfigurationDirectory(std::string dir) {
    configDir_ = std::move(dir);
    unreadable_ = 0;
  }
  void SetReporter(EventReporter report) { report_ = report; }
  const std::string& configDir() const { return configDir_; }

  // True when tables can be used: the configuration directory was read, is set
  // and absolute. Otherwise reports once (per store) and returns false, so
  // nothing is ever made at the file-system root or a default folder.
  bool Usable() const;

  // configDir + "\" + relative; empty when the result would exceed 1023 characters.
  std::string PathOf(std::string_view relative) const;
  // The path of a table's sibling file (ext "TAB", "BLK", ...); empty when too long.
  std::string FileOf(std::string_view table, const char* ext) const;

  // Reports one event; the text is cut to 255 characters.
  void Report(int type, int eventId, const char* format, std::string_view table) const;
  // Reports one event of a text made by the caller, cut to kMaxReportText.
  void ReportText(int type, int eventId, std::string_view text) const;
  static constexpr size_t kMaxReportText = 1023;

  // Reports that a table holds a line longer than kMaxLineLength, once per
  // table (its name as spelled on disk) and store.
  void ReportLineTooLong(std::string_view table) const;

 private:
  std::string configDir_;
  uint32_t unreadable_ = 0;  // the registry's error when the directory could not be read
  EventReporter report_ = nullptr;
  mutable std::atomic<bool> reportedUnusable_{false};
  mutable std::mutex tooLongMu_;
  mutable std::set<std::string, std::less<>> tooLongReported_;
};

// The whole module entry of a table-file provider: at process attach the store
// gets its reporter and reads the configuration directory, and one thread-local
// slot per enumeration is allocated (a failure fails the load); thread attach
// starts each enumeration afresh; a real unload frees the slots (no export can
// be running any more), while the detach at process exit (reserved non-null)
// frees nothing, as the host may still be ending. The store itself is the
// module's ks::KeptAtExit, freed with the module's unload.
int TableProviderEntry(TableStore& store, std::span<uint32_t> slots, EventReporter report,
                       uint32_t reason, void* reserved);

// The registry timings: the value, or its default when the key or value is
// missing. A hive that cannot be read is no default: TryReadProviderSetting
// then returns false, and ReadProviderSetting whenUnreadable, the value that
// keeps the protocol safe at that use (a wait that ends at once, an age that
// never makes a block abandoned); either reports it once per process.
bool TryReadProviderSetting(const char* name, uint32_t defaultValue, uint32_t* value);
uint32_t ReadProviderSetting(const char* name, uint32_t defaultValue, uint32_t whenUnreadable);
// What ReadProviderSetting gives in place of an unreadable setting.
inline constexpr uint32_t kUnreadableWaits = 0;          // waits end at once
inline constexpr uint32_t kUnreadableAge = 0xFFFFFFFFu;  // never old enough
uint32_t GetReadDeadlockTimeout();                       // kUnreadableAge when unreadable
uint32_t GetBackupRolloverFrequency();                   // kUnreadableAge when unreadable

// Ages by the calendar rule of the protocol: the difference now - lastWrite,
// read as a date counted from 1601-01-01 (year Y, month M, day D, h:m:s), gives
// (Y-1601)*365 + (M-1)*30 + D days and
// ((((Y-1601)*365 + (M-1)*30 + D-1)*24 + h)*60 + m)*60 + s seconds (32 bits).
// A last-write time after now gives 0 for both.
uint32_t FileAgeDays(ksp::FileTime lastWrite, ksp::FileTime now);
uint32_t FileAgeSeconds(ksp::FileTime lastWrite, ksp::FileTime now);
// As above against the clock; GetFileAgeDays gives 0 when the file is not found.
uint32_t GetFileAgeDays(std::string_view path);
uint32_t GetFileAgeSeconds(ksp::FileTime lastWrite);

// Whether a block file taken at lastWrite is stale against a deadlock time of
// limitSeconds: older than that, or dated further ahead of now than that (the
// clock was stepped back after it was taken; it would otherwise count as new
// until the clock caught up).
bool BlockIsStale(ksp::FileTime lastWrite, ksp::FileTime now, uint32_t limitSeconds);

// The token a writer keeps while it holds a block.
struct BlockToken {
  std::string text;
};

// 1 when the caller now holds the block (token filled), 0 when it failed to
// take it after the write waits and the stale-block rules.
int BlockTable(const TableStore& store, std::string_view table, BlockToken* token);
// Breaks the block, whoever holds it: 1 when the block file was deleted; 0 when
// there was none or the delete kept failing.
int UnblockTable(const TableStore& store, std::string_view table);
// Breaks the block only while it is stale against limitSeconds (BlockIsStale),
// judged on the very block file it has locked for deleting: 1 when deleted; 0
// when it was not stale, is gone, or could not be deleted.
int BreakStaleBlock(const TableStore& store, std::string_view table, uint32_t limitSeconds);
// Releases the caller's own block: 1 when deleted; 0 when the block file is
// gone or now belongs to another writer (it is then left alone), or the delete
// kept failing. With removeTemp, the table's .TMP goes too (an abandoned copy).
int UnblockOwnTable(const TableStore& store, std::string_view table, const BlockToken& token,
                    bool removeTemp = false);
// Returns once no block file exists (a reader breaks a block that outlasts its wait).
void WaitForTableUnblock(const TableStore& store, std::string_view table);
// 1 while a block file exists, and when that cannot be told (a failed probe).
int IsTableBlocked(const TableStore& store, std::string_view table);
// Moves .TMP over .TAB while the caller still holds its block, refreshing the
// backup first; releases the block. 1 when the table was replaced.
int ApplyTableChanges(const TableStore& store, std::string_view table, const BlockToken& token);

// The table name whose last component is spelled as an existing .TAB (or,
// failing that, .BLK) spells it on disk, so that writers naming a table in
// different letter case share one block file.
std::string ResolveTableName(const TableStore& store, std::string_view table);

// ---- Read cycle ----

// Receives the lines of a table in order. number counts every line from 1,
// empty ones included; empty lines are passed too (the caller decides).
class LineVisitor {
 public:
  virtual ~LineVisitor() = default;
  // False stops the reading.
  virtual bool Line(std::string_view line, int number) = 0;
};

enum class ReadStatus {
  kRead,       // the table was read (up to the end or until the visitor stopped)
  kNotOpened,  // the table could not be opened (error tells why)
  kFailed,     // reading failed part way, or the store is unusable
};
struct ReadOutcome {
  ReadStatus status;
  uint32_t error = 0;
};

// Waits for the block (unless wait is false), opens .TAB and hands every line to
// the visitor.
ReadOutcome ReadTable(const TableStore& store, std::string_view table, LineVisitor& visitor,
                      bool wait = true);

// ---- Write cycle ----

// What a record operation does with a table while it holds the block.
class TableEdit {
 public:
  virtual ~TableEdit() = default;
  // The block is held; the table has not been opened yet.
  virtual void BlockTaken() {}
  // One line of the old table that is not empty; writes what the new table
  // keeps of it.
  virtual void Line(std::string_view line, TableWriter& out) = 0;
  // After the last line: lines to append.
  virtual void End([[maybe_unused]] TableWriter& out) {}
  // The table does not exist: true to create it with the lines written to out.
  virtual bool CreateWhenMissing([[maybe_unused]] TableWriter& out) { return false; }
  // After End: the dependent tables of the records the change removes (in the
  // table's own dependent folders, else nothing changes). They go with the
  // change, each under its own block, taken before the change is applied:
  // when one cannot be taken or is lost before the move, nothing changes
  // (kFailed). Once the change is applied they are deleted; a writer that dies
  // in between (or a delete that fails) leaves them in the table's removal
  // record (NAME.DEL), which keeps them empty for everyone until the next
  // write cycle of the table deletes them before anything else, so a record
  // added again under the same name never takes over the removed one's
  // tables, and nothing added after the removal is deleted.
  virtual std::vector<DependentTable> RemovedTables() { return {}; }
  // The new table is in place and the block is still held: what must follow
  // the change before another writer may see the table is done here (before
  // the dependent tables go). Not called when the change was not applied.
  virtual void Applied() {}
};

enum class WriteStatus {
  kApplied,     // the new table replaced the old one (or a new table was made)
  kNotBlocked,  // the block could not be taken; nothing was touched
  kMissing,     // the table does not exist and the edit creates none
  kOpenFailed,  // the table exists but could not be opened
  kFailed,      // reading, writing or applying failed; the table is unchanged
};
struct WriteOutcome {
  WriteStatus status;
  uint32_t error = 0;  // the system error of the failure, where there is one
};

WriteOutcome RunWriteCycle(const TableStore& store, std::string_view table, TableEdit& edit);

}  // namespace ks::tab
