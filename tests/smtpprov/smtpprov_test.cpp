// smtpprov loaded through the platform loader as a server would: forwarding to
// a scripted provider, the access-mask rewrite, DKIM removal around a domain's
// removal, and the remote path through ksadmind with its one-call host choice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "admin_peer.h"
#include "ks/records_smtp.h"
#include "ks_test_env.h"
#include "ks_test_records.h"
#include "ks_test_threads.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
constexpr char kProviderKey[] =
    "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Connectors\\SMTP\\Providers\\Configuration";
constexpr char kHosts[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration\\Hosts\\";

void SetString(ksp::reg::Hive hive, const std::string& key, const char* name,
               const std::string& value) {
  ksp::reg::Key::Create(hive, key, ksp::reg::Flavour::k64).SetString(name, value);
}

using kstest::Put;

using kstest::Lines;

// One server: its application folder, configuration directory and hive.
struct Server {
  std::string root, hive, app64, config;
  Server(const std::string& folder, const std::string& hivePath)
      : root(folder), hive(hivePath), app64(folder + "/app64"), config(folder + "/config") {
    fs::create_directories(app64);
    fs::create_directories(config + "/DKIM");
    for (const char* built : {"lib64/smtpprov.so", "tests/smtpprov-modules/mocksmtp.so",
                              "tests/smtpprov-modules/mocksmtp_lean.so"}) {
      fs::path target = kstest::BuildDir() + "/" + built;
      fs::create_symlink(target, fs::path(app64) / target.filename());
    }
    std::string saved = std::getenv("KESTRUM_REGISTRY");
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_EQ(ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine), 0u);
    SetString(ksp::reg::Hive::kLocalMachine, kRoot, "Application Directory", folder + "/app");
    SetString(ksp::reg::Hive::kLocalMachine, kRoot, "Configuration Directory", config);
    SetString(ksp::reg::Hive::kLocalMachine, kProviderKey, "Current Provider", "Mock");
    SetString(ksp::reg::Hive::kLocalMachine, std::string(kProviderKey) + "\\Mock", "Provider DLL",
              "mocksmtp.dll");
    SetString(ksp::reg::Hive::kLocalMachine, std::string(kProviderKey) + "\\Lean", "Provider DLL",
              "mocksmtp_lean.dll");
    setenv("KESTRUM_REGISTRY", saved.c_str(), 1);
  }
};

class SmtpprovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_MOCKSMTP_JOURNAL", journal.c_str(), 1);
    unsetenv("KESTRUM_MOCKSMTP_RESULT");
    setenv("KESTRUM_REGISTRY", local.hive.c_str(), 1);
    module = ksp::LoadLibrary(local.app64 + "/smtpprov.so");
    ASSERT_NE(nullptr, module);
  }
  void TearDown() override {
    if (module) ksp::FreeLibrary(module);
  }
  template <typename... A>
  int Call(const char* name, A*... args) {
    auto fn = reinterpret_cast<int (*)(A * ...)>(ksp::GetProcAddress(module, name));
    EXPECT_NE(nullptr, fn) << name;
    return fn ? fn(args...) : -999;
  }
  int Call0(const char* name) {
    auto fn = reinterpret_cast<int (*)()>(ksp::GetProcAddress(module, name));
    return fn ? fn() : -999;
  }
  std::vector<std::string> Journal() { return Lines(journal); }

  kstest::TestEnv env;
  Server local{env.path("local"), env.path("hklm.db")};
  std::string journal = env.path("provider.log");
  ksp::Module module = nullptr;
};

SMTPAccessRecord Access(const std::string& mask) {
  SMTPAccessRecord r{};
  Put(r.AddressMask, mask);
  r.Mode = 1;
  r.Status = -1;
  return r;
}

