// The catalogue's registry of record types and the record text form: types
// register once at start-up (a field outside its record, or a name given twice,
// stops the program, since the table itself is wrong), and records are parsed
// from and printed to  Type{Field=value;...}  with quoting and \x escapes
// where a value needs them.
#include "kscat/catalogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "ks/hex.h"

namespace kscat {

namespace {

// Built on first call, so registrars in any file's static initializers can use it whatever their
// order, and it is never destroyed; std::less<> lets Find look up a string_view without building a
// string.
std::map<std::string, std::unique_ptr<RecordType>, std::less<>>& Types() {
  static auto* types = new std::map<std::string, std::unique_ptr<RecordType>, std::less<>>;
  return *types;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are blanks; other control bytes stay in the value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void Register(RecordType type) {
  auto& types = Types();
  for (const Field& f : type.fields) {
    // A field must end within the record: a char[8] at offset 4 of an 8-byte record gives 12 > 8
    // and aborts.
    if (f.offset + f.size > type.size) {
      std::fprintf(stderr, "catalogue: field %s lies outside record %s\n", f.name, type.name);
      std::abort();
    }
  }
  if (types.count(type.name)) {
    std::fprintf(stderr, "catalogue: record %s registered twice\n", type.name);
    std::abort();
  }
  std::string name = type.name;
  types.emplace(std::move(name), std::make_unique<RecordType>(std::move(type)));
}

const RecordType* Find(std::string_view name) {
  auto& types = Types();
  auto it = types.find(name);
  return it == types.end() ? nullptr : it->second.get();
}

std::vector<const RecordType*> All() {
  std::vector<const RecordType*> all;
  // The map is ordered, so types come sorted by name.
  for (auto& [name, type] : Types()) all.push_back(type.get());
  return all;
}

std::string FormatText(std::string_view bytes) {
  // An empty value prints as nothing, and bytes from 0x80 up pass unquoted and unchanged.
  bool quote = bytes.find_first_of(" \t;{}\"=\\") != std::string_view::npos;
  for (unsigned char c : bytes) quote = quote || c < 0x20 || c == 0x7f;
  if (!quote) return std::string(bytes);
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      // Byte 1 becomes \x01 with uppercase digits, the form ParseValue reads back.
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool ParseValue(std::string_view text, std::string_view stops, std::string* value, size_t* used,
                std::string* error) {
  value->clear();
  size_t i = 0;
  // A plain value ends before the first stop character, which used does not cover, and is trimmed
  // of blanks.
  if (text.empty() || text[0] != '"') {
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
    *value = std::string(Trim(text.substr(0, i)));
    *used = i;
    return true;
  }
  for (i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *used = i + 1;
      return true;
    }
    if (c != '\\') {
      *value += c;
      continue;
    }
    if (++i >= text.size()) break;
    char e = text[i];
    if (e == '"' || e == '\\') {
      *value += e;
    } else if (e == 'x' && i + 2 < text.size() && ks::HexDigitValue(text[i + 1]) >= 0 &&
               ks::HexDigitValue(text[i + 2]) >= 0) {
      *value +=
          static_cast<char>(ks::HexDigitValue(text[i + 1]) * 16 + ks::HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      *error = std::string("bad escape \\") + e + " in a quoted value";
      return false;
    }
  }
  *error = "unterminated quoted value";
  return false;
}

bool ParseInt32(std::string_view text, int32_t* out) {
  std::string s(Trim(text));
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // errno catches values past long long, and *end catches anything after the number.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  // Values above INT32_MAX wrap through uint32_t, so 0xFFFFFFFF is stored as -1; FormatRecord then
  // prints -1, which is accepted back.
  if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool ParseRecord(std::string_view text, const RecordType** typeOut,
                 std::vector<unsigned char>* bytes, std::string* error) {
  size_t brace = text.find('{');
  // The text is not trimmed, so a blank after the closing brace fails; the body lies between the
  // first { and the last }.
  if (brace == std::string_view::npos || text.empty() || text.back() != '}') {
    *error = "a record is written TYPE{Field=Value;...}";
    return false;
  }
  std::string_view typeName = Trim(text.substr(0, brace));
  const RecordType* type = Find(typeName);
  if (!type) {
    *error = "unknown record type " + std::string(typeName);
    return false;
  }
  bytes->assign(type->size, 0);
  std::string_view body = text.substr(brace + 1, text.size() - brace - 2);
  while (!Trim(body).empty()) {
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
      *error = "missing = after field " + std::string(Trim(body));
      return false;
    }
    std::string fieldName(Trim(body.substr(0, eq)));
    const Field* field = nullptr;
    for (const Field& f : type->fields) {
      if (fieldName == f.name) field = &f;
    }
    if (!field) {
      *error = "record " + std::string(type->name) + " has no field " + fieldName;
      return false;
    }
    std::string_view rest = body.substr(eq + 1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    std::string value;
    size_t used = 0;
    if (!ParseValue(rest, ";", &value, &used, error)) return false;
    rest.remove_prefix(used);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    // Only blanks may follow a value before its ; or the body's end; a trailing ; is allowed,
    // since the loop stops once the rest is blank.
    if (!rest.empty() && rest.front() != ';') {
      *error = "expected ; after the value of " + fieldName;
      return false;
    }
    if (!rest.empty()) rest.remove_prefix(1);
    body = rest;

    unsigned char* at = bytes->data() + field->offset;
    if (field->kind == FieldKind::kInt32) {
      int32_t v;
      if (!ParseInt32(value, &v)) {
        *error = "field " + fieldName + " takes an int32, not " + value;
        return false;
      }
      // Native byte order, the order FormatRecord reads it back in.
      std::memcpy(at, &v, sizeof(v));
    } else {
      // A value may fill the whole array with no terminator, which FormatRecord bounds with
      // strnlen; a field given twice keeps its last value, since memset first clears the earlier
      // one.
      if (value.size() > field->size) {
        *error = "value of " + fieldName + " is longer than its " + std::to_string(field->size) +
                 " bytes";
        return false;
      }
      std::memset(at, 0, field->size);
      std::memcpy(at, value.data(), value.size());
    }
  }
  *typeOut = type;
  return true;
}

std::string FormatRecord(const RecordType& type, const void* data) {
  const auto* base = static_cast<const unsigned char*>(data);
  std::string out = std::string(type.name) + "{";
  bool first = true;
  for (const Field& f : type.fields) {
    if (!first) out += ';';
    first = false;
    out += f.name;
    out += '=';
    if (f.kind == FieldKind::kInt32) {
      int32_t v;
      std::memcpy(&v, base + f.offset, sizeof(v));
      out += std::to_string(v);
    } else {
      const char* s = reinterpret_cast<const char*>(base + f.offset);
      // The text ends at its first NUL or at the array's end.
      out += FormatText(std::string_view(s, strnlen(s, f.size)));
    }
  }
  out += '}';
  return out;
}

}  // namespace kscat
