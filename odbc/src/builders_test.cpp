// Condition and SET-list builders: exact texts and parameter order per dialect.
#include "ksodbc/builders.h"

#include <gtest/gtest.h>

#include <functional>

#include "ks/module.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace ks::odbc {
namespace {

// Numbers get a '#' prefix, so the number 0 ("#0") is told apart from the text "0".
std::vector<std::string> Texts(const SqlClause& c) {
  std::vector<std::string> out;
  for (const SqlValue& v : c.values)
    out.push_back(v.isText ? v.text : "#" + std::to_string(v.number));
  return out;
}

// name labels failures, build fills an empty clause, and text and values are the expected results
// in '?' order.
struct Case {
  const char* name;
  std::function<void(SqlClause&)> build;
  std::string text;
  std::vector<std::string> values;
};

// Each case gets a fresh clause, so no case sees another's conditions. Both the text and the order
// of the bound values are checked.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SqlClause clause;
    c.build(clause);
    EXPECT_EQ(clause.text, c.text) << c.name;
    EXPECT_EQ(Texts(clause), c.values) << c.name;
  }
}

const Dialect kMy = Dialect::kMySql;
const Dialect kMs = Dialect::kSqlServer;

TEST(OdbcBuilders, ConditionsInBothDialects) {
  Check({
      {"values that match anything add nothing",
       [](SqlClause& c) {
         // None of these six calls adds text or values, including the exact match with "", the
         // number -1 and the IPv4 "".
         AppendEqualCondition(c, "Name", "");
         AppendEqualCondition(c, "Name", "(Nil)");
         AppendWildcardCondition(c, "Name", "(Nil)", kMy);
         AppendExactCondition(c, "Name", "", 128, kMs);
         AppendNumberCondition(c, "Status", -1);
         AppendIPv4Condition(c, "Mask", "");
       },
       "",
       {}},
      {"equality and numbers joined by AND",
       [](SqlClause& c) {
         AppendEqualCondition(c, "Name", "Sales");
         AppendNumberCondition(c, "Status", 0);
         AppendEqualCondition(c, "Account", "(nil)");  // only the exact "(Nil)" is special
       },
       "(Name = ?) AND (Status = ?) AND (Account = ?)",
       {"Sales", "#0", "(nil)"}},
      {"literal conditions take \"\" and \"(Nil)\" as values",
       [](SqlClause& c) {
         // The literal forms skip the match-anything check, so "(Nil)" and "" are bound.
         AppendLiteralEqualCondition(c, "UserName", "(Nil)");
         AppendLiteralExactCondition(c, "Password", "", 64, kMy);
         AppendLiteralExactCondition(c, "Password", "(Nil)", 64, kMs);
       },
       "(UserName = ?) AND (BINARY Password = ?) AND CAST(Password AS varbinary(64)) = CAST(? AS "
       "varbinary(64))",
       {"(Nil)", "", "(Nil)"}},
      {"equality of the same length counts trailing blanks, both dialects",
       [](SqlClause& c) {
         // This first call with "" adds nothing, so the values start with "secret  " and #8; the
         // literal call at the end binds "" and #0.
         AppendSameLengthCondition(c, "Password", "", kMy);
         AppendSameLengthCondition(c, "Password", "secret  ", kMy);
         AppendSameLengthCondition(c, "Password", "x", kMs);
         AppendLiteralSameLengthCondition(c, "Password", "", kMy);
       },
       "((Password = ?) AND (CHAR_LENGTH(Password) = ?)) AND ((Password = ?) AND "
       "(DATALENGTH(Password) = ?)) AND ((Password = ?) AND (CHAR_LENGTH(Password) = ?))",
       {"secret  ", "#8", "x", "#1", "", "#0"}},
      {"exact match, MySQL",
       [](SqlClause& c) { AppendExactCondition(c, "Password", "Secret", 64, kMy); },
       "(BINARY Password = ?)",
       {"Secret"}},
      {"exact match, SQL Server, no parentheses",
       [](SqlClause& c) {
         AppendEqualCondition(c, "UserName", "bob");
         AppendExactCondition(c, "Password", "Secret", 64, kMs);
       },
       "(UserName = ?) AND CAST(Password AS varbinary(64)) = CAST(? AS varbinary(64))",
       {"bob", "Secret"}},
      {"a wildcard in the first condition is literal",
       [](SqlClause& c) { AppendWildcardCondition(c, "Name", "A*B", kMy); },
       "(Name = ?)",
       {"A*B"}},
      {"a later wildcard is a LIKE pattern, MySQL",
       [](SqlClause& c) {
         AppendEqualCondition(c, "Account", "X");
         // The earlier Account condition makes '*' a wildcard. MySQL escapes '_' with a backslash
         // and leaves '[' alone, giving a\\_[x%.
         AppendWildcardCondition(c, "Name", "a_[x*", kMy);
       },
       "(Account = ?) AND (Name LIKE ?)",
       {"X", "a\\_[x%"}},
      {"a later wildcard is a LIKE pattern, SQL Server",
       [](SqlClause& c) {
         AppendEqualCondition(c, "Account", "X");
         AppendWildcardCondition(c, "Name", "a_[x*", kMs);
       },
       "(Account = ?) AND (Name LIKE ?)",
       {"X", "a[_][[]x%"}},
      {"caller % and backslash stay literal in a pattern",
       [](SqlClause& c) {
         AppendEqualCondition(c, "Account", "X");
         // The C literal is 50%\\* in the source: MySQL escapes '%' and the backslash, and the '*'
         // still becomes '%'.
         AppendWildcardCondition(c, "Name", "50%\\*", kMy);
         AppendWildcardCondition(c, "Name", "50%*", kMs);
       },
       "(Account = ?) AND (Name LIKE ?) AND (Name LIKE ?)",
       {"X", "50\\%\\\\%", "50[%]%"}},
      {"a later value without '*' compares for equality",
       [](SqlClause& c) {
         AppendEqualCondition(c, "Account", "X");
         // Without '*' the value is compared for equality, and its '_' is bound unescaped.
         AppendWildcardCondition(c, "Name", "a_b", kMs);
       },
       "(Account = ?) AND (Name = ?)",
       {"X", "a_b"}},
      {"IPv4 first condition is equality",
       [](SqlClause& c) { AppendIPv4Condition(c, "AddressMask", "10.1.2.3"); },
       "(AddressMask = ?)",
       {"10.1.2.3"}},
      {"IPv4 later condition with masks",
       [](SqlClause& c) {
         // The preceding Mode condition is what makes the IPv4 value take the masked form.
         AppendNumberCondition(c, "Mode", 1);
         AppendIPv4Condition(c, "AddressMask", "10.1.2.3");
       },
       "(Mode = ?) AND ((AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?))",
       {"#1", "10.*.*.*", "10.1.*.*", "10.1.2.*", "10.1.2.3"}},
      {"IPv4 three-digit octets are kept",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Mode", 1);
         AppendIPv4Condition(c, "AddressMask", "192.168.100.1");
       },
       "(Mode = ?) AND ((AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?))",
       {"#1", "192.*.*.*", "192.168.*.*", "192.168.100.*", "192.168.100.1"}},
      {"IPv4 fields of four characters count as empty; a missing field repeats the last",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Mode", 1);
         // Field 1 has four characters and reads as empty; field 2 is "5", and the missing field 3
         // also reads "5". The full value is still bound unchanged last.
         AppendIPv4Condition(c, "AddressMask", "1234.5");
       },
       "(Mode = ?) AND ((AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?))",
       {"#1", ".*.*.*", ".5.*.*", ".5.5.*", "1234.5"}},
      {"IPv6 later condition: the address, then trailing groups made wildcards",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Mode", 1);
         // The ':' sends the value down the IPv6 path.
         AppendAddressCondition(c, "AddressMask", "2001:db8::1");
       },
       "(Mode = ?) AND ((AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?) OR (AddressMask = ?))",
       {"#1", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:0db8:0000:0000:0000:0000:0000:*",
        "2001:0db8:0000:0000:0000:0000:*:*", "2001:0db8:0000:0000:0000:*:*:*",
        "2001:0db8:0000:0000:*:*:*:*", "2001:0db8:0000:*:*:*:*:*", "2001:0db8:*:*:*:*:*:*",
        "2001:*:*:*:*:*:*:*", "*:*:*:*:*:*:*:*"}},
      {"IPv6 that does not parse gives the all-zero address",
       [](SqlClause& c) {
         AppendNumberCondition(c, "Mode", 1);
         AppendIPv6Condition(c, "AddressMask", "zz::1::2");
         // Keeps only the first three values (Mode and the first two address forms); the text
         // still holds all nine equalities.
         c.values.resize(3);
       },
       "(Mode = ?) AND ((AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR (AddressMask = ?) OR "
       "(AddressMask = ?) OR (AddressMask = ?))",
       {"#1", "0000:0000:0000:0000:0000:0000:0000:0000", "0000:0000:0000:0000:0000:0000:0000:*"}},
      {"an address in the first condition is compared as given",
       [](SqlClause& c) { AppendAddressCondition(c, "AddressMask", "::1"); },
       "(AddressMask = ?)",
       {"::1"}},
  });
}

