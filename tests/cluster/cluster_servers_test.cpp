// Two mail servers on one configuration: two kshost processes, each with its
// own registry, event log and folders, drive poprov on podbprov, each through
// a DSN that names a different node of one two-node Galera cluster.
#include <sstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_db.h"
#include "ks_test_env.h"
#include "ks_test_kshost.h"
#include "ks_test_registry.h"

namespace {

constexpr char kRoot[] = "HKLM\\" KS_PRODUCT_ROOT_64;

// One server: a folder with its registry, event log, mail root and
// configuration folder, and the environment its processes run with.
struct Server {
  std::string dir;
  std::map<std::string, std::string> env;
};

using Result = kstest::RunResult;

// Runs a program of build/bin in the server's environment, input on its
// standard input; killed after limit seconds (status -1).
Result RunIn(const Server& s, const std::vector<std::string>& argv, const std::string& input,
             int limit = 90) {
  return kstest::RunProgram(s.dir, argv, {.input = input, .env = s.env, .limitSeconds = limit});
}

void Reg(const Server& s, const std::string& key, const char* name, const std::string& type,
         const std::string& value) {
  const Result r = RunIn(s, {"ksreg", "add", key, "/v", name, "/t", type, "/d", value, "/f"}, "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A server whose configuration provider is podbprov on the given DSN, a
// connection per operation.
Server MakeServer(const kstest::TestEnv& env, const std::string& name, const kstest::db::Settings& node,
                  const kstest::db::GaleraCluster& cluster) {
  Server s;
  s.dir = env.path(name);
  std::filesystem::create_directories(s.dir + "/mail");
  std::filesystem::create_directories(s.dir + "/config/POSTOFFICES");
  kstest::WriteFile(s.dir + "/config/POSTOFFICES/DEFAULT.KSD",
                    "From: postmaster@example.com\r\nSubject: Welcome\r\n\r\nWelcome.\r\n");
  s.env = {{"KESTRUM_REGISTRY", s.dir + "/hklm.db"},
           {"KESTRUM_USER_REGISTRY", s.dir + "/hkcu.db"},
           {"KESTRUM_EVENT_LOG", s.dir + "/events.log"},
           {"KESTRUM_EVENT_SYSLOG", "0"},
           {"KESTRUM_OBJECT_NAMESPACE", "kscluster" + std::to_string(getpid()) + name},
           {"ODBCSYSINI", node.odbcSysIni},
           {"ODBCINSTINI", "odbcinst.ini"},
           {"ODBCINI", node.odbcIni}};
  (void)cluster;
  const std::string root = kRoot;
  const std::string family = root + "\\Connectors\\SF\\Providers\\Configuration";
  Reg(s, root, "Application Directory", "REG_SZ", kstest::BuildDir() + "/lib");
  Reg(s, root, "Configuration Directory", "REG_SZ", s.dir + "/config");
  Reg(s, root + "\\Providers", "Write Wait Timeout", "REG_DWORD", "30");
  Reg(s, root + "\\Providers", "Connection Mode", "REG_DWORD", "1");
  Reg(s, root + "\\CONNECTORS\\SF", "Mail Root Directory", "REG_SZ", s.dir + "/mail");
  Reg(s, family, "Current Provider", "REG_SZ", "MySQL");
  Reg(s, family + "\\MySQL", "Provider DLL", "REG_SZ", "podbprov.dll");
  Reg(s, family + "\\MySQL", "DSN", "REG_SZ", node.dsn);
  Reg(s, family + "\\MySQL", "Trusted Connection", "REG_DWORD", "0");
  Reg(s, family + "\\MySQL", "UserName", "REG_SZ", node.user);
  Reg(s, family + "\\MySQL", "Password", "REG_SZ", node.password);
  return s;
}

// Adds, edits and removes postoffices, mailboxes and groups named after
// prefix; both servers also add the same postoffice SHARED.
std::string ChangeScript(const std::string& prefix, int count) {
  std::string s = "load poprov\n";
  for (int i = 0; i < count; ++i) {
    const std::string a = prefix + std::to_string(i);
    s += "call poprov PostofficeAdd PostofficeRecord{Name=" + a + ";Status=1;Account=" + a + "}\nexpect 1\n";
    s += "call poprov MailboxAdd MailboxRecord{Postoffice=" + a + ";Mailbox=m;Status=1;SizeLimit=100}\nexpect 1\n";
    s += "call poprov GroupAdd GroupRecord{RecipientAddress=g@" + a + ";Postoffice=" + a +
         ";GroupName=g;GroupFile=g.grp}\n";
  }
  s += "call poprov PostofficeAdd PostofficeRecord{Name=Shared;Status=1;Account=SHARED}\n";
  // Edit the first, remove the last (its mailbox and group go with it).
  const std::string first = prefix + "0", last = prefix + std::to_string(count - 1);
  s += "call poprov PostofficeEdit PostofficeRecord{Account=" + first + "} PostofficeRecord{Name=" + first +
       "e;Status=2;Account=" + first + "}\nexpect 1\n";
  s += "call poprov MailboxEdit MailboxRecord{Postoffice=" + first + ";Mailbox=m} MailboxRecord{Postoffice=" +
       first + ";Mailbox=m;Status=1;SizeLimit=200}\nexpect 1\n";
  s += "call poprov PostofficeRemove PostofficeRecord{Account=" + last + "}\nexpect 1\n";
  return s;
}

// The records one server enumerates: "P|Name|Status|Account" lines for
// postoffices, "M|Postoffice|Mailbox|SizeLimit" for mailboxes, "G|..." for
// groups (first FindFirst, then FindNext until it returns 0).
std::multiset<std::string> Enumerate(const Server& s, int most) {
  std::string script = "load poprov\n";
  for (const char* t : {"Postoffice", "Mailbox", "Group"}) {
    script += std::string("call poprov ") + t + "FindFirst " + t + "Record{}\n";
    script += "repeat " + std::to_string(most) + "\ncall poprov " + t + "FindNext " + t + "Record{}\nend\n";
  }
  const Result r = RunIn(s, {"kshost", "-"}, script);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::multiset<std::string> rows;
  std::istringstream in(r.out);
  bool found = false;
  std::set<std::string> ended;  // enumerations that returned 0
  auto field = [](const std::string& rec, const std::string& name) {
    const size_t at = rec.find(name + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 1;
    return rec.substr(from, rec.find_first_of(";}", from) - from);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("poprov.", 0) == 0) {
      const std::string kind = line.substr(7, line.find("Find") - 7);
      found = line.size() > 5 && line.substr(line.size() - 5) == " -> 1" && !ended.count(kind);
      if (!found) ended.insert(kind);
    } else if (found && line.rfind("  PostofficeRecord{", 0) == 0) {
      rows.insert("P|" + field(line, "Name") + "|" + field(line, "Status") + "|" + field(line, "Account"));
    } else if (found && line.rfind("  MailboxRecord{", 0) == 0) {
      rows.insert("M|" + field(line, "Postoffice") + "|" + field(line, "Mailbox") + "|" +
                  field(line, "SizeLimit"));
    } else if (found && line.rfind("  GroupRecord{", 0) == 0) {
      rows.insert("G|" + field(line, "Postoffice") + "|" + field(line, "GroupName"));
    }
  }
  return rows;
}

std::multiset<std::string> Expected(const std::vector<std::string>& prefixes, int count) {
  std::multiset<std::string> rows{"P|Shared|1|SHARED"};
  for (const auto& p : prefixes) {
    for (int i = 0; i + 1 < count; ++i) {
      const std::string a = p + std::to_string(i);
      rows.insert(i == 0 ? "P|" + a + "e|2|" + a : "P|" + a + "|1|" + a);
      rows.insert("M|" + a + "|m|" + std::string(i == 0 ? "200" : "100"));
      rows.insert("G|" + a + "|g");
    }
  }
  return rows;
}

std::string Show(const std::multiset<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

TEST(GaleraServers, TwoServersOnTwoNodesSeeOneConfigurationAndSurviveANodeStop) {
  kstest::TestEnv env;
  kstest::db::GaleraCluster cluster;
  KS_REQUIRE_CLUSTER(cluster);
  const Server one = MakeServer(env, "one", cluster.node(1), cluster);
  const Server two = MakeServer(env, "two", cluster.node(2), cluster);
  constexpr int kCount = 12;

  // Both servers change the configuration at the same time.
  Result r1, r2;
  std::thread t1([&] { r1 = RunIn(one, {"kshost", "-"}, ChangeScript("A", kCount)); });
  std::thread t2([&] { r2 = RunIn(two, {"kshost", "-"}, ChangeScript("B", kCount)); });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
  ASSERT_EQ(r2.status, 0) << r2.out << r2.err;

  // Each server enumerates exactly the union: nothing lost, nothing doubled.
  const auto expected = Expected({"A", "B"}, kCount);
  const auto seenOne = Enumerate(one, 3 * kCount);
  EXPECT_EQ(seenOne, expected) << Show(seenOne);
  EXPECT_EQ(Enumerate(two, 3 * kCount), seenOne);

  // Node 2 stops: server two's calls fail within the connection time-out and
  // are reported; server one goes on.
  ASSERT_TRUE(cluster.StopNode(2));
  const size_t eventsBefore = kstest::ReadFile(two.dir + "/events.log").size();
  const Result down = RunIn(two, {"kshost", "-"},
                          "load poprov\n"
                          "call poprov PostofficeAdd PostofficeRecord{Name=Lost;Status=1;Account=LOST}\n"
                          "expect 0\n"
                          "call poprov PostofficeGet PostofficeRecord{Account=A1}\n"
                          "expect 0\n");
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_LT(down.seconds, 30.0);
  const std::string events = kstest::ReadFile(two.dir + "/events.log").substr(eventsBefore);
  EXPECT_FALSE(events.empty()) << "no event for the lost node";
  const Result on = RunIn(one, {"kshost", "-"},
                        "load poprov\n"
                        "call poprov PostofficeAdd PostofficeRecord{Name=During;Status=1;Account=DURING}\n"
                        "expect 1\n");
  EXPECT_EQ(on.status, 0) << on.out << on.err;

  // Node 2 rejoins: both servers see one identical configuration again.
  std::string out;
  ASSERT_TRUE(cluster.StartNode(2, &out)) << out;
  auto after = expected;
  after.insert("P|During|1|DURING");
  EXPECT_EQ(Enumerate(two, 3 * kCount + 1), after);
  EXPECT_EQ(Enumerate(one, 3 * kCount + 1), after);
}

}  // namespace
