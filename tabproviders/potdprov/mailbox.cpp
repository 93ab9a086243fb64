// The mailbox table of a postoffice: POSTOFFICES\<postoffice>\MAILBOX.TAB, one
// mailbox per line, "Mailbox TAB Status TAB SizeLimit TAB RedirectStatus TAB
// RedirectAddress".
#include "ks/module.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "potdprov_internal.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace potdprov {
namespace {

using MailboxColumns = Columns<5>;
// The readers of single mailboxes take their columns into 512 bytes.
constexpr size_t kReaderColumn = 512;

// The table of the record's postoffice; empty when the postoffice cannot name
// a folder.
std::string TableOf(const MailboxRecord& rec) {
  return PostofficeTable(Text(rec.Postoffice), "MAILBOX");
}

bool IsWritable(const MailboxRecord& rec) {
  return IsCleanText(Text(rec.Mailbox)) && IsCleanText(Text(rec.RedirectAddress));
}

void PutRecord(TableWriter& out, const MailboxRecord& rec) {
  out.BeginLine();
  out.Put(Text(rec.Mailbox));
  out.PutTab();
  out.PutInt(rec.Status);
  out.PutTab();
  out.PutInt(rec.SizeLimit);
  out.PutTab();
  out.PutInt(rec.RedirectStatus);
  out.PutTab();
  out.Put(Text(rec.RedirectAddress));
}

// A line matches on its Mailbox column alone.
auto MatchesMailbox(const MailboxRecord& rec) {
  return
      [&rec](const MailboxColumns& cols) { return Matches(Text(rec.Mailbox), Compared(cols[0])); };
}

auto PutsRecord(const MailboxRecord& rec) {
  return [&rec](TableWriter& out) { PutRecord(out, rec); };
}

// Status, SizeLimit, RedirectStatus and RedirectAddress from columns 2 to 5,
// each only when the line gives that column (one too long for its buffer reads
// as empty).
void FillDetails(MailboxRecord& rec, std::string_view line) {
  using ks::tab::GetColumn;
  if (auto c = GetColumn(line, 2, kReaderColumn); c.writes())
    rec.Status = ks::tab::ParseInt(c.text);
  if (auto c = GetColumn(line, 3, kReaderColumn); c.writes())
    rec.SizeLimit = ks::tab::ParseInt(c.text);
  if (auto c = GetColumn(line, 4, kReaderColumn); c.writes()) {
    rec.RedirectStatus = ks::tab::ParseInt(c.text);
  }
  if (auto c = GetColumn(line, 5, kReaderColumn); c.writes()) SetText(rec.RedirectAddress, c.text);
}

// What a postoffice without a mailbox table answers.
void FillDefaultMailbox(MailboxRecord& rec) {
  rec.Status = 1;
  rec.SizeLimit = 8096;
  rec.RedirectStatus = 0;
  rec.RedirectAddress[0] = '\0';
  rec.Size = 0;
}

}  // namespace
}  // namespace potdprov

using namespace potdprov;

KS_EXPORT int MailboxAdd(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || !IsWritable(*rec)) return 0;
    const std::string table = TableOf(*rec);
    if (table.empty()) return 0;
    const AddOutcome add = AddLine<5>(table, MatchesMailbox(*rec), PutsRecord(*rec));
    if (add.write.status == WriteStatus::kOpenFailed ||
        (add.write.status == WriteStatus::kFailed && add.created)) {
      ReportAccessError(Store().FileOf(table, "TAB"), add.write.error);
    }
    return add.write.status == WriteStatus::kApplied && !add.duplicate ? 1 : 0;
  })
}

KS_EXPORT int MailboxGet(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = TableOf(*rec);
    if (table.empty()) return 0;
    const FindResult r = FindFirstLine(table, [rec](std::string_view line) {
      // Compared exactly: an empty Mailbox finds only a line whose first column is empty.
      const auto first = ks::tab::GetColumn(line, 1, kReaderColumn);
      if (!first.present || !ks::tab::EqualNoCase(first.text, Text(rec->Mailbox))) return false;
      FillDetails(*rec, line);
      rec->Size = -1;
      return true;
    });
    if (r == FindResult::kNotOpened) FillDefaultMailbox(*rec);
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int MailboxGetByPosition(MailboxRecord* rec, int32_t* position) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || position == nullptr) return 0;
    const std::string table = TableOf(*rec);
    if (table.empty()) return 0;
    struct ByPosition : ks::tab::LineVisitor {
      MailboxRecord& rec;
      int32_t wanted;
      bool found = false;
      ByPosition(MailboxRecord& r, int32_t n) : rec(r), wanted(n) {}
      bool Line(std::string_view line, int number) override {
        // Lines are numbered as every position call numbers them: from 1,
        // empty ones included. An empty line n has no mailbox to give.
        if (wanted < 1) return false;
        if (number < wanted) return true;
        const auto first = ks::tab::GetColumn(line, 1, kReaderColumn);
        if (!line.empty() && first.present) {
          SetText(rec.Mailbox, first.text);
          FillDetails(rec, line);
          rec.Size = -1;
          found = true;
        }
        return false;
      }
    } byPosition(*rec, *position);
    const auto outcome = ks::tab::ReadTable(Store(), table, byPosition);
    if (outcome.status == ks::tab::ReadStatus::kNotOpened) {
      FillDefaultMailbox(*rec);
      return 0;
    }
    return outcome.status == ks::tab::ReadStatus::kRead && byPosition.found ? 1 : 0;
  })
}

KS_EXPORT int MailboxEdit(MailboxRecord* match, MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr || !IsWritable(*rec)) return 0;
    const std::string table = TableOf(*match);
    if (table.empty()) return 0;
    const auto outcome = ReplaceLines<5>(table, MatchesMailbox(*match), PutsRecord(*rec));
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int MailboxRemove(MailboxRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    const std::string table = TableOf(*match);
    if (table.empty()) return 0;
    const auto outcome = RemoveLines<5>(table, [match](const MailboxColumns& cols) {
      return Matches(Text(match->Mailbox), Compared(cols[0])) &&
             Matches(Text(match->RedirectAddress), Compared(cols[4]));
    });
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int MailboxFindNext(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = TableOf(*rec);
    if (table.empty()) return 0;
    // Every line in turn, whatever the record holds; Size stays as it is.
    const FindResult r = FindNextLine(table, Kind::kMailbox, [rec](std::string_view line) {
      if (auto c = ks::tab::GetColumn(line, 1, kReaderColumn); c.writes())
        SetText(rec->Mailbox, c.text);
      FillDetails(*rec, line);
      return true;
    });
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int MailboxFindFirst(MailboxRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    SetPosition(Kind::kMailbox, 0);
    return MailboxFindNext(rec);
  })
}

KS_EXPORT int MailboxSetPosition(int32_t* position) {
  KS_EXPORT_BODY(0, {
    if (position == nullptr) return 0;
    SetPosition(Kind::kMailbox, *position);
    return 1;
  })
}

KS_EXPORT int MailboxGetLength(MailboxRecord* rec) {
  KS_EXPORT_BODY(-1, {
    if (rec == nullptr || Text(rec->Postoffice).empty()) return 0;
    const std::string table = TableOf(*rec);
    if (table.empty()) return 0;
    return CountLines(table);
  })
}