TEST_F(SmtpprovTest, AccessMasksReachTheProviderInTheLongForm) {
  SMTPAccessRecord v4 = Access("10.1.2.*"), v6 = Access("fe80::1"),
                   star = Access("2001:db8:*:*:*:*:*:*");
  EXPECT_EQ(1, Call("SMTPAccessAdd", &v4));
  EXPECT_EQ(1, Call("SMTPAccessAdd", &v6));
  EXPECT_STREQ("fe80:0000:0000:0000:0000:0000:0000:0001", v6.AddressMask);
  EXPECT_EQ(1, Call("SMTPAccessFindFirst", &star));
  EXPECT_STREQ("found", star.AccessRight);

  // A mask that does not parse names no address: a rule to be stored with it,
  // named by it for an edit or a removal, or searched for with it is refused
  // before the provider sees it (never the "::" rules instead).
  for (const char* mask : {"2001:db8:*", "fe80::1%eth0", "::ffff:10.0.0.1"}) {
    SMTPAccessRecord bad = Access(mask), good = Access("::1");
    for (const char* call : {"SMTPAccessAdd", "SMTPAccessRemove", "SMTPAccessGet",
                             "SMTPAccessFindFirst", "SMTPAccessFindNext"})
      EXPECT_EQ(0, Call(call, &bad)) << call << " " << mask;
    EXPECT_EQ(0, Call("SMTPAccessEdit", &bad, &good)) << mask;
    EXPECT_EQ(0, Call("SMTPAccessEdit", &good, &bad)) << mask;
    EXPECT_STREQ(mask, bad.AddressMask);
  }
  SMTPAccessRecord match = Access("::1"), edit = Access("1::");
  EXPECT_EQ(1, Call("SMTPAccessEdit", &match, &edit));

  std::vector<std::string> want = {
      "SMTPAccessAdd AddressMask=10.1.2.*",
      "SMTPAccessAdd AddressMask=fe80:0000:0000:0000:0000:0000:0000:0001",
      "SMTPAccessFindFirst AddressMask=2001:0db8:*:*:*:*:*:*",
      "SMTPAccessEdit AddressMask=0000:0000:0000:0000:0000:0000:0000:0001 -> "
      "AddressMask=0001:0000:0000:0000:0000:0000:0000:0000",
  };
  EXPECT_EQ(want, Journal());
}

TEST_F(SmtpprovTest, ResultsPassThroughAndMissingExportsGiveZero) {
  setenv("KESTRUM_MOCKSMTP_RESULT", "-1", 1);
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  EXPECT_EQ(-1, Call("SMTPDomainGet", &d));
  SMTPBlacklistRecord b{};
  EXPECT_EQ(-1, Call("SMTPBlacklistFindNext", &b));
  unsetenv("KESTRUM_MOCKSMTP_RESULT");
  EXPECT_EQ(1, Call0("Initialize"));
  EXPECT_EQ(1, Call0("UnInitialize"));
  EXPECT_EQ(0, Call0("SMTPGetLastError"));

  // A provider without the export: 0, and the record as the caller left it.
  EXPECT_EQ(1, Call("SelectProvider", "Lean"));
  SMTPAccessRecord a = Access("fe80::1");
  EXPECT_EQ(0, Call("SMTPAccessGet", &a));
  EXPECT_STREQ("fe80::1", a.AddressMask);
  EXPECT_EQ(1, Call("SelectProvider", "Nothing"));
  EXPECT_EQ(0, Call("SMTPDomainGet", &d));
}

