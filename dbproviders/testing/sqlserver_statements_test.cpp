// The statements the providers' own table descriptions make in the SQL Server
// dialect, to the letter (no SQL Server runs here; MariaDB runs the MySQL forms
// in the providers' tests), against the layer's scripted driver manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbframe/frame.h"
#include "dirdbprov_tables.h"
#include "fake_odbc.h"
#include "fake_sqlserver_frame.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "podbprov_tables.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace {

using ks::odbc::testing::FakeOdbc;
using ks::odbc::testing::FakeResult;

// Every text field "v", every number 1: each column that can be a criterion
// or a SET item is one.
template <class Rec>
Rec Full(const dbframe::Table& t) {
  // r{} zeroes the record. Each text column then gets 'v' in its first byte, which makes the text
  // "v", and each other column gets an int32 of 1 copied in at its offset. This relies on the
  // table description's offsets matching the layout of Rec and on every non-text column being an
  // int32.
  Rec r{};
  for (const dbframe::Column& c : t.columns) {
    char* field = reinterpret_cast<char*>(&r) + c.offset;
    if (c.type == dbframe::ColumnType::kText) {
      field[0] = 'v';
    } else {
      const int32_t one = 1;
      std::memcpy(field, &one, sizeof one);
    }
  }
  return r;
}

class ProviderStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    StartFrameOnFakeSqlServer();
    fake_.AllowAny();
  }
  // SetUp starts the frame for each test, so it is stopped here before the next test starts it
  // again.
  void TearDown() override { dbframe::StopProvider(); }

  // The statements of Add, Get, Edit, Remove, GetLength, FindNext by last ID
  // and a cursor enumeration, each with every criterion of a full record.
  template <class Rec>
  std::vector<std::string> Statements(const dbframe::Table& t) {
    // Criteria and values are the same full record, so Edit's SET list and its WHERE both hold
    // every eligible column.
    Rec rec = Full<Rec>(t), values = Full<Rec>(t);
    // The calls run in a fixed order, which fixes each statement's index in the result. Return
    // values are ignored because only the statement texts are checked, and FindNextAfter with last
    // ID 0 yields "ID > 0".
    dbframe::Add(t, &rec, 0);
    dbframe::Get(t, &rec, 0);
    dbframe::Edit(t, &rec, &values, 0);
    dbframe::Remove(t, &rec, 0);
    dbframe::GetLength(t, &rec);
    int32_t id = 0;
    dbframe::FindNextAfter(t, &rec, 0, &id, 0);
    // The cursor is allocated before FindFirst and closed and freed after it.
    dbframe::ThreadCursor cursor;
    EXPECT_TRUE(cursor.Allocate());
    cursor.FindFirst(t, &rec);
    cursor.CloseAndFree();
    std::vector<std::string> texts;
    // executed() holds every statement the fake has seen, so a second Statements call in the same
    // test returns the first table's statements as well.
    for (const auto& e : fake_.executed()) texts.push_back(e.text);
    return texts;
  }

  kstest::TestEnv env_;
  FakeOdbc fake_;
};

TEST_F(ProviderStatements, Postoffice) {
  // Status is 1 in the full record yet is not in the WHERE: only Name and Account become criteria.
  const char* w = "(Name = ?) AND (Account = ?)";
  // The expected texts follow the call order: Add, Get, Edit, Remove, GetLength, FindNext by ID,
  // then the cursor, which orders by Name.
  EXPECT_EQ(
      Statements<PostofficeRecord>(podbprov::kPostofficeTable),
      (std::vector<std::string>{
          "INSERT INTO POSTOFFICE (Name,Status,Account) VALUES (?,?,?);",
          std::string("SELECT TOP 1 ID,Name,Status,Account FROM POSTOFFICE WHERE (") + w + ");",
          std::string("UPDATE POSTOFFICE SET Name=?,Status=?,Account=? WHERE (") + w + ");",
          std::string("DELETE FROM POSTOFFICE WHERE ") + w + ";",
          std::string("SELECT TOP 1 count(*) As RowCount FROM POSTOFFICE WHERE ") + w + ";",
          std::string("SELECT TOP 1 ID,Name,Status,Account FROM POSTOFFICE WHERE (") + w +
              ") AND ID > 0 ORDER BY ID;",
          std::string("SELECT ID,Name,Status,Account FROM POSTOFFICE WHERE ") + w +
              " ORDER BY Name;",
      }));
}

