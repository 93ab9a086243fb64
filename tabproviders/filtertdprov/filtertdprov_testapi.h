// For tests and tools: filtertdprov.so loaded through the platform loader from
// the build tree, with its exports looked up by name, and records made from
// texts.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

#include "ks/module.h"
#include "ks/records_filter.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace filtertdprov_test {

// Sets "Configuration Directory" (read by the module when it loads).
inline void SetConfigurationDirectory(const std::string& dir) {
  const auto key = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot,
                                         ksp::reg::Flavour::k64);
  key.SetString("Configuration Directory", dir);
}

// Sets one of the block-file timings under "Providers".
inline void SetProviderSetting(const char* name, uint32_t value) {
  const auto key = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine,
                                         std::string(ks::kProductRoot) + "\\Providers",
                                         ksp::reg::Flavour::k64);
  key.SetDword(name, value);
}

inline std::string ModulePath(const std::string& buildDir) { return buildDir + "/lib64/filtertdprov.so"; }

// The six calls of one record family.
template <typename Rec>
struct Family {
  using One = int (*)(Rec*);
  using Two = int (*)(Rec*, Rec*);
  One Add, Get, Remove, FindFirst, FindNext;
  Two Edit;
};

struct Api {
  ksp::Module module = nullptr;
  Family<FilterRecord> filter{};
  Family<FilterActionRecord> action{};
  Family<CriteriaRecord> criteria{};
  Family<TaskRecord> task{};

  // Loads the module; false when it or one of its exports is missing.
  bool Load(const std::string& path) {
    module = ksp::LoadLibrary(path);
    if (module == nullptr) return false;
    bool ok = true;
    auto get = [&](auto& fn, const std::string& name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(ksp::GetProcAddress(module, name.c_str()));
      if (fn == nullptr) ok = false;
    };
    auto family = [&](auto& f, const std::string& kind) {
      get(f.Add, kind + "Add");
      get(f.Get, kind + "Get");
      get(f.Edit, kind + "Edit");
      get(f.Remove, kind + "Remove");
      get(f.FindFirst, kind + "FindFirst");
      get(f.FindNext, kind + "FindNext");
    };
    family(filter, "Filter");
    family(action, "Action");
    family(criteria, "Criteria");
    family(task, "Task");
    return ok;
  }
  void Free() {
    if (module != nullptr) ksp::FreeLibrary(module);
    module = nullptr;
  }
};

// Fills a text field (cut to fit).
template <size_t N>
void Put(char (&field)[N], const std::string& value) {
  const size_t n = value.size() < N ? value.size() : N - 1;
  value.copy(field, n);
  field[n] = '\0';
}

struct Where {
  std::string postoffice;
  std::string mailbox;
};

template <typename Rec>
void PutScope(Rec& r, const Where& where) {
  Put(r.Postoffice, where.postoffice);
  Put(r.Mailbox, where.mailbox);
}

// A filter with its columns in line order.
inline FilterRecord Filter(const Where& where, const std::string& c1, int32_t c2 = 0,
                           const std::string& c3 = "", const std::string& c4 = "",
                           const std::string& c5 = "", const std::string& c6 = "") {
  FilterRecord r{};
  PutScope(r, where);
  Put(r.Column1, c1);
  r.Column2 = c2;
  Put(r.Column3, c3);
  Put(r.Column4, c4);
  Put(r.Column5, c5);
  Put(r.Column6, c6);
  return r;
}

inline FilterActionRecord Action(const Where& where, const std::string& c1, int32_t c2 = 0,
                                 const std::string& c3 = "", const std::string& c4 = "",
                                 const std::string& c5 = "", const std::string& c6 = "") {
  FilterActionRecord r{};
  PutScope(r, where);
  Put(r.Column1, c1);
  r.Column2 = c2;
  Put(r.Column3, c3);
  Put(r.Column4, c4);
  Put(r.Column5, c5);
  Put(r.Column6, c6);
  return r;
}

inline CriteriaRecord Criteria(const Where& where, const std::string& id, int32_t c1 = 0,
                               const std::string& c2 = "", const std::string& c3 = "",
                               const std::string& c4 = "", const std::string& c5 = "",
                               int32_t c6 = 0) {
  CriteriaRecord r{};
  PutScope(r, where);
  Put(r.CriteriaID, id);
  r.Column1 = c1;
  Put(r.Column2, c2);
  Put(r.Column3, c3);
  Put(r.Column4, c4);
  Put(r.Column5, c5);
  r.Column6 = c6;
  return r;
}

inline TaskRecord Task(const Where& where, const std::string& id, int32_t c1 = 0,
                       const std::string& c2 = "", const std::string& c3 = "",
                       const std::string& c4 = "", const std::string& c5 = "") {
  TaskRecord r{};
  PutScope(r, where);
  Put(r.TaskID, id);
  r.Column1 = c1;
  Put(r.Column2, c2);
  Put(r.Column3, c3);
  Put(r.Column4, c4);
  Put(r.Column5, c5);
  return r;
}

}  // namespace filtertdprov_test
