// The configuration front-ends and the remote administration client, each run
// in a fresh kshost on a registry hive damaged in one of the ways a disk, an
// editor or an administrator damages it. Settings that cannot be read are not
// defaults: poprov and dirprov refuse to load, the provider binding loads no
// provider in place of one it could not read, and a front-end whose remote
// settings (the user's hive) cannot be read serves the call neither remotely
// nor from the local store. Each says so in the event log with the hive's own
// error. The undamaged row proves that the same setup adds a postoffice with
// its folders, loads dirprov and reaches the remote host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "admin_peer.h"
#include "damage.h"
#include "ks/module.h"
#include "ks/registry_names.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
using hivedamage::Count;
using hivedamage::Damage;
using hivedamage::kNobody;
using hivedamage::Name;
using hivedamage::ProcessRun;
using hivedamage::Spawn;

ksp::reg::Key Make(ksp::reg::Hive hive, const std::string& path) {
  return ksp::reg::Key::Create(hive, path, ks::kRegistryFlavour);
}

// A TCP listener on the loopback that takes every connection and closes it
// at once (so a client's login fails without waiting for a time-out), and
// counts them.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class FrontendsHiveDamage : public testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    if (GetParam() == Damage::kUnreadable && geteuid() != 0)
      GTEST_SKIP() << "needs root to run the modules as another account";
    // Folders the modules use, where the other account may reach them too.
    char shared[] = "/tmp/kstest-fe-hive-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    shared_ = shared;
    chmod(shared_.c_str(), 0777);
    for (const char* sub : {"mail", "config", "config/POSTOFFICES"}) {
      fs::create_directories(shared_ + "/" + sub);
      chmod((shared_ + "/" + sub).c_str(), 0777);
    }
    events_ = shared_ + "/events.log";
    setenv("KESTRUM_EVENT_LOG", events_.c_str(), 1);

    // poprov on the tab-delimited tables; smtpprov's "Mock" provider is a
    // library without SMTP calls (only its load is looked at).
    WriteServer("mail");
    using ksp::reg::Hive;
    ASSERT_EQ(Make(Hive::kLocalMachine, std::string(ks::kSmtpFamilyKey) + "\\Mock")
                  .SetString("Provider DLL", "potdprov.dll"),
              0u);
    // dirprov with its sinks on and none listed.
    ASSERT_EQ(Make(Hive::kLocalMachine, std::string(ks::kDirectoryFamilyKey) + "\\Sinks")
                  .SetDword("Sinks Enabled", 1),
              0u);
  }
  void TearDown() override {
    unsetenv("KESTRUM_EVENT_LOG");
    if (!shared_.empty()) fs::remove_all(shared_);
  }

  std::string Dir(const std::string& sub) const { return shared_ + "/" + sub; }
  // A server's settings in the hive KESTRUM_REGISTRY names: the build's
  // modules, the shared configuration folder, the mail root folder mail, and
  // the postoffices on the tab-delimited tables.
  void WriteServer(const std::string& mail) {
    using ksp::reg::Hive;
    const std::string root = ks::kProductRoot;
    EXPECT_EQ(Make(Hive::kLocalMachine, root)
                  .SetString("Application Directory", kstest::BuildDir() + "/lib"),
              0u);
    EXPECT_EQ(Make(Hive::kLocalMachine, root).SetString("Configuration Directory", Dir("config")),
              0u);
    EXPECT_EQ(Make(Hive::kLocalMachine, ks::kMailConnectorKey)
                  .SetString("Mail Root Directory", Dir(mail)),
              0u);
    EXPECT_EQ(Make(Hive::kLocalMachine, ks::kPostofficeFamilyKey)
                  .SetString("Current Provider", "TabDelimited"),
              0u);
    EXPECT_EQ(Make(Hive::kLocalMachine, std::string(ks::kPostofficeFamilyKey) + "\\TabDelimited")
                  .SetString("Provider DLL", "potdprov.dll"),
              0u);
  }
  bool damaged() const { return GetParam() != Damage::kNone; }
  uid_t Account() const { return GetParam() == Damage::kUnreadable ? kNobody : 0; }

  void DamageHive(const std::string& hive) {
    std::string why;
    ASSERT_TRUE(hivedamage::DamageHive(env_.path(hive), GetParam(), &why)) << why;
  }

  ProcessRun Kshost(const std::string& script) {
    return Spawn(shared_, {kstest::BuildDir() + "/bin/kshost", "-"}, script, Account());
  }
  static std::string Lib(const std::string& name) { return kstest::BuildDir() + "/lib64/" + name; }

  // The platform's report of the hive, and the module's own.
  std::string HiveReport(const char* name, const std::string& file) const {
    return "The registry hive " + std::string(name) + " (" + env_.path(file) + ") cannot be read";
  }

  kstest::TestEnv env_;
  std::string shared_, events_;
};