TEST_F(ProviderStatements, Mailbox) {
  // Size is neither a criterion nor a SET item, and the INSERT writes a literal 0 for it.
  const char* w = "(Postoffice = ?) AND (Mailbox = ?)";
  const std::string list =
      "ID,Postoffice,Mailbox,RedirectAddress,RedirectStatus,Status,SizeLimit,Size FROM MAILBOX";
  // In this table's count statement the expected alias is quoted, as 'RowCount'.
  EXPECT_EQ(Statements<MailboxRecord>(podbprov::kMailboxTable),
            (std::vector<std::string>{
                "INSERT INTO MAILBOX "
                "(Postoffice,Mailbox,RedirectAddress,RedirectStatus,Status,SizeLimit,Size) "
                "VALUES (?,?,?,?,?,?,0);",
                "SELECT TOP 1 " + list + " WHERE (" + w + ");",
                std::string("UPDATE MAILBOX SET "
                            "Postoffice=?,Mailbox=?,RedirectAddress=?,RedirectStatus=?,Status=?,"
                            "SizeLimit=? WHERE (") +
                    w + ");",
                std::string("DELETE FROM MAILBOX WHERE ") + w + ";",
                std::string("SELECT TOP 1 count(*) As 'RowCount' FROM MAILBOX WHERE ") + w + ";",
                "SELECT TOP 1 " + list + " WHERE (" + w + ") AND ID > 0 ORDER BY ID;",
                "SELECT " + list + " WHERE " + w + " ORDER BY Mailbox;",
            }));
}

TEST_F(ProviderStatements, GroupsAndMembers) {
  // GroupFile and GroupStatus are not criteria, and the cursor statement of this table has no
  // ORDER BY.
  const char* w = "(RecipientAddress = ?) AND (Postoffice = ?) AND (GroupName = ?)";
  const std::string list =
      "ID,RecipientAddress,Postoffice,GroupName,GroupFile,GroupStatus FROM PO_GROUP";
  EXPECT_EQ(
      Statements<GroupRecord>(podbprov::kGroupTable),
      (std::vector<std::string>{
          "INSERT INTO PO_GROUP (RecipientAddress,Postoffice,GroupName,GroupFile,GroupStatus) "
          "VALUES (?,?,?,?,?);",
          "SELECT TOP 1 " + list + " WHERE (" + w + ");",
          std::string("UPDATE PO_GROUP SET RecipientAddress=?,Postoffice=?,GroupName=?,GroupFile=?,"
                      "GroupStatus=? WHERE (") +
              w + ");",
          std::string("DELETE FROM PO_GROUP WHERE ") + w + ";",
          std::string("SELECT TOP 1 count(*) As RowCount FROM PO_GROUP WHERE ") + w + ";",
          "SELECT TOP 1 " + list + " WHERE (" + w + ") AND ID > 0 ORDER BY ID;",
          "SELECT " + list + " WHERE " + w + ";",
      }));
  fake_.AllowAny();
  const std::vector<std::string> members = Statements<GroupMemberRecord>(podbprov::kMemberTable);
  // The count is 14 because the group's seven statements come first. The member Add is therefore
  // at index 7 and its FindNext at index 12.
  ASSERT_EQ(members.size(), 14u);
  EXPECT_EQ(members[7], "INSERT INTO GROUP_MEMBER (Address,Postoffice,Mailbox) VALUES (?,?,?);");
  EXPECT_EQ(members[12],
            "SELECT TOP 1 ID,Address,Postoffice,Mailbox FROM GROUP_MEMBER WHERE ((Address = ?) AND "
            "(Postoffice = ?) AND (Mailbox = ?)) AND ID > 0 ORDER BY ID;");
}

TEST_F(ProviderStatements, Directory) {
  // Every column of the directory record is a criterion, including the numeric EntryType, and its
  // cursor orders by DisplayName.
  const char* w =
      "(DirectoryEntryID = ?) AND (DisplayName = ?) AND (Account = ?) AND (EntryType = ?) AND "
      "(DirectoryLocatorID = ?) AND (MailAddress = ?)";
  const std::string list =
      "ID,DirectoryEntryID,DisplayName,Account,EntryType,DirectoryLocatorID,MailAddress FROM "
      "DIRECTORY";
  EXPECT_EQ(
      Statements<DirectoryRecord>(dirdbprov::kDirectoryTable),
      (std::vector<std::string>{
          "INSERT INTO DIRECTORY "
          "(DirectoryEntryID,DisplayName,Account,EntryType,DirectoryLocatorID,"
          "MailAddress) VALUES (?,?,?,?,?,?);",
          "SELECT TOP 1 " + list + " WHERE (" + w + ");",
          std::string("UPDATE DIRECTORY SET DirectoryEntryID=?,DisplayName=?,Account=?,EntryType=?,"
                      "DirectoryLocatorID=?,MailAddress=? WHERE (") +
              w + ");",
          std::string("DELETE FROM DIRECTORY WHERE ") + w + ";",
          std::string("SELECT TOP 1 count(*) As RowCount FROM DIRECTORY WHERE ") + w + ";",
          "SELECT TOP 1 " + list + " WHERE (" + w + ") AND ID > 0 ORDER BY ID;",
          "SELECT " + list + " WHERE " + w + " ORDER BY DisplayName;",
      }));
}

}  // namespace
