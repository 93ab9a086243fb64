// The database provider frame on the ODBC data-access layer (dbframe/frame.h).
#include "dbframe/frame.h"

#include <cstring>
#include <limits>

#include "ks/module.h"
#include "ks/win.h"
#include "ksodbc/builders.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksodbc/statement.h"
#include "ksp/tls.h"

namespace dbframe {

namespace odbc = ks::odbc;

namespace {

const char* FieldAddress(const void* rec, const Column& c) {
  return static_cast<const char*>(rec) + c.offset;
}

int32_t FieldInt(const void* rec, const Column& c) {
  int32_t value;
  std::memcpy(&value, FieldAddress(rec, c), sizeof value);
  return value;
}

// What a call's criteria are for.
enum class Use : uint8_t {
  kLookup,  // which rows answer a question: patterns and addresses match as such
  kChange,  // which stored rows to change or delete: texts name them literally
};

// Query by example: the criteria of rec, in column order. A change names its
// rows by their own text, so a '*' in a mask or an address is an ordinary
// character there: the rule "10.*.*.*" edits or removes that rule, never the
// rules it covers.
odbc::SqlClause Criteria(const Table& t, const void* rec, Use use = Use::kLookup) {
  odbc::SqlClause where;
  for (const Column& c : t.columns) {
    if ((c.flags & kLiteral) != 0 && c.type == ColumnType::kText) {
      if (c.criterion == Criterion::kExact) {
        odbc::AppendLiteralExactCondition(where, c.name, FieldText(rec, c),
                                          static_cast<int>(c.width));
        continue;
      }
      if (c.criterion == Criterion::kEqual) {
        odbc::AppendLiteralEqualCondition(where, c.name, FieldText(rec, c));
        continue;
      }
      if (c.criterion == Criterion::kSameLength) {
        odbc::AppendLiteralSameLengthCondition(where, c.name, FieldText(rec, c),
                                               odbc::CurrentDialect());
        continue;
      }
    }
    switch (c.criterion) {
      case Criterion::kNone:
        break;
      case Criterion::kEqual:
        odbc::AppendEqualCondition(where, c.name, FieldText(rec, c));
        break;
      case Criterion::kWildcard:
        if (use == Use::kChange)
          odbc::AppendEqualCondition(where, c.name, FieldText(rec, c));
        else
          odbc::AppendWildcardCondition(where, c.name, FieldText(rec, c));
        break;
      case Criterion::kNumber:
        odbc::AppendNumberCondition(where, c.name, FieldInt(rec, c));
        break;
      case Criterion::kAddress:
        if (use == Use::kChange)
          odbc::AppendEqualCondition(where, c.name, FieldText(rec, c));
        else
          odbc::AppendAddressCondition(where, c.name, FieldText(rec, c));
        break;
      case Criterion::kExact:
        odbc::AppendExactCondition(where, c.name, FieldText(rec, c), static_cast<int>(c.width));
        break;
      case Criterion::kSameLength:
        odbc::AppendSameLengthCondition(where, c.name, FieldText(rec, c));
        break;
    }
  }
  return where;
}

// The SET list of Edit's values record.
odbc::SqlClause SetList(const Table& t, const void* rec) {
  odbc::SqlClause set;
  for (const Column& c : t.columns) {
    switch (c.set) {
      case SetItem::kNone:
        break;
      case SetItem::kString:
        odbc::AppendSetString(set, c.name, FieldText(rec, c));
        break;
      case SetItem::kNumberIfSet:
        odbc::AppendSetNumberIfSet(set, c.name, FieldInt(rec, c));
        break;
      case SetItem::kNumber:
        odbc::AppendSetNumber(set, c.name, FieldInt(rec, c));
        break;
    }
  }
  return set;
}

// "ID,C1,C2,...".
std::string SelectList(const Table& t) {
  std::string list = "ID";
  for (const Column& c : t.columns) {
    list += ',';
    list += c.name;
  }
  return list;
}

std::string Where(const odbc::SqlClause& w, bool parenthesised) {
  if (w.empty()) return {};
  return parenthesised ? " WHERE (" + w.text + ")" : " WHERE " + w.text;
}

// The dialect's single-row select: "SELECT TOP 1 " list rest ";" or
// "SELECT " list rest " LIMIT 1;".
std::string SingleRow(const std::string& list, const std::string& rest) {
  return odbc::SelectPrefix() + list + rest + odbc::SelectSuffix() + ";";
}

// The cursor statement of an enumeration: a plain select in the table's order.
std::string CursorSelect(const Table& t, const odbc::SqlClause& w) {
  std::string text = "SELECT " + SelectList(t) + " FROM " + t.name + Where(w, false);
  if (t.orderBy) text += std::string(" ORDER BY ") + t.orderBy;
  return text + ";";
}

// Binds the fetched columns (from 2: ID is column 1) into rec.
void BindRow(odbc::Query& q, const Table& t, void* rec) {
  int number = 2;
  for (const Column& c : t.columns) {
    if ((c.flags & kNotFetched) == 0) {
      char* field = static_cast<char*>(rec) + c.offset;
      if (c.type == ColumnType::kText)
        q.BindText(number, field, c.width);
      else
        q.BindInt(number, reinterpret_cast<int32_t*>(field));
    }
    ++number;
  }
}

// Which text fields of a record a call reads.
enum class Reads : uint8_t { kCriteria, kSetList, kInserted };

bool ReadBy(const Column& c, Reads reads) {
  switch (reads) {
    case Reads::kCriteria:
      return c.criterion != Criterion::kNone;
    case Reads::kSetList:
      return c.set != SetItem::kNone;
    case Reads::kInserted:
      return (c.flags & kInsertZero) == 0;
  }
  return false;
}

// True (and the refusal logged) when a text field the call reads fills its
// whole buffer without a NUL: the text is longer than its column can hold, and
// the database would refuse it at the cost of a failed statement.
bool Unterminated(const Table& t, const void* rec, Reads reads) {
  for (const Column& c : t.columns) {
    if (c.type != ColumnType::kText || !ReadBy(c, reads)) continue;
    if (FieldText(rec, c).size() == c.width) {
      odbc::WriteLogF(odbc::kLogError,
                      "KS-IXXXX: Record for %s refused: %s fills its field without an end.\n",
                      t.name, c.name);
      return true;
    }
  }
  return false;
}

// True (and the refusal logged) when a key text of the record reads as "any":
// stored, it could never be removed alone, as its removal would match every
// row of its scope.
bool WildcardKey(const Table& t, const void* rec) {
  for (const Column& c : t.columns) {
    if (c.type != ColumnType::kText || (c.flags & kKey) == 0) continue;
    if (odbc::MatchesAnything(FieldText(rec, c))) {
      odbc::WriteLogF(odbc::kLogError,
                      "KS-IXXXX: Record for %s refused: %s is empty or \"(Nil)\".\n", t.name,
                      c.name);
      return true;
    }
  }
  return false;
}

// A column's value as a bound parameter: its text up to the field's width, or
// its number.
odbc::SqlValue BoundValue(const void* rec, const Column& c) {
  odbc::SqlValue v;
  if (c.type == ColumnType::kText) {
    v.text = std::string(FieldText(rec, c));
  } else {
    v.isText = false;
    v.number = FieldInt(rec, c);
  }
  return v;
}

// After a duplicate key let an insert pass: true when a stored row holds every
// value the insert carried (texts byte for byte), so the record is there as
// added; false when the key belongs to a different row, or on a failure.
bool StoredAsAdded(odbc::DbConnection& connection, const Table& t, const void* rec) {
  odbc::SqlClause where;
  for (const Column& c : t.columns) {
    if (c.flags & kInsertZero) continue;
    odbc::SqlClause one;
    if (c.type == ColumnType::kText && !odbc::MatchesAnything(FieldText(rec, c))) {
      odbc::AppendExactCondition(one, c.name, FieldText(rec, c), static_cast<int>(c.width));
    } else {
      // Numbers, and texts the builders read as "any" ("" and "(Nil)"), are
      // compared plainly, whatever their value.
      one.text = std::string("(") + c.name + " = ?)";
      one.values.push_back(BoundValue(rec, c));
    }
    if (!where.text.empty()) where.text += " AND ";
    where.text += one.text;
    for (odbc::SqlValue& v : one.values) where.values.push_back(std::move(v));
  }
  const std::string text =
      SingleRow("count(*) As RowCount", std::string(" FROM ") + t.name + Where(where, false));
  odbc::Query q;
  if (!q.Allocate(connection) || !q.Execute(text, {&where})) return false;
  int32_t count = 0;
  q.BindInt(1, &count);
  return q.Fetch() == 1 && count > 0;
}

// The statements of Get, Edit and Remove and their forms on a given
// connection, for records already checked.
int SelectRow(odbc::DbConnection& connection, const Table& t, void* rec, Failure failure,
              Use use = Use::kLookup) {
  const odbc::SqlClause where = Criteria(t, rec, use);
  const std::string text =
      SingleRow(SelectList(t), std::string(" FROM ") + t.name + Where(where, true));
  odbc::Query q;
  if (!q.Allocate(connection)) return failure.allocation;
  if (!q.Execute(text, {&where})) return failure.statement;
  BindRow(q, t, rec);
  return q.Fetch() == 1 ? 1 : 0;
}

int UpdateRows(odbc::DbConnection& connection, const Table& t, const void* match,
               const void* values, Failure failure) {
  const odbc::SqlClause where = Criteria(t, match, Use::kChange);
  const odbc::SqlClause set = SetList(t, values);
  const std::string text =
      std::string("UPDATE ") + t.name + " SET " + set.text + Where(where, true) + ";";
  odbc::Query q;
  if (!q.Allocate(connection)) return failure.allocation;
  return q.Execute(text, {&set, &where}) ? 1 : failure.statement;
}

int DeleteRows(odbc::DbConnection& connection, const Table& t, const void* match, Failure failure) {
  const odbc::SqlClause where = Criteria(t, match, Use::kChange);
  const std::string text = std::string("DELETE FROM ") + t.name + Where(where, false) + ";";
  odbc::Query q;
  if (!q.Allocate(connection)) return failure.allocation;
  return q.Execute(text, {&where}) ? 1 : failure.statement;
}

// True (and logged) when an edit must not run: its match record has no
// criteria and the table refuses that, or a text it reads has no end.
bool RefusedEdit(const Table& t, const void* match, const void* values, NoCriteria noCriteria) {
  if (noCriteria == NoCriteria::kRefuse && Criteria(t, match, Use::kChange).empty()) {
    odbc::WriteLogF(odbc::kLogError,
                    "KS-IXXXX: Update of %s refused: the match record has no criteria.\n", t.name);
    return true;
  }
  return Unterminated(t, match, Reads::kCriteria) || Unterminated(t, values, Reads::kSetList) ||
         WildcardKey(t, values);
}

}  // namespace

std::string_view FieldText(const void* rec, const Column& c) {
  const char* p = FieldAddress(rec, c);
  return std::string_view(p, strnlen(p, c.width));
}

bool UnterminatedCriteria(const Table& t, const void* rec) {
  return Unterminated(t, rec, Reads::kCriteria);
}

std::string EscapeLike(std::string_view text) {
  return odbc::EscapeLikeLiteral(text, odbc::CurrentDialect());
}

int Add(const Table& t, void* rec, Failure failure, void (*afterAcquire)(void* rec)) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, rec, Reads::kInserted)) return failure.statement;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return failure.connection;
    if (afterAcquire) afterAcquire(rec);
    if (WildcardKey(t, rec)) return failure.statement;
    odbc::SqlClause values;
    std::string columns, markers;
    for (const Column& c : t.columns) {
      if (!columns.empty()) {
        columns += ',';
        markers += ',';
      }
      columns += c.name;
      if (c.flags & kInsertZero) {
        markers += '0';
        continue;
      }
      markers += '?';
      values.values.push_back(BoundValue(rec, c));
    }
    const std::string text =
        std::string("INSERT INTO ") + t.name + " (" + columns + ") VALUES (" + markers + ");";
    odbc::Query q;
    if (!q.Allocate(connection.get())) return failure.allocation;
    if (!q.Execute(text, {&values})) return failure.statement;
    if (!q.tolerated()) return 1;
    // The key was there already: done only when that row is the record added.
    q.Close();
    return StoredAsAdded(connection.get(), t, rec) ? 1 : failure.statement;
  })
}

