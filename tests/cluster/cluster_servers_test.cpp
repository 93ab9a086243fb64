// Two mail servers on one configuration: two processes, each with its own
// registry, event log and folders, drive poprov on podbprov, each through a
// DSN that names a different node of one two-node Galera cluster (with its
// arbitrator), in both connection modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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

// A server whose configuration provider is podbprov on the given DSN, in the
// given connection mode (1 a connection per operation, 0 one shared).
Server MakeServer(const kstest::TestEnv& env, const std::string& name,
                  const kstest::db::Settings& node, int connectionMode) {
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
  const std::string root = kRoot;
  const std::string family = root + "\\Connectors\\SF\\Providers\\Configuration";
  Reg(s, root, "Application Directory", "REG_SZ", kstest::BuildDir() + "/lib");
  Reg(s, root, "Configuration Directory", "REG_SZ", s.dir + "/config");
  Reg(s, root + "\\Providers", "Write Wait Timeout", "REG_DWORD", "30");
  Reg(s, root + "\\Providers", "Connection Mode", "REG_DWORD", std::to_string(connectionMode));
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
    s += "call poprov PostofficeAdd PostofficeRecord{Name=" + a + ";Status=1;Account=" + a +
         "}\nexpect 1\n";
    s += "call poprov MailboxAdd MailboxRecord{Postoffice=" + a +
         ";Mailbox=m;Status=1;SizeLimit=100}\nexpect 1\n";
    s += "call poprov GroupAdd GroupRecord{RecipientAddress=g@" + a + ";Postoffice=" + a +
         ";GroupName=g;GroupFile=g.grp}\n";
  }
  s +=
      "call poprov PostofficeAdd PostofficeRecord{Name=Shared;Status=1;Account=SHARED}\nexpect 1\n";
  // Edit the first, remove the last (its mailbox and group go with it).
  const std::string first = prefix + "0", last = prefix + std::to_string(count - 1);
  s += "call poprov PostofficeEdit PostofficeRecord{Account=" + first +
       "} PostofficeRecord{Name=" + first + "e;Status=2;Account=" + first + "}\nexpect 1\n";
  s += "call poprov MailboxEdit MailboxRecord{Postoffice=" + first +
       ";Mailbox=m} MailboxRecord{Postoffice=" + first +
       ";Mailbox=m;Status=1;SizeLimit=200}\nexpect 1\n";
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
    script += "repeat " + std::to_string(most) + "\ncall poprov " + t + "FindNext " + t +
              "Record{}\nend\n";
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
      rows.insert("P|" + field(line, "Name") + "|" + field(line, "Status") + "|" +
                  field(line, "Account"));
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

