// POSIX ACLs and NSS accounts as SIDs.
#include "ksp/acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ksp/case_fold.h"
#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"
#include "ksp/process.h"

namespace ksp::acl {
namespace {

// Returned as the last error when the computer named is not this one: every lookup here answers
// only for the local computer.
constexpr uint32_t kServerUnavailable = 1722;

// Deleter for AclPtr, so an ACL read by acl_get_file is released with acl_free on every return
// path of ReadFileAcl, failures included.
struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// User and group SIDs differ only in the number after "S-1-22-": uid 1000 gives "S-1-22-1-1000"
// and gid 1000 gives "S-1-22-2-1000", so a user and a group with the same number never share a
// SID.
std::string UserSid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::string GroupSid(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

// An empty computer, ".", or this host's name (any case) is the local computer.
bool IsLocal(std::string_view computer) {
  if (computer.empty() || computer == ".") return true;
  // A leading pair of backslashes is dropped, so \\host compares as host against the short
  // upper-case name from LocalComputerName, in any case.
  if (computer.substr(0, 2) == "\\\\") computer.remove_prefix(2);
  return Cp1252EqualNoCase(computer, LocalComputerName()) ||
         Cp1252EqualNoCase(computer, "localhost");
}

// Appends one Ace per entry of acl, each flagged inheritOnly as given; the owner and owning-group
// entries carry no qualifier, so their SIDs come from owner and group. False with errno from the
// failing libacl call, and entries appended before the failure stay in out.
bool AppendEntries(acl_t acl, bool inheritOnly, uid_t owner, gid_t group, std::vector<Ace>* out) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    // acl_get_entry gives 1 for an entry, 0 past the last and -1 on error; only the first call
    // passes ACL_FIRST_ENTRY, and the loop's update switches to ACL_NEXT_ENTRY also after a
    // continue.
    int r = acl_get_entry(acl, which, &entry);
    if (r < 0) return false;
    if (r == 0) return true;
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    Ace ace;
    ace.inheritOnly = inheritOnly;
    switch (tag) {
      case ACL_USER_OBJ:
        ace.sid = UserSid(owner);
        break;
      case ACL_GROUP_OBJ:
        ace.sid = GroupSid(group);
        break;
      case ACL_OTHER:
        ace.sid = kEveryoneSid;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        // The qualifier is allocated by libacl and is released with acl_free once its id has been
        // made into a SID.
        void* q = acl_get_qualifier(entry);
        if (!q) return false;
        ace.sid =
            tag == ACL_USER ? UserSid(*static_cast<uid_t*>(q)) : GroupSid(*static_cast<gid_t*>(q));
        acl_free(q);
        break;
      }
      default:
        continue;  // the mask names no account
    }
    out->push_back(std::move(ace));
  }
}

// Takes only 1 to 10 decimal digits after prefix, and the value must fit in 32 bits:
// "S-1-22-1-4294967295" parses, while "S-1-22-1-4294967296", "S-1-22-1-" and "S-1-22-1-12a" do
// not.
bool ParseSid(std::string_view sid, std::string_view prefix, unsigned long* id) {
  if (sid.substr(0, prefix.size()) != prefix) return false;
  std::string digits(sid.substr(prefix.size()));
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  *id = std::strtoul(digits.c_str(), nullptr, 10);
  return *id <= 0xFFFFFFFFul;
}

}  // namespace

// Lists the access ACL entries of the file path resolves to, then, for a directory, its default
// ACL entries marked inheritOnly. out is cleared first and may hold a partial list after a
// failure; stat follows a final link, so owner and group are those of the file it leads to.
bool ReadFileAcl(std::string_view path, std::vector<Ace>* out) {
  out->clear();
  std::string native;
  if (!fs::ResolveExisting(path, &native)) return false;
  if (fault::ShouldFail(fault::Op::kStat)) return FailWithErrno(errno);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return FailWithErrno(errno);
  AclPtr access(acl_get_file(native.c_str(), ACL_TYPE_ACCESS));
  if (!access) return FailWithErrno(errno);
  if (!AppendEntries(access.get(), false, st.st_uid, st.st_gid, out)) return FailWithErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    AclPtr def(acl_get_file(native.c_str(), ACL_TYPE_DEFAULT));
    // When the default ACL cannot be read, the directory's access entries are returned alone, with
    // success.
    if (def && !AppendEntries(def.get(), true, st.st_uid, st.st_gid, out))
      return FailWithErrno(errno);
  }
  return true;
}

// The account's name on this computer: false (with the error set) when the
// computer, or the one named before a backslash in the account, is another one.
static bool StripLocalComputer(std::string_view computer, std::string_view* account) {
  // Two errors: kServerUnavailable when the computer argument is another machine, kNoneMapped when
  // only the account's own prefix is; "HOST\alice" on host HOST leaves "alice", and "." or an
  // empty prefix also counts as local.
  if (!IsLocal(computer)) {
    SetLastError(kServerUnavailable);
    return false;
  }
  const size_t slash = account->find('\\');
  if (slash != std::string_view::npos) {
    if (!IsLocal(account->substr(0, slash))) {
      SetLastError(err::kNoneMapped);
      return false;
    }
    account->remove_prefix(slash + 1);
  }
  return true;
}

