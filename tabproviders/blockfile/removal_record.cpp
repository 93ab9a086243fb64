// The removal record of a table: forming and reading it.
#include "kstab/removal_record.h"

#include <algorithm>
#include <charconv>

#include "ks/module.h"
#include "kstab/table_file.h"

namespace ks::tab {

std::string FormRemovalRecord(const RemovalRecord& record) {
  std::string text =
      "table " + std::to_string(record.table.device) + " " + std::to_string(record.table.inode);
  for (const DependentTable& d : record.dependents) {
    text += "\r\n";
    for (size_t i = 0; i < d.files.size(); ++i) {
      if (i > 0) text += ",";
      text += d.files[i];
    }
    text += "\t" + d.table;
  }
  return text;
}

bool ParseRemovalRecord(std::string_view bytes, RemovalRecord* out) {
  *out = RemovalRecord{};
  if (bytes.size() > kMaxRemovalRecord) return false;
  LineReader reader(bytes);
  std::string_view line;
  if (!reader.Next(&line) || line.substr(0, 6) != "table ") return false;
  line.remove_prefix(6);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  auto number = [](std::string_view text, uint64_t* value) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
  };
  if (!number(line.substr(0, blank), &out->table.device) ||
      !number(line.substr(blank + 1), &out->table.inode)) {
    return false;
  }
  while (reader.Next(&line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    DependentTable d;
    d.table = std::string(line.substr(tab + 1));
    if (!IsDependentTableName(d.table)) return false;
    std::string_view exts = line.substr(0, tab);
    for (;;) {
      const size_t comma = exts.find(',');
      const std::string_view ext = exts.substr(0, comma);
      if (!IsDependentFileExtension(ext)) return false;
      d.files.emplace_back(ext);
      if (comma == std::string_view::npos) break;
      exts.remove_prefix(comma + 1);
    }
    out->dependents.push_back(std::move(d));
  }
  return !reader.failed();
}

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
  // The files of a table that carry its records; never its block or its
  // removal record, which the protocol handles itself.
  if (ext.empty() || ext.size() > 3 || ext == "BLK" || ext == "DEL") return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace ks::tab