TEST_F(SmtpprovTest, RemovingADomainRemovesItsDkimFilesOnlyWhenTheProviderDid) {
  kstest::WriteFile(local.config + "/DKIM/s1-example.com.key", "k");
  kstest::WriteFile(local.config + "/DKIM-example.com.SYS",
                    "<BASEELEMENT><K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  // Nothing removed, or a database error (the domain may still be there):
  // the domain keeps its keys and their list.
  for (const char* result : {"0", "-1"}) {
    setenv("KESTRUM_MOCKSMTP_RESULT", result, 1);
    EXPECT_EQ(std::atoi(result), Call("SMTPDomainRemove", &d));
    EXPECT_TRUE(fs::exists(local.config + "/DKIM/s1-example.com.key")) << result;
    EXPECT_TRUE(fs::exists(local.config + "/DKIM-example.com.SYS")) << result;
  }
  setenv("KESTRUM_MOCKSMTP_RESULT", "1", 1);
  EXPECT_EQ(1, Call("SMTPDomainRemove", &d));
  EXPECT_FALSE(fs::exists(local.config + "/DKIM/s1-example.com.key"));
  EXPECT_FALSE(fs::exists(local.config + "/DKIM-example.com.SYS"));

  // The store matched another spelling (trailing blanks it ignores, another
  // case): the removed domain's files go all the same. A name read as any
  // value removes by wildcard and takes no domain's files.
  for (const char* spelling : {"example.com ", "EXAMPLE.com   ", "(nil)", "(Nil) ", ""}) {
    SCOPED_TRACE(std::string("'") + spelling + "'");
    kstest::WriteFile(local.config + "/DKIM/s1-example.com.key", "k");
    kstest::WriteFile(local.config + "/DKIM-example.com.SYS",
                      "<BASEELEMENT><K><SELECTORNAME>s1</SELECTORNAME></K></BASEELEMENT>");
    Put(d.DomainName, spelling);
    EXPECT_EQ(1, Call("SMTPDomainRemove", &d));
    const bool named = spelling[0] == 'e' || spelling[0] == 'E';
    EXPECT_EQ(!named, fs::exists(local.config + "/DKIM/s1-example.com.key"));
    EXPECT_EQ(!named, fs::exists(local.config + "/DKIM-example.com.SYS"));
  }
}

// An IPv6 mask of thread t's round n, as written and in the long form.
std::string Mask(int t, int n, bool longForm) {
  char text[64];
  std::snprintf(text, sizeof text,
                longForm ? "fe80:0000:0000:0000:0000:0000:%04x:%04x" : "fe80::%x:%x", t, n);
  return text;
}

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(start, 0) == 0;
  return n;
}

constexpr int kThreads = 8;
constexpr int kRounds = 25;

// Eight threads calling at once: every call reaches the provider with its own
// record and comes back with its own result; each domain's DKIM files go with
// its removal.
TEST_F(SmtpprovTest, EightThreadsCallAtOnce) {
  EXPECT_EQ(0, kstest::WrongRoundsOnThreads(kThreads, kRounds, [&](int t, int n) {
              bool ok = true;
              SMTPAccessRecord a = Access(Mask(t, n, false));
              if (Call("SMTPAccessAdd", &a) != 1 || a.AddressMask != Mask(t, n, true)) ok = false;
              SMTPDomainRecord d{};
              Put(d.DomainName, "d" + std::to_string(t) + "-" + std::to_string(n) + ".com");
              if (Call("SMTPDomainGet", &d) != 1 || std::strcmp(d.DomainName, "found") != 0)
                ok = false;
              const std::string domain = "r" + std::to_string(t) + "-" + std::to_string(n) + ".com";
              kstest::WriteFile(local.config + "/DKIM/s-" + domain + ".key", "k");
              kstest::WriteFile(local.config + "/DKIM-" + domain + ".SYS",
                                "<BASEELEMENT><K><SELECTORNAME>s</SELECTORNAME></K></BASEELEMENT>");
              SMTPDomainRecord r{};
              Put(r.DomainName, domain);
              if (Call("SMTPDomainRemove", &r) != 1 ||
                  fs::exists(local.config + "/DKIM/s-" + domain + ".key"))
                ok = false;
              SMTPBlacklistRecord m{}, b{};
              if (Call("SMTPBlacklistEdit", &m, &b) != 1) ok = false;
              if (Call0("Initialize") != 1 || Call("SelectProvider", "Mock") != 1) ok = false;
              return ok;
            }));
  const std::vector<std::string> lines = Journal();
  const size_t calls = kThreads * kRounds;
  EXPECT_EQ(calls, CountStarting(lines, "SMTPAccessAdd AddressMask=fe80:0000:"));
  EXPECT_EQ(calls, CountStarting(lines, "SMTPDomainGet DomainName=d"));
  EXPECT_EQ(calls, CountStarting(lines, "SMTPDomainRemove DomainName=r"));
  EXPECT_EQ(calls, CountStarting(lines, "SMTPBlacklistEdit"));
  EXPECT_EQ(calls, CountStarting(lines, "Initialize"));
  // The removal's lookups: the stored spelling before, whether it is gone after.
  EXPECT_EQ(2 * calls, CountStarting(lines, "SMTPDomainGet DomainName=r"));
  EXPECT_EQ(7 * calls, lines.size());
}

