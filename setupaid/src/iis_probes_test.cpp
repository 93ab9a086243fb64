/*
 * Tests the web-server probes against a metabase XML file and a simulated Windows folder tree in a
 * scratch environment, located through variables the fixture sets and clears. The cases cover a
 * machine without any of it and the filter load order across versions. Others cover malformed and
 * odd metabases, paths that are no regular file (run in forked children) and the search across
 * both framework folders. The rest check the WinDir override, the major version and process
 * account from the registry, the COM apartment chosen in a service host (checked through a renamed
 * copy of this test binary) and group membership.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ks_test_env.h"
#include "ksp/registry.h"
#include "setupaid/metabase.h"
#include "setupaid/setupaid.h"

namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string MetabaseWithFilters(const std::string& order) {
  // Marks the W3SVC isolation flag "FALSE", so any metabase built here also makes
  // GetIisIsolationMode return 6.
  return "<?xml version=\"1.0\"?>\n<configuration><MBProperty>\n"
         "<IIsWebService Location=\"/LM/W3SVC\" IIs5IsolationModeEnabled=\"FALSE\"/>\n"
         "<IIsFilters Location=\"/LM/W3SVC/Filters\" FilterLoadOrder=\"" +
         order +
         "\"/>\n"
         "</MBProperty></configuration>\n";
}

class IisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_IIS_METABASE", env.path("iis/metabase.xml").c_str(), 1);
    setenv("KESTRUM_WINDOWS_ROOT", env.path("Windows").c_str(), 1);
    // HOMEPATH is cleared so GetWindowsFolder keeps the scratch root instead of switching to
    // WinDir.
    unsetenv("HOMEPATH");
  }
  void TearDown() override {
    unsetenv("KESTRUM_IIS_METABASE");
    unsetenv("KESTRUM_WINDOWS_ROOT");
  }
  kstest::TestEnv env;
};

// No metabase file and no framework folders: every probe gives its "absent" answer.
TEST_F(IisTest, APlainMachineHasNoIis) {
  EXPECT_EQ(0, GetADSIStatus());
  EXPECT_EQ(3, IIS_CheckNetFilters("2.0.50727"));
  EXPECT_EQ(3, IIS_CheckNetFilters(nullptr));
  EXPECT_EQ(0, CheckForASPNETISAPI());
  EXPECT_EQ(0, setupaid::GetIisIsolationMode());
}

TEST_F(IisTest, FilterVersions) {
  Write(env.path("iis/metabase.xml"),
        MetabaseWithFilters("sspifilt,ASP.NET_2.0.50727,compression"));
  EXPECT_EQ(1, GetADSIStatus());
  struct Case {
    const char* version;
    int want;
  } cases[] = {
      {"2.0.50727", 2}, {"v2.0.50727", 2}, {"V2.0.50727", 2}, {"4.0.30319", 1}, {nullptr, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(c.want, IIS_CheckNetFilters(c.version)) << (c.version ? c.version : "NULL");

  // With no "ASP.NET" entry in the order, the result is 0 whether or not a version is asked for.
  Write(env.path("iis/metabase.xml"), MetabaseWithFilters("sspifilt,compression"));
  EXPECT_EQ(0, IIS_CheckNetFilters("2.0.50727"));
  EXPECT_EQ(0, IIS_CheckNetFilters(nullptr));
  EXPECT_EQ(6, setupaid::GetIisIsolationMode());

  // A load order that is not text, and a metabase that does not parse.
  Write(env.path("iis/metabase.xml"),
        "<c><IIsFilters Location=\"/LM/W3SVC/Filters\"><Property Name=\"FilterLoadOrder\" "
        "Type=\"DWORD\">5</Property></IIsFilters><x Location=\"/LM/W3SVC\"/></c>");
  // A DWORD-typed load order is not text, so the filter check gives 3, while the W3SVC location
  // still binds and GetADSIStatus gives 1.
  EXPECT_EQ(3, IIS_CheckNetFilters(nullptr));
  EXPECT_EQ(1, GetADSIStatus());
  Write(env.path("iis/metabase.xml"), "<c><IIsFilters Location=\"/LM/W3SVC/Filters\"");
  // A truncated document does not parse, so both probes report no metabase.
  EXPECT_EQ(3, IIS_CheckNetFilters(nullptr));
  EXPECT_EQ(0, GetADSIStatus());
}

TEST_F(IisTest, HostileMetabasesAreRefusedCleanly) {
  setupaid::Metabase m;
  // No DTD is read and no entity but XML's own is expanded.
  ASSERT_TRUE(
      m.Parse("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
              "<x Location=\"/LM/W3SVC\" P=\"&e;\"/>"));
  std::string value;
  ASSERT_EQ(setupaid::Metabase::Property::kString, m.Read("IIS://localhost/W3SVC", "P", &value));
  // The entity reference stays literal in the value; nothing is loaded from the declared SYSTEM
  // entity.
  EXPECT_EQ("&e;", value);
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep += "<b Location=\"/LM/W3SVC\"/>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  // 100000 levels of nesting must still parse.
  ASSERT_TRUE(m.Parse(deep));
  // Bind ignores case in the scheme, host and path, but rejects any other host or scheme.
  EXPECT_TRUE(m.Bind("iis://LOCALHOST/w3svc"));
  EXPECT_FALSE(m.Bind("IIS://otherhost/W3SVC"));
  EXPECT_FALSE(m.Bind("WinNT://localhost/W3SVC"));
  // 2 << 20 is 2,097,152 spaces; Parse must reject this text.
  EXPECT_FALSE(m.Parse(std::string(2 << 20, ' ')));
}

// Only a regular file is a metabase: a FIFO without a writer, a device or a
// folder at the path answer "no IIS" at once instead of hanging the probes.
TEST_F(IisTest, AMetabasePathThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = env.path("iis/fifo.xml");
  fs::create_directories(env.path("iis/folder.xml"));
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {fifo, std::string("/dev/zero"), env.path("iis/folder.xml")}) {
    SCOPED_TRACE(path);
    setenv("KESTRUM_IIS_METABASE", path.c_str(), 1);
    // Each probe runs in a child process, so a hang ends only the child, through alarm, and shows
    // up to the parent as a failed exit status.
    pid_t child = fork();
    if (child == 0) {
      alarm(5);  // a hang ends the child by SIGALRM
      _exit(GetADSIStatus() == 0 && IIS_CheckNetFilters(nullptr) == 3 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(IisTest, TheIsapiExtensionIsLookedForInEachFramework) {
  // Version folders without the extension give 0.
  fs::create_directories(env.path("Windows/Microsoft.NET/Framework/v1.1.4322"));
  fs::create_directories(env.path("Windows/Microsoft.NET/Framework/v2.0.50727"));
  EXPECT_EQ(0, CheckForASPNETISAPI());
  // Only the 64-bit Framework holds it: found on the second pass.
  Write(env.path("Windows/Microsoft.NET/Framework64/v4.0.30319/ASPNET_ISAPI.DLL"), "x");
  EXPECT_EQ(1, CheckForASPNETISAPI());
  EXPECT_EQ(0, setupaid::FindAspNetIsapi("Framework"));
  EXPECT_EQ(1, setupaid::FindAspNetIsapi("Framework64"));
}

TEST_F(IisTest, APerUserWindowsFolderGivesWayToWinDir) {
  char folder[1024];
  setenv("KESTRUM_WINDOWS_ROOT", "/home/ann/WINDOWS", 1);
  // HOMEPATH matches inside the root only when case is ignored, and that match switches the folder
  // to WinDir.
  setenv("HOMEPATH", "/HOME/ANN", 1);
  setenv("WinDir", "/srv/windows", 1);
  setupaid::GetWindowsFolder(folder, sizeof folder);
  EXPECT_STREQ("/srv/windows", folder);
  unsetenv("HOMEPATH");
  setupaid::GetWindowsFolder(folder, sizeof folder);
  EXPECT_STREQ("/home/ann/WINDOWS", folder);
  unsetenv("WinDir");
}

TEST_F(IisTest, MajorVersionAndTheAspNetAccount) {
  using ksp::reg::Flavour;
  using ksp::reg::Hive;
  using ksp::reg::Key;
  char account[256];
  // No web server key: version 5, and outside a domain controller "ASPNET".
  EXPECT_EQ(5, setupaid::GetIisMajorVersion());
  EXPECT_EQ(1, setupaid::GetAspNetProcessAccount(account, sizeof account));
  EXPECT_STREQ("ASPNET", account);

  const Key iis = Key::Create(Hive::kLocalMachine, "SOFTWARE\\Microsoft\\InetStp", Flavour::k32);
  ASSERT_TRUE(iis);
  struct Case {
    const char* label;
    std::string bytes;
    int want;
  } cases[] = {{"missing value", "", 5},
               {"dword 6", std::string("\x06\0\0\0", 4), 6},
               {"empty value", std::string(), 5},
               {"two bytes", std::string("\x07\0", 2), 7},
               {"dword 0", std::string(4, '\0'), 0}};
  for (const Case& c : cases) {
    // The "missing value" case writes nothing, so it reads the key before MajorVersion exists.
    if (std::string(c.label) != "missing value") {
      ASSERT_EQ(0u, iis.Set("MajorVersion", ksp::reg::kDword, c.bytes.data(),
                            static_cast<uint32_t>(c.bytes.size())));
    }
    // The "empty value" case expects the same default as a missing value, and "dword 0" expects 0.
    EXPECT_EQ(c.want, setupaid::GetIisMajorVersion()) << c.label;
  }

  // Version 5 on a domain controller runs ASP.NET as the IWAM_ account.
  ASSERT_EQ(0u, iis.SetDword("MajorVersion", 5));
  // This key's presence makes IsDomainController true; combined with version 5, the account
  // becomes IWAM_ plus the computer name.
  ASSERT_TRUE(Key::Create(Hive::kLocalMachine,
                          "SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters", Flavour::k32));
  char computer[200];
  setupaid::GetLocalComputerName(computer, sizeof computer);
  EXPECT_EQ(2, setupaid::GetAspNetProcessAccount(account, sizeof account));
  EXPECT_EQ("IWAM_" + std::string(computer), account);

  // A hive that cannot be read names no version and no account.
  kstest::WriteFile(env.path("damaged.db"), "");
  // An empty registry file raises the fault count, so both the version and the account come back
  // unknown.
  setenv("KESTRUM_REGISTRY", env.path("damaged.db").c_str(), 1);
  EXPECT_EQ(0, setupaid::GetIisMajorVersion());
  EXPECT_EQ(0, setupaid::GetAspNetProcessAccount(account, sizeof account));
  EXPECT_STREQ("", account);
  // Points KESTRUM_REGISTRY at hklm.db in the environment for the tests that follow.
  setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);
}

TEST(IisHost, ServiceHostsRunComMultithreaded) {
  EXPECT_TRUE(setupaid::IsServiceHostPath("/opt/kestrum/bin/TRANSFERSVC.exe"));
  EXPECT_TRUE(setupaid::IsServiceHostPath("/opt/x/outlook.exe"));
  EXPECT_FALSE(setupaid::IsServiceHostPath("/usr/bin/setup"));
  EXPECT_FALSE(setupaid::IsServiceHostPath(nullptr));

  // This process is no service host.
  GetADSIStatus();
  // 1 is the single-threaded apartment, chosen because this binary's path names no service host.
  EXPECT_EQ(1, setupaid::LastComApartment());

  // The same program run under a service host's name.
  const char* mode = std::getenv("KS_SETUPAID_CHILD");
  // Set only in the child started below, whose executable path now ends in a service host's name;
  // the child exits 0 only when the multithreaded apartment was chosen.
  if (mode) {
    std::exit(setupaid::LastComApartment() == 2 ? 0 : 1);
  }
  kstest::TestEnv env;
  const std::string copy = env.path("transfersvc.EXE");
  // The test binary is copied under a host's file name so the current executable path matches the
  // list.
  std::filesystem::copy_file("/proc/self/exe", copy);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KS_SETUPAID_CHILD", "1", 1);
    // Lets the copied binary, which runs from the scratch folder, find the shared libraries in the
    // build directory.
    setenv("LD_LIBRARY_PATH", (kstest::BuildDir() + "/lib").c_str(), 1);
    // Runs only this suite in the child; exit code 5 means exec itself failed.
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=IisHost.*", static_cast<char*>(nullptr));
    _exit(5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IisAccounts, ProcessAccountAndGroups) {
  kstest::TestEnv env;
  char account[64];
  EXPECT_EQ(1, setupaid::GetAspNetProcessAccount(account, sizeof account));
  EXPECT_STREQ("ASPNET", account);
  // Group names compare without case, so root is found in "ROOT"; an unknown account, unknown
  // group or other computer each give 0.
  EXPECT_EQ(1, setupaid::IsAccountInGroup(nullptr, "root", "ROOT"));
  EXPECT_EQ(0, setupaid::IsAccountInGroup(nullptr, "root", "no-such-group"));
  EXPECT_EQ(0, setupaid::IsAccountInGroup(nullptr, "no-such-account-x", "root"));
  EXPECT_EQ(0, setupaid::IsAccountInGroup("otherhost", "root", "root"));
}

}  // namespace
