// The frame's statements to the letter in the SQL Server dialect (no SQL
// Server runs here; MariaDB runs the MySQL forms in the providers' tests),
// against the layer's scripted driver manager, on a table made up for the test
// that holds every kind of column (the providers' own tables have their own
// statement tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dbframe/frame.h"
#include "fake_odbc.h"
#include "fake_sqlserver_frame.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "ksodbc/settings.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace {

using ks::odbc::testing::FakeOdbc;
using ks::odbc::testing::FakeResult;

struct Item {
  char Code[16];
  char Label[32];
  char Owner[24];
  int32_t Kind;
  char Note[40];
  int32_t Size;
};

constexpr dbframe::Column kItemColumns[] = {
    DBF_TEXT(Item, Code, kWildcard, kString),
    DBF_TEXT(Item, Label, kEqual, kString),
    DBF_TEXT(Item, Owner, kEqual, kString),
    DBF_INT(Item, Kind, kNumber, kNumberIfSet),
    DBF_TEXT(Item, Note, kNone, kString),
    DBF_INT_FLAGS(Item, Size, kNone, kNone, dbframe::kNotFetched | dbframe::kInsertZero),
};
constexpr dbframe::Table kItem = DBF_TABLE("ITEM", Item, kItemColumns, "Label");
constexpr dbframe::Table kQuotedCount = {"ITEM", kItemColumns, sizeof(Item), "Label",
                                         "count(*) As 'RowCount'"};

constexpr char kSelectItem[] = "ID,Code,Label,Owner,Kind,Note,Size FROM ITEM";

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

Item Any() {
  Item r{};
  r.Kind = -1;
  return r;
}

class FrameSqlServer : public ::testing::Test {
 protected:
  void SetUp() override { StartFrameOnFakeSqlServer(); }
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
  Put(rec.Code, "a*b");  // first condition: equality, '*' as it is
  Put(rec.Label, "(Nil)");
  rec.Kind = 0;
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectItem + " WHERE ((Code = ?) AND (Kind = ?));",
               FakeResult::Rows({{"4", "a*b", "Joe", "SALES", "2", "note", "99"}}));
  rec.Size = 5;
  ASSERT_EQ(dbframe::Get(kItem, &rec, -1), 1);
  EXPECT_STREQ(rec.Label, "Joe");
  EXPECT_EQ(rec.Kind, 2);
  EXPECT_EQ(rec.Size, 5);  // selected, not fetched
  EXPECT_EQ(Params(0), (std::vector<std::string>{"'a*b'", "0"}));

  // The SET list (Kind -1 left out) binds before the criteria; a '*' in a
  // later wildcard column is a LIKE.
  auto match = Any(), values = Any();
  Put(match.Owner, "SALES");
  Put(values.Label, "Ann");
  fake_.Expect("UPDATE ITEM SET Code=?,Label=?,Owner=?,Note=? WHERE ((Owner = ?));");
  EXPECT_EQ(dbframe::Edit(kItem, &match, &values, -1), 1);
  EXPECT_EQ(Params(1), (std::vector<std::string>{"''", "'Ann'", "''", "''", "'SALES'"}));

  fake_.Expect("DELETE FROM ITEM;");
  values = Any();
  EXPECT_EQ(dbframe::Remove(kItem, &values, -1), 1);

  fake_.Expect("SELECT TOP 1 count(*) As RowCount FROM ITEM WHERE (Owner = ?);",
               FakeResult::Rows({{"12"}}));
  EXPECT_EQ(dbframe::GetLength(kItem, &match), 12);
  fake_.Expect("SELECT TOP 1 count(*) As 'RowCount' FROM ITEM WHERE (Owner = ?);",
               FakeResult::Rows({{"3"}}));
  EXPECT_EQ(dbframe::GetLength(kQuotedCount, &match), 3);

  int32_t id = 0;
  fake_.Expect(
      std::string("SELECT TOP 1 ") + kSelectItem + " WHERE ((Owner = ?)) AND ID > 7 ORDER BY ID;",
      FakeResult::Rows({{"9", "x", "Kim", "SALES", "1", "", "0"}}));
  EXPECT_EQ(dbframe::FindNextAfter(kItem, &match, 7, &id, -1), 1);
  EXPECT_EQ(id, 9);
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectItem + " WHERE ID > 9 ORDER BY ID;");
  auto any = Any();
  EXPECT_EQ(dbframe::FindNextAfter(kItem, &any, 9, &id, -1), 0);
  EXPECT_EQ(id, 9);

  // Add: the Size column takes the number 0, not a parameter; Kind -1 is kept.
  auto item = Any();
  Put(item.Code, "c1");
  Put(item.Label, "joe");
  item.Size = 55;
  fake_.Expect("INSERT INTO ITEM (Code,Label,Owner,Kind,Note,Size) VALUES (?,?,?,?,?,0);");
  EXPECT_EQ(dbframe::Add(kItem, &item, 0), 1);
  EXPECT_EQ(Params(7), (std::vector<std::string>{"'c1'", "'joe'", "''", "-1", "''"}));
  EXPECT_EQ(fake_.pendingExpectations(), 0u);
}