class SmtpprovRemote : public SmtpprovTest {
 protected:
  void SetUp() override {
    SmtpprovTest::SetUp();
    peer = std::make_unique<kstest::AdminPeer>(
        env.path("peer"), peerServer.hive,
        std::vector<std::string>{"KESTRUM_MOCKSMTP_JOURNAL=" + peerJournal});
    ASSERT_GT(peer->port(), 0);
    std::string host = std::string(kHosts) + "peer";
    SetString(ksp::reg::Hive::kCurrentUser, host, "Address", "localhost");
    ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, host, ksp::reg::Flavour::k64)
        .SetDword("Port", static_cast<uint32_t>(peer->port()));
    SetString(ksp::reg::Hive::kCurrentUser, host, "Credentials", "s3cret");
  }
  Server peerServer{env.path("peer"), env.path("peer/hklm.db")};
  std::string peerJournal = env.path("peer/provider.log");
  std::unique_ptr<kstest::AdminPeer> peer;
};

TEST_F(SmtpprovRemote, AHostChoiceLastsOneCallExceptForAccessAddAndRemove) {
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  EXPECT_EQ(1, Call("SetCurrentHost", "peer"));
  EXPECT_EQ(1, Call("SMTPDomainGet", &d));        // remote, then the host is cleared
  EXPECT_STREQ("found", d.DomainName);            // the peer's record came back
  EXPECT_EQ(1, Call("SMTPDomainFindFirst", &d));  // local

  EXPECT_EQ(1, Call("SetCurrentHost", "peer"));
  SMTPAccessRecord a = Access("fe80::1"), b = Access("fe80::2");
  EXPECT_EQ(1, Call("SMTPAccessAdd", &a));
  EXPECT_EQ(1, Call("SMTPAccessAdd", &b));  // still the host
  // Sent as written; the peer's own smtpprov rewrites it for its provider, and
  // the record comes back as the peer left it.
  EXPECT_STREQ("fe80:0000:0000:0000:0000:0000:0000:0002", b.AddressMask);
  EXPECT_EQ(1, Call0("Initialize"));    // remote, and clears the host
  EXPECT_EQ(1, Call0("UnInitialize"));  // local

  std::vector<std::string> remote = {
      "SMTPDomainGet DomainName=example.com",
      "SMTPAccessAdd AddressMask=fe80:0000:0000:0000:0000:0000:0000:0001",
      "SMTPAccessAdd AddressMask=fe80:0000:0000:0000:0000:0000:0000:0002", "Initialize"};
  EXPECT_EQ(remote, Lines(peerJournal));
  std::vector<std::string> here = {"SMTPDomainFindFirst DomainName=found", "UnInitialize"};
  EXPECT_EQ(here, Journal());
}

// A host nobody listens on (no peer is started): 0, and nothing here is touched.
TEST_F(SmtpprovTest, AnUnreachableHostGivesZeroAndTouchesNothing) {
  std::string host = std::string(kHosts) + "gone";
  SetString(ksp::reg::Hive::kCurrentUser, host, "Address", "127.0.0.1");
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, host, ksp::reg::Flavour::k64)
      .SetDword("Port", 1);
  EXPECT_EQ(1, Call("SetCurrentHost", "gone"));
  kstest::WriteFile(local.config + "/DKIM-example.com.SYS", "<BASEELEMENT/>");
  SMTPDomainRecord d{};
  Put(d.DomainName, "example.com");
  EXPECT_EQ(0, Call("SMTPDomainRemove", &d));
  EXPECT_EQ(0, Call("SMTPDomainRemove", &d));  // a failed exchange keeps the host
  EXPECT_TRUE(fs::exists(local.config + "/DKIM-example.com.SYS"));
  EXPECT_TRUE(Journal().empty());
}

