// For tests and tools: filtertdprov.so loaded through the platform loader from
// the build tree, with its exports looked up by name, and records made from
// texts.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

#include "ks/module.h"
#include "ks/records_filter.h"
#include "ks_test_module.h"
#include "ks_test_records.h"
#include "ks_test_registry.h"

namespace filtertdprov_test {

// The registry settings the module reads when it loads.
using kstest::reg::SetConfigurationDirectory;
using kstest::reg::SetProviderSetting;

inline std::string ModulePath(const std::string& buildDir) {
  return buildDir + "/lib64/filtertdprov.so";
}

// The six calls of one record family.
template <typename Rec>
struct Family {
  using One = int (*)(Rec*);
  using Two = int (*)(Rec*, Rec*);
  One Add, Get, Remove, FindFirst, FindNext;
  Two Edit;
};

struct Api : kstest::LoadedModule {
  Family<FilterRecord> filter{};
  Family<FilterActionRecord> action{};
  Family<CriteriaRecord> criteria{};
  Family<TaskRecord> task{};

  // Loads the module; false when it or one of its exports is missing.
  bool Load(const std::string& path) {
    if (!Open(path)) return false;
    auto family = [&](auto& f, const std::string& kind) {
      Get(f.Add, kind + "Add");
      Get(f.Get, kind + "Get");
      Get(f.Edit, kind + "Edit");
      Get(f.Remove, kind + "Remove");
      Get(f.FindFirst, kind + "FindFirst");
      Get(f.FindNext, kind + "FindNext");
    };
    family(filter, "Filter");
    family(action, "Action");
    family(criteria, "Criteria");
    family(task, "Task");
    return ok();
  }
};

// Fills a text field (cut to fit).
using kstest::Put;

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