TEST_F(FrameSqlServer, CursorEnumerationOpensOnceAndClosesAtTheEnd) {
  dbframe::ThreadCursor cursor;
  ASSERT_TRUE(cursor.Allocate());
  auto rec = Any();
  Put(rec.Owner, "SALES");
  fake_.Expect(std::string("SELECT ") + kSelectItem + " WHERE (Owner = ?) ORDER BY Label;",
               FakeResult::Rows({{"1", "a", "Ann", "SALES", "1", "", "0"},
                                 {"2", "b", "Bob", "SALES", "1", "", "0"}}));
  ASSERT_EQ(cursor.FindFirst(kItem, &rec), 1);
  EXPECT_STREQ(rec.Label, "Ann");
  auto other = Any();
  Put(other.Owner, "ignored");
  ASSERT_EQ(cursor.FindNext(kItem, &other), 1);
  EXPECT_STREQ(other.Label, "Bob");
  EXPECT_EQ(cursor.FindNext(kItem, &other), 0);
  EXPECT_EQ(fake_.live(SQL_HANDLE_STMT), 0);
  EXPECT_EQ(fake_.connected(), 0);  // a connection per operation: released with the cursor
  cursor.CloseAndFree();
}

// A duplicate key passes an Add only when the stored row holds every value
// added (texts byte for byte; Size, always 0, is not compared). An update that
// runs into a unique key fails.
TEST_F(FrameSqlServer, DuplicatesPassOnlyAddsOfTheStoredRow) {
  auto rec = Any();
  Put(rec.Code, "dup");
  Put(rec.Label, "Lab");
  rec.Kind = 3;
  const std::string insert =
      "INSERT INTO ITEM (Code,Label,Owner,Kind,Note,Size) VALUES (?,?,?,?,?,0);";
  const std::string stored =
      "SELECT TOP 1 count(*) As RowCount FROM ITEM WHERE CAST(Code AS varbinary(16)) = CAST(? AS "
      "varbinary(16)) "
      "AND CAST(Label AS varbinary(32)) = CAST(? AS varbinary(32)) AND (Owner = ?) AND (Kind = ?) "
      "AND (Note = ?);";
  for (const auto& [count, result] : {std::pair{"1", 1}, std::pair{"0", -1}}) {
    fake_.Expect(insert, FakeResult::Error(2601, "23000", "duplicate key"));
    fake_.Expect(stored, FakeResult::Rows({{count}}));
    EXPECT_EQ(dbframe::Add(kItem, &rec, -1), result) << count;
  }
  EXPECT_EQ(Params(1), (std::vector<std::string>{"'dup'", "'Lab'", "''", "3", "''"}));

  auto match = Any();
  Put(match.Code, "a");
  fake_.Expect("UPDATE ITEM SET Code=?,Label=?,Owner=?,Kind=?,Note=? WHERE ((Code = ?));",
               FakeResult::Error(2601, "23000", "duplicate key"));
  EXPECT_EQ(dbframe::Edit(kItem, &match, &rec, -1), -1);
  EXPECT_EQ(fake_.pendingExpectations(), 0u);
}

TEST_F(FrameSqlServer, EditsWithoutCriteriaAreRefused) {
  auto rec = Any();
  Put(rec.Code, "c");
  auto none = Any();
  Put(none.Label, "(Nil)");
  EXPECT_EQ(dbframe::Edit(kItem, &none, &rec, -1), -1);
  EXPECT_TRUE(fake_.executed().empty());  // no statement for the refused Edit
  fake_.Expect("UPDATE ITEM SET Code=?,Label=?,Owner=?,Note=?;");
  EXPECT_EQ(dbframe::Edit(kItem, &none, &rec, -1, dbframe::NoCriteria::kUpdateAll), 1);

  // A statement the database rejects gives the family's failure result.
  fake_.Expect("DELETE FROM ITEM WHERE (Code = ?);", FakeResult::Error(1142, "42000"));
  EXPECT_EQ(dbframe::Remove(kItem, &rec, -1), -1);
}

// A text field that fills its buffer without a NUL, where the call reads it,
// refuses the record before any statement; fields the call does not read
// (Note is no criterion) do not matter.
TEST_F(FrameSqlServer, UnterminatedTextsRefuseTheRecord) {
  auto wide = Any();
  std::memset(wide.Owner, 'o', sizeof wide.Owner);
  auto good = Any();
  Put(good.Code, "c");
  int32_t id = 0;
  dbframe::ThreadCursor cursor;
  ASSERT_TRUE(cursor.Allocate());
  EXPECT_EQ(dbframe::Add(kItem, &wide, -1), -1);
  EXPECT_EQ(dbframe::Get(kItem, &wide, -1), -1);
  EXPECT_EQ(dbframe::Edit(kItem, &wide, &good, -1), -1);
  EXPECT_EQ(dbframe::Edit(kItem, &good, &wide, -1), -1);
  EXPECT_EQ(dbframe::Remove(kItem, &wide, -1), -1);
  EXPECT_EQ(dbframe::GetLength(kItem, &wide), 0);
  EXPECT_EQ(dbframe::FindNextAfter(kItem, &wide, 0, &id, -1), -1);
  EXPECT_EQ(cursor.FindFirst(kItem, &wide), 0);
  cursor.CloseAndFree();
  EXPECT_TRUE(fake_.executed().empty());
  EXPECT_EQ(fake_.connected(), 0);

  std::memset(good.Note, 'n', sizeof good.Note);
  fake_.Expect(std::string("SELECT TOP 1 ") + kSelectItem + " WHERE ((Code = ?));");
  EXPECT_EQ(dbframe::Get(kItem, &good, -1), 0);
}

// Caller text in a LIKE pattern is literal in the dialect's escaping.
TEST_F(FrameSqlServer, LikeEscaping) { EXPECT_EQ(dbframe::EscapeLike("a_b%[c"), "a[_]b[%][[]c"); }

}  // namespace
