// Registry writes into either registry view, the key look-up, and the time
// export.
#include <cstdint>
#include <string>

#include "ks/module.h"
#include "kstext/clock.h"
#include "ks/registry.h"
#include "ksp/error.h"
#include "ksp/registry.h"
#include "setupaid/setupaid.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

// The root a caller names, and the prefix its keys take in our hives: classes
// live under HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on the original platform.
struct Root {
  Hive hive;
  const char* prefix;
};

bool ResolveRoot(HKEY root, Root* out) {
  switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root))) {
    case 0x80000000u:
      *out = {Hive::kLocalMachine, "SOFTWARE\\Classes\\"};
      return true;
    case 0x80000001u:
      *out = {Hive::kCurrentUser, ""};
      return true;
    case 0x80000002u:
      *out = {Hive::kLocalMachine, ""};
      return true;
    default:
      return false;
  }
}

// Creates or opens root\subKey in the chosen view; a Windows status.
uint32_t CreateKey(HKEY root, const char* subKey, int use64, Key* key) {
  Root r;
  if (!ResolveRoot(root, &r)) return ksp::err::kInvalidHandle;
  std::string path = r.prefix;
  path += subKey ? subKey : "";
  // The installer's writes are the ones that make the machine's hive on a
  // fresh system; no other module's write does.
  if (uint32_t status = ksp::reg::CreateHive(r.hive)) return status;
  *key = Key::Create(r.hive, path, Flavour::k32, use64 ? ksp::reg::kWow64_64Key : 0);
  if (*key) return 0;
  uint32_t status = ksp::GetLastError();
  return status ? status : ksp::err::kInvalidFunction;
}

}  // namespace

// The library's own (32-bit) view, path as given.
KS_EXPORT int RegistryKeyExists(const char* subKey) {
  KS_EXPORT_BODY(0, return ks::HasKey(subKey ? subKey : "") ? 1 : 0;)
}

KS_EXPORT int32_t CreateEmptyKey3264(HKEY root, const char* subKey, const char* defaultValue,
                                     int use64) {
  KS_EXPORT_BODY(static_cast<int32_t>(ksp::err::kNotEnoughMemory), {
    Key key;
    uint32_t status = CreateKey(root, subKey, use64, &key);
    if (status != 0) return static_cast<int32_t>(status);
    // The caller's text is written as it stands: the result is the write's
    // status.
    if (defaultValue) status = key.SetString("", defaultValue);
    return static_cast<int32_t>(status);
  })
}

KS_EXPORT int SetRegistryString3264(HKEY root, const char* subKey, const char* valueName,
                                    const char* value, int use64) {
  KS_EXPORT_BODY(0, {
    Key key;
    if (CreateKey(root, subKey, use64, &key) != 0) return 0;
    if (value && key.SetString(valueName ? valueName : "", value) != 0) return 0;
    return 1;
  })
}

KS_EXPORT int SetRegistryWord3264(HKEY root, const char* subKey, const char* valueName, DWORD value,
                                  int use64) {
  KS_EXPORT_BODY(0, {
    Key key;
    if (CreateKey(root, subKey, use64, &key) != 0) return 0;
    return key.SetDword(valueName ? valueName : "", value) == 0 ? 1 : 0;
  })
}

KS_EXPORT int32_t GetTimeAsLong() { KS_EXPORT_BODY(0, return kstext::GetTimeAsLong();) }
