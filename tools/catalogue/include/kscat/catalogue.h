// The record catalogue: record types known by name, with their size and their
// fields in record order, so tools (kshost, ksadmind) can build records from
// text such as  PostofficeRecord{Name=Sales;Account=SALES;Status=1}  and print
// them back in the same form.
//
// Adding records: write one source file in tools/catalogue/records/ that
// includes the record's header and states each record once:
//
//   KSCAT_RECORD(PostofficeRecord, KSCAT_FIELD(PostofficeRecord, Name),
//                KSCAT_FIELD(PostofficeRecord, Status), ...);
//
// Every field must be listed; a field is a char array (text of up to N bytes)
// or an int32_t. The file registers itself at start-up; no shared list is
// edited. The catalogue is an object library, so programs that link it
// directly keep every record file (a static library would let the linker drop
// the unreferenced ones).
//
// Text form of values: a value is written plainly, or in double quotes when it
// holds blanks, control bytes or any of  ; { } " = \  (backslash); inside
// quotes \" stands for a double quote, \\ for a backslash and \xHH for any byte.
// A plain value with a control byte is refused (it must be quoted and the byte
// escaped), and so is a text field's value holding a NUL byte, where the text
// would end.
// int32 fields take decimal numbers (with an optional sign) or 0x hexadecimal,
// from -2147483648 to 0xFFFFFFFF.
// Thread safety: registration happens before main; lookups are read-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kscat {

enum class FieldKind { kChars, kInt32 };

struct Field {
  const char* name;
  size_t offset;
  FieldKind kind;
  size_t size;  // bytes: N for char[N], 4 for int32
};

struct RecordType {
  const char* name;
  size_t size;
  std::vector<Field> fields;
};

// Adds a record type; aborts with a message for a duplicate name or a field
// outside the record (programming errors, found at start-up).
void Register(RecordType type);
// Null when unknown. Names compare exactly.
const RecordType* Find(std::string_view name);
// Every known type, by name.
std::vector<const RecordType*> All();

struct Registrar {
  explicit Registrar(RecordType type) { Register(std::move(type)); }
};

template <typename R, size_t N>
Field MakeField(const char* name, size_t offset, char (R::*)[N]) {
  return Field{name, offset, FieldKind::kChars, N};
}
template <typename R>
Field MakeField(const char* name, size_t offset, int32_t R::*) {
  return Field{name, offset, FieldKind::kInt32, sizeof(int32_t)};
}

// Parses "TYPE{Field=Value;...}" into a zeroed record of the type's size; fields
// not given stay zero or empty. False with a message naming the problem.
bool ParseRecord(std::string_view text, const RecordType** type, std::vector<unsigned char>* bytes,
                 std::string* error);
// "TYPE{Field=Value;...}" with every field in record order.
std::string FormatRecord(const RecordType& type, const void* data);
// One field value as text (quoted when needed).
std::string FormatText(std::string_view bytes);
// Splits off one value at the start of text (quoted or plain, plain ending at
// any of the stop characters); false for an unterminated quote or bad escape.
bool ParseValue(std::string_view text, std::string_view stops, std::string* value, size_t* used,
                std::string* error);
// An int32 value in the accepted forms.
bool ParseInt32(std::string_view text, int32_t* out);

}  // namespace kscat

#define KSCAT_FIELD(Rec, F) ::kscat::MakeField(#F, offsetof(Rec, F), &Rec::F)
#define KSCAT_CONCAT2(a, b) a##b
#define KSCAT_CONCAT(a, b) KSCAT_CONCAT2(a, b)
#define KSCAT_RECORD(Rec, ...)            \
  static ::kscat::Registrar KSCAT_CONCAT( \
      kscat_registrar_, Rec)(::kscat::RecordType{#Rec, sizeof(Rec), {__VA_ARGS__}})
