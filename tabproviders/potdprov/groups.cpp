// The group table of a postoffice, POSTOFFICES\<postoffice>\GROUP.TAB ("Recipient
// Address TAB GroupFile TAB GroupName TAB GroupStatus"), and the member table of
// each group, POSTOFFICES\<postoffice>\GROUPS\<group>.TAB (one address per line).
#include "ks/module.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "potdprov_internal.h"

using ks::tab::TableWriter;
using ks::tab::WriteStatus;

namespace potdprov {
namespace {

using GroupColumns = Columns<4>;
using MemberColumns = Columns<1>;
// Member lines are compared in a buffer of 256 bytes.
constexpr size_t kMemberColumn = 256;

std::string GroupTableOf(const GroupRecord& rec) {
  return PostofficeTable(Text(rec.Postoffice), "GROUP");
}

// The member table: the postoffice and the group (the record's Mailbox).
std::string MemberTableOf(const GroupMemberRecord& rec) {
  const std::string_view postoffice = Text(rec.Postoffice);
  const std::string_view group = Text(rec.Mailbox);
  if (!IsPathComponent(postoffice) || !IsPathComponent(group)) return {};
  return "POSTOFFICES\\" + std::string(postoffice) + "\\GROUPS\\" + std::string(group);
}

// GroupName names the group's member table.
bool IsWritable(const GroupRecord& rec) {
  return IsCleanText(Text(rec.RecipientAddress)) && IsCleanText(Text(rec.GroupFile)) &&
         IsEmptyOrPathComponent(Text(rec.GroupName));
}

bool LineMatches(const GroupRecord& rec, const GroupColumns& cols) {
  return Matches(Text(rec.RecipientAddress), Compared(cols[0])) &&
         Matches(Text(rec.GroupName), Compared(cols[2]));
}

void PutRecord(TableWriter& out, const GroupRecord& rec) {
  out.BeginLine();
  out.Put(Text(rec.RecipientAddress));
  out.PutTab();
  out.Put(Text(rec.GroupFile));
  out.PutTab();
  out.Put(Text(rec.GroupName));
  out.PutTab();
  out.PutInt(rec.GroupStatus);
}

auto MatchesGroup(const GroupRecord& rec) {
  return [&rec](const GroupColumns& cols) { return LineMatches(rec, cols); };
}

auto PutsGroup(const GroupRecord& rec) {
  return [&rec](TableWriter& out) { PutRecord(out, rec); };
}

// A member line is the address alone: an empty one would be an empty line,
// which the table cannot hold, and a TAB, CR or LF would forge lines.
bool IsWritableAddress(std::string_view address) {
  return !address.empty() && IsCleanText(address);
}

// A member line matches on its address.
auto MatchesMember(std::string_view address) {
  return [address](const MemberColumns& cols) { return Matches(address, Compared(cols[0])); };
}

auto PutsMember(std::string_view address) {
  return [address](TableWriter& out) {
    out.BeginLine();
    out.Put(address);
  };
}

}  // namespace
}  // namespace potdprov

using namespace potdprov;

// ---- Groups ----

KS_EXPORT int GroupAdd(GroupRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || !IsWritable(*rec)) return 0;
    const std::string table = GroupTableOf(*rec);
    if (table.empty()) return 0;
    const AddOutcome add = AddLine<4>(table, MatchesGroup(*rec), PutsGroup(*rec), [rec] {
      // The folder of the member tables; an existing one is fine.
      const std::string folder =
          Store().PathOf("POSTOFFICES\\" + std::string(Text(rec->Postoffice)) + "\\GROUPS");
      if (!folder.empty()) ksp::fs::CreateDirectory(folder);
    });
    return add.write.status == WriteStatus::kApplied && !add.duplicate ? 1 : 0;
  })
}