int Get(const Table& t, void* rec, Failure failure) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, rec, Reads::kCriteria)) return failure.statement;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return failure.connection;
    return SelectRow(connection.get(), t, rec, failure);
  })
}

int GetOn(odbc::DbConnection& connection, const Table& t, void* rec, Failure failure) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, rec, Reads::kCriteria)) return failure.statement;
    return SelectRow(connection, t, rec, failure);
  })
}

int Edit(const Table& t, const void* match, const void* values, Failure failure,
         NoCriteria noCriteria) {
  KS_EXPORT_GUARD(failure.statement, {
    if (RefusedEdit(t, match, values, noCriteria)) return failure.statement;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return failure.connection;
    return UpdateRows(connection.get(), t, match, values, failure);
  })
}

int EditOn(odbc::DbConnection& connection, const Table& t, const void* match, const void* values,
           Failure failure, NoCriteria noCriteria) {
  KS_EXPORT_GUARD(failure.statement, {
    if (RefusedEdit(t, match, values, noCriteria)) return failure.statement;
    return UpdateRows(connection, t, match, values, failure);
  })
}

int Remove(const Table& t, const void* match, Failure failure) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, match, Reads::kCriteria)) return failure.statement;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return failure.connection;
    return DeleteRows(connection.get(), t, match, failure);
  })
}