bool LookupAccountName(std::string_view computer, std::string_view account, std::string* sid) {
  if (!StripLocalComputer(computer, &account)) return false;
  // "Everyone" in any case maps to kEveryoneSid without consulting the account databases, so a
  // real account of that name is never returned.
  if (Cp1252EqualNoCase(account, "Everyone")) {
    *sid = kEveryoneSid;
    return true;
  }
  std::string name(account);
  if (name.empty() || name.find('\0') != std::string::npos) {
    SetLastError(err::kNoneMapped);
    return false;
  }
  std::vector<char> buf(16384);
  struct passwd pw, *pr = nullptr;
  // A user is tried before a group: when both have this name, the user's SID is returned.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) == 0 && pr) {
    *sid = UserSid(pr->pw_uid);
    return true;
  }
  struct group gr, *gres = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gres) == 0 && gres) {
    *sid = GroupSid(gres->gr_gid);
    return true;
  }
  SetLastError(err::kNoneMapped);
  return false;
}

// Collects every account matching the name: the exact user and group first, then each user and
// group whose name equals it under Cp1252EqualNoCase; the add lambda drops duplicates, so an exact
// match found again by the walk is listed once.
bool LookupAccountNameSids(std::string_view computer, std::string_view account,
                           std::vector<std::string>* sids) {
  sids->clear();
  if (!StripLocalComputer(computer, &account)) return false;
  if (Cp1252EqualNoCase(account, "Everyone")) {
    sids->push_back(kEveryoneSid);
    return true;
  }
  if (account.empty() || account.find('\0') != std::string_view::npos) {
    SetLastError(err::kNoneMapped);
    return false;
  }
  auto add = [sids](std::string sid) {
    for (const std::string& s : *sids)
      if (s == sid) return;
    sids->push_back(std::move(sid));
  };
  const std::string name(account);
  std::vector<char> buf(16384);
  struct passwd pw, *pr = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) == 0 && pr)
    add(UserSid(pr->pw_uid));
  struct group gr, *gres = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gres) == 0 && gres)
    add(GroupSid(gres->gr_gid));
  // Names that differ only in case: the account databases are walked (one walk
  // at a time per process, as their iteration state is shared).
  static std::mutex walk;
  std::lock_guard<std::mutex> lock(walk);
  // setpwent rewinds the shared iteration, getpwent_r returns nonzero at the end, and endpwent
  // closes it before the group walk; buf can be reused because each match is copied into a SID
  // string at once.
  setpwent();
  while (getpwent_r(&pw, buf.data(), buf.size(), &pr) == 0 && pr)
    if (Cp1252EqualNoCase(pr->pw_name, name)) add(UserSid(pr->pw_uid));
  endpwent();
  setgrent();
  while (getgrent_r(&gr, buf.data(), buf.size(), &gres) == 0 && gres)
    if (Cp1252EqualNoCase(gres->gr_name, name)) add(GroupSid(gres->gr_gid));
  endgrent();
  if (sids->empty()) {
    SetLastError(err::kNoneMapped);
    return false;
  }
  return true;
}

bool LookupAccountSid(std::string_view computer, std::string_view sid, std::string* name,
                      std::string* domain) {
  if (!IsLocal(computer)) {
    SetLastError(kServerUnavailable);
    return false;
  }
  std::vector<char> buf(16384);
  unsigned long id = 0;
  if (sid == kEveryoneSid) {
    *name = "Everyone";
    domain->clear();
    return true;
  }
  // The prefix decides the database: "S-1-22-1-" is looked up as a uid, "S-1-22-2-" as a gid; any
  // other form, or a number no account has, ends as kNoneMapped.
  if (ParseSid(sid, "S-1-22-1-", &id)) {
    struct passwd pw, *pr = nullptr;
    if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &pr) == 0 && pr) {
      *name = pr->pw_name;
      *domain = LocalComputerName();
      return true;
    }
  } else if (ParseSid(sid, "S-1-22-2-", &id)) {
    struct group gr, *gres = nullptr;
    if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &gres) == 0 && gres) {
      *name = gres->gr_name;
      *domain = LocalComputerName();
      return true;
    }
  }
  SetLastError(err::kNoneMapped);
  return false;
}

// Only the user database is consulted, so a group name gives kNoAccount; the names returned
// include the user's primary group, which getgrouplist counts.
GroupsResult AccountGroups(std::string_view computer, std::string_view account,
                           std::vector<std::string>* groups) {
  groups->clear();
  if (!IsLocal(computer)) {
    SetLastError(kServerUnavailable);
    return GroupsResult::kNoAccount;
  }
  std::string name(account);
  std::vector<char> buf(16384);
  struct passwd pw, *pr = nullptr;
  if (name.empty() || name.find('\0') != std::string::npos ||
      getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) != 0 || !pr) {
    SetLastError(err::kNoneMapped);
    return GroupsResult::kNoAccount;
  }
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // getgrouplist returns -1 when the array is too small and sets count to the number needed; the
  // array then grows to twice that and is retried, so a user in 100 groups goes from 64 slots to
  // 200. Past 65536 the call gives up with kFailed.
  while (getgrouplist(pr->pw_name, pr->pw_gid, gids.data(), &count) < 0) {
    if (count > 65536) return GroupsResult::kFailed;
    gids.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(gids.size());
  }
  gids.resize(static_cast<size_t>(count));
  std::vector<char> gbuf(16384);
  // A gid without a group entry is skipped, so groups may be shorter than the gid list.
  for (gid_t gid : gids) {
    struct group gr, *gres = nullptr;
    if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gres) == 0 && gres)
      groups->push_back(gres->gr_name);
  }
  return GroupsResult::kOk;
}

// The effective uid: under a set-user-id program this is the account the process acts as.
std::string CurrentAccountSid() { return UserSid(::geteuid()); }

// The host name cut at its first dot and upper-cased in ASCII only: "build-7.lan" gives "BUILD-7".
// Empty when GetHostName fails.
std::string LocalComputerName() {
  std::string name;
  if (!GetHostName(&name)) return {};
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return name;
}

}  // namespace ksp::acl
