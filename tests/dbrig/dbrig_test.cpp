// The database test server as scripts/start-mariadb.sh leaves it, and the
// schema of the database providers: both dialects declare the same tables,
// the MariaDB one loads whole, and the server treats text as the providers
// expect (Windows-1252 bytes, case-insensitive equality, duplicates refused).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ks_test_db.h"

namespace {

using kstest::db::Odbc;

struct Column {
  std::string name;
  std::string type;  // "INT" or "VARCHAR(n)"
  bool operator==(const Column&) const = default;
};
struct Schema {
  std::map<std::string, std::vector<Column>> tables;
  std::set<std::string> unique;  // "TABLE(col,col)"
  std::vector<std::string> order;
};

std::string Squash(std::string cols) {
  cols.erase(std::remove(cols.begin(), cols.end(), ' '), cols.end());
  return cols;
}

// Reads the table, column and unique-index declarations of a schema file.
Schema ParseSchema(const std::string& file) {
  Schema s;
  const std::string text =
      kstest::ReadFile(std::string(KS_SOURCE_DIR) + "/dbproviders/schema/" + file);
  static const std::regex table(R"(^CREATE TABLE (?:IF NOT EXISTS )?(?:dbo\.)?(\w+) \($)");
  static const std::regex column(R"(^  (\w+) (INT|VARCHAR\(\d+\))( .*|,)?$)");
  static const std::regex uniqueKey(R"(^  UNIQUE KEY \w+ \(([^)]*)\))");
  static const std::regex uniqueIndex(R"(^CREATE UNIQUE INDEX \w+ ON dbo\.(\w+) \(([^)]*)\);)");
  std::istringstream in(text);
  std::string current;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, table)) {
      current = m[1];
      s.order.push_back(current);
    } else if (line.rfind(")", 0) == 0) {
      current.clear();
    } else if (!current.empty() && std::regex_match(line, m, column)) {
      s.tables[current].push_back({m[1], m[2]});
    } else if (!current.empty() && std::regex_search(line, m, uniqueKey)) {
      s.unique.insert(current + "(" + Squash(m[1]) + ")");
    } else if (std::regex_search(line, m, uniqueIndex)) {
      s.unique.insert(std::string(m[1]) + "(" + Squash(m[2]) + ")");
    }
  }
  return s;
}

TEST(Schema, BothDialectsDeclareTheSameTablesColumnsAndKeys) {
  const Schema my = ParseSchema("mysql.sql");
  const Schema ms = ParseSchema("sqlserver.sql");
  ASSERT_EQ(my.order.size(), 14u);
  EXPECT_EQ(my.order, ms.order);
  for (const auto& [name, cols] : my.tables) {
    EXPECT_EQ(cols, ms.tables.at(name)) << name;
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols.front().name, "ID") << name;
  }
  EXPECT_EQ(my.unique, ms.unique);
  // Duplicate adds are no-ops only where a unique index refuses them.
  for (const char* key :
       {"POSTOFFICE(Account)", "MAILBOX(Postoffice,Mailbox)", "PO_GROUP(Postoffice,GroupName)",
        "GROUP_MEMBER(Postoffice,Mailbox,Address)", "DIRECTORY(DirectoryEntryID)",
        "LIST(AccountName,ListName)", "LIST_MEMBER(Postoffice,Mailbox,Address)",
        "DOMAIN(DomainName)", "AUTH(UserName)"})
    EXPECT_TRUE(my.unique.count(key)) << key;
  EXPECT_EQ(my.unique.size(), 9u);
  // The widest record: 39 fields after ID.
  EXPECT_EQ(my.tables.at("LIST").size(), 40u);
}

TEST(Schema, LoadsWholeIntoTheTestDatabase) {
  KS_REQUIRE_DB();
  const auto& s = kstest::db::Get();
  const Schema my = ParseSchema("mysql.sql");
  for (const auto& [name, cols] : my.tables) {
    const auto rows = kstest::db::AdminQuery(
        "SELECT COLUMN_NAME, UPPER(COLUMN_TYPE), COLLATION_NAME FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA='" +
        s.database + "' AND TABLE_NAME='" + name + "' ORDER BY ORDINAL_POSITION");
    ASSERT_EQ(rows.size(), cols.size()) << name;
    for (size_t i = 0; i < cols.size(); ++i) {
      EXPECT_EQ(rows[i][0], cols[i].name) << name;
      const std::string type = cols[i].type == "INT" ? "INT(11)" : cols[i].type;
      EXPECT_EQ(rows[i][1], type) << name << "." << cols[i].name;
      if (cols[i].type != "INT") {
        EXPECT_EQ(rows[i][2], "latin1_general_ci") << name << "." << cols[i].name;
      }
    }
  }
}

