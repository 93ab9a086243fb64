// The 32-bit flavour of the layer finds the same settings: the registry
// redirects its "SOFTWARE\Kestrum" paths into the 32-bit view.
#include <gtest/gtest.h>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksodbc/settings.h"
#include "ksp/registry.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace ks::odbc {
namespace {

// Where the 32-bit view's keys are stored: below the product root as the
// 64-bit view names it.
ksp::reg::Key Stored(const std::string& path) {
  return kstest::reg::LocalMachineKey(std::string(kstest::reg::kProductRoot) + "\\" + path);
}

TEST(OdbcSettings32, ReadsTheSettingsOfThe32BitView) {
  kstest::TestEnv env;
  Stored("Connectors\\SF\\Providers\\Configuration").SetString(kVarCurrentProvider, "MySQL");
  auto sub = Stored("Connectors\\SF\\Providers\\Configuration\\MySQL");
  sub.SetDword(kVarTrustedConnection, 0);
  sub.SetString(kVarDsn, "kdb");
  sub.SetString(kVarUserName, "u");
  sub.SetString(kVarPassword, "p");
  Stored("Providers").SetDword(kVarConnectionMode, 1);
  EXPECT_STREQ(ks::kProvidersKey, "SOFTWARE\\Kestrum\\Kestrum\\Providers");
  char cs[kSettingTextSize], user[kSettingTextSize], password[kSettingTextSize];
  ReadConnectionSettings("SOFTWARE\\Kestrum\\Kestrum\\Connectors\\SF\\Providers\\Configuration", cs,
                         user, password);
  EXPECT_STREQ(cs, "DSN=kdb;UID=u;PWD=p");
  EXPECT_TRUE(IsMySql());
  EXPECT_TRUE(IsPerOperationMode());
}

}  // namespace
}  // namespace ks::odbc