KS_EXPORT int GroupEdit(GroupRecord* match, GroupRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr || !IsWritable(*rec)) return 0;
    const std::string table = GroupTableOf(*match);
    if (table.empty()) return 0;
    const auto outcome = ReplaceLines<4>(table, MatchesGroup(*match), PutsGroup(*rec));
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int GroupRemove(GroupRecord* match) {
  KS_EXPORT_BODY(0, {
    // The GroupName also names the member table that goes with the group.
    if (match == nullptr || !IsEmptyOrPathComponent(Text(match->GroupName))) return 0;
    const std::string table = GroupTableOf(*match);
    if (table.empty()) return 0;
    // A group removed by its name takes its member table along, under that
    // table's own block: a member add at work on it can neither bring it back
    // nor leave it to a group added again by that name.
    const std::string_view groupName = Text(match->GroupName);
    const std::string members = groupName.empty()
                                    ? std::string()
                                    : "POSTOFFICES\\" + std::string(Text(match->Postoffice)) +
                                          "\\GROUPS\\" + std::string(groupName);
    const auto outcome =
        RemoveLines<4>(table, MatchesGroup(*match), nullptr, [&members](int removed) {
          std::vector<ks::tab::DependentTable> dependents;
          if (removed > 0 && !members.empty()) dependents.push_back({members, {"TAB"}});
          return dependents;
        });
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int GroupGet(GroupRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = GroupTableOf(*rec);
    if (table.empty()) return 0;
    const FindResult r = FindFirstLine(table, [rec](std::string_view line) {
      const auto cols = Split<4>(line);
      if (!LineMatches(*rec, cols)) return false;
      SetText(rec->RecipientAddress, Compared(cols[0]));
      SetText(rec->GroupFile, Compared(cols[1]));
      SetText(rec->GroupName, Compared(cols[2]));
      rec->GroupStatus = ks::tab::ParseInt(Compared(cols[3]));
      return true;
    });
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int GroupFindNext(GroupRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = GroupTableOf(*rec);
    if (table.empty()) return 0;
    const FindResult r = FindNextLine(table, Kind::kGroup, [rec](std::string_view line) {
      using ks::tab::GetColumn;
      if (auto c = GetColumn(line, 1, 1024); c.writes()) SetText(rec->RecipientAddress, c.text);
      if (auto c = GetColumn(line, 2, 1024); c.writes()) SetText(rec->GroupFile, c.text);
      if (auto c = GetColumn(line, 3, 1024); c.writes()) SetText(rec->GroupName, c.text);
      if (auto c = GetColumn(line, 4, 1024); c.writes())
        rec->GroupStatus = ks::tab::ParseInt(c.text);
      return true;
    });
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int GroupFindFirst(GroupRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    SetPosition(Kind::kGroup, 0);
    return GroupFindNext(rec);
  })
}

// ---- Group members ----

KS_EXPORT int GroupMemberAdd(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr || !IsWritableAddress(Text(rec->Address))) return 0;
    const std::string table = MemberTableOf(*rec);
    if (table.empty()) return 0;
    const std::string_view address = Text(rec->Address);
    const AddOutcome add = AddLine<1>(table, MatchesMember(address), PutsMember(address));
    return add.write.status == WriteStatus::kApplied && !add.duplicate ? 1 : 0;
  })
}

KS_EXPORT int GroupMemberEdit(GroupMemberRecord* match, GroupMemberRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr || rec == nullptr || !IsWritableAddress(Text(rec->Address))) return 0;
    const std::string table = MemberTableOf(*match);
    if (table.empty()) return 0;
    const auto outcome =
        ReplaceLines<1>(table, MatchesMember(Text(match->Address)), PutsMember(Text(rec->Address)));
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int GroupMemberRemove(GroupMemberRecord* match) {
  KS_EXPORT_BODY(0, {
    if (match == nullptr) return 0;
    const std::string table = MemberTableOf(*match);
    if (table.empty()) return 0;
    const auto outcome = RemoveLines<1>(table, MatchesMember(Text(match->Address)));
    return outcome.status == WriteStatus::kApplied ? 1 : 0;
  })
}

KS_EXPORT int GroupMemberGet(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = MemberTableOf(*rec);
    if (table.empty()) return 0;
    const std::string_view address = Text(rec->Address);
    const FindResult r = FindFirstLine(table, [address](std::string_view line) {
      // Compared exactly: an empty Address finds only an empty first column.
      const auto first = ks::tab::GetColumn(line, 1, kMemberColumn);
      return first.present && ks::tab::EqualNoCase(first.text, address);
    });
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int GroupMemberFindNext(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    const std::string table = MemberTableOf(*rec);
    if (table.empty()) return 0;
    const FindResult r = FindNextLine(table, Kind::kMember, [rec](std::string_view line) {
      SetText(rec->Address, line);  // the whole line
      return true;
    });
    return r == FindResult::kFound ? 1 : 0;
  })
}

KS_EXPORT int GroupMemberFindFirst(GroupMemberRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (rec == nullptr) return 0;
    SetPosition(Kind::kMember, 0);
    return GroupMemberFindNext(rec);
  })
}
