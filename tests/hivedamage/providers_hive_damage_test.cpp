// The data providers and the installer library, each run in a fresh process
// (kshost) on a registry hive damaged in one of the ways a disk, an editor or
// an administrator damages it. A hive that cannot be read is never taken for
// an empty one: the database providers open no connection (a credential
// check is refused, no row is added or removed), the table-file provider makes
// no table under a folder taken by default, the installer library answers no
// key; each provider says so in the event log beside the platform's report of
// the hive. The undamaged row proves that the same setup checks, adds and
// removes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "damage.h"
#include "ks_test_db.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"

namespace {

namespace fs = std::filesystem;
using hivedamage::Count;
using hivedamage::Damage;
using hivedamage::kNobody;
using hivedamage::Name;
using hivedamage::ProcessRun;
using hivedamage::Spawn;
using kstest::reg::kProductRoot;
using kstest::reg::SetDword;
using kstest::reg::SetString;

class ProvidersHiveDamage : public testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (GetParam() == Damage::kUnreadable && geteuid() != 0)
      GTEST_SKIP() << "needs root to run the modules as another account";
    KS_REQUIRE_DB();
    // Files the modules use, where the other account may reach them too.
    char shared[] = "/tmp/kstest-provhive-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    shared_ = shared;
    chmod(shared_.c_str(), 0777);
    config_ = shared_ + "/config";
    fs::create_directory(config_);
    chmod(config_.c_str(), 0777);
    events_ = shared_ + "/events.log";
    setenv("KESTRUM_EVENT_LOG", events_.c_str(), 1);

    db_ = std::make_unique<kstest::db::ScratchDatabase>(env_);
    ASSERT_TRUE(db_->ok());
    const std::string root = kProductRoot;
    SetString(root, "Configuration Directory", config_);
    SetString(root + "\\CONNECTORS\\SF", "Mail Root Directory", shared_ + "/mail");
    SetDword(root + "\\Providers", "Connection Mode", 1);
    for (const char* family :
         {"\\Providers\\Authentication", "\\Connectors\\POP\\Providers\\Configuration"}) {
      SetString(root + family, "Current Provider", "MySQL");
      SetString(root + family + "\\MySQL", "Data Source", db_->connectionString());
    }
    SetString(root + "\\Providers\\Authentication", "Encryption Key", "a key of the test");
    // A login and a POP account, stored while the hive is sound.
    for (const std::string& seed :
         {"load " + Lib("logindbprov.so") +
              "\ncall logindbprov LoginAdd LoginRecord{UserName=alice;Password=secret}\nexpect 1\n",
          "load " + Lib("popretrdbprov.so") +
              "\ncall popretrdbprov POPRetreiverAdd "
              "POPRetreiverRecord{Status=1;LocalPostoffice=SALES;LocalMailbox=bob;MailServer=pop;"
              "Port=110;LeaveOnServer=1;UserName=bob-remote;Password=pw;CheckEvery=10}\n"
              "expect 1\n"}) {
      const ProcessRun run = Kshost(seed, 0);
      ASSERT_EQ(run.status, 0) << run.out;
    }
  }
  void TearDown() override {
    unsetenv("KESTRUM_EVENT_LOG");
    db_.reset();
    if (!shared_.empty()) fs::remove_all(shared_);
  }

  uid_t Account() const { return GetParam() == Damage::kUnreadable ? kNobody : 0; }
  std::string Lib(const std::string& name) const { return kstest::BuildDir() + "/lib64/" + name; }
  ProcessRun Kshost(const std::string& script, uid_t account) {
    return Spawn(shared_, {kstest::BuildDir() + "/bin/kshost", "-"}, script, account);
  }
  std::string Rows(const std::string& table) {
    const auto rows = db_->Query("SELECT COUNT(*) FROM " + table);
    return rows.empty() ? "?" : rows[0][0];
  }

  kstest::TestEnv env_;
  std::unique_ptr<kstest::db::ScratchDatabase> db_;
  std::string shared_, config_, events_;
};