constexpr char kAddSales[] =
    "\ncall poprov PostofficeAdd PostofficeRecord{Name=Sales;Account=SALES;Status=1}\n";

// The machine's hive: poprov, dirprov and smtpprov's provider binding.
TEST_P(FrontendsHiveDamage, FrontEndsNeverRunOnSettingsTheyCouldNotRead) {
  DamageHive("hklm.db");
  const ProcessRun poprov = Kshost("load " + Lib("poprov.so") + kAddSales);
  const ProcessRun dirprov = Kshost("load " + Lib("dirprov.so") + "\n");
  // A provider chosen by name: its library and folder are still read.
  const ProcessRun smtpprov = Kshost("load " + Lib("smtpprov.so") +
                                     "\ncall smtpprov SelectProvider str:Mock"
                                     "\ncall smtpprov SMTPDomainGet SMTPDomainRecord{}\n");
  const std::string events = kstest::ReadFile(events_);

  if (!damaged()) {
    EXPECT_EQ(poprov.status, 0) << poprov.out;
    EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 1"), std::string::npos) << poprov.out;
    EXPECT_TRUE(fs::is_directory(Dir("mail/SALES/MAILROOT")));
    EXPECT_EQ(dirprov.status, 0) << dirprov.out;
    EXPECT_NE(smtpprov.out.find("smtpprov.SMTPDomainGet -> 0"), std::string::npos) << smtpprov.out;
    EXPECT_EQ(events.find("could not be read"), std::string::npos) << events;
    EXPECT_EQ(events.find("Load Library"), std::string::npos) << events;
    return;
  }
  const std::string error = hivedamage::Status(GetParam());
  // poprov: not loaded, so nothing served and no folder under any root.
  EXPECT_EQ(poprov.status, 2) << poprov.out;
  EXPECT_EQ(poprov.out.find("PostofficeAdd ->"), std::string::npos) << poprov.out;
  EXPECT_TRUE(fs::is_empty(Dir("mail")));
  EXPECT_EQ(Count(events,
                  "The postoffice provider's settings could not be read from the "
                  "registry. Error: " +
                      error + ". The module was not loaded."),
            1u)
      << events;
  // dirprov: not loaded.
  EXPECT_EQ(dirprov.status, 2) << dirprov.out;
  EXPECT_EQ(Count(events,
                  "The directory provider's sink settings could not be read from the "
                  "registry. Error: " +
                      error),
            1u)
      << events;
  // smtpprov: no provider loaded in place of the one it could not read, and
  // the report gives the hive's error. (The other account cannot read the
  // user's hive either: the call stops before, at "local or remote?".)
  EXPECT_NE(smtpprov.out.find("smtpprov.SMTPDomainGet -> 0"), std::string::npos) << smtpprov.out;
  EXPECT_EQ(Count(events, GetParam() == Damage::kUnreadable
                              ? "The call was made neither remotely nor locally."
                              : ") Failed. Error: " + error),
            1u)
      << events;
  // The platform names the hive once in each of the three processes.
  EXPECT_EQ(Count(events, HiveReport("HKEY_LOCAL_MACHINE", "hklm.db")), 3u) << events;
}

// The user's hive: the remote administration client of every front-end. With
// a remote host to be used, a hive that cannot be read serves the call
// nowhere: not from the local store, whose provider and folders are at hand.
TEST_P(FrontendsHiveDamage, RemoteSettingsThatCannotBeReadServeTheCallNowhere) {
  Listener remote;
  ASSERT_NE(remote.port(), 0);
  using ksp::reg::Hive;
  const std::string admin = std::string(ks::kProductRoot) + "\\Administration";
  ASSERT_EQ(Make(Hive::kCurrentUser, admin).SetDword("ForceDefaultHost", 1), 0u);
  ASSERT_EQ(Make(Hive::kCurrentUser, admin + "\\Hosts\\Default").SetString("Address", "127.0.0.1"),
            0u);
  ASSERT_EQ(Make(Hive::kCurrentUser, admin + "\\Hosts\\Default")
                .SetDword("Port", static_cast<uint32_t>(remote.port())),
            0u);
  DamageHive("hkcu.db");
  const ProcessRun poprov = Kshost("load " + Lib("poprov.so") + kAddSales);
  const std::string events = kstest::ReadFile(events_);

  if (GetParam() == Damage::kAbsent) {
    // A user's hive that was never made holds no settings: no remote host,
    // so the call is served by the local store.
    EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 1"), std::string::npos) << poprov.out;
    EXPECT_EQ(remote.connections(), 0);
    EXPECT_EQ(events.find("could not be read"), std::string::npos) << events;
    return;
  }
  // Never served locally: no postoffice folder.
  EXPECT_TRUE(fs::is_empty(Dir("mail")));
  if (!damaged()) {
    // The remote host was asked (it hung up: the call failed there).
    EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 0"), std::string::npos) << poprov.out;
    EXPECT_GE(remote.connections(), 1);
    EXPECT_EQ(events.find("could not be read"), std::string::npos) << events;
    return;
  }
  EXPECT_EQ(remote.connections(), 0);
  if (GetParam() == Damage::kUnreadable) {
    // The other account cannot read the machine's hive either: poprov is
    // not loaded at all.
    EXPECT_EQ(poprov.status, 2) << poprov.out;
    return;
  }
  EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 0"), std::string::npos) << poprov.out;
  // (The event log writes a backslash as two.)
  EXPECT_EQ(Count(events,
                  "Administration could not be read from the registry. Error: 1009. The "
                  "call was made neither remotely nor locally."),
            1u)
      << events;
  EXPECT_EQ(Count(events, HiveReport("HKEY_CURRENT_USER", "hkcu.db")), 1u) << events;
}

