// Access lists and accounts in the terms the installer checks them in: security
// identifiers (SIDs) in their text form, access-control entries that name them.
//
// Accounts are the system's users and groups, named through NSS. Their SIDs
// follow the common convention for Unix identities: S-1-22-1-<uid> for a user,
// S-1-22-2-<gid> for a group, and S-1-1-0 ("Everyone") for all others. Only the
// local computer can be asked: naming another computer fails with 1722.
//
// A file's access list is its POSIX ACL: the owner, named users, owning group,
// named groups and others each give an entry naming the account (the mask entry
// limits others and names no account). A folder's default ACL gives entries
// marked inherit-only, after the access entries. POSIX ACLs keep a fixed order
// that the kernel enforces and know no inherited entries, so no entry is marked
// inherited.
// Thread safety: every function may be called from any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)

namespace ksp::acl {

inline constexpr char kEveryoneSid[] = "S-1-1-0";

struct Ace {
  std::string sid;
  bool inherited = false;    // never set for POSIX ACLs (see above)
  bool inheritOnly = false;  // from a folder's default ACL
};

// Reads the access list of a file or folder. false with last error (2, 3, 5)
// when it cannot be read. Counts as a "stat" call for fault injection.
bool ReadFileAcl(std::string_view path, std::vector<Ace>* out);

// The SID of a user (tried first) or group of that name ("Everyone" gives
// S-1-1-0); an optional "DOMAIN\" prefix must name the local computer. false with
// last error 1332 when no such account exists.
bool LookupAccountName(std::string_view computer, std::string_view account, std::string* sid);
// Every SID an account name stands for: each user and each group whose name
// equals it ignoring case (a name that is both a user and a group, as with
// user private groups, gives the user's SID first, then the group's); the same
// "Everyone" and "DOMAIN\" rules as LookupAccountName. Exactly the SIDs that
// LookupAccountSid resolves to that name, ignoring case. false with last error
// 1332 when no account has the name.
bool LookupAccountNameSids(std::string_view computer, std::string_view account,
                           std::vector<std::string>* sids);
// The account a SID names, with the local computer as its domain. false with last
// error 1332 when it names no account.
bool LookupAccountSid(std::string_view computer, std::string_view sid, std::string* name,
                      std::string* domain);
// The groups an account belongs to (its primary group and its supplementary
// groups), by name.
enum class GroupsResult { kOk, kNoAccount, kFailed };
GroupsResult AccountGroups(std::string_view computer, std::string_view account,
                           std::vector<std::string>* groups);
// The SID of the account this process runs as (its effective user).
std::string CurrentAccountSid();
// The short host name, upper-cased as NetBIOS names are.
std::string LocalComputerName();

}  // namespace ksp::acl

#pragma GCC visibility pop