int RemoveOn(odbc::DbConnection& connection, const Table& t, const void* match, Failure failure) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, match, Reads::kCriteria)) return failure.statement;
    return DeleteRows(connection, t, match, failure);
  })
}

int GetLength(const Table& t, const void* match) {
  KS_EXPORT_GUARD(0, {
    if (Unterminated(t, match, Reads::kCriteria)) return 0;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return 0;
    const odbc::SqlClause where = Criteria(t, match);
    const std::string text =
        SingleRow(t.countColumn, std::string(" FROM ") + t.name + Where(where, false));
    odbc::Query q;
    if (!q.Allocate(connection.get())) return 0;
    if (!q.Execute(text, {&where})) return 0;
    int32_t count = 0;
    q.BindInt(1, &count);
    return q.Fetch() == 1 ? count : 0;
  })
}

int FindNextAfter(const Table& t, void* rec, int32_t after, int32_t* id, Failure failure) {
  KS_EXPORT_GUARD(failure.statement, {
    if (Unterminated(t, rec, Reads::kCriteria)) return failure.statement;
    odbc::ScopedConnection connection;
    if (!connection.ok()) return failure.connection;
    const odbc::SqlClause where = Criteria(t, rec);
    std::string rest = std::string(" FROM ") + t.name + " WHERE ";
    if (!where.empty()) rest += "(" + where.text + ") AND ";
    rest += "ID > " + std::to_string(after) + " ORDER BY ID";
    const std::string text = SingleRow(SelectList(t), rest);
    odbc::Query q;
    if (!q.Allocate(connection.get())) return failure.allocation;
    if (t.logsFindFailures) q.LogExecutionFailures();
    if (!q.Execute(text, {&where})) return failure.statement;
    int32_t fetched = 0;
    q.BindInt(1, &fetched);
    BindRow(q, t, rec);
    if (q.Fetch() != 1) return 0;
    *id = fetched;
    return 1;
  })
}

