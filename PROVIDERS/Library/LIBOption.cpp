// Option provider access: loading optprov, binding its entry points, reading
// options as text or number. See ksliboption/lib_option.h for the contract.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ks/eventlog.h"
#include "ksservices/exception_report.h"
#include "ksliboption/lib_option.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/loader.h"

namespace {

using GetOptionFunction = int (*)(int scope, const char* owner, const char* key, char* value);
using GetOptionExFunction = int (*)(int scope, const char* owner, const char* key, char* value,
                                    int valueSize);

constexpr char kSourceUnit[] = "..\\PROVIDERS\\Library\\LIBOption";
constexpr int kInitializeLine = 48;
constexpr int kGetOptionValueLine = 116;
constexpr int kNumericValueSize = 256;

// The module's option provider. Entry points are published only together with
// the library they belong to, and forgotten whenever it is freed or replaced,
// so no call ever goes into a library that is no longer loaded.
struct OptionProvider {
  std::recursive_mutex mutex;
  ksp::Module library = nullptr;
  GetOptionFunction getOption = nullptr;
  GetOptionExFunction getOptionEx = nullptr;
};

// Left alive at process exit on purpose (see TheClient in remote.cpp).
OptionProvider& Provider() {
  static ks::KeptAtExit<OptionProvider> provider;
  return *provider;
}

// Reports the exception being handled, in the text for its kind. Called from a
// catch block; the caller throws it on.
void ReportCurrentException(const char* function, int line) {
  ks::ReportException(ks::CurrentExceptionText(function, kSourceUnit, line, false));
}

// A decimal text as atol reads it: optional white space and sign, then digits;
// kept within the int32 range.
int32_t ToNumber(const char* text) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

int InitializeOptionProvider() {
  try {
    OptionProvider& p = Provider();
    std::lock_guard<std::recursive_mutex> lock(p.mutex);
    p.getOption = nullptr;
    p.getOptionEx = nullptr;

    // The 64-bit flavour's directory carries "64". A missing "Application
    // Directory" loads nothing.
    char directory[1024] = "";
    if (!GetApplicationDirectory(directory, sizeof directory)) {
      // Nothing in its place: neither "64\optprov.DLL" nor "\optprov.DLL".
      if (const uint32_t status = ksp::GetLastError(); ks::IsRegistryFault(status))
        ks::ReportUnreadableSettings("The \"Application Directory\"", status,
                                     "The option provider was not loaded.");
      directory[0] = '\0';
    }
    char path[1024];
    if (directory[0] == '\0' || FormatString(path, "%s\\optprov.DLL", directory) < 0)
      path[0] = '\0';

    ksp::Module previous = p.library;
    p.library = ksp::LoadLibrary(path);
    if (previous) ksp::FreeLibrary(previous);  // one reference per module, however often it loads
    if (!p.library) return 0;

    auto getOption =
        reinterpret_cast<GetOptionFunction>(ksp::GetProcAddress(p.library, "GetOption"));
    if (!getOption) return 0;
    auto getOptionEx =
        reinterpret_cast<GetOptionExFunction>(ksp::GetProcAddress(p.library, "GetOption_Ex"));
    // SetOption is never called here, but a library without it is not optprov.
    if (!ksp::GetProcAddress(p.library, "SetOption")) return 0;
    p.getOption = getOption;
    p.getOptionEx = getOptionEx;
    return 1;
  } catch (...) {
    ReportCurrentException("InitializeOptionProvider", kInitializeLine);
    throw;
  }
}

int GetOptionString(int scope, const char* owner, const char* key, char* value) {
  OptionProvider& p = Provider();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  if (!p.library && !InitializeOptionProvider()) {
    if (value) value[0] = '\0';
    return 0;
  }
  if (!value) return 0;
  if (p.getOptionEx) return p.getOptionEx(scope, owner, key, value, kOptionValueSize);
  if (p.getOption) return p.getOption(scope, owner, key, value);
  return 0;
}

int32_t GetOptionValue(int scope, const char* owner, const char* key) {
  try {
    OptionProvider& p = Provider();
    std::lock_guard<std::recursive_mutex> lock(p.mutex);
    if (!p.library && !InitializeOptionProvider()) return 0;
    // GetOption takes no size: give it the buffer a text read would have, and
    // read at most as much as a sized read would.
    char value[kOptionValueSize] = "";
    if (p.getOptionEx) {
      p.getOptionEx(scope, owner, key, value, kNumericValueSize);
    } else if (p.getOption) {
      p.getOption(scope, owner, key, value);
    }
    value[kNumericValueSize - 1] = '\0';
    return value[0] ? ToNumber(value) : 0;
  } catch (...) {
    ReportCurrentException("GetOptionValue", kGetOptionValueLine);
    throw;
  }
}

int CleanUpOptionProvider() {
  OptionProvider& p = Provider();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  if (p.library) ksp::FreeLibrary(p.library);
  p.library = nullptr;
  p.getOption = nullptr;
  p.getOptionEx = nullptr;
  return 1;
}
