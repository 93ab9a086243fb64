// Condition and SET-list builders. Caller text only ever becomes a bound value.
#include "ksodbc/builders.h"

#include <cstring>
#include <string>

#include "ks/ipv6address.h"
#include "ks/reads_as_any.h"
#include "ks/text.h"
#include "ksodbc/settings.h"

namespace ks::odbc {

namespace {

// Joins conditions with " AND ". Text and values are appended in the same order, so the n-th '?'
// in clause.text binds the n-th entry of clause.values.
void AddCondition(SqlClause& clause, const std::string& condition) {
  if (!clause.text.empty()) clause.text += " AND ";
  clause.text += condition;
}

// Copies the bytes by size, so the view need not outlive the call and embedded nulls are kept.
void AddText(SqlClause& clause, std::string_view value) {
  SqlValue v;
  v.isText = true;
  v.text.assign(value.data(), value.size());
  clause.values.push_back(std::move(v));
}

void AddNumber(SqlClause& clause, int32_t value) {
  SqlValue v;
  v.isText = false;
  v.number = value;
  clause.values.push_back(std::move(v));
}

// Items are comma-separated "column=?", for example "Name=?,Account=?".
void AddSetItem(SqlClause& clause, const char* column) {
  if (!clause.text.empty()) clause.text += ",";
  clause.text += column;
  clause.text += "=?";
}

// Equality("Name") gives "(Name = ?)".
std::string Equality(const char* column) { return std::string("(") + column + " = ?)"; }

// Dot-separated field i (from 1) of text, three characters at most; a longer
// field, or none, is empty.
std::string Octet(const std::string& text, int index) {
  // Four bytes hold three characters and the terminator; sizeof field is what limits GetField's
  // copy.
  char field[4] = "";
  GetField(text.c_str(), ".", index, field, sizeof field, '\0');
  return field;
}

}  // namespace

// Read at each call, so the dialect follows IsMySql() at the moment a condition is built.
Dialect CurrentDialect() { return IsMySql() ? Dialect::kMySql : Dialect::kSqlServer; }

bool MatchesAnything(std::string_view value) { return ks::ReadsAsAny(value); }

// Always returns 1. A value that MatchesAnything adds neither text nor a bound value; the tests
// show "" and "(Nil)" doing this.
int AppendEqualCondition(SqlClause& clause, const char* column, std::string_view value) {
  if (MatchesAnything(value)) return 1;
  return AppendLiteralEqualCondition(clause, column, value);
}

// Skips the MatchesAnything check, so "" and "(Nil)" become ordinary compared values.
int AppendLiteralEqualCondition(SqlClause& clause, const char* column, std::string_view value) {
  AddCondition(clause, Equality(column));
  AddText(clause, value);
  return 1;
}

int AppendSameLengthCondition(SqlClause& clause, const char* column, std::string_view value) {
  return AppendSameLengthCondition(clause, column, value, CurrentDialect());
}

int AppendSameLengthCondition(SqlClause& clause, const char* column, std::string_view value,
                              Dialect dialect) {
  if (MatchesAnything(value)) return 1;
  return AppendLiteralSameLengthCondition(clause, column, value, dialect);
}

// Pairs equality with a length test so trailing blanks count. For "secret  ", the bound length is
// 8. Two values are bound in '?' order: the text, then value.size() as a number.
int AppendLiteralSameLengthCondition(SqlClause& clause, const char* column, std::string_view value,
                                     Dialect dialect) {
  const char* length = dialect == Dialect::kMySql ? "CHAR_LENGTH(" : "DATALENGTH(";
  AddCondition(clause, "(" + Equality(column) + " AND (" + length + column + ") = ?))");
  AddText(clause, value);
  AddNumber(clause, static_cast<int32_t>(value.size()));
  return 1;
}

int AppendExactCondition(SqlClause& clause, const char* column, std::string_view value, int width) {
  return AppendExactCondition(clause, column, value, width, CurrentDialect());
}

namespace {

// MySQL compares byte for byte with BINARY. SQL Server casts both sides to varbinary(width),
// unparenthesized; width is used only there.
void AddExactCondition(SqlClause& clause, const char* column, std::string_view value, int width,
                       Dialect dialect) {
  if (dialect == Dialect::kMySql) {
    AddCondition(clause, std::string("(BINARY ") + column + " = ?)");
  } else {
    const std::string n = std::to_string(width);
    AddCondition(clause, std::string("CAST(") + column + " AS varbinary(" + n +
                             ")) = CAST(? AS varbinary(" + n + "))");
  }
  AddText(clause, value);
}

}  // namespace

int AppendExactCondition(SqlClause& clause, const char* column, std::string_view value, int width,
                         Dialect dialect) {
  // Returns 1 whether or not a condition was added.
  if (!MatchesAnything(value)) AddExactCondition(clause, column, value, width, dialect);
  return 1;
}

int AppendLiteralExactCondition(SqlClause& clause, const char* column, std::string_view value,
                                int width) {
  return AppendLiteralExactCondition(clause, column, value, width, CurrentDialect());
}

int AppendLiteralExactCondition(SqlClause& clause, const char* column, std::string_view value,
                                int width, Dialect dialect) {
  AddExactCondition(clause, column, value, width, dialect);
  return 1;
}

// MySQL escapes '\\', '%' and '_' with a backslash. SQL Server puts '[', '%' and '_' in brackets
// and passes a backslash through. For example, "a_[x" becomes "a\\_[x" on MySQL and "a[_][[]x" on
// SQL Server.
std::string EscapeLikeLiteral(std::string_view value, Dialect dialect) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (dialect == Dialect::kMySql) {
      if (c == '\\' || c == '%' || c == '_') out += '\\';
      out += c;
    } else if (c == '[') {
      out += "[[]";
    } else if (c == '%') {
      out += "[%]";
    } else if (c == '_') {
      out += "[_]";
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on '*', escapes each piece and joins the pieces with '%'. The loop runs to i == size so
// the last piece is flushed. For example, "50%*" on SQL Server gives "50[%]" + "%" + "" =
// "50[%]%"; "**" gives "%%".
std::string WildcardPattern(std::string_view value, Dialect dialect) {
  std::string out;
  out.reserve(value.size() + 8);
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '*') {
      out += EscapeLikeLiteral(value.substr(start, i - start), dialect);
      if (i < value.size()) out += '%';
      start = i + 1;
    }
  }
  return out;
}