// ---------------------------------------------------------------------------
// Last IDs

bool ThreadLastId::Allocate() {
  slot_ = ksp::TlsAlloc();
  return slot_ != ksp::kTlsOutOfIndexes;
}

void ThreadLastId::Free() {
  if (slot_ != ksp::kTlsOutOfIndexes) ksp::TlsFree(slot_);
  slot_ = ksp::kTlsOutOfIndexes;
}

void ThreadLastId::Reset() { ksp::TlsSetValue(slot_, nullptr); }

int ThreadLastId::FindFirst(const Table& t, void* rec, Failure failure) {
  Reset();
  return FindNext(t, rec, failure);
}

int ThreadLastId::FindNext(const Table& t, void* rec, Failure failure) {
  const auto last = static_cast<int32_t>(reinterpret_cast<intptr_t>(ksp::TlsGetValue(slot_)));
  int32_t id = last;
  const int result = FindNextAfter(t, rec, last, &id, failure);
  if (result == 1) ksp::TlsSetValue(slot_, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  return result;
}

int SharedLastId::FindFirst(const Table& t, void* rec, Failure failure) {
  last_.store(0);
  return FindNext(t, rec, failure);
}

int SharedLastId::FindNext(const Table& t, void* rec, Failure failure) {
  int32_t id = last_.load();
  const int result = FindNextAfter(t, rec, id, &id, failure);
  if (result == 1) last_.store(id);
  return result;
}

// ---------------------------------------------------------------------------
// Cursors

namespace {

// Which record each cursor of this thread has its columns bound to, so that
// an enumeration handing the same record to every FindNext binds it once per
// statement instead of once per row. Plain values: nothing to destroy when
// the thread ends.
struct BoundRow {
  const void* rec;
  const Table* table;
};
constexpr int kBindingMemos = 8;
thread_local BoundRow t_bound[kBindingMemos];
std::atomic<int> g_cursors{0};

}  // namespace

bool ThreadCursor::Allocate() {
  if (index_ < 0) {
    const int index = g_cursors.fetch_add(1);
    index_ = index < kBindingMemos ? index : kBindingMemos;  // past the table: no memo
  }
  return records_.Allocate();
}

void ThreadCursor::ForgetBinding() {
  if (index_ >= 0 && index_ < kBindingMemos) t_bound[index_] = BoundRow{nullptr, nullptr};
}

void ThreadCursor::BindOnce(odbc::CursorRecord* cursor, const Table& t, void* rec) {
  if (index_ >= 0 && index_ < kBindingMemos) {
    BoundRow& bound = t_bound[index_];
    if (bound.rec == rec && bound.table == &t) return;
    bound = BoundRow{rec, &t};
  }
  cursor->query.ClearColumns();
  BindRow(cursor->query, t, rec);
}

void ThreadCursor::CloseAndFree() { records_.Free(); }

void ThreadCursor::ThreadAttach() { records_.Get(); }

odbc::CursorRecord* ThreadCursor::cursor() { return records_.Get(); }

void ThreadCursor::ThreadDetach() { records_.Release(); }

int ThreadCursor::Close() {
  ForgetBinding();
  if (odbc::CursorRecord* cursor = records_.Find()) odbc::CloseCursor(*cursor);
  return 1;
}

bool ThreadCursor::Open(odbc::CursorRecord* cursor, const Table& t, const odbc::SqlClause& where,
                        bool scroll) {
  odbc::Query& q = cursor->query;
  if (odbc::AcquireConnection(cursor->connection) == 1 &&
      (scroll ? q.AllocateScroll(cursor->connection) : q.Allocate(cursor->connection)) &&
      q.Execute(CursorSelect(t, where), {&where})) {
    return true;
  }
  Close();
  return false;
}

int ThreadCursor::FindFirst(const Table& t, void* rec) {
  Close();
  return FindNext(t, rec);
}

int ThreadCursor::FindNext(const Table& t, void* rec) {
  KS_EXPORT_GUARD(0, {
    odbc::CursorRecord* cursor = records_.Get();
    if (!cursor) return 0;
    if (!cursor->query.isOpen()) {
      if (Unterminated(t, rec, Reads::kCriteria) || !Open(cursor, t, Criteria(t, rec), false))
        return 0;
      ForgetBinding();
    }
    BindOnce(cursor, t, rec);
    if (cursor->query.Fetch() == 1) return 1;
    Close();
    return 0;
  })
}

int ThreadCursor::SkipRows(const Table& t, int32_t n) {
  KS_EXPORT_GUARD(0, {
    odbc::CursorRecord* cursor = records_.Get();
    if (!cursor) return 0;
    if (!cursor->query.isOpen() && !Open(cursor, t, odbc::SqlClause{}, false)) return 0;
    ForgetBinding();
    cursor->query.ClearColumns();
    for (int32_t i = 0; i < n; ++i) {
      if (cursor->query.Fetch() != 1) {
        Close();
        return 0;
      }
    }
    return 1;
  })
}

int ThreadCursor::FetchAbsolute(const Table& t, void* rec, int64_t n) {
  KS_EXPORT_GUARD(0, {
    odbc::CursorRecord* cursor = records_.Get();
    if (!cursor) return 0;
    if (!cursor->query.isOpen() &&
        ((rec && Unterminated(t, rec, Reads::kCriteria)) ||
         !Open(cursor, t, rec ? Criteria(t, rec) : odbc::SqlClause{}, true))) {
      return 0;
    }
    // Row numbers below 1 would count from the end of the result: no such row.
    if (n < 1 || n > std::numeric_limits<int32_t>::max()) {
      Close();
      return 0;
    }
    ForgetBinding();
    cursor->query.ClearColumns();
    if (rec) BindRow(cursor->query, t, rec);
    if (cursor->query.FetchAbsolute(static_cast<int32_t>(n)) == 1) return 1;
    Close();
    return 0;
  })
}

// ---------------------------------------------------------------------------
// Sessions

Session::Session(Kind kind) {
  if (kind == Kind::kTransaction)
    transaction_.emplace();
  else
    plain_.emplace();
}

bool Session::Commit() { return plain_ ? true : transaction_->Commit(); }

int Session::Execute(const char* statement, std::span<const char* const> texts) {
  KS_EXPORT_GUARD(0, {
    odbc::SqlClause values;
    for (const char* text : texts) {
      odbc::SqlValue v;
      v.text = text;
      values.values.push_back(std::move(v));
    }
    return odbc::ExecuteStatement(connection(), statement, {&values});
  })
}

int Session::RemoveMatching(const Table& t, const void* rec, int64_t* removed) {
  if (removed) *removed = -1;
  KS_EXPORT_GUARD(0, {
    if (Unterminated(t, rec, Reads::kCriteria)) return 0;
    const odbc::SqlClause where = Criteria(t, rec, Use::kChange);
    const std::string text = std::string("DELETE FROM ") + t.name + Where(where, false) + ";";
    return odbc::ExecuteStatement(connection(), text, {&where}, removed);
  })
}

int Session::GetMatching(const Table& t, void* rec) {
  KS_EXPORT_GUARD(-1, {
    if (Unterminated(t, rec, Reads::kCriteria)) return -1;
    return SelectRow(connection(), t, rec, Failure{-1}, Use::kChange);
  })
}

int64_t Session::CountMatching(const Table& t, const void* rec) {
  KS_EXPORT_GUARD(-1, {
    if (Unterminated(t, rec, Reads::kCriteria)) return -1;
    const odbc::SqlClause where = Criteria(t, rec, Use::kChange);
    const std::string text =
        SingleRow(t.countColumn, std::string(" FROM ") + t.name + Where(where, false));
    odbc::Query q;
    if (!q.Allocate(connection()) || !q.Execute(text, {&where})) return -1;
    int32_t count = 0;
    q.BindInt(1, &count);
    return q.Fetch() == 1 ? count : -1;
  })
}

// ---------------------------------------------------------------------------
// Start and stop

void StartProvider(const char* providerKey) {
  char connectionString[odbc::kSettingTextSize] = {};
  char userName[odbc::kSettingTextSize] = {};
  char password[odbc::kSettingTextSize] = {};
  odbc::ReadConnectionSettings(providerKey, connectionString, userName, password);
  // The layer keeps its own copies; the password does not linger on the stack.
  volatile char* p = password;
  for (size_t i = 0; i < sizeof password; ++i) p[i] = 0;
  odbc::StartDataLayer();
}

void StopProvider() { odbc::CloseEnvironment(); }

int ProviderEntry(const char* familySubkey, std::initializer_list<ThreadCursor*> cursors,
                  std::initializer_list<ThreadLastId*> lastIds, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach: {
      for (ThreadCursor* cursor : cursors)
        if (!cursor->Allocate()) return 0;
      for (ThreadLastId* lastId : lastIds)
        if (!lastId->Allocate()) return 0;
      const std::string key = std::string(ks::kProductRoot) + familySubkey;
      StartProvider(key.c_str());
      return 1;
    }
    case ksp::kThreadAttach:
      for (ThreadCursor* cursor : cursors) cursor->ThreadAttach();
      return 1;
    case ksp::kThreadDetach:
      for (ThreadCursor* cursor : cursors) cursor->ThreadDetach();
      return 1;
    case ksp::kProcessDetach:
      if (reserved != nullptr) return 1;  // process exit: free nothing
      for (ThreadCursor* cursor : cursors) cursor->CloseAndFree();
      StopProvider();
      for (ThreadLastId* lastId : lastIds) lastId->Free();
      return 1;
    default:
      return 1;
  }
}

}  // namespace dbframe

KS_EXPORT int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  KS_EXPORT_BODY(0, { return ks::odbc::SetLoggingFunction(context, callback, user1, user2); })
}
