// Registry readers. Every read opens HKLM in the module's own flavour without
// view flags (the view is chosen by the form of the path), queries one value
// and closes the key again; nothing is kept between calls.
#include "ks/registry.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry_names.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/registry.h"

namespace {

#ifdef KS_FLAVOUR_32
constexpr const char kRewriteFrom[] = "Software\\Wow6432Node\\Kestrum";
constexpr const char kRewriteTo[] = "Software\\Kestrum";
#else
constexpr const char kRewriteFrom[] = "Software\\Kestrum";
constexpr const char kRewriteTo[] = "Software\\Wow6432Node\\Kestrum";
#endif
constexpr size_t kRewriteFromLen = sizeof(kRewriteFrom) - 1;
constexpr size_t kRewriteToLen = sizeof(kRewriteTo) - 1;

// Room callers of NormaliseRegistryPath provide for the rewritten path.
constexpr size_t kPathCapacity = 1024;

// The first occurrence of the flavour's search text, or npos.
size_t FindRewrite(const char* path, size_t length) {
  const char* hit = FindNoCase(path, kRewriteFrom, static_cast<int>(length), -1);
  return hit ? static_cast<size_t>(hit - path) : std::string::npos;
}

std::string NormalisedPath(const char* path) {
  std::string out(path);
  const size_t at = FindRewrite(out.c_str(), out.size());
  if (at != std::string::npos) out.replace(at, kRewriteFromLen, kRewriteTo);
  return out;
}

ksp::reg::Key OpenLocalMachine(std::string_view path) {
  return ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, path, ks::kRegistryFlavour, 0);
}

}  // namespace

int NormaliseRegistryPath(char* path) {
  if (path == nullptr) return 0;
  const size_t length = strnlen(path, kPathCapacity);
  if (length >= kPathCapacity) return 0;
  const size_t at = FindRewrite(path, length);
  if (at == std::string::npos) return 0;
  // A rewrite that would not fit the caller's buffer is not made.
  if (length - kRewriteFromLen + kRewriteToLen >= kPathCapacity) return 0;
  std::memmove(path + at + kRewriteToLen, path + at + kRewriteFromLen,
               length - at - kRewriteFromLen + 1);
  std::memcpy(path + at, kRewriteTo, kRewriteToLen);
  return 1;
}

namespace {

// The reads below leave the status of a failed read as the thread's last
// error: the platform's own, or 2 for an empty value or bad arguments
// (missing, as far as a caller goes).
int Missing() {
  ksp::SetLastError(ksp::err::kFileNotFound);
  return 0;
}

thread_local uint64_t t_faults = 0;
thread_local uint32_t t_lastFault = 0;

// The same for a status in hand; false, with the status as the last error.
bool FailedWith(uint32_t status) {
  if (ks::IsRegistryFault(status)) {
    ++t_faults;
    t_lastFault = status;
  }
  ksp::SetLastError(status);
  return false;
}

// A read that failed with the last error set: counted when the hive failed.
// Gives 0 (a reader's failure result) and keeps the last error.
int Failed() {
  FailedWith(ksp::GetLastError());
  return 0;
}

// A DWORD of one to four bytes, little-endian, type not checked: 0 with *out
// set; 2 (missing) for a value with no bytes; else the registry's status.
uint32_t QueryShortDword(const ksp::reg::Key& key, const char* valueName, uint32_t* out) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  if (const uint32_t status = key.Query(valueName, nullptr, bytes, &size)) return status;
  if (size == 0) return ksp::err::kFileNotFound;
  *out = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return 0;
}

}  // namespace

int ReadRegistryString(RootKey /*root*/, const char* keyPath, const char* valueName, char* dest,
                       int destSize) {
  if (dest == nullptr || destSize <= 0) return Missing();
  if (keyPath == nullptr) {
    dest[0] = '\0';
    return Missing();
  }
  std::string path;
  std::unique_ptr<char[]> work;
  try {
    path = NormalisedPath(keyPath);
    work.reset(new (std::nothrow) char[static_cast<size_t>(destSize) + 1]);
  } catch (...) {
    ksp::SetLastError(ksp::err::kNotEnoughMemory);
    return 0;
  }
  if (!work) {
    ksp::SetLastError(ksp::err::kNotEnoughMemory);
    return 0;
  }

  const ksp::reg::Key key = OpenLocalMachine(path);
  if (!key) {
    dest[0] = '\0';
    return Failed();
  }
  uint32_t size = static_cast<uint32_t>(destSize);
  const uint32_t status = key.Query(valueName ? valueName : "", nullptr, work.get(), &size);
  if (status != 0 || size == 0) {
    dest[0] = '\0';
    return status != 0 ? Failed() : Missing();
  }
  // The type is not examined: the bytes are text up to the first NUL, or up to
  // the byte count when they hold none. Bytes that fill the destination without
  // a NUL leave no room for one: too long.
  const void* nul = std::memchr(work.get(), '\0', size);
  const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - work.get()) : size;
  if (len >= static_cast<size_t>(destSize)) {
    dest[0] = '\0';
    ksp::SetLastError(ksp::err::kMoreData);
    return 0;
  }
  std::memcpy(dest, work.get(), len);
  dest[len] = '\0';
  return 1;
}