int AppendWildcardCondition(SqlClause& clause, const char* column, std::string_view value) {
  return AppendWildcardCondition(clause, column, value, CurrentDialect());
}

int AppendWildcardCondition(SqlClause& clause, const char* column, std::string_view value,
                            Dialect dialect) {
  if (MatchesAnything(value)) return 1;
  // The first condition always compares for equality ('*' is then literal).
  if (clause.empty() || value.find('*') == std::string_view::npos) {
    return AppendEqualCondition(clause, column, value);
  }
  // The pattern is bound as a value, never spliced into the text.
  AddCondition(clause, std::string("(") + column + " LIKE ?)");
  AddText(clause, WildcardPattern(value, dialect));
  return 1;
}

int AppendIPv4Condition(SqlClause& clause, const char* column, std::string_view value) {
  if (MatchesAnything(value)) return 1;
  // The first condition compares the value exactly as given, with no masks.
  if (clause.empty()) return AppendEqualCondition(clause, column, value);
  const std::string text(value);
  const std::string a = Octet(text, 1), b = Octet(text, 2), c = Octet(text, 3);
  const std::string eq = Equality(column);
  AddCondition(clause, "(" + eq + " OR " + eq + " OR " + eq + " OR " + eq + ")");
  AddText(clause, a + ".*.*.*");
  AddText(clause, a + "." + b + ".*.*");
  AddText(clause, a + "." + b + "." + c + ".*");
  AddText(clause, value);
  return 1;
}

