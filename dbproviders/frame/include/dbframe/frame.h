// The database provider frame: one table-driven implementation of the record
// calls that every database provider exports (Add, Get, Edit, Remove,
// GetLength, FindFirst/FindNext), on the ODBC data-access layer (odbc/).
//
// A provider describes each of its tables once, as a Table: the table's name,
// and for every column of the record (in table order after ID) its field in the
// record, its kind (text of the field's width, or int32), whether and how it is
// a criterion of query by example, and how Edit's values record sets it. The
// frame builds every statement from that description; record values reach the
// statements only as bound parameters, never as text.
//
//   constexpr dbframe::Column kPostofficeColumns[] = {
//       DBF_TEXT(PostofficeRecord, Name, kEqual, kString),
//       DBF_INT(PostofficeRecord, Status, kNone, kNumberIfSet),
//       DBF_TEXT(PostofficeRecord, Account, kEqual, kString),
//   };
//   constexpr dbframe::Table kPostoffice = DBF_TABLE("POSTOFFICE", PostofficeRecord,
//                                                    kPostofficeColumns, "Name");
//   KS_EXPORT int PostofficeAdd(PostofficeRecord* r) {
//     KS_EXPORT_BODY(0, return r ? dbframe::Add(kPostoffice, r, 0) : 0;)
//   }
//
// Statements (T the table, C the columns, W the criteria, S the SET list; a
// single-row select is the dialect's "SELECT TOP 1 " ... or "SELECT " ...
// " LIMIT 1"):
//   Add        INSERT INTO T (C) VALUES (?,...);
//   Get        single-row SELECT ID,C FROM T [WHERE (W)];
//   Edit       UPDATE T SET S WHERE (W);         (no criteria: see NoCriteria)
//   Remove     DELETE FROM T [WHERE W];          (no criteria: every row)
//   GetLength  single-row SELECT count(*) As RowCount FROM T [WHERE W];
//   FindNext by last ID
//              single-row SELECT ID,C FROM T WHERE [(W) AND ]ID > n ORDER BY ID;
//   cursor     SELECT ID,C FROM T [WHERE W] ORDER BY <order>;
//
// Query by example: a text field that is empty or "(Nil)" and an int32 field of
// -1 add no condition; the rest are joined with AND in column order. Patterns
// (kWildcard, kAddress) match as patterns only in lookups (Get, GetLength, the
// enumerations); Edit, Remove and a Session's statements name stored rows by
// their own text, so a '*' there is an ordinary character. Record text
// fields are read up to their width (a field may fill its buffer without a NUL).
// Fetched texts arrive NUL-terminated, cut to the width less one; NULL columns
// read as "" and 0.
//
// The three ways to enumerate:
//   - a per-thread open cursor (ThreadCursor: FindFirst, FindNext, Close): the
//     criteria come from the record given to the FindNext that opens it; later
//     calls only receive rows; the statement (and, with a connection per
//     operation, its connection) stays open until the rows end, a failure,
//     FindFirst, FindClose or the thread's end;
//   - a per-thread last ID (ThreadLastId) and
//   - a process-wide last ID (SharedLastId, atomic): each FindNext is one complete
//     single-row select of the first matching row after the last ID, with the
//     criteria of the record given to that very call.
//
// Results: 1 done or found; 0 not found; a family's failure result (0 or -1) on
// a database failure. An Add whose key is there already counts as done only when
// the stored row holds every value added (texts byte for byte); a duplicate key
// on any other statement fails it. A record whose text field read by the call
// fills its buffer without a NUL is refused before any statement, with the
// failure result: the text is longer than its column holds.
// Failures are logged and reported by the layer; the frame writes nothing of its
// own except its three refusal lines: an Edit without criteria, a record with an
// unterminated text, and an Add or an Edit's values with a key that reads as
// "any" (empty or "(Nil)").
//
// A provider module hands its module entry to ProviderEntry with its family key,
// its ThreadCursors and its ThreadLastIds. The body of every export is one
// KS_EXPORT_BODY(failure, ...) (ks/module.h) that hands its records to the frame.
//
// Thread safety: every function may run on any thread at once; enumeration state
// is per thread except for SharedLastId.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// ks/win.h before the ODBC headers, whose BOOL macro would break its names.
#include "ks/win.h"
#include "ks/module.h"
#include "ksodbc/connection.h"

