// IIS and ASP.NET probes, answered from the metabase stand-in and the simulated
// Windows folder (KESTRUM_WINDOWS_ROOT).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksp/acl.h"
#include "ksp/files.h"
#include "ksp/proclist.h"
#include "setupaid/metabase.h"
#include "setupaid/setupaid.h"

namespace setupaid {
namespace {

// Used when KESTRUM_WINDOWS_ROOT is unset or empty.
constexpr char kDefaultWindowsRoot[] = "/var/lib/kestrum/windows";
// FindAspNetIsapi gives up on a search pattern of this length or longer and skips any candidate
// path that reaches it.
constexpr int kPathBuffer = 1024;
// The filter load order is cut to 2047 characters before it is searched.
constexpr size_t kMaxFilterText = 2048;
constexpr char kW3svc[] = "IIS://localhost/W3SVC";
constexpr char kFilters[] = "IIS://localhost/W3SVC/Filters";

// Host processes whose COM calls run multithreaded.
constexpr const char* kServiceHosts[] = {
    "relaysvc.EXE",     "textmsgsvc.EXE",  "addrbooksvc.EXE", "remotefoldersvc.EXE",
    "clientapisvc.EXE", "transfersvc.EXE", "deliverysvc.EXE", "retrievalsvc.EXE",
    "listsvc.EXE",      "websvc.EXE",      "fetchsvc.EXE",    "OUTLOOK.EXE",
    "adminlinksvc.EXE"};

enum Apartment { kNoApartment = 0, kSingleThreaded = 1, kMultiThreaded = 2 };
// The apartment chosen by the latest InitializeComForHost on this thread; it is read back by
// LastComApartment.
thread_local int t_lastApartment = kNoApartment;
// Counts initializations on this thread not yet undone by CoUninitialize.
thread_local int t_comDepth = 0;

void CoUninitialize() {
  // Only lowers the count and never takes it below zero; GetIisIsolationMode's initialization is
  // never undone, so each of its calls leaves the count one higher.
  if (t_comDepth > 0) --t_comDepth;
}

// Ends COM on the calling thread when the probe returns.
struct ComScope {
  ComScope() { InitializeComForHost(); }
  ~ComScope() { CoUninitialize(); }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

// A size of zero or less writes nothing; otherwise CopyBounded is given the whole buffer size.
void CopyOut(char* destination, const std::string& text, int size) {
  if (size > 0) CopyBounded(destination, text.c_str(), static_cast<size_t>(size));
}

// Case-insensitive search limited to the text's own length.
bool Contains(const std::string& text, const char* needle) {
  return FindNoCase(text.c_str(), needle, static_cast<int>(text.size()), -1) != nullptr;
}

}  // namespace

int LastComApartment() { return t_lastApartment; }

// A host name found anywhere in the path, in any case, is a match. For example,
// "/opt/kestrum/bin/TRANSFERSVC.exe" contains "transfersvc.EXE", so it matches.
bool IsServiceHostPath(const char* modulePath) {
  if (!modulePath) return false;
  for (const char* host : kServiceHosts)
    if (FindNoCase(modulePath, host, -1, -1)) return true;
  return false;
}

bool IsServiceHostProcess() {
  return IsServiceHostPath(ksp::proc::CurrentExecutablePath().c_str());
}

void InitializeComForHost() {
  // Decided on every call from the current executable's path, then counted as one more nested
  // initialization.
  t_lastApartment = IsServiceHostProcess() ? kMultiThreaded : kSingleThreaded;
  ++t_comDepth;
}

// The folder is the root from the environment (or the default), cut to 1023 characters. When
// HOMEPATH occurs in it, ignoring case, and WinDir is set, WinDir replaces it uncut. Always
// returns 1.
int GetWindowsFolder(char* destination, int size) {
  const char* root = std::getenv("KESTRUM_WINDOWS_ROOT");
  std::string folder = (root && *root) ? root : kDefaultWindowsRoot;
  if (folder.size() > 1023) folder.resize(1023);
  // A per-user Windows folder (under Terminal Services) is replaced by WinDir.
  const char* home = std::getenv("HOMEPATH");
  if (home && *home && FindNoCase(folder.c_str(), home, -1, -1)) {
    const char* winDir = std::getenv("WinDir");
    // With WinDir unset, the folder containing HOMEPATH is kept as it is.
    if (winDir) folder = winDir;
  }
  CopyOut(destination, folder, size);
  return 1;
}

// Returns 1 when Find reports any entry for the path, and 0 for a null or empty path.
int FileExists(const char* path) {
  if (!path || !*path) return 0;
  ksp::fs::Find find;
  ksp::fs::FindData data;
  return find.First(path, &data) ? 1 : 0;
}

// Enumerates the "v*" folders under the named framework folder and returns 1 as soon as one of
// them holds aspnet_isapi.dll. Returns 0 when none does, or when the pattern is too long.
int FindAspNetIsapi(const char* frameworkFolderName) {
  char windows[kPathBuffer];
  GetWindowsFolder(windows, sizeof windows);
  const std::string framework = std::string(windows) + "\\Microsoft.NET\\" + frameworkFolderName;
  const std::string pattern = framework + "\\v*";
  if (pattern.size() >= kPathBuffer) return 0;
  ksp::fs::Find find;
  ksp::fs::FindData entry;
  for (bool more = find.First(pattern, &entry); more; more = find.Next(&entry)) {
    const std::string candidate = framework + "\\" + entry.name + "\\aspnet_isapi.dll";
    if (candidate.size() >= kPathBuffer) continue;
    if (FileExists(candidate.c_str())) return 1;
  }
  return 0;
}

int GetLocalComputerName(char* destination, int size) {
  // Cut to 199 characters so the name fits, with its terminator, in the 200-byte buffers the
  // callers below use.
  CopyOut(destination, ksp::acl::LocalComputerName().substr(0, 199), size);
  return 1;
}

// known may be null. It is set false when the registry fault counter moved during the lookup, and
// the returned value then says nothing about the key.
bool IsDomainController(bool* known) {
  const uint64_t faults = ks::RegistryFaultCount();
  const bool exists =
      RegistryKeyExists("SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters") != 0;
  if (known != nullptr) *known = ks::RegistryFaultCount() == faults;
  return exists;
}

// The web server's own key, outside the product root (path as given): its major
// version. A missing value, or one with no bytes, is taken for version 5; a
// hive that cannot be read gives 0 (not known).
constexpr char kWebServerKey[] = "SOFTWARE\\Microsoft\\InetStp";
constexpr char kVarMajorVersion[] = "MajorVersion";  // DWORD
constexpr uint32_t kDefMajorVersion = 5;

// A moved fault counter gives 0. Otherwise the stored value is returned, or 5 when it is missing
// or empty. A stored 0 also yields 0, which the caller reads the same as a failure.
int GetIisMajorVersion() {
  const uint64_t faults = ks::RegistryFaultCount();
  const uint32_t version = ks::ReadNonEmptyDword(kWebServerKey, kVarMajorVersion, kDefMajorVersion);
  return ks::RegistryFaultCount() != faults ? 0 : static_cast<int>(version);
}

// Returns 0 with an empty string when the version or the controller check is unknown. Returns 2
// with "IWAM_" plus the computer name for version 5 on a domain controller. Returns 1 with
// "ASPNET" in every other case.
int GetAspNetProcessAccount(char* destination, int size) {
  const int version = GetIisMajorVersion();
  bool known = version != 0;
  // The controller is only looked up for version 5; for any other known version the check is
  // skipped and known stays true.
  const bool controller = known && version == 5 && IsDomainController(&known);
  if (!known) {  // neither account may be named from a registry that could not be read
    CopyOut(destination, "", size);
    return 0;
  }
  if (controller) {
    char computer[200];
    GetLocalComputerName(computer, sizeof computer);
    CopyOut(destination, "IWAM_" + std::string(computer), size);
    return 2;
  }
  CopyOut(destination, "ASPNET", size);
  return 1;
}

// A null computer means the local one. Returns 1 when one of the account's groups equals group
// ignoring ASCII case, 0 for a null argument, unknown account or no match, and -1 when the lookup
// fails.
int IsAccountInGroup(const char* computer, const char* account, const char* group) {
  char local[200];
  if (!computer) {
    GetLocalComputerName(local, sizeof local);
    computer = local;
  }
  if (!account || !group) return 0;
  std::vector<std::string> groups;
  switch (ksp::acl::AccountGroups(computer, account, &groups)) {
    case ksp::acl::GroupsResult::kNoAccount:
      return 0;
    case ksp::acl::GroupsResult::kFailed:
      return -1;
    case ksp::acl::GroupsResult::kOk:
      break;
  }
  for (const std::string& g : groups)
    if (!g.empty() && ks::AsciiEqualNoCase(g, group)) return 1;
  return 0;
}

int GetIisIsolationMode() {
  InitializeComForHost();  // left running, as the caller expects of this probe
  Metabase metabase;
  std::string value;
  if (!metabase.Load() ||
      metabase.Read(kW3svc, "IIs5IsolationModeEnabled", &value) != Metabase::Property::kString)
    return 0;
  // "false" is tested before "true", and both without case, so "FALSE" gives 6 and a value
  // containing both words also gives 6. Any other value, or an unreadable metabase, gives 0.
  if (value == "0" || Contains(value, "false")) return 6;  // worker process isolation
  if (value == "1" || Contains(value, "true")) return 5;   // IIS 5.0 isolation
  return 0;
}

}  // namespace setupaid

KS_EXPORT int CheckForASPNETISAPI() {
  // The "Framework" folder is searched before "Framework64"; the second search runs only when the
  // first finds nothing.
  KS_EXPORT_BODY(0, {
    if (setupaid::FindAspNetIsapi("Framework")) return 1;
    return setupaid::FindAspNetIsapi("Framework64");
  })
}

KS_EXPORT int GetADSIStatus() {
  KS_EXPORT_BODY(0, {
    setupaid::ComScope com;
    setupaid::Metabase metabase;
    return metabase.Load() && metabase.Bind(setupaid::kW3svc) ? 1 : 0;
  })
}

KS_EXPORT int IIS_CheckNetFilters(const char* version) {
  // Returns 3 when the metabase or a text FilterLoadOrder is missing, and 0 when the order names
  // no "ASP.NET" entry. Returns 2 when version is null, or when "ASP.NET_<version>" occurs at or
  // after the first "ASP.NET"; otherwise 1. For example, with the order
  // "sspifilt,ASP.NET_2.0.50727,compression", "v2.0.50727" gives 2 and "4.0.30319" gives 1.
  KS_EXPORT_BODY(3, {
    std::string wanted;
    if (version) {
      const char* v = version;
      // A single leading 'v' or 'V' is dropped, so "v2.0.50727" and "2.0.50727" build the same
      // wanted text.
      if (*v == 'v' || *v == 'V') ++v;
      wanted = std::string("ASP.NET_") + v;
    }
    setupaid::ComScope com;
    setupaid::Metabase metabase;
    std::string order;
    if (!metabase.Load() || metabase.Read(setupaid::kFilters, "FilterLoadOrder", &order) !=
                                setupaid::Metabase::Property::kString)
      return 3;
    if (order.size() >= setupaid::kMaxFilterText) order.resize(setupaid::kMaxFilterText - 1);
    const char* first = FindNoCase(order.c_str(), "ASP.NET", static_cast<int>(order.size()), -1);
    if (!first) return 0;
    if (!version || FindNoCase(first, wanted.c_str(), -1, -1)) return 2;
    return 1;
  })
}
