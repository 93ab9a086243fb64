// Several servers on one configuration: the database of the providers kept by
// a two-node Galera cluster, each server talking to its own node.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_postoffice.h"
#include "ks_test_db.h"
#include "ks_test_env.h"

namespace {

using kstest::db::Odbc;
using Rows = std::vector<std::vector<std::string>>;

Rows Query(const kstest::db::Settings& node, const std::string& sql) {
  Odbc c;
  Rows rows;
  EXPECT_TRUE(c.Connect(kstest::db::DirectConnectionString(node))) << c.error();
  EXPECT_TRUE(c.Run(sql, &rows)) << c.error();
  return rows;
}

bool Exec(const kstest::db::Settings& node, const std::string& sql, std::string* error = nullptr) {
  Odbc c;
  const bool ok = c.Connect(kstest::db::DirectConnectionString(node)) && c.Run(sql);
  if (!ok && error) *error = c.error();
  return ok;
}

// Rows written on either node are seen on both, and a duplicate key is
// refused across nodes too. (A stopped node, and what it missed, are
// GaleraOperation's.)
TEST(GaleraCluster, BothNodesKeepOneConfiguration) {
  kstest::db::GaleraCluster cluster;
  KS_REQUIRE_CLUSTER(cluster);
  const auto& n1 = cluster.node(1);
  const auto& n2 = cluster.node(2);
  ASSERT_NE(n1.port, n2.port);
  // Three voting members (the nodes and the arbitrator), and reads that wait
  // for every change the cluster has acknowledged.
  for (const auto* n : {&n1, &n2}) {
    EXPECT_EQ(Query(*n, "SHOW STATUS LIKE 'wsrep_cluster_size'"),
              (::Rows{{"wsrep_cluster_size", "3"}}));
    EXPECT_EQ(Query(*n, "SELECT @@wsrep_sync_wait"), (::Rows{{"3"}}));
  }
  // The schema loaded once on the first node reached the second.
  EXPECT_EQ(Query(n2, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='" +
                          n2.database + "'")
                .at(0)
                .at(0),
            "14");

  ASSERT_TRUE(Exec(n1, "INSERT INTO POSTOFFICE (Name, Account) VALUES ('One', 'ONE')"));
  ASSERT_TRUE(Exec(n2, "INSERT INTO POSTOFFICE (Name, Account) VALUES ('Two', 'TWO')"));
  std::string err;
  EXPECT_FALSE(Exec(n2, "INSERT INTO POSTOFFICE (Name, Account) VALUES ('Again', 'one')", &err));
  EXPECT_NE(err.find("(1062)"), std::string::npos) << err;
  for (const auto* n : {&n1, &n2})
    EXPECT_EQ(Query(*n, "SELECT Account FROM POSTOFFICE ORDER BY Account"),
              (::Rows{{"ONE"}, {"TWO"}}));
}

// A postoffice removal whose cascade keeps losing a write conflict (here a
// trigger on node 1 makes every MAILBOX delete fail as a lost certification
// does, native 1213 / SQLSTATE 40001) is tried four times in all, each try
// rolled back whole, and fails: neither node loses a row. Once the conflict is
// gone the removal goes through, on both nodes.
class GaleraCascade : public dbprovtest::ProviderTest {};

TEST_F(GaleraCascade, ARemovalThatKeepsLosingItsConflictLeavesBothNodesWhole) {
  kstest::db::GaleraCluster cluster;
  KS_REQUIRE_CLUSTER(cluster);
  const auto& n1 = cluster.node(1);
  const auto& n2 = cluster.node(2);
  familyKey_ = std::string(dbprovtest::kRoot) + "\\Connectors\\SF\\Providers\\Configuration";
  dbprovtest::SetString(familyKey_, "Current Provider", "MySQL");
  dbprovtest::SetString(familyKey_ + "\\MySQL", "Data Source",
                        kstest::db::DirectConnectionString(n1));
  Configure(dbprovtest::Mode::kPerOperation);
  Load("lib64/podbprov.so");

  PostofficeRecord sales{};
  dbprovtest::Put(sales.Name, "Sales");
  sales.Status = 1;
  dbprovtest::Put(sales.Account, "SALES");
  ASSERT_EQ(Call("PostofficeAdd", &sales), 1) << log_.All();
  MailboxRecord joe{};
  dbprovtest::Put(joe.Postoffice, "SALES");
  dbprovtest::Put(joe.Mailbox, "joe");
  joe.Status = 1;
  ASSERT_EQ(Call("MailboxAdd", &joe), 1) << log_.All();
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM POSTOFFICE), (SELECT COUNT(*) FROM MAILBOX)";
  auto onNode = [&](const kstest::db::Settings& n) {
    return kstest::db::AdminQuery(counts, n.database, n);
  };
  ASSERT_EQ(onNode(n2), (::Rows{{"1", "1"}}));