int ReadLocalMachineString(const char* keyPath, const char* valueName, char* dest, int destSize) {
  return ReadRegistryString(HKEY_LOCAL_MACHINE, keyPath, valueName, dest, destSize);
}

int ReadRegistryDword(RootKey /*root*/, const char* keyPath, const char* valueName, int32_t* out) {
  if (keyPath == nullptr || keyPath[0] == '\0' || out == nullptr) return Missing();
  const ksp::reg::Key key = OpenLocalMachine(keyPath);
  if (!key) return Failed();
  // At most four bytes, little-endian; a shorter value leaves the upper bytes 0.
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  if (key.Query(valueName ? valueName : "", nullptr, bytes, &size) != 0) return Failed();
  *out = static_cast<int32_t>(
      static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
      static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  return 1;
}

int ReadLocalMachineDword(const char* keyPath, const char* valueName, int32_t* out) {
  return ReadRegistryDword(HKEY_LOCAL_MACHINE, keyPath, valueName, out);
}

int GetProviderDllName(const char* providerKeyPath, char* dest, int destSize) {
  return ReadRegistryString(HKEY_LOCAL_MACHINE, providerKeyPath, ks::kVarProviderDll, dest,
                            destSize);
}

int GetApplicationDirectory(char* dest, int destSize) {
  const int result = ReadRegistryString(HKEY_LOCAL_MACHINE, ks::kProductRoot,
                                        ks::kVarApplicationDirectory, dest, destSize);
  if constexpr (!ks::kIs32BitFlavour) {
    if (dest == nullptr || destSize <= 0) return result;
    // The 64-bit libraries live in the sibling folder named with "64". Without
    // room for the suffix the answer is no directory at all, never a cut one.
    const size_t len = std::strlen(dest);
    if (len + 2 >= static_cast<size_t>(destSize)) {
      dest[0] = '\0';
      return 0;
    }
    std::memcpy(dest + len, "64", 3);
  }
  return result;
}

namespace ks {

namespace {

ksp::reg::Key OpenCurrentUser(const char* path) {
  return ksp::reg::Key::Open(ksp::reg::Hive::kCurrentUser, path, ks::kRegistryFlavour, 0);
}

}  // namespace

uint64_t RegistryFaultCount() { return t_faults; }

uint32_t LastRegistryFault() { return t_lastFault; }

void ReportUnreadableSettings(const char* what, uint32_t status, const char* outcome) {
  try {
    const std::string text =
        std::string(what ? what : "Settings") +
        " could not be read from the registry. Error: " + std::to_string(status) + ". " +
        (outcome ? outcome : "");
    ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text.c_str());
  } catch (...) {
  }
}

bool IsRegistryFault(uint32_t status) {
  switch (status) {
    case 0:
    case ksp::err::kFileNotFound:
    case ksp::err::kInvalidParameter:
    case ksp::err::kMoreData:
    case ksp::err::kKeyDeleted:
      return false;
    default:
      return true;
  }
}

int32_t ReadDword(const char* keyPath, const char* valueName, int32_t fallback) {
  int32_t value = fallback;
  if (ReadLocalMachineDword(keyPath, valueName, &value) != 1) return fallback;
  return value;
}

int32_t ReadDword(const char* keyPath, const char* valueName, int32_t fallback,
                  RegistryFault* fault) {
  int32_t value = fallback;
  if (ReadLocalMachineDword(keyPath, valueName, &value) == 1) return value;
  const uint32_t status = ksp::GetLastError();
  if (fault != nullptr && IsRegistryFault(status)) fault->Note(status);
  return fallback;
}

uint32_t ReadNonEmptyDword(const char* keyPath, const char* valueName, uint32_t fallback) {
  if (keyPath == nullptr || valueName == nullptr) return fallback;
  const ksp::reg::Key key = OpenLocalMachine(keyPath);
  if (!key) {
    Failed();
    return fallback;
  }
  uint32_t value = fallback;
  if (const uint32_t status = QueryShortDword(key, valueName, &value)) {
    FailedWith(status);
    return fallback;
  }
  return value;
}

int32_t ReadProvidersDword(const char* valueName, int32_t fallback) {
  return ReadDword(kProvidersKey, valueName, fallback);
}

std::string ReadString(const char* keyPath, const char* valueName, int maxBytes) {
  return ReadString(keyPath, valueName, maxBytes, nullptr);
}

std::string ReadString(const char* keyPath, const char* valueName, int maxBytes,
                       RegistryFault* fault) {
  if (maxBytes <= 0) return "";
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(maxBytes)]);
  if (!buffer) {
    if (fault != nullptr) fault->Note(ksp::err::kNotEnoughMemory);
    return "";
  }
  buffer[0] = '\0';
  if (!ReadLocalMachineString(keyPath, valueName, buffer.get(), maxBytes)) {
    const uint32_t status = ksp::GetLastError();
    if (fault != nullptr && IsRegistryFault(status)) fault->Note(status);
    return "";
  }
  return buffer.get();
}