TEST(TestServer, TestUserWithSeparatorsInItsPasswordConnectsThroughTheDsn) {
  KS_REQUIRE_DB();
  const auto& s = kstest::db::Get();
  ASSERT_NE(s.password.find(';'), std::string::npos);
  ASSERT_NE(s.password.find('}'), std::string::npos);
  Odbc c;
  ASSERT_TRUE(c.Connect(kstest::db::TestConnectionString())) << c.error();
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(c.Run("SELECT DATABASE(), @@character_set_connection", &rows)) << c.error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], s.database);
  EXPECT_EQ(rows[0][1], "latin1");
  // A wrong password is refused, not ignored.
  Odbc wrong;
  EXPECT_FALSE(wrong.Connect("DSN=" + s.dsn + ";UID=" + s.user + ";PWD=wrong"));
}

// Rows written through the test DSN land in the test's own database; text is
// stored byte for byte and compared as the Windows servers compare it.
TEST(TestServer, ScratchDatabaseKeepsBytesAndComparesWithoutCase) {
  KS_REQUIRE_DB();
  kstest::TestEnv env;
  kstest::db::ScratchDatabase scratch(env);
  ASSERT_TRUE(scratch.ok());
  Odbc c;
  ASSERT_TRUE(c.Connect(kstest::db::TestConnectionString())) << c.error();
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(c.Run("SELECT DATABASE()", &rows)) << c.error();
  EXPECT_EQ(rows.at(0).at(0), scratch.name());

  ASSERT_TRUE(
      c.Run("INSERT INTO POSTOFFICE (Name, Status, Account) VALUES ('Caf\xe9 \x80', 1, 'CAFE')"))
      << c.error();
  rows.clear();
  ASSERT_TRUE(c.Run("SELECT Name, Account FROM POSTOFFICE WHERE Name = 'CAF\xc9 \x80'", &rows))
      << c.error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Caf\xe9 \x80");

  // The unique account refuses another case of itself: duplicate key 1062.
  EXPECT_FALSE(c.Run("INSERT INTO POSTOFFICE (Name, Account) VALUES ('Other', 'cafe')"));
  EXPECT_NE(c.error().find("(1062)"), std::string::npos) << c.error();
  // A value one character wider than its column is refused (strict mode).
  EXPECT_TRUE(c.Run("INSERT INTO MAILBOX (Postoffice, Mailbox) VALUES ('CAFE', '" +
                    std::string(63, 'm') + "')"))
      << c.error();
  EXPECT_FALSE(c.Run("INSERT INTO MAILBOX (Postoffice, Mailbox) VALUES ('CAFE', '" +
                     std::string(64, 'n') + "')"));
  EXPECT_NE(c.error().find("(1406)"), std::string::npos) << c.error();

  // Truncate empties the tables and IDs start again at 1.
  scratch.Truncate({"POSTOFFICE", "MAILBOX"});
  ASSERT_TRUE(c.Run("INSERT INTO POSTOFFICE (Name, Account) VALUES ('A', 'A')")) << c.error();
  EXPECT_EQ(scratch.Query("SELECT ID FROM POSTOFFICE").at(0).at(0), "1");
}

TEST(TestServer, PrivateServerStopsAndStartsAgainWithItsData) {
  KS_REQUIRE_DB();
  kstest::TestEnv env;
  kstest::db::PrivateServer server(env);
  ASSERT_TRUE(server.ok());
  const auto& s = server.settings();
  ASSERT_NE(s.port, kstest::db::Get().port);
  ASSERT_TRUE(kstest::db::AdminExec("INSERT INTO POSTOFFICE (Name, Account) VALUES ('P', 'P')",
                                    nullptr, s.database, s));
  {
    Odbc c;
    ASSERT_TRUE(c.Connect(kstest::db::DirectConnectionString(s))) << c.error();
  }
  ASSERT_TRUE(server.Stop());
  {
    Odbc c;
    EXPECT_FALSE(c.Connect(kstest::db::DirectConnectionString(s)));
  }
  std::string out;
  ASSERT_TRUE(server.Start(&out)) << out;
  Odbc c;
  ASSERT_TRUE(c.Connect(kstest::db::DirectConnectionString(s))) << c.error();
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(c.Run("SELECT Account FROM POSTOFFICE", &rows)) << c.error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "P");
}

}  // namespace