TEST_P(ProvidersHiveDamage, NoProviderRunsOnDefaults) {
  const bool damaged = GetParam() != Damage::kNone;
  std::string why;
  ASSERT_TRUE(hivedamage::DamageHive(env_.path("hklm.db"), GetParam(), &why)) << why;

  // logindbprov: the credential check, then a new login.
  const ProcessRun login =
      Kshost("load " + Lib("logindbprov.so") +
                 "\ncall logindbprov LoginGet LoginRecord{UserName=alice;Password=secret}\n"
                 "call logindbprov LoginAdd LoginRecord{UserName=carol;Password=x}\n",
             Account());
  // popretrdbprov: the account and its tracking files go.
  const ProcessRun pop =
      Kshost("load " + Lib("popretrdbprov.so") +
                 "\ncall popretrdbprov POPRetreiverRemove "
                 "POPRetreiverRecord{LocalPostoffice=SALES;LocalMailbox=bob;Port=-1}\n",
             Account());
  // potdprov: a postoffice table under the configuration directory.
  const ProcessRun potd = Kshost("load " + Lib("potdprov.so") +
                                     "\ncall potdprov PostofficeAdd "
                                     "PostofficeRecord{Name=Sales;Status=1;Account=SALES}\n",
                                 Account());
  // setupaid: a key that exists in the sound hive.
  const ProcessRun setup = Kshost("load " + kstest::BuildDir() + "/lib/setupaid.so" +
                                      "\ncall setupaid RegistryKeyExists "
                                      "str:SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\n",
                                  Account());
  const std::string events = kstest::ReadFile(events_);

  if (!damaged) {
    EXPECT_NE(login.out.find("LoginGet -> 1"), std::string::npos) << login.out;
    EXPECT_NE(login.out.find("LoginAdd -> 1"), std::string::npos) << login.out;
    EXPECT_EQ(Rows("AUTH"), "2");
    EXPECT_NE(pop.out.find("POPRetreiverRemove -> 1"), std::string::npos) << pop.out;
    EXPECT_EQ(Rows("POPC"), "0");
    EXPECT_NE(potd.out.find("PostofficeAdd -> 1"), std::string::npos) << potd.out;
    EXPECT_TRUE(fs::exists(config_ + "/POSTOFFICE.TAB"));
    EXPECT_NE(setup.out.find("RegistryKeyExists -> 1"), std::string::npos) << setup.out;
    EXPECT_EQ(events.find("could not be read"), std::string::npos) << events;
    return;
  }
  // No credential is accepted and no row is written or removed: the
  // providers never reached the database.
  EXPECT_NE(login.out.find("LoginGet -> -1"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("LoginAdd -> 0"), std::string::npos) << login.out;
  EXPECT_EQ(Rows("AUTH"), "1");
  EXPECT_NE(pop.out.find("POPRetreiverRemove -> 0"), std::string::npos) << pop.out;
  EXPECT_EQ(Rows("POPC"), "1");
  // No table anywhere: neither in the configured folder nor at a default one.
  EXPECT_NE(potd.out.find("PostofficeAdd -> 0"), std::string::npos) << potd.out;
  EXPECT_TRUE(fs::is_empty(config_));
  EXPECT_FALSE(fs::exists("/POSTOFFICE.TAB"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "POSTOFFICE.TAB"));
  EXPECT_NE(setup.out.find("RegistryKeyExists -> 0"), std::string::npos) << setup.out;
  // Each provider says why, once per process, beside the platform's report.
  EXPECT_EQ(Count(events, "The database provider's settings could not be read"), 2u) << events;
  EXPECT_EQ(Count(events, "The configuration directory could not be read from the registry"), 1u)
      << events;
  EXPECT_EQ(Count(events, "The registry hive HKEY_LOCAL_MACHINE (" + env_.path("hklm.db") +
                              ") cannot be read"),
            4u)
      << events;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProvidersHiveDamage,
                         testing::Values(Damage::kNone, Damage::kIndexPage, Damage::kHeader,
                                         Damage::kEmptyFile, Damage::kFolder, Damage::kUnreadable,
                                         Damage::kAbsent, Damage::kDanglingLink, Damage::kFifo,
                                         Damage::kCutShort),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
