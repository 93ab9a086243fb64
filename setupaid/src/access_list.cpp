// Access-list checks on files, folders and registry keys. A registry key's
// access list is that of the hive file that stores it.
#include <cstring>
#include <string>
#include <vector>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksp/acl.h"
#include "ksp/error.h"
#include "ksp/registry.h"
#include "setupaid/setupaid.h"

namespace setupaid {
namespace {

// kHiveFailed: the key's hive could not be read, so whether the key exists is
// not known (never taken for a missing key).
enum class Opened { kOk, kNoKey, kUnreadable, kHiveFailed };

// Reads the access list of an object named as the installer names it: a
// "REG:HKLM::", "REG:HKCR::" or bare "REG:" prefix (found anywhere in the text,
// first form first) names a registry key, anything else a file or folder.
Opened ReadObjectAcl(const char* object, std::vector<ksp::acl::Ace>* aces, bool* isKey) {
  // A null object becomes empty text, which matches none of the prefixes and is then read as a
  // file path.
  std::string text = object ? object : "";
  *isKey = false;
  std::string subKey;
  struct Form {
    const char* prefix;
    const char* under;
  };
  // "REG:" is part of both longer prefixes, so it has to be tried last; tried first, "REG:HKLM::X"
  // would yield the subkey "HKLM::X". For example, "REG:HKCR::.txt" gives the subkey
  // "SOFTWARE\Classes\.txt".
  static constexpr Form kForms[] = {
      {"REG:HKLM::", ""}, {"REG:HKCR::", "SOFTWARE\\Classes\\"}, {"REG:", ""}};
  for (const Form& f : kForms) {
    size_t at = text.find(f.prefix);
    if (at == std::string::npos) continue;
    *isKey = true;
    // The prefix is searched with find, so any text before it is dropped and only what follows it
    // becomes the subkey.
    subKey = std::string(f.under) + text.substr(at + std::strlen(f.prefix));
    break;
  }
  if (*isKey) {
    // HasKey returning false cannot tell a missing key from a hive that failed to read; a rise in
    // the fault counter during the call marks the failure.
    const uint64_t faults = ks::RegistryFaultCount();
    if (!ks::HasKey(subKey.c_str()))
      return ks::RegistryFaultCount() != faults ? Opened::kHiveFailed : Opened::kNoKey;
    // Once the key exists, every form, HKCR included, is checked against the local-machine hive
    // file's access list, not against the key itself.
    text = ksp::reg::HiveFilePath(ksp::reg::Hive::kLocalMachine);
  }
  return ksp::acl::ReadFileAcl(text, aces) ? Opened::kOk : Opened::kUnreadable;
}

}  // namespace

std::string LongToString(long value) { return std::to_string(value); }

// Returns 1 when no explicit entry follows an inherited one, which includes an empty list. Returns
// 0 when one does, or when the key is missing. Returns kEFail when the list or hive cannot be
// read.
int IsDaclCanonical(const char* object) {
  std::vector<ksp::acl::Ace> aces;
  bool isKey = false;
  switch (ReadObjectAcl(object, &aces, &isKey)) {
    case Opened::kNoKey:
      return 0;
    case Opened::kUnreadable:
    case Opened::kHiveFailed:
      return kEFail;
    case Opened::kOk:
      break;
  }
  int lastInherited = -1, lastExplicit = -1;
  for (int i = 0; i < static_cast<int>(aces.size()); ++i) {
    if (aces[static_cast<size_t>(i)].inherited)
      lastInherited = i;
    else
      lastExplicit = i;
    // Checked after each entry, so the first explicit entry after any inherited one ends the scan.
    // For [explicit, inherited, explicit], the check fails at i=2, where lastInherited is 1 and
    // lastExplicit is 2, and 0 is returned.
    if (lastInherited >= 0 && lastInherited < lastExplicit) return 0;
  }
  return 1;
}

// When byName is false, the account is resolved to SIDs before the object is read, and an ACE
// matches on an equal SID. When byName is true, each ACE's SID is resolved to a name on computer
// and compared to account, ignoring ASCII case. The result is 1 on the first match, 0 on no match
// or a missing key, and kEFail when reading fails; text explains every outcome except a match or a
// missing key.
int CheckAccountInDacl(const char* account, const char* object, std::string& text, bool byName,
                       const char* computer) {
  // Set before any return, so a missing key or a match leaves this text unchanged.
  text = "Unspecified Error";
  std::vector<std::string> accountSids;
  if (!byName && !ksp::acl::LookupAccountNameSids("", account ? account : "", &accountSids)) {
    text = "WARNING: Account does not exist";
    return 0;
  }
  std::vector<ksp::acl::Ace> aces;
  bool isKey = false;
  switch (ReadObjectAcl(object, &aces, &isKey)) {
    case Opened::kNoKey:
      return 0;
    case Opened::kUnreadable:
      text = isKey ? "Failed to get key security (RegGetKeySecurity::dwSizeNeeded=0)"
                   : "Failed to get file security (GetFileSecurity::dwSizeNeeded=0)";
      return kEFail;
    case Opened::kHiveFailed:
      text = "Failed to open key: the registry hive cannot be read (" +
             LongToString(static_cast<long>(ks::LastRegistryFault())) + ")";
      return kEFail;
    case Opened::kOk:
      break;
  }
  std::string names;
  for (const ksp::acl::Ace& ace : aces) {
    if (byName) {
      std::string name, domain;
      // ACEs whose SID does not resolve are skipped and left out of the name list, though they
      // still count toward the total below.
      if (!ksp::acl::LookupAccountSid(computer ? computer : "", ace.sid, &name, &domain)) continue;
      if (account && ks::AsciiEqualNoCase(name, account)) return 1;
      if (!names.empty()) names += ",";
      names += name;
    } else {
      // One account can resolve to several SIDs (a user and a group of the same name); a match on
      // any of them is enough.
      for (const std::string& sid : accountSids)
        if (ace.sid == sid) return 1;
    }
  }
  // For byName with computer "localhost" and names a and b, the text is "Resolved against
  // localhost finding [a,b] 3 Entries ..."; by SID it is "Checked 3 Entries ...". The count covers
  // every ACE read.
  if (byName) {
    text = "Resolved ";
    if (computer) text += std::string("against ") + computer + " finding ";
    text += "[" + names + "] ";
  } else {
    text = "Checked ";
  }
  text += LongToString(static_cast<long>(aces.size())) +
          " Entries (ACEs) in the Access List (DACL), but could not find account SID that matches "
          "within any of them.";
  return 0;
}

int CheckAccountSidInDacl(const char* account, const char* object) {
  std::string discarded;
  return CheckAccountInDacl(account, object, discarded, false, nullptr);
}

// Returns 1 with both lengths set without the terminator, or 0 when any argument is null or the
// lookup fails. When either buffer is too short, both lengths are overwritten with the size needed
// including the terminator, the error is set and nothing is copied.
int GetCurrentAccountName(char* name, DWORD* nameLength, char* domain, DWORD* domainLength) {
  if (!name || !nameLength || !domain || !domainLength) return 0;
  std::string user, host;
  if (!ksp::acl::LookupAccountSid("", ksp::acl::CurrentAccountSid(), &user, &host)) return 0;
  // The test uses >= because the terminator needs a byte: for user "root" with *nameLength 4, this
  // branch sets *nameLength to 5.
  if (user.size() >= *nameLength || host.size() >= *domainLength) {
    *nameLength = static_cast<DWORD>(user.size() + 1);
    *domainLength = static_cast<DWORD>(host.size() + 1);
    ksp::SetLastError(ksp::err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(name, user.c_str(), user.size() + 1);
  std::memcpy(domain, host.c_str(), host.size() + 1);
  *nameLength = static_cast<DWORD>(user.size());
  *domainLength = static_cast<DWORD>(host.size());
  return 1;
}

}  // namespace setupaid
