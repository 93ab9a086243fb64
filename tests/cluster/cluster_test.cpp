// Several servers on one configuration: the database of the providers kept by
// a two-node Galera cluster, each server talking to its own node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbprov_test.h"
#include "ks/records_postoffice.h"
#include "ks_test_db.h"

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

// Rows written on either node are seen on both; a stopped node refuses
// connections, the other goes on, and the node takes what it missed when it
// rejoins. A duplicate key is refused across nodes too.
TEST(GaleraCluster, BothNodesKeepOneConfigurationAcrossAStoppedNode) {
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

  ASSERT_TRUE(cluster.StopNode(2));
  Odbc down;
  EXPECT_FALSE(down.Connect(kstest::db::DirectConnectionString(n2)));
  ASSERT_TRUE(Exec(n1, "INSERT INTO POSTOFFICE (Name, Account) VALUES ('Three', 'THREE')"));
  std::string out;
  ASSERT_TRUE(cluster.StartNode(2, &out)) << out;
  EXPECT_EQ(Query(n2, "SELECT Account FROM POSTOFFICE ORDER BY Account"),
            (::Rows{{"ONE"}, {"THREE"}, {"TWO"}}));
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

}  // namespace
