// Several servers on one configuration: the database of the providers kept by
// a two-node Galera cluster, each server talking to its own node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
              (Rows{{"wsrep_cluster_size", "3"}}));
    EXPECT_EQ(Query(*n, "SELECT @@wsrep_sync_wait"), (Rows{{"3"}}));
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
              (Rows{{"ONE"}, {"TWO"}}));

  ASSERT_TRUE(cluster.StopNode(2));
  Odbc down;
  EXPECT_FALSE(down.Connect(kstest::db::DirectConnectionString(n2)));
  ASSERT_TRUE(Exec(n1, "INSERT INTO POSTOFFICE (Name, Account) VALUES ('Three', 'THREE')"));
  std::string out;
  ASSERT_TRUE(cluster.StartNode(2, &out)) << out;
  EXPECT_EQ(Query(n2, "SELECT Account FROM POSTOFFICE ORDER BY Account"),
            (Rows{{"ONE"}, {"THREE"}, {"TWO"}}));
}

}  // namespace
