// Service access through the option provider. See ksservices/service_access.h.
#include "ksservices/service_access.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ksservices/exception_report.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksp/error.h"
#include "ksp/loader.h"

namespace {

// Travels in every reported exception text, followed by the line constant of the function that
// reported it.
constexpr char kSourceUnit[] = "..\\SERVICES\\Library\\LIBServiceAccess";
constexpr int kInitializeLine = 45;
#ifndef KS_FLAVOUR_32
constexpr int kCleanUpLine = 61;  // the 32-bit flavour's clean-up reports nothing
#endif
constexpr int kMailboxOptionLine = 149;
constexpr int kOptionLine = 219;
constexpr int kAccessLine = 290;
// Size of both the owner text "postoffice/mailbox" and each value buffer.
constexpr size_t kValueSize = 1024;

using GetOptionFunction = int (*)(int scope, const char* owner, const char* key, char* value);

// The process-wide handle of InitializeSMTPOptionProvider.
struct Shared {
  std::mutex mutex;
  ksp::Module library = nullptr;
};

// A function-local static, built on first use under the language's thread-safe initialisation. The
// library it holds is loaded by InitializeSMTPOptionProvider, read by GetMailboxOptionFromProvider
// and freed by CleanUpSMTPOptionProvider.
Shared& State() {
  static Shared shared;
  return shared;
}

// "" (which loads nothing) when the directory cannot be read: never
// "\optprov.DLL" at the file-system root.
std::string OptionProviderPath() {
  char directory[1024] = "";
  // "64" appended in the 64-bit flavour.
  if (!GetApplicationDirectory(directory, sizeof directory)) {
    if (const uint32_t status = ksp::GetLastError(); ks::IsRegistryFault(status))
      ks::ReportUnreadableSettings("The \"Application Directory\"", status,
                                   "The option provider was not loaded.");
    return "";
  }
  return std::string(directory) + "\\optprov.DLL";
}

// A decimal text as atol reads it, kept within the int32 range.
int32_t AsNumber(const char* text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void Report(const char* function, int line) {
  ks::ReportException(ks::CurrentExceptionText(function, kSourceUnit, line, false));
}

// Returns 1 (allowed) when there is no library or no GetOption, or when GetOption returns 0;
// otherwise it returns the scope-2 value as a number.
int32_t MailboxOption(ksp::Module library, const char* postoffice, const char* mailbox,
                      const char* option) {
  if (library == nullptr) return 1;
  auto getOption = reinterpret_cast<GetOptionFunction>(ksp::GetProcAddress(library, "GetOption"));
  if (getOption == nullptr) return 1;
  char owner[kValueSize];
  // A null part becomes "", so a postoffice with no mailbox gives "SALES/". Longer texts are cut
  // at 1023 characters.
  std::snprintf(owner, sizeof owner, "%s/%s", postoffice ? postoffice : "", mailbox ? mailbox : "");
  char value[kValueSize] = "";
  if (getOption(2, owner, option, value) == 0) return 1;
  // GetOption takes no size, so the last byte is terminated before conversion to keep strtoll
  // inside the buffer.
  value[kValueSize - 1] = '\0';
  return AsNumber(value);
}

// One load of optprov, freed when the check ends.
class LocalLoad {
 public:
  // The provider is loaded once per check and freed by the destructor on every return or
  // exception, so GetOptionFromProvider keeps no reference.
  LocalLoad() : library_(ksp::LoadLibrary(OptionProviderPath())) {}
  ~LocalLoad() {
    if (library_ != nullptr) ksp::FreeLibrary(library_);
  }
  LocalLoad(const LocalLoad&) = delete;
  LocalLoad& operator=(const LocalLoad&) = delete;
  ksp::Module get() const { return library_; }

 private:
  ksp::Module library_;
};

}  // namespace

// Loads only when nothing is held, so repeated calls add no references. It returns 1 even when the
// load fails; the library stays null and the next call tries again.
int InitializeSMTPOptionProvider() {
  try {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.library == nullptr) s.library = ksp::LoadLibrary(OptionProviderPath());
    return 1;
  } catch (...) {
    Report("InitializeSMTPOptionProvider", kInitializeLine);
    throw;
  }
}

// In the 32-bit flavour there is no try, so exceptions pass on unreported.
int CleanUpSMTPOptionProvider() {
#ifndef KS_FLAVOUR_32
  try {
#endif
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.library != nullptr) ksp::FreeLibrary(s.library);
    s.library = nullptr;
    return 1;
#ifndef KS_FLAVOUR_32
  } catch (...) {
    Report("CleanUpSMTPOptionProvider", kCleanUpLine);
    throw;
  }
#endif
}

int32_t GetMailboxOptionFromProvider(const char* postoffice, const char* mailbox,
                                     const char* option) {
  try {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Runs under the lock, so a concurrent clean-up cannot free the library during the call.
    return MailboxOption(s.library, postoffice, mailbox, option);
  } catch (...) {
    Report("GetMailboxOptionFromProvider", kMailboxOptionLine);
    throw;
  }
}

// Uses its own load, whatever the shared handle holds. A failed load or a missing GetOption denies
// access (0).
int32_t GetOptionFromProvider(const char* postoffice, const char* mailbox, const char* option) {
  try {
    LocalLoad load;
    if (load.get() == nullptr) {
      std::fputs("Unable to Load Provider DLL - Assumed denial\n", stdout);
      std::fflush(stdout);
      return 0;
    }
    auto getOption =
        reinterpret_cast<GetOptionFunction>(ksp::GetProcAddress(load.get(), "GetOption"));
    if (getOption == nullptr) return 0;
    char value[kValueSize] = "";
    // A scope-1 value that is found is terminated and converted. A postoffice option that is not
    // found counts as 1.
    int32_t result = getOption(1, postoffice ? postoffice : "", option, value)
                         ? (value[kValueSize - 1] = '\0', AsNumber(value))
                         : 1;
    // A mailbox is checked only when the postoffice allowed access. Example: postoffice "1" with
    // mailbox "0" gives 0, while postoffice "0" denies whatever the mailbox holds.
    if (mailbox != nullptr && mailbox[0] != '\0' && result != 0) {
      result = MailboxOption(load.get(), postoffice, mailbox, option);
    }
    return result;
  } catch (...) {
    Report("GetOptionFromProvider", kOptionLine);
    throw;
  }
}

// Under the product root's "System" key: 1 asks the option provider whether an
// account may use a service; anything else lets every account use every one.
constexpr char kVarCheckServiceAccess[] = "Check Service Access";  // DWORD
constexpr int32_t kDefCheckServiceAccess = 0;

int HasAccessToService(const char* postoffice, const char* mailbox, const char* service) {
  try {
    const std::string key = std::string(ks::kProductRoot) + "\\System";
    ks::RegistryFault fault;
    const int32_t check =
        ks::ReadDword(key.c_str(), kVarCheckServiceAccess, kDefCheckServiceAccess, &fault);
    if (fault) {
      // Whether the check is on is unknown: denied, as when optprov is missing.
      ks::ReportUnreadableSettings("\"Check Service Access\"", fault.status,
                                   "Access to the service was denied.");
      return 0;
    }
    // Only 1 turns the check on; 0, 2 or any other value lets every account in.
    if (check != 1) return 1;
    return GetOptionFromProvider(postoffice, mailbox, service) != 0 ? 1 : 0;
  } catch (...) {
    Report("HasAccessToService", kAccessLine);
    throw;
  }
}