// SET lists bind "(Nil)" and "" as ordinary values, since no match-anything check applies.
TEST(OdbcBuilders, SetLists) {
  Check({
      {"items separated by commas, -1 skipped only where asked",
       [](SqlClause& c) {
         AppendSetString(c, "Name", "(Nil)");
         AppendSetString(c, "Account", "");
         AppendSetNumberIfSet(c, "Status", -1);
         AppendSetNumberIfSet(c, "SizeLimit", 5);
         AppendSetNumber(c, "Size", -1);
       },
       "Name=?,Account=?,SizeLimit=?,Size=?",
       {"(Nil)", "", "#5", "#-1"}},
  });
}

// A full array without a terminator is read to its end; an earlier null stops the read.
TEST(OdbcBuilders, FieldTextStopsAtTheFieldWidth) {
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(full), "abcd");
  char shorter[4] = {'a', '\0', 'x', 'y'};
  EXPECT_EQ(FieldText(shorter), "a");
}

TEST(OdbcBuilders, ReplaceAllAndEscape) {
  char dst[16];
  ReplaceAllInto("a*b*c", "*", "%%", dst, sizeof dst);
  EXPECT_STREQ(dst, "a%%b%%c");
  // The result is 16 characters, and dstSize 8 keeps 7 of them plus the terminator.
  ReplaceAllInto("xxxxxxxx", "x", "yy", dst, 8);
  EXPECT_STREQ(dst, "yyyyyyy");

  char q[32];
  ASSERT_EQ(EscapeSqlString(true, "it's \"a\\b\"", q, sizeof q), 1);
  EXPECT_STREQ(q, "it\\'s \\\"a\\\\b\\\"");
  ASSERT_EQ(EscapeSqlString(false, "it's", q, sizeof q), 1);
  EXPECT_STREQ(q, "it''s");
  // The preset text shows that a failed escape leaves the buffer unchanged.
  strcpy(q, "keep");
  EXPECT_EQ(EscapeSqlString(false, "''''", q, 8), 0);
  EXPECT_STREQ(q, "keep");
}

}  // namespace
}  // namespace ks::odbc