namespace ks::odbc {
struct CursorRecord;
struct SqlClause;
}  // namespace ks::odbc

namespace dbframe {

enum class ColumnType : uint8_t { kText, kInt32 };

// How a column is a criterion of query by example.
enum class Criterion : uint8_t {
  kNone,        // never
  kEqual,       // column = value
  kWildcard,    // equality, or in a lookup LIKE when the value holds '*' and is not the
                // first condition
  kNumber,      // int32 column = value
  kAddress,     // equality, or in a lookup when not the first condition the address and its
                // wildcard generalisations (IPv4 a.*.*.*, a.b.*.*, a.b.c.*; IPv6
                // the full form and its trailing "*" groups)
  kExact,       // byte-exact (case-sensitive) equality over the field's width
  kSameLength,  // equality without case, trailing blanks counted (the same length)
};

// How Edit's values record sets a column.
enum class SetItem : uint8_t {
  kNone,         // never set
  kString,       // always, also when empty or "(Nil)"
  kNumberIfSet,  // left out when -1
  kNumber,       // always, also when -1
};

// Extra behaviour of one column.
enum ColumnFlags : uint8_t {
  kPlain = 0,
  kNotFetched = 1,  // selected, but the record's field keeps what the caller passed
  kInsertZero = 2,  // Add writes the number 0, not the record's value
  // A text of the record's key: Add and Edit's values refuse a value that the
  // criteria read as "any" ("" or "(Nil)"), so that every stored record can
  // be named alone.
  kKey = 4,
  // The criterion takes "" and "(Nil)" literally, as values to compare (the
  // texts of a credential check).
  kLiteral = 8,
};

struct Column {
  const char* name;  // the column's name, also the field's name
  ColumnType type;
  uint32_t offset;  // of the field in the record
  uint32_t width;   // bytes of a text field (its char[N]); 4 for int32
  Criterion criterion;
  SetItem set;
  uint8_t flags;
};

struct Table {
  const char* name;
  std::span<const Column> columns;
  size_t recordSize;
  const char* orderBy;      // column that orders a cursor enumeration (null: none)
  const char* countColumn;  // select list of GetLength, e.g. "count(*) As RowCount"
  // The enumeration by last ID logs its own lines when its select fails
  // (Query::LogExecutionFailures).
  bool logsFindFailures = false;
};

// An Edit whose match record yields no criterion.
enum class NoCriteria : uint8_t {
  kRefuse,     // no statement; the failure result and a log line
  kUpdateAll,  // the SET list is applied to every row
};

// The failure results of a call: when no connection can be acquired, when the
// statement cannot be allocated, and when it fails (not tolerated) or an Edit
// is refused. One number stands for all three.
struct Failure {
  constexpr Failure(int all)
      : connection(all), allocation(all), statement(all) {}  // NOLINT: implicit
  constexpr Failure(int connectionFailure, int allocationFailure, int statementFailure)
      : connection(connectionFailure), allocation(allocationFailure), statement(statementFailure) {}
  int connection;
  int allocation;
  int statement;
};

// Add: 1 inserted (or its row stored as added already), failure otherwise (also,
// with a log line and no statement, for a key text of "" or "(Nil)"). afterAcquire,
// when given, may complete the record once the connection is there (it is not
// called when the connection cannot be had).
int Add(const Table& t, void* rec, Failure failure, void (*afterAcquire)(void* rec) = nullptr);
// Get: 1 and the row in rec, 0 when no row matched (rec unchanged), failure on a
// database failure.
int Get(const Table& t, void* rec, Failure failure);
// Edit: 1 done (also when no row matched), failure otherwise (also, with a log
// line and no statement, when the values would set a key text to "" or "(Nil)").
int Edit(const Table& t, const void* match, const void* values, Failure failure,
         NoCriteria noCriteria = NoCriteria::kRefuse);
// Remove: 1 done (also when no row matched), failure otherwise.
int Remove(const Table& t, const void* match, Failure failure);

// Get, Edit and Remove on a connection the provider acquired itself, for calls
// that do more around the statement on the same connection.
int GetOn(ks::odbc::DbConnection& connection, const Table& t, void* rec, Failure failure);
int EditOn(ks::odbc::DbConnection& connection, const Table& t, const void* match,
           const void* values, Failure failure, NoCriteria noCriteria = NoCriteria::kRefuse);
int RemoveOn(ks::odbc::DbConnection& connection, const Table& t, const void* match,
             Failure failure);
// GetLength: the number of matching rows; 0 on any failure.
int GetLength(const Table& t, const void* match);

// Enumeration by last ID. FindNextAfter selects the first row matching rec's
// criteria whose ID is greater than after: 1 with the row in rec and its ID in
// *id, 0 when none, failure on a database failure.
int FindNextAfter(const Table& t, void* rec, int32_t after, int32_t* id, Failure failure);

// A per-thread last ID in a thread-local slot (0 on every new thread).
class ThreadLastId {
 public:
  bool Allocate();  // at process attach; false when slots ran out
  void Free();      // at process detach
  void Reset();     // 0 for the calling thread
  int FindFirst(const Table& t, void* rec, Failure failure);
  int FindNext(const Table& t, void* rec, Failure failure);

