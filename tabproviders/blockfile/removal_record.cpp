// The removal record of a table: forming and reading it.
#include "kstab/removal_record.h"

#include <algorithm>
#include <charconv>

#include "ks/case_fold.h"
#include "ks/module.h"
#include "kstab/table_file.h"

namespace ks::tab {

namespace {

// The folders of an owner's dependent tables, beside the owner's own table.
struct DependentFolder {
  std::string_view folder;
  std::string_view owner;
};
constexpr DependentFolder kDependentFolders[] = {
    {"GROUPS", "GROUP"}, {"ACTIONS", "FILTER"}, {"CRITERIA", "FILTER"}};

bool Number(std::string_view text, uint64_t* value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "DEVICE INODE" into id; with time, "DEVICE INODE TIME".
bool ParseIdentity(std::string_view text, ksp::fs::FileId* id, ksp::FileTime* time) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || !Number(text.substr(0, blank), &id->device)) return false;
  text.remove_prefix(blank + 1);
  if (time == nullptr) return Number(text, &id->inode);
  const size_t second = text.find(' ');
  uint64_t t = 0;
  if (second == std::string_view::npos || !Number(text.substr(0, second), &id->inode) ||
      !Number(text.substr(second + 1), &t)) {
    return false;
  }
  *time = static_cast<ksp::FileTime>(t);
  return true;
}

}  // namespace

// Builds the text that ParseRemovalRecord reads back: a first line "table DEVICE INODE", then one
// line per dependent made of its file extensions joined by commas, a TAB, the dependent table
// name, a TAB, and either "DEVICE INODE TIME" or "-". For example, files {"DAT","IDX"}, table
// "S\GROUPS\A" and no identity give the line "DAT,IDX", TAB, "S\GROUPS\A", TAB, "-".
std::string FormRemovalRecord(const RemovalRecord& record) {
  std::string text =
      "table " + std::to_string(record.table.device) + " " + std::to_string(record.table.inode);
  for (const RecordedDependent& r : record.dependents) {
    const DependentTable& d = r.dependent;
    // The break goes in front of each dependent line, so the text never ends in a line break and
    // LineReader yields no empty trailing line.
    text += "\r\n";
    for (size_t i = 0; i < d.files.size(); ++i) {
      if (i > 0) text += ",";
      text += d.files[i];
    }
    text += "\t" + d.table + "\t";
    if (r.identity) {
      text += std::to_string(r.identity->id.device) + " " + std::to_string(r.identity->id.inode) +
              " " + std::to_string(static_cast<uint64_t>(r.identity->lastWrite));
    } else {
      text += "-";
    }
  }
  return text;
}

// The output is reset first, so it never keeps dependents from an earlier call; on a false return
// it may still hold the dependents parsed before the bad line.
bool ParseRemovalRecord(std::string_view bytes, std::string_view owner, RemovalRecord* out) {
  *out = RemovalRecord{};
  // The size cap is checked before any line is scanned.
  if (bytes.size() > kMaxRemovalRecord) return false;
  LineReader reader(bytes);
  std::string_view line;
  if (!reader.Next(&line) || line.substr(0, 6) != "table ") return false;
  // A null time makes ParseIdentity demand exactly two numbers, so "5 7 9" fails here.
  if (!ParseIdentity(line.substr(6), &out->table, nullptr)) return false;
  while (reader.Next(&line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    const size_t second = line.find('\t', tab + 1);
    if (second == std::string_view::npos) return false;
    RecordedDependent r;
    DependentTable& d = r.dependent;
    d.table = std::string(line.substr(tab + 1, second - tab - 1));
    // Every dependent must lie in a folder whose derived owner equals the owner passed in,
    // compared case-insensitively under CP-1252, so a record can only name dependents of that one
    // owner.
    if (!IsDependentTableName(d.table) || !ks::Cp1252EqualNoCase(OwnerOfDependent(d.table), owner))
      return false;
    const std::string_view identity = line.substr(second + 1);
    // "-" marks a dependent recorded without an identity; r.identity then stays empty.
    if (identity != "-") {
      TableIdentity id;
      if (!ParseIdentity(identity, &id.id, &id.lastWrite)) return false;
      r.identity = id;
    }
    std::string_view exts = line.substr(0, tab);
    // Each comma-separated piece must pass IsDependentFileExtension, so an empty piece, as in
    // "DAT,,IDX" or an empty first column, rejects the record.
    for (;;) {
      const size_t comma = exts.find(',');
      const std::string_view ext = exts.substr(0, comma);
      if (!IsDependentFileExtension(ext)) return false;
      d.files.emplace_back(ext);
      if (comma == std::string_view::npos) break;
      exts.remove_prefix(comma + 1);
    }
    out->dependents.push_back(std::move(r));
  }
  // The loop also ends when the reader fails, for example on a line that is too long; that case
  // returns false rather than a shortened record.
  return !reader.failed();
}

// Derives the owner from the folder that holds the leaf name, keeping everything before that
// folder: "S\ACTIONS\X" gives "S\FILTER" and "GROUPS\X" gives "GROUP". It returns an empty string
// when there is no backslash, when the leaf is rejected, or when the folder is not listed in
// kDependentFolders.
std::string OwnerOfDependent(std::string_view table) {
  const size_t leaf = table.rfind('\\');
  if (leaf == std::string_view::npos || !ks::IsSafePathComponent(table.substr(leaf + 1))) return {};
  const std::string_view parent = table.substr(0, leaf);
  const size_t cut = parent.rfind('\\');
  const std::string_view folder = cut == std::string_view::npos ? parent : parent.substr(cut + 1);
  for (const DependentFolder& f : kDependentFolders) {
    if (ks::Cp1252EqualNoCase(folder, f.folder)) {
      // The kept prefix ends in its backslash, so the owner name can be appended to it directly.
      std::string owner(cut == std::string_view::npos ? std::string_view()
                                                      : parent.substr(0, cut + 1));
      owner.append(f.owner);
      return owner;
    }
  }
  return {};
}

// The name is limited to kMaxDependentName characters, and each backslash-separated component must
// pass IsSafePathComponent.
bool IsDependentTableName(std::string_view table) {
  if (table.empty() || table.size() > kMaxDependentName) return false;
  for (;;) {
    const size_t cut = table.find('\\');
    if (!ks::IsSafePathComponent(table.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    table.remove_prefix(cut + 1);
  }
}

bool IsDependentFileExtension(std::string_view ext) {
  // The files of a table that carry its records; never its block, its
  // removal record, its backups or a writer's copy, which the protocol
  // handles itself.
  if (ext.empty() || ext.size() > 3) return false;
  for (const char* own : {"BLK", "DEL", "SAV", "OLD", "TMP"}) {
    if (ext == own) return false;
  }
  // Only one to three uppercase ASCII letters pass, so "dat" and "D1" are rejected. The reserved
  // names are matched exactly because only uppercase names can get this far anyway.
  return std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace ks::tab
