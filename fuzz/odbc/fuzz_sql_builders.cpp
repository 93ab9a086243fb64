// Feeds the condition and SET-list builders random record fields (fixed-width,
// not always NUL-terminated, any bytes) and checks every built clause:
// - its text depends on the caller's values only through what the builders
//   branch on (matches anything, holds '*', holds ':'), so the same builders
//   on neutral values of the same kind give the same text;
// - it has one marker per value;
// - exact and SET values are the field's text unchanged, and a LIKE pattern,
//   read back by the dialect's rules, gives the field's text with '*' for
//   each wildcard and no other wildcard.
// Input: byte 0 the dialect, then records of [op byte][field bytes...] split by
// 0xFF.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ks/module.h"
#include "ksodbc/builders.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

using namespace ks::odbc;

namespace {

enum Op {
  kEqual,
  kExact,
  kWildcard,
  kIPv4,
  kIPv6,
  kAddress,
  kNumber,
  kSetIfSet,
  kSet,
  kSetString,
  kOps
};

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "builder check failed: %s\n", what);
    std::abort();
  }
}

// A neutral value of the same kind as v for the given builder.
std::string Neutral(std::string_view v) {
  if (MatchesAnything(v)) return std::string(v);
  std::string n = "v";
  if (v.find('*') != std::string_view::npos) n += '*';
  if (v.find(':') != std::string_view::npos) n += ':';
  return n;
}

void Apply(SqlClause& c, Op op, std::string_view v, int32_t number, Dialect d) {
  switch (op) {
    case kEqual:
      AppendEqualCondition(c, "Name", v);
      break;
    case kExact:
      AppendExactCondition(c, "Password", v, 64, d);
      break;
    case kWildcard:
      AppendWildcardCondition(c, "Mailbox", v, d);
      break;
    case kIPv4:
      AppendIPv4Condition(c, "AddressMask", v);
      break;
    case kIPv6:
      AppendIPv6Condition(c, "AddressMask", v);
      break;
    case kAddress:
      AppendAddressCondition(c, "AddressMask", v);
      break;
    case kNumber:
      AppendNumberCondition(c, "Status", number);
      break;
    case kSetIfSet:
      AppendSetNumberIfSet(c, "SizeLimit", number);
      break;
    case kSet:
      AppendSetNumber(c, "Size", number);
      break;
    case kSetString:
      AppendSetString(c, "Account", v);
      break;
    default:
      break;
  }
}

// The text a LIKE pattern matches literally, '*' standing for each wildcard.
std::string ReadPattern(const std::string& p, Dialect d) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    const char ch = p[i];
    if (d == Dialect::kMySql) {
      if (ch == '\\') {
        Require(i + 1 < p.size(), "MySQL pattern ends in a lone escape");
        out += p[++i];
      } else {
        Require(ch != '_', "MySQL pattern holds an unescaped '_'");
        out += ch == '%' ? '*' : ch;
      }
    } else if (ch == '[') {
      Require(i + 2 < p.size() && p[i + 2] == ']', "SQL Server pattern holds an open '['");
      const char lit = p[i + 1];
      Require(lit == '[' || lit == '_' || lit == '%', "SQL Server bracket of another character");
      out += lit;
      i += 2;
    } else {
      Require(ch != '_', "SQL Server pattern holds an unbracketed '_'");
      out += ch == '%' ? '*' : ch;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Dialect dialect = (data[0] & 1) ? Dialect::kMySql : Dialect::kSqlServer;
  std::vector<std::pair<Op, std::string>> records;
  size_t pos = 1;
  while (pos < size && records.size() < 16) {
    const Op op = static_cast<Op>(data[pos++] % kOps);
    size_t end = pos;
    while (end < size && data[end] != 0xFF) ++end;
    records.emplace_back(op, std::string(reinterpret_cast<const char*>(data + pos), end - pos));
    pos = end + 1;
  }

  SqlClause built, neutral;
  for (const auto& [op, bytes] : records) {
    // The field as a record holds it: 128 bytes, NUL-terminated only when the
    // text is shorter.
    char field[128];
    std::memset(field, 0, sizeof field);
    std::memcpy(field, bytes.data(), bytes.size() < sizeof field ? bytes.size() : sizeof field);
    const std::string_view v = FieldText(field);
    int32_t number = 0;
    std::memcpy(&number, field, sizeof number);
    if (field[0] == '-') number = -1;

    const size_t before = built.values.size();
    const bool firstCondition = built.empty();
    Apply(built, op, v, number, dialect);
    Apply(neutral, op, Neutral(v), number, dialect);
    Require(built.text == neutral.text, "clause text depends on caller text");
    Require(built.values.size() == neutral.values.size(), "value count differs");

    const size_t added = built.values.size() - before;
    if (added == 1 && built.values.back().isText) {
      const std::string& value = built.values.back().text;
      const bool like =
          built.text.size() >= 7 && built.text.compare(built.text.size() - 7, 7, "LIKE ?)") == 0;
      if (like) {
        Require(!firstCondition, "a first condition became a pattern");
        Require(ReadPattern(value, dialect) == v, "pattern does not read back as the value");
      } else if (op != kIPv4 && op != kIPv6 && op != kAddress) {
        Require(value == v, "value changed on its way to the parameter");
      }
    }
  }
  size_t markers = 0;
  for (char ch : built.text) markers += ch == '?';
  Require(markers == built.values.size(), "markers and values differ in number");
  return 0;
}
