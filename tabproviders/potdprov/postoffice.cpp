// The postoffice table: POSTOFFICE.TAB in the configuration directory, one
// postoffice per line, "Name TAB Status TAB Account".
#include <array>

#include "ks/module.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "potdprov_internal.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace potdprov {
namespace {

constexpr const char kTable[] = "POSTOFFICE";
using Columns = std::array<std::string_view, 3>;

// Name and Account each match when empty in the record or equal to the line's.
bool LineMatches(const PostofficeRecord& rec, const Columns& cols) {
  return Matches(Text(rec.Name), Compared(cols[0])) && Matches(Text(rec.Account), Compared(cols[2]));
}

// Name and Account name folders: each is one path component, or empty.
bool IsWritable(const PostofficeRecord& rec) {
  return IsEmptyOrPathComponent(Text(rec.Name)) && IsEmptyOrPathComponent(Text(rec.Account));
}

void PutRecord(TableWriter& out, const PostofficeRecord& rec) {
  out.BeginLine();
  out.Put(Text(rec.Name));
  out.PutTab();
  out.PutInt(rec.Status);
  out.PutTab();
  out.Put(Text(rec.Account));
}

void Fill(PostofficeRecord& rec, const Columns& cols) {
  SetText(rec.Account, Compared(cols[2]));
  rec.Status = ks::tab::ParseInt(Compared(cols[1]));
  SetText(rec.Name, Compared(cols[0]));
}

// The table's columns of a line (a short line repeats its last column).
Columns Split(std::string_view line) {
  Columns cols;
  ks::tab::SplitColumns(line, cols);
  return cols;
}

}  // namespace
}  // namespace potdprov

using namespace potdprov;

KS_EXPORT int PostofficeAdd(PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  try {
    if (rec == nullptr || !IsWritable(*rec)) return 0;
    struct Add : ks::tab::TableEdit {
      const PostofficeRecord& rec;
      bool duplicate = false;
      explicit Add(const PostofficeRecord& r) : rec(r) {}
      void Line(std::string_view line, TableWriter& out) override {
        const Columns cols = Split(line);
        if (LineMatches(rec, cols)) duplicate = true;
        out.PutLine(cols);
      }
      void End(TableWriter& out) override {
        if (!duplicate) PutRecord(out, rec);
      }
      bool CreateWhenMissing(TableWriter& out) override {
        PutRecord(out, rec);
        return true;
      }
    } add(*rec);
    const auto outcome = ks::tab::RunWriteCycle(Store(), kTable, add);
    return outcome.status == WriteStatus::kApplied && !add.duplicate ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KS_EXPORT int PostofficeGet(PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  try {
    if (rec == nullptr) return 0;
    struct Get : ks::tab::LineVisitor {
      PostofficeRecord& rec;
      bool found = false;
      explicit Get(PostofficeRecord& r) : rec(r) {}
      bool Line(std::string_view line, int) override {
        if (line.empty()) return true;
        const Columns cols = Split(line);
        if (!LineMatches(rec, cols)) return true;
        Fill(rec, cols);
        found = true;
        return false;
      }
    } get(*rec);
    const auto outcome = ks::tab::ReadTable(Store(), kTable, get);
    return outcome.status == ks::tab::ReadStatus::kRead && get.found ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KS_EXPORT int PostofficeEdit(PostofficeRecord* match, PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  try {
    if (match == nullptr || rec == nullptr || !IsWritable(*rec)) return 0;
    struct Edit : ks::tab::TableEdit {
      const PostofficeRecord& match;
      const PostofficeRecord& rec;
      Edit(const PostofficeRecord& m, const PostofficeRecord& r) : match(m), rec(r) {}
      void Line(std::string_view line, TableWriter& out) override {
        const Columns cols = Split(line);
        if (LineMatches(match, cols)) {
          PutRecord(out, rec);
        } else {
          out.PutLine(cols);
        }
      }
    } edit(*match, *rec);
    const auto outcome = ks::tab::RunWriteCycle(Store(), kTable, edit);
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KS_EXPORT int PostofficeRemove(PostofficeRecord* match) {
  KS_EXPORT_PROLOGUE();
  try {
    // The Name also names the folder that goes with the postoffice.
    if (match == nullptr || !IsEmptyOrPathComponent(Text(match->Name))) return 0;
    struct Remove : ks::tab::TableEdit {
      const PostofficeRecord& match;
      int removed = 0;
      explicit Remove(const PostofficeRecord& m) : match(m) {}
      void Line(std::string_view line, TableWriter& out) override {
        const Columns cols = Split(line);
        if (LineMatches(match, cols)) {
          ++removed;
        } else {
          out.PutLine(cols);
        }
      }
    } remove(*match);
    const auto outcome = ks::tab::RunWriteCycle(Store(), kTable, remove);
    if (outcome.status != WriteStatus::kApplied || remove.removed == 0) return 0;
    const std::string_view name = Text(match->Name);
    if (!name.empty()) {
      // Only an empty folder goes; one that holds anything stays.
      const std::string folder = Store().PathOf("POSTOFFICES\\" + std::string(name));
      if (!folder.empty()) ksp::fs::RemoveDirectory(folder);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

KS_EXPORT int PostofficeFindNext(PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  try {
    if (rec == nullptr) return 0;
    const FindResult r = FindNextLine(kTable, Kind::kPostoffice, [rec](std::string_view line) {
      const Columns cols = Split(line);
      if (!LineMatches(*rec, cols)) return false;
      Fill(*rec, cols);
      return true;
    });
    if (r == FindResult::kNotOpened) {
      const uint32_t error = ksp::GetLastError();
      ReportAccessError(Store().FileOf(kTable, "TAB"), error);
    }
    return r == FindResult::kFound ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KS_EXPORT int PostofficeFindFirst(PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  if (rec == nullptr) return 0;
  SetPosition(Kind::kPostoffice, 0);
  return PostofficeFindNext(rec);
}

KS_EXPORT int PostofficeSetPosition(int32_t* position) {
  KS_EXPORT_PROLOGUE();
  if (position == nullptr) return 0;
  SetPosition(Kind::kPostoffice, *position);
  return 1;
}

namespace potdprov {

int CountLines(const std::string& table) {
  struct Count : ks::tab::LineVisitor {
    int lines = 0;
    bool Line(std::string_view, int number) override {
      lines = number;
      return true;
    }
  } count;
  const auto outcome = ks::tab::ReadTable(Store(), table, count, false);
  return outcome.status == ks::tab::ReadStatus::kRead ? count.lines : -1;
}

}  // namespace potdprov

KS_EXPORT int PostofficeGetLength(PostofficeRecord* rec) {
  KS_EXPORT_PROLOGUE();
  try {
    if (rec == nullptr || Text(rec->Name).empty()) return 0;
    return CountLines(kTable);
  } catch (...) {
    return -1;
  }
}
