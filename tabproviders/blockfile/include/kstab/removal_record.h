// The tables that go with the records a change removes, and the record of
// them that a table keeps while they are going (NAME.DEL beside NAME.TAB).
//
// A dependent table belongs to a record of another table, its owner, and lives
// in a folder of the owner's beside it: "X\GROUPS\NAME" belongs to "X\GROUP"
// (a group's member table), "X\ACTIONS\ID" and "X\CRITERIA\ID" to "X\FILTER"
// (a filter's tasks and criteria). It goes when a change of the owner removes
// the record. The removal record names the table the change made (its file
// identity) and every dependent table with the extensions of its files that
// go and the identity its .TAB had when the remover blocked it ("-" for none):
//
//   "table DEVICE INODE"
//   "EXT[,EXT...]" TAB "name" TAB ("DEVICE INODE TIME" | "-")   one line per dependent
//
// lines separated by CR LF. It is written by the block holder and read back by
// the next one; anything else than a whole, well-formed record, or one naming
// a table its owner cannot have, is refused.
// Thread safety: plain functions on values.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksp/files.h"

namespace ks::tab {

struct DependentTable {
  std::string table;               // its table name
  std::vector<std::string> files;  // "TAB", and any file of its own such as "BAK"
};

// What a table file is: its identity and last-write time (a file made later
// under a reused inode number differs in the time).
struct TableIdentity {
  ksp::fs::FileId id;
  ksp::FileTime lastWrite = 0;
  friend bool operator==(const TableIdentity&, const TableIdentity&) = default;
};

struct RecordedDependent {
  DependentTable dependent;
  // Its .TAB when the remover held its block; none when it had none (a table
  // made there later is another's).
  std::optional<TableIdentity> identity;
};

struct RemovalRecord {
  ksp::fs::FileId table;
  std::vector<RecordedDependent> dependents;
};

// A record is read only up to this size.
inline constexpr size_t kMaxRemovalRecord = 16u << 20;
// The longest table name (as block_file.h's kMaxTableName).
inline constexpr size_t kMaxDependentName = 511;

std::string FormRemovalRecord(const RemovalRecord& record);
// False for anything else than a whole, well-formed record of owner's: every
// dependent it names must be one of owner's (OwnerOfDependent).
bool ParseRemovalRecord(std::string_view bytes, std::string_view owner, RemovalRecord* out);
// The owner of a dependent table name ("X\GROUPS\NAME" gives "X\GROUP",
// "X\ACTIONS\ID" and "X\CRITERIA\ID" give "X\FILTER", folders compared
// without regard to case); empty when the name is no dependent table's.
std::string OwnerOfDependent(std::string_view table);
// A table name of plain folder and file names separated by "\".
bool IsDependentTableName(std::string_view table);
// One to three upper-case letters, neither "BLK" nor "DEL" (the protocol's own).
bool IsDependentFileExtension(std::string_view ext);

}  // namespace ks::tab
