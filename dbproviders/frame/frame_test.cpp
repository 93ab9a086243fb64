// The frame's statements to the letter in the SQL Server dialect (no SQL
// Server runs here; MariaDB runs the MySQL forms in the providers' tests),
// against the layer's scripted driver manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dbframe/frame.h"
#include "fake_odbc.h"
#include "ks/module.h"
#include "ks/records_directory.h"
#include "ks/records_postoffice.h"
#include "ks_test_env.h"
#include "ksodbc/settings.h"
#include "ksp/registry.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace {

using ks::odbc::testing::FakeOdbc;
using ks::odbc::testing::FakeResult;

constexpr dbframe::Column kDirectoryColumns[] = {
    DBF_TEXT(DirectoryRecord, DirectoryEntryID, kWildcard, kString),
    DBF_TEXT(DirectoryRecord, DisplayName, kEqual, kString),
    DBF_TEXT(DirectoryRecord, Account, kEqual, kString),
    DBF_INT(DirectoryRecord, EntryType, kNumber, kNumberIfSet),
    DBF_TEXT(DirectoryRecord, DirectoryLocatorID, kNone, kString),
    DBF_TEXT(DirectoryRecord, MailAddress, kEqual, kString),
};
constexpr dbframe::Table kDirectory = DBF_TABLE("DIRECTORY", DirectoryRecord, kDirectoryColumns, "DisplayName");

constexpr dbframe::Column kMailboxColumns[] = {
    DBF_TEXT(MailboxRecord, Postoffice, kEqual, kString),
    DBF_TEXT(MailboxRecord, Mailbox, kEqual, kString),
    DBF_TEXT(MailboxRecord, RedirectAddress, kNone, kString),
    DBF_INT(MailboxRecord, RedirectStatus, kNone, kNumberIfSet),
    DBF_INT(MailboxRecord, Status, kNone, kNumberIfSet),
    DBF_INT(MailboxRecord, SizeLimit, kNone, kNumber),
    DBF_INT_FLAGS(MailboxRecord, Size, kNone, kNone, dbframe::kNotFetched | dbframe::kInsertZero),
};
constexpr dbframe::Table kMailbox = {"MAILBOX", kMailboxColumns, sizeof(MailboxRecord), "Mailbox",
                                     "count(*) As 'RowCount'"};

constexpr char kSelectDirectory[] =
    "ID,DirectoryEntryID,DisplayName,Account,EntryType,DirectoryLocatorID,MailAddress FROM DIRECTORY";

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

DirectoryRecord Any() {
  DirectoryRecord r{};
  r.EntryType = -1;
  return r;
}

class FrameSqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = std::string(ks::kProductRoot) + "\\Providers\\Directory";
    auto family = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour);
    family.SetString("Current Provider", "SQLServer");
    ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key + "\\SQLServer", ks::kRegistryFlavour)
        .SetString("Data Source", "DSN=kdb");
    dbframe::StartProvider(key.c_str());
  }
  void TearDown() override { dbframe::StopProvider(); }

  std::vector<std::string> Params(size_t execution) {
    std::vector<std::string> out;
    const auto executed = fake_.executed();
    for (const auto& p : executed.at(execution).params)
      out.push_back(p.isText ? "'" + p.text + "'" : std::to_string(p.number));
    return out;
  }

  kstest::TestEnv env_;
  FakeOdbc fake_;
};

