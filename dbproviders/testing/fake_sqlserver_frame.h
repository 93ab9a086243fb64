// Test support: the frame started as the directory family's provider on the
// fake ODBC driver's "SQLServer" data source ("DSN=kdb"), so statement texts
// can be checked without a server. Stop it with dbframe::StopProvider().
#pragma once
#include <string>

#include "dbframe/frame.h"
#include "ks/module.h"
#include "ks/registry_names.h"
#include "ksodbc/settings.h"
#include "ksp/registry.h"

inline void StartFrameOnFakeSqlServer() {
  const std::string key = ks::kDirectoryFamilyKey;
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour)
      .SetString(ks::kVarCurrentProvider, "SQLServer");
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key + "\\SQLServer", ks::kRegistryFlavour)
      .SetString(ks::odbc::kVarDataSource, "DSN=kdb");
  dbframe::StartProvider(key.c_str());
}
