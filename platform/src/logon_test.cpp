#include "ksp/logon.h"

#include <gtest/gtest.h>

#include "ks_test_env.h"
#include "ks_test_pam.h"
#include "ksp/fault.h"

namespace {

class NetworkLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pam_.AddUser("bob@SALES", "s3cret");
    pam_.AddUser("amy", "pw");
    ASSERT_TRUE(pam_.WriteUsers());
    pam_.Service("kestrum", pam_.UserDbStack());
    pam_.Service("denied", "auth required pam_permit.so\naccount required pam_deny.so\n");
    pam_.Service("broken",
                 "auth required pam_exec.so quiet /bin/false\naccount required pam_permit.so\n");
    pam_.Service("nobody", "auth required pam_deny.so\naccount required pam_permit.so\n");
  }
  uint32_t Logon(const char* service, const char* identity, const char* password) {
    return ksp::NetworkLogon(service, pam_.dir().c_str(), identity, password);
  }
  kstest::TestEnv env_;
  kstest::pam::Config pam_{env_.path("pam")};
};

TEST_F(NetworkLogonTest, PamResultsBecomeWindowsCodes) {
  struct Case {
    const char* service;
    const char* identity;
    const char* password;
    uint32_t code;
  } cases[] = {
      {"kestrum", "bob@SALES", "s3cret", 0},
      {"kestrum", "amy", "pw", 0},
      {"kestrum", "bob@SALES", "wrong", 1326},
      {"kestrum", "bob@SALES", "", 1326},  // an empty password never passes
      {"kestrum", "bob", "s3cret", 1326},  // the domain is part of the identity
      {"kestrum", "bob@OTHER", "s3cret", 1326},
      {"kestrum", "nobody", "x", 1326},
      {"nobody", "amy", "pw", 1326},           // pam_deny refuses authentication
      {"denied", "amy", "pw", 1326},           // the account check refuses too
      {"broken", "amy", "pw", 4},              // PAM_SYSTEM_ERR is passed on as it is
      {"missing-service", "amy", "pw", 1326},  // unknown services fall back to "other", or refuse
  };
  for (const Case& c : cases) {
    const uint32_t code = Logon(c.service, c.identity, c.password);
    if (std::string(c.service) == "missing-service") {
      EXPECT_NE(code, 0u) << c.service;
      continue;
    }
    EXPECT_EQ(code, c.code) << c.service << " " << c.identity << " " << c.password;
  }
}

TEST_F(NetworkLogonTest, UnusableArgumentsAndInjectedFaults) {
  EXPECT_EQ(Logon("kestrum", "", "pw"), 1326u);
  EXPECT_EQ(ksp::NetworkLogon("kestrum", pam_.dir().c_str(), nullptr, "pw"), 1326u);
  EXPECT_EQ(ksp::NetworkLogon("", pam_.dir().c_str(), "amy", "pw"), 1326u);
  ksp::fault::Arm(ksp::fault::Op::kLogon, 1, 1311);
  EXPECT_EQ(Logon("kestrum", "amy", "pw"), 1311u);
  EXPECT_EQ(Logon("kestrum", "amy", "pw"), 0u);  // the fault disarmed itself
}

}  // namespace

// libpam keeps a little memory when a service cannot be started; not this
// system's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }
