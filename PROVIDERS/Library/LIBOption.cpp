// Option provider access: loading optprov, binding its entry points, reading
// options as text or number. See ks/lib_option.h for the contract.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "ks/eventlog.h"
#include "ks/lib_option.h"
#include "ks/registry.h"
#include "ks/storeprov_api.h"  // ks::ComError, the COM error a library may raise
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/loader.h"

namespace {

using GetOptionFunction = int (*)(int scope, const char* owner, const char* key, char* value);
using GetOptionExFunction = int (*)(int scope, const char* owner, const char* key, char* value, int valueSize);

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

OptionProvider& Provider() {
  static OptionProvider provider;
  return provider;
}

std::string ComErrorMeaning(int32_t hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;  // a wrapped Windows error
  if (code < 0x10000u) {
    const char* message = ksp::ErrorMessage(code);
    if (message && *message) return message;
  }
  char text[48];
  std::snprintf(text, sizeof text, "Unknown error 0x%08" PRIx32, static_cast<uint32_t>(hr));
  return text;
}

void Report(const std::string& text) {
  ReportToEventLog(4, "Kestrum", "", kEventIdGeneral, text.c_str());
  TraceOutput(text.c_str());
}

// Reports the exception being handled, in the text for its kind. Called from a
// catch block; the caller throws it on.
void ReportCurrentException(const char* function, int line) {
  const std::string where =
      std::string("The exception occurred in : ") + kSourceUnit + ", line " + std::to_string(line) + "\n";
  try {
    throw;
  } catch (const ks::ComError& e) {
    char code[16];
    std::snprintf(code, sizeof code, "%08" PRIx32, static_cast<uint32_t>(e.Error()));
    Report(std::string(function) + " handled a COM error.\n" + "Code = 0x" + code + "\n" +
           "Code meaning = " + ComErrorMeaning(e.Error()) + "\n" + "Source = " + e.Source() + "\n" +
           "Error Description = " + e.Description() + "\n");
  } catch (const std::exception& e) {
    Report(std::string(function) + " handled an exception; session will be dropped.\n" +
           "The exception was: " + e.what() + "\n" + where);
  } catch (...) {
    Report(std::string(function) + " raised an exception.\n" + where);
  }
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
    // Directory" leaves a relative path, which the loader refuses.
    char directory[1024] = "";
    GetApplicationDirectory(directory, sizeof directory);
    char path[1024];
    if (FormatString(path, "%s\\optprov.DLL", directory) < 0) path[0] = '\0';

    ksp::Module previous = p.library;
    p.library = ksp::LoadLibrary(path);
    if (previous) ksp::FreeLibrary(previous);  // one reference per module, however often it loads
    if (!p.library) return 0;

    auto getOption = reinterpret_cast<GetOptionFunction>(ksp::GetProcAddress(p.library, "GetOption"));
    if (!getOption) return 0;
    auto getOptionEx = reinterpret_cast<GetOptionExFunction>(ksp::GetProcAddress(p.library, "GetOption_Ex"));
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
