// Modules that export the same names and carry their own copies of the
// foundation, loaded into one process through the loader: each keeps its own
// identity and state, none binds to another's copy, and each exports exactly
// the names of its version script.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "ks_test_env.h"
#include "ksp/loader.h"

namespace {

// Both tests use this path for the three modules, built into the lib64 folder of the build
// directory.
std::string ModulePath(const std::string& name) {
  return kstest::BuildDir() + "/lib64/" + name + ".so";
}

// One module's expected title and extension, which are compared with strcmp after each copy;
// module stays null until the first loop of the test loads it.
struct Loaded {
  const char* name;
  const char* title;
  const char* extension;
  ksp::Module module = nullptr;
};

template <typename Fn>
Fn Export(ksp::Module m, const char* name) {
  return reinterpret_cast<Fn>(ksp::GetProcAddress(m, name));
}

TEST(Isolation, ModulesKeepTheirOwnIdentityAndState) {
  kstest::TestEnv env;
  std::array<Loaded, 3> mods = {{{"isoalpha", "Alpha Test Module", "ALP"},
                                 {"isobeta", "Beta Test Module", "BET"},
                                 {"isogamma", "", "KSD"}}};  // gamma states no identity
  for (Loaded& m : mods) {
    m.module = ksp::LoadLibrary(ModulePath(m.name));
    ASSERT_NE(m.module, nullptr) << m.name << ": " << ksp::LoadErrorDetail();
  }
  // Each module's state is set here but read back only after all three are set, so one shared copy
  // would return the last value, 102, from every module.
  for (size_t i = 0; i < mods.size(); ++i) {
    const Loaded& m = mods[i];
    SCOPED_TRACE(m.name);
    auto title = Export<int (*)(char*, int)>(m.module, "TestTitle");
    auto extension = Export<int (*)(char*, int)>(m.module, "TestExtension");
    auto selfMatches = Export<int (*)(const void*)>(m.module, "TestSelfMatches");
    auto setState = Export<int (*)(int)>(m.module, "TestSetState");
    ASSERT_TRUE(title && extension && selfMatches && setState);
    // Same names, different functions.
    if (i > 0) {
      EXPECT_NE(reinterpret_cast<void*>(title), ksp::GetProcAddress(mods[0].module, "TestTitle"));
    }
    char buf[64];
    ASSERT_EQ(title(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, m.title);
    ASSERT_EQ(extension(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, m.extension);
    // Each module must recognise only its own handle: for isobeta, the isoalpha and isogamma
    // handles give 0 and its own gives 1.
    for (const Loaded& other : mods) {
      EXPECT_EQ(selfMatches(other.module), &other == &m ? 1 : 0) << "against " << other.name;
    }
    setState(100 + static_cast<int>(i));
  }
  for (size_t i = 0; i < mods.size(); ++i) {
    auto getState = Export<int (*)()>(mods[i].module, "TestGetState");
    EXPECT_EQ(getState(), 100 + static_cast<int>(i)) << mods[i].name;
  }
  for (Loaded& m : mods) EXPECT_TRUE(ksp::FreeLibrary(m.module));
}

// The version script's global names.
std::set<std::string> ScriptExports(const std::string& mapFile) {
  std::ifstream in(mapFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // The 7 skipped below is the length of "global:", so section runs from just after that marker up
  // to the first "local:".
  size_t global = text.find("global:");
  size_t local = text.find("local:");
  std::string section = text.substr(global + 7, local - global - 7);
  // An identifier followed by ';' counts as a name, so "global: TestAdd; TestEcho; local: *;"
  // yields {TestAdd, TestEcho}, while the "*;" after local is never reached.
  std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (std::sregex_iterator it(section.begin(), section.end(), name), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::set<std::string> DefinedDynamicSymbols(const std::string& lib) {
  std::set<std::string> names;
  // nm prints lines such as "0000000000001234 T TestAdd"; the text after the last space is kept,
  // and stderr goes into the same stream, so an error message adds words that cannot match the
  // expected set.
  std::string cmd = "nm -D --defined-only '" + lib + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t sp = s.rfind(' ');
    names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
  }
  pclose(p);
  return names;
}

TEST(Isolation, ModulesExportExactlyTheirVersionScript) {
  std::set<std::string> expected =
      ScriptExports(std::string(KS_SOURCE_DIR) + "/tests/isolation/testmod.map");
  // Requiring at least ten names keeps a script that failed to parse from giving a small or empty
  // set that a broken module could still equal.
  ASSERT_GE(expected.size(), 10u);
  for (const char* name : {"isoalpha", "isobeta", "isogamma"}) {
    EXPECT_EQ(DefinedDynamicSymbols(ModulePath(name)), expected) << name;
  }
}

}  // namespace
