// The postoffice table: POSTOFFICE.TAB in the configuration directory, one
// postoffice per line, "Name TAB Status TAB Account".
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
using PostofficeColumns = Columns<3>;

// Name and Account each match when empty in the record or equal to the line's.
bool LineMatches(const PostofficeRecord& rec, const PostofficeColumns& cols) {
  return Matches(Text(rec.Name), Compared(cols[0])) &&
         Matches(Text(rec.Account), Compared(cols[2]));
}

// The Name is the postoffice's display name: any text that keeps to its
// column. The Account names the postoffice's folders: one path component, or
// empty.
bool IsWritable(const PostofficeRecord& rec) {
  return IsCleanText(Text(rec.Name)) && IsEmptyOrPathComponent(Text(rec.Account));
}

void PutRecord(TableWriter& out, const PostofficeRecord& rec) {
  out.BeginLine();
  out.Put(Text(rec.Name));
  out.PutTab();
  out.PutInt(rec.Status);
  out.PutTab();
  out.Put(Text(rec.Account));
}

void Fill(PostofficeRecord& rec, const PostofficeColumns& cols) {
  SetText(rec.Account, Compared(cols[2]));
  rec.Status = ks::tab::ParseInt(Compared(cols[1]));
  SetText(rec.Name, Compared(cols[0]));
}

// The line matching the record's Name and Account fills the record.
auto TakeMatching(PostofficeRecord& rec) {
  return [&rec](std::string_view line) {
    const auto cols = Split<3>(line);
    if (!LineMatches(rec, cols)) return false;
    Fill(rec, cols);
    return true;
  };
}

auto MatchesRecord(const PostofficeRecord& rec) {
  return [&rec](const PostofficeColumns& cols) { return LineMatches(rec, cols); };
}

auto PutsRecord(const PostofficeRecord& rec) {
  return [&rec](TableWriter& out) { PutRecord(out, rec); };
}

}  // namespace
}  // namespace potdprov

using namespace potdprov;

KS_EXPORT int PostofficeAdd(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || !IsWritable(*rec)) return 0;
    const AddOutcome add = AddLine<3>(kTable, MatchesRecord(*rec), PutsRecord(*rec));
    return add.write.status == WriteStatus::kApplied && !add.duplicate ? 1 : 0;
  })
}

KS_EXPORT int PostofficeGet(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    return FindFirstLine(kTable, TakeMatching(*rec)) == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int PostofficeEdit(PostofficeRecord* match, PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr || !IsWritable(*rec)) return 0;
    const auto outcome = ReplaceLines<3>(kTable, MatchesRecord(*match), PutsRecord(*rec));
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int PostofficeRemove(PostofficeRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    int removed = 0;
    const auto outcome = RemoveLines<3>(kTable, MatchesRecord(*match), &removed);
    if (outcome.status != WriteStatus::kApplied || removed == 0) return 0;
    const std::string_view name = Text(match->Name);
    if (!name.empty() && !IsPathComponent(name)) {
      // A display name that is not a folder name has no folder to tidy up.
      Store().Report(ks::tab::kEventTypeInformation, ks::tab::kEventIdGeneral,
                     "The folder of the postoffice \"%s\" was not removed: the name is not a "
                     "single folder name.",
                     name);
    } else if (!name.empty()) {
      // Only an empty folder goes; one that holds anything stays.
      const std::string folder = Store().PathOf("POSTOFFICES\\" + std::string(name));
      if (!folder.empty()) ksp::fs::RemoveDirectory(folder);
    }
    return 1;
  })
}

KS_EXPORT int PostofficeFindNext(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const FindResult r = FindNextLine(kTable, Kind::kPostoffice, TakeMatching(*rec));
    if (r == FindResult::kNotOpened) {
      const uint32_t error = ksp::GetLastError();
      ReportAccessError(Store().FileOf(kTable, "TAB"), error);
    }
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int PostofficeFindFirst(PostofficeRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    SetPosition(Kind::kPostoffice, 0);
    return PostofficeFindNext(rec);
  })
}

KS_EXPORT int PostofficeSetPosition(int32_t* position) {
  KS_EXPORT_BODY(0, {
    if (position == nullptr) return 0;
    SetPosition(Kind::kPostoffice, *position);
    return 1;
  })
}

namespace potdprov {

std::string PostofficeTable(std::string_view postoffice, std::string_view name) {
  if (!IsPathComponent(postoffice)) return {};
  return "POSTOFFICES\\" + std::string(postoffice) + "\\" + std::string(name);
}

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
  KS_EXPORT_BODY(-1, {
    if (rec == nullptr || Text(rec->Name).empty()) return 0;
    return CountLines(kTable);
  })
}