// The remote administration peer: its own machine hive names the folder of
// the front-ends it loads for its clients. One it could not read loads none
// (never one relative to its working folder): the client's call fails, with
// the peer's event, and is not served by the client's local store either.
// (The peer runs as this account: the row of another account is the machine
// hive's row above.)
TEST_P(FrontendsHiveDamage, TheAdministrationPeerLoadsNoFrontEndFromAHiveItCouldNotRead) {
  if (GetParam() == Damage::kUnreadable) GTEST_SKIP() << "the peer runs as this account";
  const std::string peerDir = env_.path("peer");
  const std::string peerHive = peerDir + "/hklm.db";
  fs::create_directories(peerDir);
  fs::create_directories(Dir("peer-mail"));
  {
    // The peer's settings, written through the variable that names the hive.
    setenv("KESTRUM_REGISTRY", peerHive.c_str(), 1);
    ASSERT_EQ(ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine), 0u);
    WriteServer("peer-mail");
    setenv("KESTRUM_REGISTRY", env_.path("hklm.db").c_str(), 1);
  }
  std::string why;
  ASSERT_TRUE(hivedamage::DamageHive(peerHive, GetParam(), &why)) << why;
  kstest::AdminPeer peer(peerDir, peerHive);
  ASSERT_GT(peer.port(), 0);
  using ksp::reg::Hive;
  const std::string admin = std::string(ks::kProductRoot) + "\\Administration";
  ASSERT_EQ(Make(Hive::kCurrentUser, admin).SetDword("ForceDefaultHost", 1), 0u);
  const ksp::reg::Key host = Make(Hive::kCurrentUser, admin + "\\Hosts\\Default");
  ASSERT_EQ(host.SetString("Address", "127.0.0.1"), 0u);
  ASSERT_EQ(host.SetDword("Port", static_cast<uint32_t>(peer.port())), 0u);
  ASSERT_EQ(host.SetString("Credentials", "s3cret"), 0u);

  const ProcessRun poprov = Kshost("load " + Lib("poprov.so") + kAddSales);
  const std::string peerEvents = kstest::ReadFile(peerDir + "/events.log");
  EXPECT_TRUE(fs::is_empty(Dir("mail")));  // never the local store
  if (!damaged()) {
    EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 1"), std::string::npos) << poprov.out;
    EXPECT_EQ(peer.Count("LOAD poprov.DLL -> SUCCESS"), 1u);
    EXPECT_TRUE(fs::is_directory(Dir("peer-mail/SALES/MAILROOT")));
    return;
  }
  EXPECT_NE(poprov.out.find("poprov.PostofficeAdd -> 0"), std::string::npos) << poprov.out;
  EXPECT_GE(peer.Count("LOAD poprov.DLL -> FAILURE"), 1u);
  EXPECT_TRUE(fs::is_empty(Dir("peer-mail")));
  EXPECT_NE(peerEvents.find(
                "could not be read from the registry. Error: " + hivedamage::Status(GetParam()) +
                ". The front-end poprov.DLL was not loaded."),
            std::string::npos)
      << peerEvents;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrontendsHiveDamage,
                         testing::Values(Damage::kNone, Damage::kIndexPage, Damage::kHeader,
                                         Damage::kEmptyFile, Damage::kFolder, Damage::kUnreadable,
                                         Damage::kAbsent, Damage::kDanglingLink, Damage::kFifo,
                                         Damage::kCutShort),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
