// Removal records from arbitrary bytes: a record that parses forms back to the
// same bytes' meaning (parse, form, parse agree), and a write cycle of a table
// that finds the bytes as its NAME.DEL either finishes the removal or refuses
// the change. The table PO\GROUP is real, and so are a dependent table of its,
// PO\GROUPS\D, and tables the record must never reach (PO\POSTOFFICE,
// PO\MAILBOX, PO\OTHER\D). So that inputs can name their real identities, "@T"
// in the bytes stands for GROUP.TAB's ("DEVICE INODE") and "@D" for D.TAB's
// ("DEVICE INODE TIME"). D (with its backup D.SAV) goes only when the record
// was applied (it names GROUP.TAB) and names D as it is; nothing else is ever
// deleted, and the table itself is left whole. Works in the environment's temporary folder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ks_fuzz_env.h"
#include "ksp/case_fold.h"
#include "kstab/block_file.h"
#include "kstab/removal_record.h"

namespace {

using namespace ks::tab;
namespace fs = std::filesystem;

std::string g_dir;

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
    if (a.dependents[i].dependent.table != b.dependents[i].dependent.table ||
        a.dependents[i].dependent.files != b.dependents[i].dependent.files ||
        a.dependents[i].identity != b.dependents[i].identity) {
      return false;
    }
  }
  return true;
}

std::string Replace(std::string_view bytes, std::string_view token, const std::string& with) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t hit = bytes.find(token, at);
    out.append(bytes.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(with);
    at = hit + token.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = ksfuzz::PrivateEnvironment("removalrecord");
  fs::create_directories(g_dir + "/config/PO/GROUPS");
  fs::create_directories(g_dir + "/config/PO/OTHER");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string config = g_dir + "/config";
  const std::string table = config + "/PO/GROUP.TAB";
  const std::string dependent = config + "/PO/GROUPS/D.TAB";
  const std::string backup = config + "/PO/GROUPS/D.SAV";
  const char* const outside[] = {"/PO/POSTOFFICE.TAB", "/PO/MAILBOX.TAB", "/PO/OTHER/D.TAB",
                                 "/PO/OTHER/D.SAV"};
  WriteFile(table, "a\r\nb");
  WriteFile(dependent, "kept");
  WriteFile(backup, "kept");
  for (const char* name : outside) WriteFile(config + name, "outside");
  ksp::fs::FileStatus t, d;
  if (!ksp::fs::GetFileStatus(table, &t) || !ksp::fs::GetFileStatus(dependent, &d)) std::abort();
  const TableIdentity dIdentity{d.id, d.lastWriteTime};
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes = Replace(bytes, "@T", std::to_string(t.id.device) + " " + std::to_string(t.id.inode));
  bytes = Replace(bytes, "@D",
                  std::to_string(d.id.device) + " " + std::to_string(d.id.inode) + " " +
                      std::to_string(static_cast<uint64_t>(d.lastWriteTime)));

  RemovalRecord record;
  const bool parsed = ParseRemovalRecord(bytes, "PO\\GROUP", &record);
  if (parsed) {
    RemovalRecord again;
    if (!ParseRemovalRecord(FormRemovalRecord(record), "PO\\GROUP", &again) ||
        !SameRecord(record, again)) {
      std::abort();
    }
  }
  bool namesD = false;
  for (const RecordedDependent& r : record.dependents) {
    const auto& files = r.dependent.files;
    namesD |= r.identity == dIdentity &&
              ksp::Cp1252EqualNoCase(r.dependent.table, "PO\\GROUPS\\D") &&
              std::find(files.begin(), files.end(), "TAB") != files.end();
  }
  const bool goes = parsed && record.table == t.id && namesD;

  // The production read path: the next writer of the table finds the record.
  static const TableStore store(config, nullptr);
  WriteFile(config + "/PO/GROUP.DEL", bytes);
  Keep keep;
  const WriteOutcome outcome = RunWriteCycle(store, "PO\\GROUP", keep);
  if (outcome.status != WriteStatus::kApplied && outcome.status != WriteStatus::kFailed) {
    std::abort();
  }
  if (ReadFile(table) != "a\r\nb") std::abort();
  // The dependent's backup goes with it, and only with it.
  if (fs::exists(dependent) == goes || fs::exists(backup) == goes) std::abort();
  for (const char* name : outside) {
    if (ReadFile(config + name) != "outside") std::abort();
  }
  if (fs::exists(config + "/PO/GROUP.BLK") || fs::exists(config + "/PO/GROUPS/D.BLK")) std::abort();
  fs::remove(config + "/PO/GROUP.DEL");
  return 0;
}
