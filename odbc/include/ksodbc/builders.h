// WHERE clauses and SET lists built from records by query by example.
//
// A SqlClause holds the clause text, with a "?" marker wherever a value goes,
// and the values in marker order. Values are always bound as parameters
// (Query::Execute, BindParameters): caller text never becomes SQL text. Column
// names are fixed names of the provider, never caller input.
//
// Values that match anything add no condition: a text that is empty or exactly
// "(Nil)", a number of -1. Every condition is in parentheses (the SQL Server
// byte-exact match excepted), and a condition added to a non-empty clause is
// preceded by " AND ". SET items are "column=?", separated by ",".
// The dialect (MySQL or SQL Server) is the layer's (settings.h) unless given.
// Results: the Append functions always return 1 (a value that matches anything
// leaves the clause as it was); nothing fails but an allocation (std::bad_alloc
// passes to the caller); nothing is logged and no last error is set.
// Thread safety: a SqlClause belongs to one thread; the functions keep no state
// and read only the layer's settings, which are fixed after process attach.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ks::odbc {

struct SqlValue {
  bool isText = true;
  std::string text;
  int32_t number = 0;
};

struct SqlClause {
  std::string text;
  std::vector<SqlValue> values;
  bool empty() const { return text.empty(); }
};

enum class Dialect { kSqlServer, kMySql };
// The layer's dialect.
Dialect CurrentDialect();

// The text of a record field: up to its first NUL or its full width.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// True for "" and "(Nil)".
bool MatchesAnything(std::string_view value);

int AppendEqualCondition(SqlClause& clause, const char* column, std::string_view value);
// Equality that also holds for "" and "(Nil)": the value is taken literally
// (a credential is never a wildcard).
int AppendLiteralEqualCondition(SqlClause& clause, const char* column, std::string_view value);
// Equality without case that also holds the length: trailing blanks count
// (the column's comparison alone ignores them). MySQL "((column = ?) AND
// (CHAR_LENGTH(column) = ?))", SQL Server with DATALENGTH; the length is bound
// as a number.
int AppendSameLengthCondition(SqlClause& clause, const char* column, std::string_view value);
int AppendSameLengthCondition(SqlClause& clause, const char* column, std::string_view value,
                              Dialect dialect);
// The same, also for "" and "(Nil)", taken literally.
int AppendLiteralSameLengthCondition(SqlClause& clause, const char* column, std::string_view value,
                                     Dialect dialect);
// Byte-exact (case-sensitive) equality; width is the record field's width.
int AppendExactCondition(SqlClause& clause, const char* column, std::string_view value, int width);
int AppendExactCondition(SqlClause& clause, const char* column, std::string_view value, int width,
                         Dialect dialect);
// Byte-exact equality that also holds for "" and "(Nil)", taken literally.
int AppendLiteralExactCondition(SqlClause& clause, const char* column, std::string_view value,
                                int width);
int AppendLiteralExactCondition(SqlClause& clause, const char* column, std::string_view value,
                                int width, Dialect dialect);
// Equality; a LIKE match when the value holds '*' and the clause is not empty.
int AppendWildcardCondition(SqlClause& clause, const char* column, std::string_view value);
int AppendWildcardCondition(SqlClause& clause, const char* column, std::string_view value,
                            Dialect dialect);
int AppendIPv4Condition(SqlClause& clause, const char* column, std::string_view value);
int AppendIPv6Condition(SqlClause& clause, const char* column, std::string_view value);
// The IPv6 form when the value holds ':', else the IPv4 form.
int AppendAddressCondition(SqlClause& clause, const char* column, std::string_view value);
int AppendNumberCondition(SqlClause& clause, const char* column, int32_t value);

int AppendSetNumberIfSet(SqlClause& clause, const char* column, int32_t value);
int AppendSetNumber(SqlClause& clause, const char* column, int32_t value);
int AppendSetString(SqlClause& clause, const char* column, std::string_view value);

// The LIKE pattern of a '*' value: '*' becomes '%'; MySQL puts '\' before '_';
// SQL Server turns '[' into "[[]" and then '_' into "[_]".
std::string WildcardPattern(std::string_view value, Dialect dialect);
// Caller text made literal inside a LIKE pattern: MySQL escapes '\', '%' and
// '_' with '\'; SQL Server writes "[[]", "[%]" and "[_]".
std::string EscapeLikeLiteral(std::string_view value, Dialect dialect);

// dst := text with every occurrence of pattern replaced (pattern non-empty).
// 1; the result is cut to dstSize - 1 characters.
int ReplaceAllInto(const char* text, const char* pattern, const char* replacement, char* dst,
                   size_t dstSize);
// Quotes text for a string literal: MySQL puts '\' before '\', '\'' and '"';
// SQL Server doubles '\''. 1 when the result fits in dst, else 0 with nothing
// copied. The providers bind their values and do not use it.
int EscapeSqlString(bool mysql, const char* text, char* dst, size_t dstSize);

}  // namespace ks::odbc
