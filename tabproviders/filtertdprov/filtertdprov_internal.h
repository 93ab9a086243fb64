// What the record calls of filtertdprov share: the module's table store and
// reporter, the per-thread find positions, scopes and their folders, and the
// table families (filters, filter actions, criteria, tasks) described by their
// columns, with the record operations every family is built from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kstab/block_file.h"

namespace filtertdprov {

// The tables of this module.
const ks::tab::TableStore& Store();

// The event sources of the filter calls.
inline constexpr const char kSourceFilter[] = "KS-PR-FILTER";
inline constexpr const char kSourceFilterRemove[] = "KS-PR-FILTER-X";

// Reports one information event (id 0x40000001) under source; "%s" in format
// is replaced by arg and the text is cut to 255 characters.
void ReportFilterEvent(const char* source, const char* format, std::string_view arg);

// Find positions, per thread and per kind of table (not per scope or id): the
// number of the last line a FindNext examined.
enum class Kind { kAction = 0, kCriteria = 1, kFilter = 2, kTask = 3 };
int32_t Position(Kind kind);
void SetPosition(Kind kind, int32_t value);

// ---- Scopes ----

// Where the tables of a record live: the whole server (Postoffice empty,
// whatever Mailbox holds), one postoffice, or one mailbox of a postoffice.
struct Scope {
  enum Level { kServer, kPostoffice, kMailbox } level = kServer;
  std::string postoffice;
  std::string mailbox;
  // The folder of the scope's tables relative to the configuration directory,
  // with a trailing "\": "FILTERS\", "Postoffices\<po>\RULES\" or
  // "Postoffices\<po>\Mailboxes\<mb>\RULES\".
  std::string prefix;
};

// False when the postoffice or mailbox that selects the scope cannot name a
// folder (".", "..", a separator, a reserved character).
bool ScopeOf(std::string_view postoffice, std::string_view mailbox, Scope* scope);

// ---- Table families ----

enum class ColumnType { kText, kInt };

// One column of a family's lines and the record field it comes from and goes to.
struct ColumnDef {
  ColumnType type;
  size_t offset;  // of the field in the record
  size_t size;    // of a text field (bytes, with its terminator)
  size_t buffer;  // readers take the column into this many bytes: a longer one reads as empty
};

struct TableFamily {
  Kind kind;
  // The table's name in the scope folder ("FILTER", "FILTER-ACTION"), or the
  // folder of a family whose tables are named by an id ("CRITERIA", "ACTIONS").
  const char* name;
  bool byId;            // one table per id, in the folder name
  size_t idOffset = 0;  // the id field (byId only)
  size_t idSize = 0;
  size_t postofficeOffset;
  size_t mailboxOffset;
  int columns;
  ColumnDef cols[6];
  int comparedByGet;         // Get compares columns 1 to this
  int comparedByOthers;      // Add (duplicates), Edit, Remove and FindNext compare 1 to this
  bool makesOwnerFolders;    // the filter table: the postoffice and Mailboxes folders are made too
  bool tablessLineGivesOne;  // criteria: a line without a TAB gives its last column as 1
};

// The four families.
extern const TableFamily kFilterFamily;
extern const TableFamily kActionFamily;
extern const TableFamily kCriteriaFamily;
extern const TableFamily kTaskFamily;

// A record of a family as bytes, and its fields.
std::string_view TextField(const TableFamily& family, const char* rec, int column);
int32_t IntField(const TableFamily& family, const char* rec, int column);

// The scope of a record; false (nothing to do) when it cannot name folders or,
// for a family named by ids, the id is not one path component.
struct Target {
  Scope scope;
  std::string table;  // the table name, relative to the configuration directory
};
bool TargetOf(const TableFamily& family, const char* rec, Target* target);

// Makes the scope's folders (existing ones are fine); withIdFolder also the
// CRITERIA or ACTIONS folder of a family named by ids.
void MakeScopeFolders(const TableFamily& family, const Scope& scope, bool withIdFolder);

// The record's written text columns hold no TAB, CR or LF (skipColumn1: the
// first column is not taken from the record).
bool IsWritable(const TableFamily& family, const char* rec, bool skipColumn1 = false);

// Splits a line into the family's columns, normalised to its number of columns.
void SplitLine(const TableFamily& family, std::string_view line,
               std::span<std::string_view, 6> cols);
// Whether split columns match the record in columns 1 to compared (an empty
// text or -1 in the record matches anything).
bool Matches(const TableFamily& family, const char* rec, std::span<const std::string_view, 6> cols,
             int compared);
// Writes the record's line; column1 replaces the record's first column when given.
void PutRecordLine(const TableFamily& family, const char* rec, ks::tab::TableWriter& out,
                   const std::string* column1 = nullptr);
// Writes split columns back as one line of the family.
void PutColumns(const TableFamily& family, std::span<const std::string_view, 6> cols,
                ks::tab::TableWriter& out);

// ---- Record operations (results as the exports give them) ----

// The events an Add reports, for families that report (the filter table).
struct AddEvents {
  const char* source;
};
// Appends the record's line unless a line matches it; a missing table is
// created holding it. newId: the first column is a new unique name, written
// back into the record's first field when the line was added.
int AddRecord(const TableFamily& family, char* rec, bool newId, const AddEvents* events = nullptr);
int GetRecord(const TableFamily& family, char* rec);
int EditRecord(const TableFamily& family, const char* match, const char* rec);
int RemoveRecord(const TableFamily& family, const char* match);
int FindNextRecord(const TableFamily& family, char* rec);
int FindFirstRecord(const TableFamily& family, char* rec);

}  // namespace filtertdprov
