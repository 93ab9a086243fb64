// Removal records from arbitrary bytes: a record that parses forms back to the
// same bytes' meaning (parse, form, parse agree), and a write cycle of a table
// that finds the bytes as its NAME.DEL either finishes the removal or refuses
// the change, never touching a file outside the table's folder, and leaves the
// table whole.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kstab/block_file.h"
#include "kstab/removal_record.h"

namespace {

using namespace ks::tab;

char g_dir[] = "/tmp/fuzz-removalrecord-XXXXXX";
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Keep : TableEdit {
  void Line(std::string_view line, TableWriter& out) override {
    out.BeginLine();
    out.Put(line);
  }
};

bool SameRecord(const RemovalRecord& a, const RemovalRecord& b) {
  if (!(a.table == b.table) || a.dependents.size() != b.dependents.size()) return false;
  for (size_t i = 0; i < a.dependents.size(); ++i) {
    if (a.dependents[i].table != b.dependents[i].table ||
        a.dependents[i].files != b.dependents[i].files) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(g_dir)) std::abort();
  std::atexit(RemoveDir);
  const std::string dir = g_dir;
  setenv("KESTRUM_REGISTRY", (dir + "/hklm.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (dir + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
  std::filesystem::create_directories(dir + "/config/DEPS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RemovalRecord record;
  if (ParseRemovalRecord(bytes, &record)) {
    RemovalRecord again;
    if (!ParseRemovalRecord(FormRemovalRecord(record), &again) || !SameRecord(record, again)) {
      std::abort();
    }
  }

  // The production read path: the next writer of the table finds the record.
  const std::string config = std::string(g_dir) + "/config";
  static const TableStore store(config, nullptr);
  WriteFile(config + "/T.TAB", "a\r\nb");
  WriteFile(config + "/T.DEL", bytes);
  WriteFile(config + "/DEPS/D.TAB", "kept");
  Keep keep;
  const WriteOutcome outcome = RunWriteCycle(store, "T", keep);
  if (outcome.status != WriteStatus::kApplied && outcome.status != WriteStatus::kFailed) {
    std::abort();
  }
  // Unless the record names the very table in place (then what it names
  // goes), a dependent table stays; the table itself is never lost.
  ksp::fs::FileStatus table;
  const bool names = ksp::fs::GetFileStatus(config + "/T.TAB", &table) && table.id == record.table;
  if (ReadFile(config + "/T.TAB") != "a\r\nb") std::abort();
  if (!names && ReadFile(config + "/DEPS/D.TAB") != "kept") std::abort();
  if (std::filesystem::exists(config + "/T.BLK")) std::abort();
  std::filesystem::remove(config + "/T.DEL");
  return 0;
}
