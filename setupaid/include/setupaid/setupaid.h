// The installer's support library: its exports and the internal operations
// behind them (the latter for the library's own tests).
//
// Exports take ANSI texts and return 1 for yes or success and 0 for no or
// failure unless stated otherwise. No export keeps state between calls; all may
// be called from any thread. Nothing is logged. A registry that cannot be read
// is a failure, never an answer taken from a default.
#pragma once
#include <cstdint>
#include <string>

#include "ks/win.h"
#include "ksp/handle.h"

// A registry root as the installer passes it: HKEY_CLASSES_ROOT (0x80000000),
// HKEY_CURRENT_USER (0x80000001), HKEY_LOCAL_MACHINE (0x80000002), whether the
// caller's pointer carries the value zero- or sign-extended.
struct HKEY__;
using HKEY = HKEY__*;

// 1 when HKEY_LOCAL_MACHINE\subKey exists in the 32-bit view; 0 when it does
// not, or when the hive cannot be read (the thread's last error then tells).
KS_EXPORT int RegistryKeyExists(const char* subKey);
// Creates or opens the key (use64: in the 64-bit view) and, when defaultValue is
// not null, sets its default value as REG_SZ. A Windows status: 0 success.
KS_EXPORT int32_t CreateEmptyKey3264(HKEY root, const char* subKey, const char* defaultValue,
                                     int use64);
// Creates or opens the key and, when value is not null, writes valueName as
// REG_SZ. 0 when the key or the value could not be written.
KS_EXPORT int SetRegistryString3264(HKEY root, const char* subKey, const char* valueName,
                                    const char* value, int use64);
// Creates or opens the key and writes valueName as REG_DWORD; 1 when both worked.
KS_EXPORT int SetRegistryWord3264(HKEY root, const char* subKey, const char* valueName, DWORD value,
                                  int use64);
// Seconds since 1970-01-01 UTC, the low 32 bits.
KS_EXPORT int32_t GetTimeAsLong();
// Ends every process (other than this one) whose executable name contains name,
// ignoring case, printing each listed executable name on standard output. 0 when
// the process list cannot be taken, else 1.
KS_EXPORT int KillProcessByFileName(const char* name);
// 1 when aspnet_isapi.dll lies in a version folder of the 32- or 64-bit
// Framework folder under the Windows folder.
KS_EXPORT int CheckForASPNETISAPI();
// 1 when "IIS://localhost/W3SVC" can be bound.
KS_EXPORT int GetADSIStatus();
// 3 when the filter list cannot be read, 0 when no ASP.NET filter is listed, 1
// when one is but not the requested version, 2 when the requested version is
// listed or no version was asked for.
KS_EXPORT int IIS_CheckNetFilters(const char* version);

namespace setupaid {

// --- processes ------------------------------------------------------------------
bool IsLegacyNtPlatform();  // never, here
void EnableDebugPrivilege();
// Waits up to about a second for the handle: 1 when it was signalled, 0 on a
// time-out or failure, 0 at once for null. (No window messages exist here to be
// dispatched meanwhile.)
int WaitHandlePumpingMessages(ksp::Handle handle);

// --- IIS and ASP.NET ----------------------------------------------------------
// The COM threading model chosen for the calling thread by the last
// InitializeComForHost: 0 none yet, 1 single-threaded, 2 multithreaded.
int LastComApartment();
bool IsServiceHostProcess();
// As IsServiceHostProcess for a given module path.
bool IsServiceHostPath(const char* modulePath);
void InitializeComForHost();
int GetWindowsFolder(char* destination, int size);
int FileExists(const char* path);
int FindAspNetIsapi(const char* frameworkFolderName);
int GetLocalComputerName(char* destination, int size);
// *known (when given) false: the registry could not be read, and the answer
// is no answer.
bool IsDomainController(bool* known = nullptr);
// The web server's major version; 0 when the registry could not be read.
int GetIisMajorVersion();
// 1 or 2 with the account; 0 and "" when the registry could not be read.
int GetAspNetProcessAccount(char* destination, int size);
int IsAccountInGroup(const char* computer, const char* account, const char* group);
int GetIisIsolationMode();

// --- access lists -----------------------------------------------------------------
inline constexpr int kEFail = static_cast<int>(0x80004005u);
int IsDaclCanonical(const char* object);
// The account is a name. By name, an entry matches when its SID resolves to a
// name equal to the account ignoring case; by SID, when its SID is one of those
// the name stands for: every user and every group of that name ignoring case.
// The two forms therefore agree: a name that is both a user and a group (a user
// private group such as "mail") matches an entry of either. The SID form also
// takes "COMPUTER\name" for the local computer; the name form compares the bare
// name only.
int CheckAccountInDacl(const char* account, const char* object, std::string& text, bool byName,
                       const char* computer);
int CheckAccountSidInDacl(const char* account, const char* object);
std::string LongToString(long value);
int GetCurrentAccountName(char* name, DWORD* nameLength, char* domain, DWORD* domainLength);

}  // namespace setupaid
