// Fuzzes how the table providers map the lines of their table files into
// records: potdprov (postoffices, mailboxes, groups, group members) and
// filtertdprov (filters), loaded through the platform loader as a host loads
// them, over a private configuration folder. Input: byte 0 chooses the table
// (0-3 potdprov's, 4 a filter table); the rest is the table file as stored.
// Every table is read by its find calls (FindFirst, then FindNext until the
// end or 64 records), a Get with and one without criteria and, where there
// is one, GetLength; each call must give 0 or 1 (a count for GetLength).
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ks/module.h"
#include "ks_fuzz_env.h"
#include "ks/records_filter.h"
#include "ks/records_postoffice.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;

struct Provider {
  ksp::Module module = nullptr;
  void* Find(const char* name) const {
    void* f = ksp::GetProcAddress(module, name);
    if (!f) std::abort();
    return f;
  }
};

std::string g_root;
Provider g_potdprov, g_filtertdprov;
std::string g_filterTable;  // the filter table of postoffice PO, as the provider names it

// The module from the libFuzzer build's instrumented copies (fuzz/lib/), else
// the build's own (lib64/, for the replay).
ksp::Module LoadModule(const std::string& name) {
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  for (const fs::path& p :
       {self / "lib" / ("lib" + name + ".so"), self / ".." / "lib64" / (name + ".so")}) {
    if (fs::exists(p)) {
      ksp::Module m = ksp::LoadLibrary(fs::canonical(p).string());
      if (m) return m;
    }
  }
  std::abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

void Prepare() {
  const std::string& folder = ksfuzz::PrivateEnvironment("tabprov");
  g_root = folder;
  setenv("KESTRUM_OBJECT_NAMESPACE", ("ksfuzztab" + std::to_string(getpid())).c_str(), 1);
  ksp::reg::Key root =
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot, ks::kRegistryFlavour);
  root.SetString("Configuration Directory", folder + "/config");
  ksp::reg::Key providers =
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine,
                            std::string(ks::kProductRoot) + "\\Providers", ks::kRegistryFlavour);
  for (const char* name :
       {"Write Wait Timeout", "Read Wait Timeout", "UnBlock Timeout", "Apply Timeout"})
    providers.SetDword(name, 0);
  fs::create_directories(folder + "/config/POSTOFFICES/PO/GROUPS");
  g_potdprov.module = LoadModule("potdprov");
  g_filtertdprov.module = LoadModule("filtertdprov");
  // The filter table is where the provider puts it: found after one add.
  FilterRecord f{};
  std::strcpy(f.Column1, "F1");
  std::strcpy(f.Postoffice, "PO");
  auto add = reinterpret_cast<int (*)(FilterRecord*)>(g_filtertdprov.Find("FilterAdd"));
  if (add(&f) != 1) std::abort();
  for (const auto& e : fs::recursive_directory_iterator(folder + "/config")) {
    if (e.is_regular_file() && e.path().filename().string().rfind("FILTER", 0) == 0)
      g_filterTable = e.path().string();
  }
  if (g_filterTable.empty()) std::abort();
}

// Find calls over the table, then Get with the given criteria and without.
template <typename Rec>
void Walk(const Provider& p, const char* family, const Rec& criteria, bool hasLength) {
  using Call = int (*)(Rec*);
  const auto first = reinterpret_cast<Call>(p.Find((std::string(family) + "FindFirst").c_str()));
  const auto next = reinterpret_cast<Call>(p.Find((std::string(family) + "FindNext").c_str()));
  const auto get = reinterpret_cast<Call>(p.Find((std::string(family) + "Get").c_str()));
  Rec rec = criteria;
  int r = first(&rec);
  for (int n = 0; r == 1 && n < 64; ++n) {
    rec = criteria;
    r = next(&rec);
  }
  if (r != 0 && r != 1) __builtin_trap();
  rec = criteria;
  if (const int g = get(&rec); g != 0 && g != 1) __builtin_trap();
  if (hasLength) {
    const auto length = reinterpret_cast<Call>(p.Find((std::string(family) + "GetLength").c_str()));
    rec = criteria;
    if (length(&rec) < 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Prepare(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::string config = g_root + "/config/";
  switch (data[0] % 5) {
    case 0: {
      WriteFile(config + "POSTOFFICE.TAB", data + 1, size - 1);
      PostofficeRecord po{};
      Walk(g_potdprov, "Postoffice", po, true);
      std::strcpy(po.Name, "Sales");
      Walk(g_potdprov, "Postoffice", po, false);
      break;
    }
    case 1: {
      WriteFile(config + "POSTOFFICES/PO/MAILBOX.TAB", data + 1, size - 1);
      MailboxRecord mb{};
      std::strcpy(mb.Postoffice, "PO");
      mb.Size = -4;
      Walk(g_potdprov, "Mailbox", mb, true);
      std::strcpy(mb.Mailbox, "joe");
      Walk(g_potdprov, "Mailbox", mb, false);
      break;
    }
    case 2: {
      WriteFile(config + "POSTOFFICES/PO/GROUP.TAB", data + 1, size - 1);
      GroupRecord g{};
      std::strcpy(g.Postoffice, "PO");
      Walk(g_potdprov, "Group", g, false);
      break;
    }
    case 3: {
      WriteFile(config + "POSTOFFICES/PO/GROUPS/team.TAB", data + 1, size - 1);
      GroupMemberRecord m{};
      std::strcpy(m.Postoffice, "PO");
      std::strcpy(m.Mailbox, "team");
      Walk(g_potdprov, "GroupMember", m, false);
      break;
    }
    default: {
      WriteFile(g_filterTable, data + 1, size - 1);
      FilterRecord f{};
      std::strcpy(f.Postoffice, "PO");
      f.Column2 = -1;
      Walk(g_filtertdprov, "Filter", f, false);
      break;
    }
  }
  return 0;
}