int AppendIPv6Condition(SqlClause& clause, const char* column, std::string_view value) {
  if (MatchesAnything(value)) return 1;
  if (clause.empty()) return AppendEqualCondition(clause, column, value);
  // An unparsable value leaves the all-zero address.
  IPv6Address address(std::string(value), false, false);
  std::string condition = "(";
  const std::string eq = Equality(column);
  // Nine equalities: one for the full address and eight for the wildcard forms bound below.
  for (int i = 0; i < 9; ++i) condition += (i ? " OR " : "") + eq;
  condition += ")";
  AddCondition(clause, condition);
  AddText(clause, address.ToString(':'));
  // Groups become '*' cumulatively from the last to the first. "2001:db8::1" yields "...:0001",
  // then "...:*", and so on down to all eight groups as '*'. ToString writes four hex digits per
  // group.
  for (int i = 7; i >= 0; --i) {
    address.groups[i].wildcard = true;
    AddText(clause, address.ToString(':'));
  }
  return 1;
}

int AppendAddressCondition(SqlClause& clause, const char* column, std::string_view value) {
  // Any ':' selects IPv6, otherwise IPv4.
  if (value.find(':') != std::string_view::npos) {
    return AppendIPv6Condition(clause, column, value);
  }
  return AppendIPv4Condition(clause, column, value);
}

// -1 means no condition; any other number, 0 included, is compared.
int AppendNumberCondition(SqlClause& clause, const char* column, int32_t value) {
  if (value == -1) return 1;
  AddCondition(clause, Equality(column));
  AddNumber(clause, value);
  return 1;
}

// Only this form treats -1 as unset; AppendSetNumber binds -1 as a value.
int AppendSetNumberIfSet(SqlClause& clause, const char* column, int32_t value) {
  if (value == -1) return 1;
  return AppendSetNumber(clause, column, value);
}

int AppendSetNumber(SqlClause& clause, const char* column, int32_t value) {
  AddSetItem(clause, column);
  AddNumber(clause, value);
  return 1;
}

int AppendSetString(SqlClause& clause, const char* column, std::string_view value) {
  AddSetItem(clause, column);
  AddText(clause, value);
  return 1;
}

// Builds the whole result first, then copies at most dstSize-1 bytes and always terminates. Null
// arguments read as empty, and an empty pattern copies the text unchanged. Returns 1 even when the
// result is cut short; a null dst or zero size writes nothing.
int ReplaceAllInto(const char* text, const char* pattern, const char* replacement, char* dst,
                   size_t dstSize) {
  if (dst == nullptr || dstSize == 0) return 1;
  std::string out;
  const std::string_view src = text ? text : "";
  const std::string_view pat = pattern ? pattern : "";
  const std::string_view rep = replacement ? replacement : "";
  if (pat.empty()) {
    out.assign(src);
  } else {
    size_t pos = 0;
    // The search resumes after each match in the source, so matches never overlap and replacements
    // are never rescanned.
    for (size_t hit; (hit = src.find(pat, pos)) != std::string_view::npos; pos = hit + pat.size()) {
      out.append(src.substr(pos, hit - pos));
      out.append(rep);
    }
    out.append(src.substr(pos));
  }
  const size_t n = std::min(out.size(), dstSize - 1);
  std::memcpy(dst, out.data(), n);
  dst[n] = '\0';
  return 1;
}

// MySQL puts a backslash before '\\', '\'' and '"'; SQL Server doubles '\''.
int EscapeSqlString(bool mysql, const char* text, char* dst, size_t dstSize) {
  std::string out;
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    if (mysql) {
      if (*p == '\\' || *p == '\'' || *p == '"') out += '\\';
    } else if (*p == '\'') {
      out += '\'';
    }
    out += *p;
  }
  // The result plus its terminator must fit. Otherwise 0 is returned and dst is not touched:
  // "''''" doubles to 8 characters, which needs 9 bytes.
  if (dst == nullptr || out.size() >= dstSize) return 0;
  std::memcpy(dst, out.c_str(), out.size() + 1);
  return 1;
}

}  // namespace ks::odbc
