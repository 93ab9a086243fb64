// Fuzzes setupaid's object names, as the installer names an object whose
// access list it checks: "REG:HKLM::", "REG:HKCR::" or "REG:" anywhere in the
// text names a registry key of a private registry, anything else a file or
// folder, taken here inside a private folder (names holding ".." are left
// out, so nothing outside it is read). Input: byte 0 bit 0 checks by name
// (else by SID); the rest is the object name, then after a NUL byte the
// account (default "root").

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ks/module.h"
#include "ks_fuzz_env.h"
#include "ksp/registry.h"
#include "setupaid/setupaid.h"

namespace {

const std::string& Root() {
  static const std::string root = [] {
    const std::string& folder = ksfuzz::PrivateEnvironment("setupaid");
    for (const char* key : {"SOFTWARE\\Kestrum\\Kestrum", "SOFTWARE\\Classes\\CLSID\\x"})
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour);
    std::filesystem::create_directories(folder + "/files/sub");
    return folder;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = Root();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string object = rest.substr(0, rest.find('\0'));
  const std::string account =
      rest.find('\0') == std::string::npos ? "root" : rest.substr(rest.find('\0') + 1);
  if (object.find("..") != std::string::npos) return 0;
  if (object.find("REG:") == std::string::npos) object = root + "/files/" + object;
  setupaid::IsDaclCanonical(object.c_str());
  std::string text;
  const int r = setupaid::CheckAccountInDacl(account.c_str(), object.c_str(), text, data[0] & 1,
                                             data[0] & 2 ? "localhost" : nullptr);
  if (r != 0 && r != 1 && r != setupaid::kEFail) __builtin_trap();
  if (text.empty()) __builtin_trap();
  return 0;
}
