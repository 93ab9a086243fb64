// The tables that go with the records a change removes, and the record of
// them that a table keeps while they are going (NAME.DEL beside NAME.TAB).
//
// A dependent table belongs to a record of another table (a filter's task
// table, a group's member table) and goes when a change of that table removes
// the record. The removal record names the table the change made (its file
// identity) and every dependent table with the extensions of its files that go:
//
//   "table DEVICE INODE"
//   "EXT[,EXT...]" TAB "name"     one line per dependent table
//
// lines separated by CR LF. It is written by the block holder and read back by
// the next one; anything else than a whole, well-formed record is refused.
// Thread safety: plain functions on values.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ksp/files.h"

namespace ks::tab {

struct DependentTable {
  std::string table;               // its table name
  std::vector<std::string> files;  // "TAB", and any file of its own such as "BAK"
};

struct RemovalRecord {
  ksp::fs::FileId table;
  std::vector<DependentTable> dependents;
};

// A record is read only up to this size.
inline constexpr size_t kMaxRemovalRecord = 16u << 20;
// The longest table name (as block_file.h's kMaxTableName).
inline constexpr size_t kMaxDependentName = 511;

std::string FormRemovalRecord(const RemovalRecord& record);
// False for anything else than a whole, well-formed record.
bool ParseRemovalRecord(std::string_view bytes, RemovalRecord* out);
// A table name of plain folder and file names separated by "\".
bool IsDependentTableName(std::string_view table);
// One to three upper-case letters, neither "BLK" nor "DEL" (the protocol's own).
bool IsDependentFileExtension(std::string_view ext);

}  // namespace ks::tab
