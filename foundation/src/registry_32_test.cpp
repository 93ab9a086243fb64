// Registry readers of the 32-bit flavour: the same key as the 64-bit flavour
// through the registry's own redirection, and no "64" suffix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ks/module.h"
#include "ks/registry.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

static_assert(ks::kIs32BitFlavour, "built against the 32-bit flavour");

// Make always writes through the 64-bit flavour, whatever this build is, so the tests can seed the
// Wow6432Node key and the short key as two separate places.
Key Make(const std::string& path) { return Key::Create(Hive::kLocalMachine, path, Flavour::k64); }

TEST(RegistryFlavour32, ReadsTheSameKeyAsThe64BitFlavour) {
  kstest::TestEnv env;
  const Key view32 = Make("SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum");
  ASSERT_EQ(view32.SetString("Configuration Directory", "/srv/ks"), 0u);
  ASSERT_EQ(view32.SetDword("Port", 32), 0u);
  // The short key gets "wrong" so that a read which landed there, not in Wow6432Node, fails the
  // comparison at 36.
  ASSERT_EQ(Make("SOFTWARE\\Kestrum\\Kestrum").SetString("Configuration Directory", "wrong"), 0u);

  // The short form, the Wow6432Node form and a case-changed spelling all reach the same seeded
  // value.
  for (const char* path : {"SOFTWARE\\Kestrum\\Kestrum", "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum",
                           "software\\wow6432node\\KESTRUM\\Kestrum"}) {
    char dest[32];
    EXPECT_EQ(ReadLocalMachineString(path, "Configuration Directory", dest, sizeof dest), 1)
        << path;
    EXPECT_STREQ(dest, "/srv/ks") << path;
  }
  int32_t port = 0;
  EXPECT_EQ(ReadLocalMachineDword(ks::kProductRoot, "Port", &port), 1);
  EXPECT_EQ(port, 32);
}

TEST(RegistryFlavour32, NormaliseRewritesBackToTheShortForm) {
  char path[1024] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers";
  // In this flavour the rewrite removes "Wow6432Node\\" and returns 1; a second call finds nothing
  // to change and returns 0.
  EXPECT_EQ(NormaliseRegistryPath(path), 1);
  EXPECT_STREQ(path, "Software\\Kestrum\\Kestrum\\Providers");
  EXPECT_EQ(NormaliseRegistryPath(path), 0);
  EXPECT_STREQ(path, "Software\\Kestrum\\Kestrum\\Providers");
}

TEST(RegistryFlavour32, ApplicationDirectoryHasNoSuffix) {
  kstest::TestEnv env;
  char dest[32] = "prev";
  // Even a missing value gives an empty text here, where the 64-bit flavour gives "64".
  EXPECT_EQ(GetApplicationDirectory(dest, sizeof dest), 0);
  EXPECT_STREQ(dest, "");
  ASSERT_EQ(Make("SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum")
                .SetString("Application Directory", "/opt/ks/lib"),
            0u);
  EXPECT_EQ(GetApplicationDirectory(dest, sizeof dest), 1);
  EXPECT_STREQ(dest, "/opt/ks/lib");
}

}  // namespace