// A running server process (tests/cluster_server) in the server's
// environment: commands go to its standard input, one answer a line comes back.
class Calls {
 public:
  Calls(const Server& s) {
    // Close-on-exec: no other child (a node the test restarts, the other
    // server) may hold these pipes open past the end of this one.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      for (const auto& [k, v] : s.env) setenv(k.c_str(), v.c_str(), 1);
      if (chdir(s.dir.c_str()) != 0) _exit(127);
      const std::string program = kstest::BuildDir() + "/tests/cluster_server";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Calls() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  struct Answer {
    int result = -100;  // -100: no answer
    double seconds = 0;
  };
  // Sends commands ("add KEY" lines) without waiting for their answers.
  void Send(const std::string& lines) {
    for (size_t done = 0; done < lines.size();) {
      const ssize_t n = write(to_, lines.data() + done, lines.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next answer, waiting up to limit seconds.
  Answer Next(int limit = 120) {
    Answer a;
    size_t eol;
    while ((eol = buffer_.find('\n')) == std::string::npos) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, limit * 1000) <= 0) return a;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return a;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::istringstream(buffer_.substr(0, eol)) >> a.result >> a.seconds;
    buffer_.erase(0, eol + 1);
    return a;
  }
  Answer Call(const std::string& command, const std::string& key) {
    Send(command + " " + key + "\n");
    return Next();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Prints a step as it begins (flushed: the output of a case that runs out of
// time shows where it was).
void Step(const char* what) {
  std::printf("-- %s\n", what);
  std::fflush(stdout);
}

// The postoffice rows of a node, as "Name|Status|Account" in Account order.
std::vector<std::string> Postoffices(const kstest::db::Settings& node,
                                     const std::string& where = "1=1") {
  std::vector<std::string> rows;
  for (const auto& r : kstest::db::AdminQuery(
           "SELECT Name, Status, Account FROM POSTOFFICE WHERE " + where + " ORDER BY Account",
           node.database, node))
    rows.push_back(r.at(0) + "|" + r.at(1) + "|" + r.at(2));
  return rows;
}

class GaleraServers : public ::testing::TestWithParam<int> {};

// Two servers change the configuration at once, each read sees the other's
// acknowledged writes, racing adds of the same keys all succeed once, and a
// crashed node (SIGKILL) neither stops the other server nor loses anything.
TEST_P(GaleraServers, TwoServersShareOneConfigurationThroughACrashedNode) {
  kstest::TestEnv env;
  kstest::db::GaleraCluster cluster;
  KS_REQUIRE_CLUSTER(cluster);
  const int mode = GetParam();
  const Server one = MakeServer(env, "one", cluster.node(1), mode);
  const Server two = MakeServer(env, "two", cluster.node(2), mode);
  constexpr int kCount = 12;

  // Both servers change the configuration at the same time; both add SHARED.
  Step("both servers change the configuration");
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

  // An owned row needs its postoffice across nodes too: after server one
  // removed XO on node 1, server two cannot add a mailbox or a group of XO on
  // node 2; so the next XO inherits nothing, and its own mailbox bob is added.
  Step("owned rows across nodes");
  {
    const Result removed = RunIn(one, {"kshost", "-"},
                                 "load poprov\n"
                                 "call poprov PostofficeAdd PostofficeRecord{Name=XO;Status=1;"
                                 "Account=XO}\nexpect 1\n"
                                 "call poprov PostofficeRemove PostofficeRecord{Account=XO}\n"
                                 "expect 1\n");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    const Result orphans =
        RunIn(two, {"kshost", "-"},
              "load poprov\n"
              "call poprov MailboxAdd MailboxRecord{Postoffice=XO;Mailbox=bob;Status=1}\n"
              "call poprov GroupAdd GroupRecord{RecipientAddress=g@XO;Postoffice=XO;"
              "GroupName=g;GroupFile=g.grp}\n");
    EXPECT_EQ(orphans.out.find("-> 1"), std::string::npos) << orphans.out << orphans.err;
    const std::string owned =
        "SELECT (SELECT COUNT(*) FROM MAILBOX WHERE Postoffice = 'XO'), "
        "(SELECT COUNT(*) FROM PO_GROUP WHERE Postoffice = 'XO')";
    for (int n = 1; n <= 2; ++n)
      EXPECT_EQ(kstest::db::AdminQuery(owned, cluster.node(n).database, cluster.node(n)),
                (std::vector<std::vector<std::string>>{{"0", "0"}}))
          << "node " << n;
    const Result again = RunIn(one, {"kshost", "-"},
                               "load poprov\n"
                               "call poprov PostofficeAdd PostofficeRecord{Name=XO;Status=1;"
                               "Account=XO}\nexpect 1\n");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const Result bob = RunIn(
        two, {"kshost", "-"},
        "load poprov\ncall poprov MailboxAdd MailboxRecord{Postoffice=XO;Mailbox=bob;Status=1}\n"
        "expect 1\ncall poprov PostofficeRemove PostofficeRecord{Account=XO}\nexpect 1\n");
    EXPECT_EQ(bob.status, 0) << bob.out << bob.err;
  }

  Calls a(one), b(two);
  // Read after write: a change acknowledged by one server is seen by the
  // other's next call, in both directions.
  Step("read after write");
  constexpr int kReads = 250;
  int misses = 0, failedAdds = 0;
  for (int i = 0; i < kReads; ++i) {
    const std::string k = std::to_string(i);
    failedAdds += a.Call("add", "W" + k).result != 1;
    misses += b.Call("get", "W" + k).result != 1;
    failedAdds += b.Call("add", "V" + k).result != 1;
    misses += a.Call("get", "V" + k).result != 1;
  }
  EXPECT_EQ(failedAdds, 0);
  EXPECT_EQ(misses, 0) << "reads that missed the other server's acknowledged add, of "
                       << 2 * kReads;
  std::printf("read after write across nodes: %d misses of %d\n", misses, 2 * kReads);
  Step("racing adds");

  // Racing adds: both servers add the same keys at the same moment. Every
  // call succeeds (the loser's duplicate is tolerated as on one server) and
  // every key is there once. The two calls of a key leave together and the
  // next key waits for both answers, so that the two inserts of each key meet
  // on the two nodes: with the certification's round trip longer than the
  // calls' start apart, some of them are sure to lose a write conflict, which
  // the retry must absorb (about one conflict a key: 400 keys leave no
  // doubt).
  auto conflictCount = [&] {
    long conflicts = 0;
    for (int n = 1; n <= 2; ++n) {
      for (const auto& r :
           kstest::db::AdminQuery("SHOW GLOBAL STATUS WHERE Variable_name IN "
                                  "('wsrep_local_cert_failures', 'wsrep_local_bf_aborts')",
                                  "", cluster.node(n)))
        conflicts += std::atol(r.at(1).c_str());
    }
    return conflicts;
  };
  constexpr int kRacing = 400;
  const long conflictsBefore = conflictCount();
  const auto racingStart = std::chrono::steady_clock::now();
  int racingFailures = 0;
  for (int i = 0; i < kRacing; ++i) {
    const std::string add = "add R" + std::to_string(i) + "\n";
    a.Send(add);
    b.Send(add);
    racingFailures += (a.Next().result != 1) + (b.Next().result != 1);
  }
  EXPECT_EQ(racingFailures, 0) << "racing adds that did not return 1, of " << 2 * kRacing;
  // How many of them lost a conflict on their node (and were run again).
  const long conflicts = conflictCount() - conflictsBefore;
  EXPECT_GT(conflicts, 0) << "the racing adds never met: the retry was not exercised";
  std::printf("racing adds: %d of %d calls failed; %ld write conflicts on the nodes; %.1f s\n",
              racingFailures, 2 * kRacing, conflicts, Since(racingStart));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(
        kstest::db::AdminQuery(
            "SELECT COUNT(*), COUNT(DISTINCT Account) FROM POSTOFFICE WHERE Account LIKE 'R%'",
            cluster.node(n).database, cluster.node(n)),
        (std::vector<std::vector<std::string>>{{std::to_string(kRacing), std::to_string(kRacing)}}))
        << "node " << n;
  }

  // A crash: node 2 is killed (SIGKILL) while server one adds, edits and
  // removes without a pause; server one goes on through the crash and the
  // node's return, and loses no call.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  int loopFailures = 0;
  double slowest = 0;
  std::thread loop([&] {
    for (int i = 0; !stop; ++i) {
      const std::string k = "S" + std::to_string(i);
      for (const char* c : {"add", "edit", "remove"}) {
        const Calls::Answer r = a.Call(c, k);
        loopFailures += r.result != 1;
        slowest = std::max(slowest, r.seconds);
      }
      // Every tenth postoffice stays, so the node must take it on its return.
      if (i % 10 == 0) loopFailures += a.Call("add", k + "k").result != 1;
      ++rounds;
    }
  });
  auto waitRounds = [&](int n) {
    const int target = rounds + n;
    for (int i = 0; i < 1200 && rounds < target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  Step("node 2 killed while server one works");
  waitRounds(20);
  const size_t eventsBefore = kstest::ReadFile(two.dir + "/events.log").size();
  ASSERT_TRUE(cluster.KillNode(2));
  waitRounds(20);

  // Server two's calls fail while its node is down, and are reported.
  const auto downStart = std::chrono::steady_clock::now();
  const Calls::Answer downAdd = b.Call("add", "LOST");
  const Calls::Answer downGet = b.Call("get", "A1");
  EXPECT_EQ(downAdd.result, 0);
  EXPECT_EQ(downGet.result, 0);
  const double downSeconds = Since(downStart);
  // A connection per operation bounds a call by the connection time-out; the
  // shared connection adds its reconnect delay.
  if (mode == 1) {
    EXPECT_LT(downSeconds, 30.0);
  }
  EXPECT_FALSE(kstest::ReadFile(two.dir + "/events.log").substr(eventsBefore).empty())
      << "no event for the lost node";

  std::string out;
  ASSERT_TRUE(cluster.StartNode(2, &out)) << out;
  // Server two serves again once its node is back.
  const auto back = std::chrono::steady_clock::now();
  int firstOk = 0;
  while (firstOk != 1 && Since(back) < 90) firstOk = b.Call("get", "A1").result;
  const double recovery = Since(back);
  EXPECT_EQ(firstOk, 1) << "server two did not serve again after its node's return";
  waitRounds(20);
  stop = true;
  loop.join();
  EXPECT_EQ(loopFailures, 0) << "calls of the surviving server that failed around the crash";
  std::printf(
      "connection mode %d: surviving server %d rounds, %d failed calls, slowest call %.2f s; "
      "calls on the dead node %.2f s and %.2f s; first success %.2f s after the node's return\n",
      mode, rounds.load(), loopFailures, slowest, downAdd.seconds, downGet.seconds, recovery);

  // The node that crashed holds everything: both nodes are identical.
  EXPECT_EQ(Postoffices(cluster.node(2)), Postoffices(cluster.node(1)));
  EXPECT_EQ(Postoffices(cluster.node(2), "Account LIKE 'S%k'").size(),
            static_cast<size_t>((rounds + 9) / 10));
  // And server two serves the last postoffice server one kept.
  EXPECT_EQ(b.Call("get", "S" + std::to_string((rounds - 1) / 10 * 10) + "k").result, 1);
}

INSTANTIATE_TEST_SUITE_P(ConnectionModes, GaleraServers, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "PerOperation" : "Shared");
                         });

}  // namespace