// Through the peer: a list that is no regular file (a FIFO without a writer,
// a link to one, a device) is unreadable there and never holds up the call,
// which returns the provider's result at once with the keys left; an IPv6 mask
// that does not parse reaches no provider from any access call.
TEST_F(SmtpprovRemote, ThePeerRefusesWhatItCannotReadAtOnce) {
  const std::string config = peerServer.config;
  ASSERT_EQ(0, mkfifo((config + "/DKIM-fifo.com.SYS").c_str(), 0600));
  fs::create_symlink(config + "/DKIM-fifo.com.SYS", config + "/DKIM-link.com.SYS");
  fs::create_symlink("/dev/zero", config + "/DKIM-dev.com.SYS");
  for (const char* domain : {"fifo.com", "link.com", "dev.com"}) {
    SCOPED_TRACE(domain);
    kstest::WriteFile(config + "/DKIM/s1-" + std::string(domain) + ".key", "k");
    SMTPDomainRecord d{};
    Put(d.DomainName, domain);
    EXPECT_EQ(1, Call("SetCurrentHost", "peer"));
    EXPECT_EQ(1, Call("SMTPDomainRemove", &d));
    EXPECT_TRUE(fs::exists(config + "/DKIM/s1-" + std::string(domain) + ".key"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(config + "/DKIM-" + domain + ".SYS")));
  }
  for (const char* call : {"SMTPAccessAdd", "SMTPAccessRemove", "SMTPAccessGet",
                           "SMTPAccessFindFirst", "SMTPAccessFindNext"}) {
    SMTPAccessRecord bad = Access("2001:db8:*");
    EXPECT_EQ(1, Call("SetCurrentHost", "peer"));
    EXPECT_EQ(0, Call(call, &bad)) << call;
  }
  SMTPAccessRecord bad = Access("fe80::1%eth0"), good = Access("::1");
  EXPECT_EQ(1, Call("SetCurrentHost", "peer"));
  EXPECT_EQ(0, Call("SMTPAccessEdit", &good, &bad));
  EXPECT_EQ(3u, CountStarting(Lines(peerJournal), "SMTPDomainRemove"));
  EXPECT_EQ(0u, CountStarting(Lines(peerJournal), "SMTPAccess"));
}

// Eight threads calling at once through the peer ("ForceDefaultHost", so that
// the host clearing of most calls leaves every call remote): the exchanges never
// interleave, and each thread gets its own reply.
TEST_F(SmtpprovRemote, EightThreadsCallAtOnce) {
  const std::string admin = std::string(kHosts).substr(0, std::string(kHosts).size() - 7);
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, admin, ksp::reg::Flavour::k64)
      .SetDword("ForceDefaultHost", 1);
  const std::string host = std::string(kHosts) + "Default";
  SetString(ksp::reg::Hive::kCurrentUser, host, "Address", "localhost");
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, host, ksp::reg::Flavour::k64)
      .SetDword("Port", static_cast<uint32_t>(peer->port()));
  SetString(ksp::reg::Hive::kCurrentUser, host, "Credentials", "s3cret");

  EXPECT_EQ(0, kstest::WrongRoundsOnThreads(kThreads, kRounds, [&](int t, int n) {
              bool ok = true;
              SMTPAccessRecord a = Access(Mask(t, n, false));
              if (Call("SMTPAccessAdd", &a) != 1 || a.AddressMask != Mask(t, n, true)) ok = false;
              SMTPDomainRecord d{};
              Put(d.DomainName, "d" + std::to_string(t));
              if (Call("SMTPDomainGet", &d) != 1 || std::strcmp(d.DomainName, "found") != 0)
                ok = false;
              if (Call0("Initialize") != 1) ok = false;
              return ok;
            }));
  const std::vector<std::string> remote = Lines(peerJournal);
  const size_t calls = kThreads * kRounds;
  EXPECT_EQ(calls, CountStarting(remote, "SMTPAccessAdd AddressMask=fe80:0000:"));
  EXPECT_EQ(calls, CountStarting(remote, "SMTPDomainGet DomainName=d"));
  EXPECT_EQ(calls, CountStarting(remote, "Initialize"));
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