TEST_F(FrameSqlServer, StatementsOfEveryCall) {
  auto rec = Any();
  Put(rec.DirectoryEntryID, "a*b");  // first condition: equality, '*' as it is
  Put(rec.DisplayName, "(Nil)");
  rec.EntryType = 0;
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectDirectory +
                   " WHERE ((DirectoryEntryID = ?) AND (EntryType = ?));",
               FakeResult::Rows({{"4", "a*b", "Joe", "SALES", "2", "loc", "joe@x"}}));
  ASSERT_EQ(dbframe::Get(kDirectory, &rec, -1), 1);
  EXPECT_STREQ(rec.DisplayName, "Joe");
  EXPECT_EQ(rec.EntryType, 2);
  EXPECT_EQ(Params(0), (std::vector<std::string>{"'a*b'", "0"}));

  // The SET list (EntryType -1 left out) binds before the criteria.
  auto match = Any(), values = Any();
  Put(match.Account, "SALES");
  Put(values.DisplayName, "Ann");
  fake_.Expect(
      "UPDATE DIRECTORY SET DirectoryEntryID=?,DisplayName=?,Account=?,DirectoryLocatorID=?,MailAddress=? "
      "WHERE ((Account = ?));");
  EXPECT_EQ(dbframe::Edit(kDirectory, &match, &values, -1), 1);
  EXPECT_EQ(Params(1), (std::vector<std::string>{"''", "'Ann'", "''", "''", "''", "'SALES'"}));

  fake_.Expect("DELETE FROM DIRECTORY;");
  values = Any();
  EXPECT_EQ(dbframe::Remove(kDirectory, &values, -1), 1);

  fake_.Expect("SELECT TOP 1 count(*) As RowCount FROM DIRECTORY WHERE (Account = ?);",
               FakeResult::Rows({{"12"}}));
  EXPECT_EQ(dbframe::GetLength(kDirectory, &match), 12);

  int32_t id = 0;
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectDirectory + " WHERE ((Account = ?)) AND ID > 7 ORDER BY ID;",
               FakeResult::Rows({{"9", "x", "Kim", "SALES", "1", "", ""}}));
  EXPECT_EQ(dbframe::FindNextAfter(kDirectory, &match, 7, &id, -1), 1);
  EXPECT_EQ(id, 9);
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectDirectory + " WHERE ID > 9 ORDER BY ID;");
  auto any = Any();
  EXPECT_EQ(dbframe::FindNextAfter(kDirectory, &any, 9, &id, -1), 0);
  EXPECT_EQ(id, 9);

  // Add: the Size column takes the number 0, not a parameter; SizeLimit -1 is kept.
  MailboxRecord box{};
  Put(box.Postoffice, "SALES");
  Put(box.Mailbox, "joe");
  box.SizeLimit = -1;
  box.Size = 55;
  fake_.Expect(
      "INSERT INTO MAILBOX (Postoffice,Mailbox,RedirectAddress,RedirectStatus,Status,SizeLimit,Size) "
      "VALUES (?,?,?,?,?,?,0);");
  EXPECT_EQ(dbframe::Add(kMailbox, &box, 0), 1);
  EXPECT_EQ(Params(6), (std::vector<std::string>{"'SALES'", "'joe'", "''", "0", "0", "-1"}));
  fake_.Expect("SELECT TOP 1 count(*) As 'RowCount' FROM MAILBOX WHERE (Postoffice = ?);",
               FakeResult::Rows({{"3"}}));
  MailboxRecord bySales{};
  Put(bySales.Postoffice, "SALES");
  EXPECT_EQ(dbframe::GetLength(kMailbox, &bySales), 3);
  EXPECT_EQ(fake_.pendingExpectations(), 0u);
}

TEST_F(FrameSqlServer, CursorEnumerationOpensOnceAndClosesAtTheEnd) {
  dbframe::ThreadCursor cursor;
  ASSERT_TRUE(cursor.Allocate());
  auto rec = Any();
  Put(rec.Account, "SALES");
  fake_.Expect(std::string("SELECT ") + kSelectDirectory + " WHERE (Account = ?) ORDER BY DisplayName;",
               FakeResult::Rows({{"1", "a", "Ann", "SALES", "1", "", ""}, {"2", "b", "Bob", "SALES", "1", "", ""}}));
  ASSERT_EQ(cursor.FindFirst(kDirectory, &rec), 1);
  EXPECT_STREQ(rec.DisplayName, "Ann");
  auto other = Any();
  Put(other.Account, "ignored");
  ASSERT_EQ(cursor.FindNext(kDirectory, &other), 1);
  EXPECT_STREQ(other.DisplayName, "Bob");
  EXPECT_EQ(cursor.FindNext(kDirectory, &other), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_STMT), 0);
  EXPECT_EQ(fake_.connected(), 0);  // a connection per operation: released with the cursor
  cursor.CloseAndFree();
}

TEST_F(FrameSqlServer, DuplicatesPassEditsWithoutCriteriaAreRefused) {
  auto rec = Any();
  Put(rec.DirectoryEntryID, "dup");
  fake_.Expect("INSERT INTO DIRECTORY (DirectoryEntryID,DisplayName,Account,EntryType,DirectoryLocatorID,MailAddress) "
               "VALUES (?,?,?,?,?,?);",
               FakeResult::Error(2601, "23000", "duplicate key"));
  EXPECT_EQ(dbframe::Add(kDirectory, &rec, -1), 1);

  auto none = Any();
  Put(none.DisplayName, "(Nil)");
  EXPECT_EQ(dbframe::Edit(kDirectory, &none, &rec, -1), -1);
  EXPECT_EQ(fake_.executed().size(), 1u);  // no statement for the refused Edit
  fake_.Expect("UPDATE DIRECTORY SET DirectoryEntryID=?,DisplayName=?,Account=?,DirectoryLocatorID=?,MailAddress=?;");
  EXPECT_EQ(dbframe::Edit(kDirectory, &none, &rec, -1, dbframe::NoCriteria::kUpdateAll), 1);

  // A statement the database rejects gives the family's failure result.
  fake_.Expect("DELETE FROM DIRECTORY WHERE (DirectoryEntryID = ?);", FakeResult::Error(1142, "42000"));
  EXPECT_EQ(dbframe::Remove(kDirectory, &rec, -1), -1);
}

// Caller text in a LIKE pattern is literal in the dialect's escaping.
TEST_F(FrameSqlServer, LikeEscaping) { EXPECT_EQ(dbframe::EscapeLike("a_b%[c"), "a[_]b[%][[]c"); }

}  // namespace