 private:
  uint32_t slot_ = 0xFFFFFFFFu;
};

// A process-wide last ID shared by every thread; read and written whole.
class SharedLastId {
 public:
  int FindFirst(const Table& t, void* rec, Failure failure);
  int FindNext(const Table& t, void* rec, Failure failure);

 private:
  std::atomic<int32_t> last_{0};
};
static_assert(std::is_trivially_destructible_v<SharedLastId>);

// Enumeration by a per-thread cursor kept in the layer's cursor record slot.
class ThreadCursor {
 public:
  bool Allocate();      // at process attach; false when slots ran out
  void CloseAndFree();  // at process detach: the calling thread's cursor closed, slot freed
  void ThreadAttach();  // a fresh cursor record for the calling thread
  void ThreadDetach();  // the calling thread's cursor closed and its record freed
  int FindFirst(const Table& t, void* rec);  // closes the thread's cursor, then FindNext
  int FindNext(const Table& t, void* rec);   // 1 row, 0 none or failure (cursor closed)
  int Close();                               // 1
  // Opens the cursor without criteria (when not open) and skips n rows without
  // transferring them: the next FindNext returns row n+1. 0 when a fetch fails
  // or finds no row (cursor closed).
  int SkipRows(const Table& t, int32_t n);
  // Opens a scrollable cursor with rec's criteria (when not open; rec null: no
  // criteria) and fetches absolute row n (from 1), into rec when rec is not
  // null. 0 when there is no such row (n below 1 included) or on failure
  // (cursor closed).
  int FetchAbsolute(const Table& t, void* rec, int64_t n);
  // The calling thread's cursor record, made on first use; null only when no
  // slot was allocated.
  ks::odbc::CursorRecord* cursor();

 private:
  // Binds rec's fields to the open statement unless this thread bound that
  // very record for this table since the statement was opened.
  void BindOnce(ks::odbc::CursorRecord* cursor, const Table& t, void* rec);
  // Opens the thread's statement over the rows matching where, in the table's
  // order (scrollable when scroll). False, and the cursor closed, when the
  // connection, the statement or its execution fails.
  bool Open(ks::odbc::CursorRecord* cursor, const Table& t, const ks::odbc::SqlClause& where,
            bool scroll);
  void ForgetBinding();

  ks::PerThread<ks::odbc::CursorRecord> records_;
  int index_ = -1;  // of this cursor's binding memo in the thread's table
};

// One connection held for a sequence of statements that the provider runs
// itself (the deletes of a removal cascade). The connection is acquired on
// construction and released on destruction, also when acquiring failed.
// kTransaction runs the statements as one transaction on a connection of the
// session's own (ks::odbc::Transaction): Commit makes them last, and a session
// that ends without a successful Commit leaves nothing of them behind.
class Session {
 public:
  enum class Kind : uint8_t { kAutocommit, kTransaction };
  explicit Session(Kind kind = Kind::kAutocommit);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return plain_ ? plain_->ok() : transaction_->ok(); }
  // kTransaction: true when the statements were committed; false when the
  // commit failed (rolled back). kAutocommit: true.
  bool Commit();
  // Runs one statement that returns no rows; its markers take the texts in
  // order. 1 done, 0 failed.
  int Execute(const char* statement, std::span<const char* const> texts);
  // Deletes every row of t matching rec's criteria (every row without any).
  // 1 done, 0 failed. removed, when given, receives the number of rows deleted
  // (-1 when unknown or failed).
  int RemoveMatching(const Table& t, const void* rec, int64_t* removed = nullptr);
  // The number of rows of t matching rec's criteria; -1 on a failure.
  int64_t CountMatching(const Table& t, const void* rec);
  // The first row of t matching rec's criteria, into rec (as Get): 1 found, 0
  // none, -1 failed.
  int GetMatching(const Table& t, void* rec);

