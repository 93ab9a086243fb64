// The service-access check against the optprov stand-in and its variants.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ks/module.h"
#include "ksservices/service_access.h"
#include "ks_test_env.h"
#include "ks_test_optprov.h"
#include "ksp/registry.h"

namespace {

// Fixture: each test points the options file and the optprov journal into its own test
// environment, so a journal file existing means optprov was loaded and asked.
class ServiceAccess : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_OPTIONS_FILE", env_.path("options.txt").c_str(), 1);
    setenv("KESTRUM_OPTPROV_JOURNAL", env_.path("journal.txt").c_str(), 1);
    // Rows are tab-separated; the ON/jo row gives mailbox jo of ON its own 0, so the cases below
    // deny jo while ann keeps ON's 1.
    kstest::WriteFile(env_.path("options.txt"),
                      "1\tOFF\tAntivirus\t0\n"
                      "1\tON\tAntivirus\t1\n"
                      "1\tWORD\tAntivirus\tyes\n"
                      "1\tNUMBER\tAntivirus\t7abc\n"
                      "2\tON/jo\tAntivirus\t0\n");
    kstest::UseOptprovVariant("");
  }
  // Writes the "Check Service Access" DWORD; only 1 turns the check on, so 2 still allows
  // everything.
  void SetCheck(uint32_t value) {
    ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, std::string(ks::kProductRoot) + "\\System",
                          ks::kRegistryFlavour)
        .SetDword("Check Service Access", value);
  }
  bool OptprovWasCalled() { return std::filesystem::exists(env_.path("journal.txt")); }

  kstest::TestEnv env_;
};

TEST_F(ServiceAccess, CheckOffAllowsWithoutLoadingOptprov) {
  // With the check unset even OFF, whose option is 0, is allowed, and optprov is never loaded.
  EXPECT_EQ(HasAccessToService("OFF", nullptr, "Antivirus"), 1);
  SetCheck(2);
  EXPECT_EQ(HasAccessToService("OFF", nullptr, "Antivirus"), 1);
  EXPECT_FALSE(OptprovWasCalled());
}

TEST_F(ServiceAccess, OptionValuesDecide) {
  SetCheck(1);
  struct Case {
    const char* postoffice;
    const char* mailbox;
    int access;
  } cases[] = {
      {"OFF", nullptr, 0},   {"ON", nullptr, 1}, {"WORD", nullptr, 0}, {"NUMBER", nullptr, 1},
      {"UNSET", nullptr, 1}, {"ON", "", 1},      {"ON", "jo", 0},      {"ON", "ann", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasAccessToService(c.postoffice, c.mailbox, "Antivirus"), c.access)
        << c.postoffice << "/" << (c.mailbox ? c.mailbox : "(none)");
  }
  EXPECT_EQ(GetOptionFromProvider("NUMBER", nullptr, "Antivirus"), 7);
}

TEST_F(ServiceAccess, MissingOptprovOrGetOptionDenies) {
  SetCheck(1);
  // An empty application directory makes the optprov load fail, which denies and prints the denial
  // line.
  std::filesystem::create_directories(env_.path("empty"));
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot, ks::kRegistryFlavour)
      .SetString("Application Directory", env_.path("empty"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(HasAccessToService("ON", nullptr, "Antivirus"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unable to Load Provider DLL - Assumed denial\n");
  // The noget variant loads but lacks GetOption, which also denies.
  kstest::UseOptprovVariant("noget");
  EXPECT_EQ(HasAccessToService("ON", nullptr, "Antivirus"), 0);
}

TEST_F(ServiceAccess, ExceptionsAreReportedAndThrownOn) {
  SetCheck(1);
  kstest::UseOptprovVariant("throws");
  // The exception is thrown on. The first event is GetOptionFromProvider's report naming the unit
  // and line, and the last comes from HasAccessToService.
  EXPECT_ANY_THROW(HasAccessToService("ON", nullptr, "ThrowStd"));
  const std::vector<std::string> events = env_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(
      events.front().find("GetOptionFromProvider handled an exception; session will be dropped."),
      std::string::npos);
  EXPECT_NE(events.front().find("..\\\\SERVICES\\\\Library\\\\LIBServiceAccess, line 219"),
            std::string::npos)
      << events.front();
  EXPECT_NE(events.back().find("HasAccessToService"), std::string::npos);
}

// Each check holds its own optprov handle, so across 8 threads × 50 rounds no check sees the
// library freed under it; any wrong answer counts.
TEST_F(ServiceAccess, ConcurrentChecksEachHoldTheirOwnLoad) {
  SetCheck(1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (HasAccessToService("OFF", nullptr, "Antivirus") != 0) ++wrong;
        if (HasAccessToService("ON", nullptr, "Antivirus") != 1) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
