// Fuzzes registry key and value names through the registry's own calls, in a
// private pair of hives. The input is a list of lines, each an operation letter
// and a name of any bytes:
//   k NAME  create the key NAME under the fuzzing root and make it current
//   v NAME  set the value NAME of the current key
//   d NAME  delete the value NAME of the current key
//   e       enumerate the current key's subkeys and values
//   x       delete the current key with everything below it
//   f       switch the caller's flavour (64-bit, 32-bit: the other view of HKLM)
//   u       switch between HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// Checks what every caller relies on: no crash; every result is a documented
// status (a name never makes the hive "unusable"); a key or value once made is
// found again under its name as given, as the Windows-1252 fold spells it, and
// through the view it was redirected into; what was set reads back byte for
// byte; what enumerates can be opened or read; what was deleted is gone.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ks/case_fold.h"
#include "ks_fuzz_env.h"
#include "ksp/error.h"
#include "ksp/registry.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

constexpr char kRoot[] = "SOFTWARE\\KsFuzz";

std::filesystem::path& Folder() {
  static std::filesystem::path folder;
  return folder;
}

void MakeHives() {
  static bool done = false;
  if (done) return;
  done = true;
  Folder() = ksfuzz::PrivateEnvironment("registry");
}

// Statuses a name may give: success, missing, a name too long or holding a
// NUL, buffer too small, no more items.
void Check(uint32_t status) {
  if (status != 0 && status != 2 && status != 87 && status != 234 && status != 259) std::abort();
}

struct State {
  Hive hive = Hive::kLocalMachine;
  Flavour flavour = Flavour::k64;
  std::string path = kRoot;  // the current key, as the caller names it
};

// The data a value of that name is given: its bytes reversed.
std::vector<uint8_t> DataFor(std::string_view name) { return {name.rbegin(), name.rend()}; }

void ExpectValue(const Key& k, std::string_view name, const std::vector<uint8_t>& want) {
  const std::string folded = ks::Cp1252ToUpper(name);
  for (std::string_view asked : {name, std::string_view(folded)}) {
    uint8_t buf[512];
    uint32_t size = sizeof buf, type = 0;
    uint32_t st = k.Query(asked, &type, buf, &size);
    Check(st);
    if (st != 0 || type != ksp::reg::kBinary || size != want.size()) std::abort();
    for (size_t i = 0; i < size; ++i)
      if (buf[i] != want[i]) std::abort();
  }
}

void CreateKey(State& s, std::string_view name) {
  std::string path = std::string(kRoot) + "\\" + std::string(name);
  bool created = false;
  Key k = Key::Create(s.hive, path, s.flavour, 0, &created);
  if (!k) {
    Check(ksp::GetLastError());
    return;
  }
  s.path = path;
  // Found again as given, as folded, and (HKLM) through the view it reached.
  for (const std::string& p : {path, ks::Cp1252ToUpper(path)})
    if (!Key::Open(s.hive, p, s.flavour)) std::abort();
  const std::string resolved = ksp::reg::ResolveViewPath(s.hive, path, s.flavour, 0);
  if (!Key::Open(s.hive, resolved, Flavour::k64)) std::abort();
}

// The default value's name as callers often pass it: an empty view that
// points nowhere.
std::string_view AsGiven(std::string_view name) { return name.empty() ? std::string_view{} : name; }

void SetValue(const State& s, std::string_view name) {
  name = AsGiven(name);
  Key k = Key::Open(s.hive, s.path, s.flavour);
  if (!k) return;  // deleted meanwhile
  const std::vector<uint8_t> data = DataFor(name);
  if (data.size() > 256) return;
  uint32_t st = k.Set(name, ksp::reg::kBinary, data.data(), static_cast<uint32_t>(data.size()));
  Check(st);
  if (st == 0) ExpectValue(k, name, data);
}

void DeleteValue(const State& s, std::string_view name) {
  name = AsGiven(name);
  Key k = Key::Open(s.hive, s.path, s.flavour);
  if (!k) return;
  uint32_t st = k.DeleteValue(name);
  Check(st);
  if (st == 0 && k.Query(name, nullptr, nullptr, nullptr) != 2) std::abort();
}

void Enumerate(const State& s) {
  Key k = Key::Open(s.hive, s.path, s.flavour);
  if (!k) return;
  std::string name;
  uint32_t st;
  uint32_t i = 0;
  for (; (st = k.EnumKey(i, &name)) == 0; ++i)
    if (!Key::Open(s.hive, s.path + "\\" + name, s.flavour)) std::abort();
  Check(st);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (i = 0; (st = k.EnumValue(i, &name, &type, &data)) == 0; ++i)
    if (type == ksp::reg::kBinary) ExpectValue(k, name, data);
  Check(st);
}

void DeleteCurrent(State& s) {
  uint32_t st = ksp::reg::DeleteKey(s.hive, s.path, s.flavour, 0, true);
  Check(st);
  if (st == 0 && Key::Open(s.hive, s.path, s.flavour)) std::abort();
  s.path = kRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeHives();
  // Every input starts from empty fuzzing roots in both hives and both views.
  for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser})
    for (Flavour f : {Flavour::k64, Flavour::k32}) Check(ksp::reg::DeleteKey(h, kRoot, f, 0, true));
  State s;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int operations = 0;
  while (!input.empty() && operations++ < 64) {
    size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
    if (line.empty()) continue;
    const std::string_view name = line.substr(1);
    switch (line[0]) {
      case 'k':
        CreateKey(s, name);
        break;
      case 'v':
        SetValue(s, name);
        break;
      case 'd':
        DeleteValue(s, name);
        break;
      case 'e':
        Enumerate(s);
        break;
      case 'x':
        DeleteCurrent(s);
        break;
      case 'f':
        s.flavour = s.flavour == Flavour::k64 ? Flavour::k32 : Flavour::k64;
        break;
      case 'u':
        s.hive = s.hive == Hive::kLocalMachine ? Hive::kCurrentUser : Hive::kLocalMachine;
        s.path = kRoot;
        break;
      default:
        break;
    }
  }
  return 0;
}
