// The table providers' kshost scripts run against a private configuration
// folder ("<test>/config", holding the postoffice folder "SALES"), with the
// modules loaded from the build's library folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ks_test_env.h"
#include "ks_test_kshost.h"
#include "ks_test_registry.h"

namespace kstest {

// The configuration folder of RunTableScript.
inline std::string TableConfigFolder(const TestEnv& env) { return env.path("config"); }

inline RunResult RunTableScript(const TestEnv& env, const char* script) {
  const std::string config = TableConfigFolder(env);
  std::filesystem::create_directories(config + "/POSTOFFICES/SALES");
  reg::SetConfigurationDirectory(config);
  EXPECT_EQ(reg::SetString(reg::kProductRoot, "Application Directory", BuildDir() + "/lib"), 0u);
  return RunKshost(env.root(), script);
}

}  // namespace kstest