bool ReadText(const char* keyPath, const char* valueName, KeyPath rule, std::string* out) {
  if (keyPath == nullptr || valueName == nullptr || out == nullptr) return false;
  std::string text;
  try {
    const ksp::reg::Key key =
        OpenLocalMachine(rule == KeyPath::kViewRule ? NormalisedPath(keyPath) : keyPath);
    if (!key) return Failed();
    uint32_t size = 0;
    const uint32_t status = key.Query(valueName, nullptr, nullptr, &size);
    if (status != 0 && status != ksp::err::kMoreData) return FailedWith(status);
    if (size == 0) return false;
    if (!key.GetString(valueName, &text)) return Failed();
  } catch (...) {
    return false;
  }
  *out = std::move(text);
  return true;
}

bool ReadValue(const char* keyPath, const char* valueName, KeyPath rule, uint32_t* type,
               std::string* bytes) {
  if (keyPath == nullptr || valueName == nullptr || type == nullptr || bytes == nullptr)
    return false;
  std::string data;
  uint32_t valueType = 0;
  try {
    const ksp::reg::Key key =
        OpenLocalMachine(rule == KeyPath::kViewRule ? NormalisedPath(keyPath) : keyPath);
    if (!key) return Failed();
    // A value rewritten between the two queries may grow: ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      uint32_t size = 0;
      uint32_t status = key.Query(valueName, &valueType, nullptr, &size);
      if (status != 0 && status != ksp::err::kMoreData) return FailedWith(status);
      data.assign(size, '\0');
      status = key.Query(valueName, &valueType, data.empty() ? nullptr : data.data(), &size);
      if (status == ksp::err::kMoreData) continue;
      if (status != 0) return FailedWith(status);
      data.resize(size);
      *type = valueType;
      *bytes = std::move(data);
      return true;
    }
  } catch (...) {
  }
  return false;
}

int ReadStringAsGiven(const char* keyPath, const char* valueName, char* dest, int destSize) {
  if (destSize <= 0 || dest == nullptr) return 0;
  dest[0] = '\0';
  if (keyPath == nullptr || valueName == nullptr) return 0;
  const ksp::reg::Key key = OpenLocalMachine(keyPath);
  if (!key) return Failed();
  uint32_t size = static_cast<uint32_t>(destSize - 1);
  if (size == 0) return 0;
  if (key.Query(valueName, nullptr, dest, &size) != 0) {
    dest[0] = '\0';
    return Failed();
  }
  if (size == 0) {
    dest[0] = '\0';
    return 0;
  }
  dest[size] = '\0';
  return 1;
}

bool HasKey(const char* keyPath) {
  if (keyPath == nullptr) return false;
  if (OpenLocalMachine(keyPath)) return true;
  return Failed();
}

bool HasValue(const char* keyPath, const char* valueName) {
  if (keyPath == nullptr || valueName == nullptr) return false;
  const ksp::reg::Key key = OpenLocalMachine(keyPath);
  if (!key) return Failed();
  uint32_t size = 0;
  const uint32_t status = key.Query(valueName, nullptr, nullptr, &size);
  return status == 0 || FailedWith(status);
}

std::vector<std::string> ListSubkeys(const char* keyPath) {
  if (keyPath == nullptr) return {};
  const ksp::reg::Key key = OpenLocalMachine(keyPath);
  if (!key) {
    Failed();
    return {};
  }
  std::vector<std::string> names;
  if (const uint32_t status = key.SubKeys(&names)) FailedWith(status);
  return names;
}

int ReadXmlVersion() {
  char value[64] = "";
  if (!ReadLocalMachineString(kStoreProviderKey, kVarXmlVersion, value, sizeof value)) {
    return kDefXmlVersion;
  }
  return value[0] == '4' ? 4 : value[0] == '6' ? 6 : kDefXmlVersion;
}

bool ReadUserText(const char* keyPath, const char* valueName, size_t maxBytes, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  if (keyPath == nullptr || valueName == nullptr || maxBytes == 0) return false;
  try {
    const ksp::reg::Key key = OpenCurrentUser(keyPath);
    if (!key) return Failed();
    std::string buffer(maxBytes, '\0');
    uint32_t size = static_cast<uint32_t>(maxBytes);
    if (const uint32_t status = key.Query(valueName, nullptr, buffer.data(), &size))
      return FailedWith(status);
    buffer.resize(strnlen(buffer.data(), size));
    *out = std::move(buffer);
  } catch (...) {
    out->clear();
    return false;
  }
  return true;
}

bool ReadUserDword(const char* keyPath, const char* valueName, uint32_t* out) {
  if (keyPath == nullptr || valueName == nullptr || out == nullptr) return false;
  const ksp::reg::Key key = OpenCurrentUser(keyPath);
  if (!key) return Failed();
  if (const uint32_t status = QueryShortDword(key, valueName, out)) return FailedWith(status);
  return true;
}

}  // namespace ks