 private:
  ks::odbc::DbConnection& connection() { return plain_ ? plain_->get() : transaction_->get(); }

  std::optional<ks::odbc::ScopedConnection> plain_;
  std::optional<ks::odbc::Transaction> transaction_;
};

// True (and logged) when a text field that rec's criteria read fills its
// field without a NUL: longer than its column, the record is refused.
bool UnterminatedCriteria(const Table& t, const void* rec);

// Caller text made literal inside a LIKE pattern, in the dialect's escaping.
std::string EscapeLike(std::string_view text);

// A record text field up to its first NUL or its width.
std::string_view FieldText(const void* rec, const Column& c);

// Process attach of a provider: reads the connection settings under providerKey
// (the flavour's product root followed by the family's key) and starts the
// layer. Process detach: closes the layer's connection and environment.
void StartProvider(const char* providerKey);
void StopProvider();

// The whole module entry of a provider: at process attach the slots of its
// cursors and last IDs are allocated (a failure fails the load; the detach that
// follows frees what was allocated) and the provider started with the product
// root + familySubkey; thread attach and detach give each thread its cursor
// records; a real unload closes the calling thread's cursors, stops the provider
// and frees the slots, while the detach at process exit (reserved non-null)
// frees nothing. A new thread's last IDs start at 0 by themselves.
int ProviderEntry(const char* familySubkey, std::initializer_list<ThreadCursor*> cursors,
                  std::initializer_list<ThreadLastId*> lastIds, uint32_t reason, void* reserved);

// The frame also defines the export SetLoggingFunction(context, callback, user
// value 1, user value 2) of every provider (the layer's logging callback); a
// provider lists it in its version script.

}  // namespace dbframe

#define DBF_TEXT(Rec, Field, crit, setItem)                                              \
  ::dbframe::Column {                                                                    \
#Field, ::dbframe::ColumnType::kText, static_cast < uint32_t>(offsetof(Rec, Field)), \
        static_cast < uint32_t>(sizeof(Rec::Field)), ::dbframe::Criterion::crit,         \
        ::dbframe::SetItem::setItem, ::dbframe::kPlain                                   \
  }
#define DBF_TEXT_FLAGS(Rec, Field, crit, setItem, flags)                                 \
  ::dbframe::Column {                                                                    \
#Field, ::dbframe::ColumnType::kText, static_cast < uint32_t>(offsetof(Rec, Field)), \
        static_cast < uint32_t>(sizeof(Rec::Field)), ::dbframe::Criterion::crit,         \
        ::dbframe::SetItem::setItem, flags                                               \
  }
#define DBF_INT(Rec, Field, crit, setItem)                                                    \
  ::dbframe::Column {                                                                         \
#Field, ::dbframe::ColumnType::kInt32, static_cast < uint32_t>(offsetof(Rec, Field)), 4u, \
        ::dbframe::Criterion::crit, ::dbframe::SetItem::setItem, ::dbframe::kPlain            \
  }
#define DBF_INT_FLAGS(Rec, Field, crit, setItem, flags)                                       \
  ::dbframe::Column {                                                                         \
#Field, ::dbframe::ColumnType::kInt32, static_cast < uint32_t>(offsetof(Rec, Field)), 4u, \
        ::dbframe::Criterion::crit, ::dbframe::SetItem::setItem, flags                        \
  }
#define DBF_TABLE(name, Rec, columns, orderBy) \
  ::dbframe::Table { name, columns, sizeof(Rec), orderBy, "count(*) As RowCount" }