  std::string err;
  ASSERT_TRUE(
      kstest::db::AdminExec("CREATE TRIGGER lose_mb BEFORE DELETE ON MAILBOX FOR EACH ROW "
                            "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213",
                            &err, n1.database, n1))
      << err;
  EXPECT_EQ(Call("PostofficeRemove", &sales), 0);
  const std::string log = log_.All();
  size_t tries = 1;
  for (size_t at = log.find("transaction run again"); at != std::string::npos;
       at = log.find("transaction run again", at + 1))
    ++tries;
  EXPECT_EQ(tries, 4u) << log;
  for (const auto* n : {&n1, &n2}) EXPECT_EQ(onNode(*n), (::Rows{{"1", "1"}}));

  ASSERT_TRUE(kstest::db::AdminExec("DROP TRIGGER lose_mb", &err, n1.database, n1)) << err;
  EXPECT_EQ(Call("PostofficeRemove", &sales), 1) << log_.All();
  for (const auto* n : {&n1, &n2}) EXPECT_EQ(onNode(*n), (::Rows{{"0", "0"}}));
}

// A process of another program that bears a server's name (a symbolic link
// of that name to sleep): what a stale pid file's number may name once the
// node it recorded has ended. Killed at the end.
class Stranger {
 public:
  Stranger(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    std::filesystem::create_symlink("/bin/sleep", path);
    char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Stranger() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  pid_t pid() const { return pid_; }
  // Still running: no script signalled it (it is this test's child, so a
  // killed one stays a zombie until waited for).
  bool Untouched() const {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = 0;
};

// The cluster's operation as the README gives it, on one cluster (each start
// of it takes tens of seconds): no start of scripts/start-galera.sh destroys
// data, and each way back (one node down, both nodes crashed, a planned stop
// of both, a crash of the host with the arbitrator) brings back every row on
// both nodes, by the commands the README names.
class GaleraOperation : public ::testing::Test {
 protected:
  // Adds count postoffices on node n; they are expected on both nodes.
  void Add(int n, const std::string& prefix, int count = 20) {
    std::string sql = "INSERT INTO POSTOFFICE (Name, Account) VALUES ";
    for (int i = 0; i < count; ++i) {
      const std::string a = prefix + std::to_string(i);
      sql += std::string(i ? "," : "") + "('" + a + "', '" + a + "')";
      expected_.push_back({a});
    }
    std::string err;
    ASSERT_TRUE(Exec(cluster_.node(n), sql, &err)) << err;
  }
  // Every row added so far is on both nodes, once; the cluster has its three
  // members again.
  void ExpectEveryRow() {
    std::sort(expected_.begin(), expected_.end());
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE("node " + std::to_string(n));
      EXPECT_EQ(Query(cluster_.node(n), "SELECT Account FROM POSTOFFICE ORDER BY Account"),
                expected_);
      EXPECT_EQ(Query(cluster_.node(n), "SHOW STATUS LIKE 'wsrep_cluster_size'"),
                (::Rows{{"wsrep_cluster_size", "3"}}));
    }
  }
  // Runs the script with args (printed as it goes); its output in *out.
  // True on exit status 0.
  bool Script(const std::string& args, std::string* out) { return cluster_.Run(args, out) == 0; }
  // A step of the test that is not a run of the script, printed as it
  // begins.
  static void Step(const std::string& what) {
    std::printf("-- %s\n", what.c_str());
    std::fflush(stdout);
  }
  // Node n's status variable as the administrator reads it; "" when the
  // node does not answer.
  std::string Status(int n, const std::string& name) {
    Odbc c;
    ::Rows rows;
    if (!c.Connect(kstest::db::AdminConnectionString(cluster_.node(n))) ||
        !c.Run("SHOW STATUS LIKE '" + name + "'", &rows) || rows.empty())
      return "";
    return rows[0].at(1);
  }
  // Waits (at most a minute) until node n's status variable has the value.
  bool AwaitStatus(int n, const std::string& name, const std::string& value) {
    for (int i = 0; i < 300; ++i) {
      if (Status(n, name) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Whether process pid has ended: gone, or a zombie that its parent (or
  // the container's first process) has not collected yet.
  static bool Ended(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
  }
  long ArbitratorPid() {
    long pid = 0;
    std::ifstream(cluster_.dir() + "/garbd.pid") >> pid;
    return pid;
  }
  // The same command from two shells at once: both must end well.
  void FromTwoShells(const std::string& args) {
    auto run = [&] {
      std::string out;
      const int rc = cluster_.Run(args, &out);
      return std::make_pair(rc, out);
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    for (auto* f : {&first, &second}) {
      const auto [rc, out] = f->get();
      EXPECT_EQ(rc, 0) << out;
    }
  }
  void KillArbitrator() {
    const long pid = ArbitratorPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    for (int i = 0; i < 100 && !Ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  kstest::db::GaleraCluster cluster_;
  ::Rows expected_;
};

// Without --fresh no cluster is made where none is, and --fresh makes none
// on a port another server holds (another user's cluster on the default
// ports): each start is refused and leaves no data folder behind.
TEST(GaleraStart, AStartThatCannotMakeAClusterMakesNothing) {
  kstest::TestEnv env;
  // A server on the first of the ports.
  const int port = kstest::db::FreePortBlock(9);
  ASSERT_NE(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  const struct {
    std::string args, why;
  } cases[] = {{"", "make one with --fresh"},
               {"--fresh", "port " + std::to_string(port) + " (one of the nine from " +
                               std::to_string(port) + ") is already in use"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string dir = env.path("galera" + c.args);
    std::string out;
    EXPECT_NE(kstest::db::RunStartScript(
                  c.args, "KS_GALERA_DIR='" + dir + "' KS_GALERA_PORT=" + std::to_string(port),
                  &out, "start-galera.sh"),
              0);
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/node1")) << out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/node2")) << out;
  }
  close(fd);
}

TEST_F(GaleraOperation, EveryStartKeepsTheDataAndEveryRestartOfTheReadmeWorks) {
  KS_REQUIRE_CLUSTER(cluster_);
  Add(1, "A");
  Add(2, "B");
  std::string out;

  // Nothing makes a fresh cluster over one that exists, running or not.
  EXPECT_FALSE(Script("--fresh", &out));
  EXPECT_NE(out.find("--fresh makes one only where none is"), std::string::npos) << out;

  // One node crashed: a start without options (once a fresh cluster over
  // both data folders) starts it from its data, and it takes what it missed.
  // Its pid file is stale, its number now another process called mariadbd
  // (another server on the machine): neither a stop nor the start signals
  // it or waits for it.
  kstest::TestEnv env;
  ASSERT_TRUE(cluster_.KillNode(2));
  Stranger server(env.path(""), "mariadbd");
  ASSERT_GT(server.pid(), 0);
  std::ofstream(cluster_.dir() + "/node2/launched.pid") << server.pid() << "\n";
  ASSERT_TRUE(Script("--stop-node 2", &out)) << out;
  EXPECT_TRUE(server.Untouched());
  Add(1, "C");
  ASSERT_TRUE(Script("", &out)) << out;
  EXPECT_NE(out.find("export KS_GALERA_DSN2="), std::string::npos) << out;
  EXPECT_TRUE(server.Untouched());
  ExpectEveryRow();

  // Both nodes down, node 1 last (node 2 stopped, node 1 crashed), the
  // arbitrator still running. The stopped node refuses connections while the
  // other goes on. A node alone has no cluster to join and is refused at
  // once; the positions (node 2's from its state file, node 1's recovered)
  // show which node committed last; the start the README names, from two
  // shells at once, brings the cluster back from node 1, and node 2 takes
  // what it missed.
  ASSERT_TRUE(cluster_.StopNode(2));
  Odbc down;
  EXPECT_FALSE(down.Connect(kstest::db::DirectConnectionString(cluster_.node(2))));
  Add(1, "D");
  ASSERT_TRUE(cluster_.KillNode(1));
  EXPECT_FALSE(Script("--start-node 2", &out));
  EXPECT_NE(out.find("node 1 is not running"), std::string::npos) << out;
  ASSERT_TRUE(Script("--positions", &out)) << out;
  long seqno[3] = {0, -1, -1};
  for (int n = 1; n <= 2; ++n) {
    const std::string tag = "node " + std::to_string(n) + ": ";
    const size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t colon = out.find(':', at + tag.size());
    ASSERT_NE(colon, std::string::npos) << out;
    seqno[n] = std::atol(out.c_str() + colon + 1);
  }
  EXPECT_GT(seqno[1], seqno[2]) << out;
  FromTwoShells("");
  ExpectEveryRow();

  // A planned stop of the whole cluster, and its start again.
  ASSERT_TRUE(Script("--stop", &out)) << out;
  ASSERT_TRUE(Script("", &out)) << out;
  ExpectEveryRow();

  // The host crashed: both nodes and the arbitrator end at once, node 2
  // having committed last. Starting from node 1 is refused; a start without
  // options takes node 2 and starts the arbitrator again, also when the
  // number in the arbitrator's pid file now belongs to another process
  // called garbd, which it leaves alone.
  ASSERT_TRUE(cluster_.KillNode(1));
  Add(2, "E");
  KillArbitrator();
  ASSERT_TRUE(cluster_.KillNode(2));
  Stranger arbitrator(env.path(""), "garbd");
  ASSERT_GT(arbitrator.pid(), 0);
  std::ofstream(cluster_.dir() + "/garbd.pid") << arbitrator.pid() << "\n";
  EXPECT_FALSE(Script("--bootstrap-node 1", &out));
  EXPECT_NE(out.find("node 1 may not start the cluster"), std::string::npos) << out;
  ASSERT_TRUE(Script("", &out)) << out;
  EXPECT_NE(out.find("node 2 starts the cluster again"), std::string::npos) << out;
  EXPECT_TRUE(arbitrator.Untouched());
  ExpectEveryRow();
}

// A running process counts only while the cluster has it as a member. Each
// row ends on a whole
// cluster (checked: every row on both nodes, three members), reached by the
// README's commands:
// - both nodes stopped one after the other while the arbitrator runs: the
//   arbitrator goes with the last node (alone it would go on as a cluster of
//   its own, which the nodes' next start does not join), and a plain start
//   brings the three members back;
// - an arbitrator stuck outside the cluster (stopped by SIGSTOP until the
//   nodes dropped it) counts as down: --start-node starts it again;
// - a node that runs but has left the cluster, voted inconsistent (a row it
//   lacked was changed on the other node) or isolated in a component without
//   the quorum: --start-node and a plain start notice it at once, stop it
//   and let it join again, well within their waits.
// (Stale pid files are EveryStartKeepsTheData...'s, on its crashes.)
TEST_F(GaleraOperation, EveryStartLeavesThreeMembersOfTheCluster) {
  KS_REQUIRE_CLUSTER(cluster_);
  Add(1, "A", 5);
  std::string out;

  // The nodes stopped one after the other.
  const long arbitrator = ArbitratorPid();
  ASSERT_GT(arbitrator, 0);
  ASSERT_TRUE(Script("--stop-node 1", &out)) << out;
  EXPECT_TRUE(AwaitStatus(2, "wsrep_cluster_size", "2"));
  ASSERT_TRUE(Script("--stop-node 2", &out)) << out;
  EXPECT_TRUE(Ended(arbitrator)) << "the arbitrator outlived both nodes";
  ASSERT_TRUE(Script("", &out)) << out;
  ExpectEveryRow();

  // The arbitrator stuck outside the cluster.
  Step("stopping the arbitrator (SIGSTOP) until the nodes drop it");
  const long stuck = ArbitratorPid();
  ASSERT_GT(stuck, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(stuck), SIGSTOP), 0);
  ASSERT_TRUE(AwaitStatus(1, "wsrep_cluster_size", "2"));
  ASSERT_TRUE(Script("--start-node 1", &out)) << out;
  EXPECT_NE(out.find("the arbitrator runs outside the cluster"), std::string::npos) << out;
  EXPECT_NE(ArbitratorPid(), stuck);
  ExpectEveryRow();

  // Node 2 voted inconsistent: a row deleted on node 2 alone (outside
  // replication) is changed on node 1, which node 2 cannot apply.
  Step("making node 2 inconsistent");
  Add(1, "B", 1);
  {
    Odbc c;
    ASSERT_TRUE(
        c.Connect(kstest::db::AdminConnectionString(cluster_.node(2), cluster_.node(2).database)))
        << c.error();
    ASSERT_TRUE(c.Run("SET SESSION wsrep_on = OFF")) << c.error();
    ASSERT_TRUE(c.Run("DELETE FROM POSTOFFICE WHERE Account = 'B0'")) << c.error();
  }
  ASSERT_TRUE(Exec(cluster_.node(1), "UPDATE POSTOFFICE SET Name = 'b' WHERE Account = 'B0'"));
  ASSERT_TRUE(AwaitStatus(2, "wsrep_local_state_comment", "Inconsistent"));
  ASSERT_TRUE(Script("--start-node 2", &out)) << out;
  EXPECT_NE(out.find("node 2 runs but has left the cluster (state Inconsistent"), std::string::npos)
      << out;
  ExpectEveryRow();

  // Node 1 isolated in a component of its own, without the quorum, beside
  // node 2 in the primary one.
  Step("isolating node 1");
  ASSERT_TRUE(kstest::db::AdminExec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'", &out,
                                    "", cluster_.node(1)))
      << out;
  ASSERT_TRUE(AwaitStatus(1, "wsrep_cluster_status", "non-Primary"));
  Add(2, "C", 5);
  ASSERT_TRUE(Script("", &out)) << out;
  EXPECT_NE(out.find("node 1 runs but has left the cluster"), std::string::npos) << out;
  ExpectEveryRow();
}

}  // namespace
