// Registry files (.reg text): reading and writing.
//
// Two forms are read:
//   "Windows Registry Editor Version 5.00"  written as UTF-16LE with a byte-order
//       mark (as exported on Windows); string data given as hex(1)/hex(2)/hex(7)
//       is UTF-16LE;
//   "REGEDIT4"  8-bit text; hex string data are the bytes themselves.
// Either header may come as UTF-16LE (with BOM), UTF-8 (with BOM) or 8-bit text.
// Text read from a Unicode file is stored in the registry as Windows-1252 bytes
// (the product's ANSI code page); text from an 8-bit file is stored unchanged.
//
// Grammar: [KEY] opens a section, [-KEY] deletes a key with its subtree,
// "name"="text" (escapes \\ and \"), "name"=dword:xxxxxxxx, "name"=hex:..,
// "name"=hex(N):.. with "\" line continuations, @ for the default value, and
// "name"=- to delete a value. Blank lines and lines starting with ";" are
// ignored. Sizes are bounded (file, line, key depth and name lengths); any
// malformed or cut-short input is an error naming its line.
//
// The parser does no I/O and touches no registry: callers apply the result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ksreg {

inline constexpr size_t kMaxFileBytes = 16u << 20;
inline constexpr size_t kMaxLineChars = 4u << 20;  // a logical line, continuations joined
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;

enum class RootHive { kLocalMachine, kCurrentUser };

struct RegValue {
  std::string name;  // "" is the default value
  bool remove = false;
  uint32_t type = 0;
  std::vector<uint8_t> data;  // as stored in the registry
  int line = 0;
};

struct RegSection {
  RootHive hive = RootHive::kLocalMachine;
  std::string path;  // below the root, "\" separated; "" the root itself
  bool remove = false;
  std::vector<RegValue> values;
  int line = 0;
};

struct RegFile {
  bool version5 = false;  // "Windows Registry Editor Version 5.00"
  std::vector<RegSection> sections;
};

struct ParseError {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

// Parses a whole file. False with *error set when the file is not acceptable;
// *out is then unspecified.
bool ParseRegFile(std::string_view bytes, RegFile* out, ParseError* error);

// Splits "HKEY_LOCAL_MACHINE\X", "HKLM\X", "HKEY_CURRENT_USER\X" or "HKCU\X"
// (any case; the root alone too) into its hive and path.
bool SplitRootKey(std::string_view full, RootHive* hive, std::string* path);

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
const char* RootName(RootHive hive);

// "REG_SZ", "REG_DWORD", ...; "REG_0xN" hidden types by number.
std::string TypeName(uint32_t type);
// The type for a name such as "REG_SZ" (any case); false when unknown.
bool TypeFromName(std::string_view name, uint32_t* type);

// Writes sections as a "Windows Registry Editor Version 5.00" file: UTF-16LE
// with a byte-order mark and CR LF line ends, string data decoded from
// Windows-1252. Values whose data the quoted or dword forms cannot carry
// exactly are written in hex form.
std::string WriteRegFile(const std::vector<RegSection>& sections);

// The first key or value name in sections that a file cannot carry (the file is
// line by line, so a name holding a line feed would break its line and the file
// would no longer read back): false with *section and *value (nullptr for the
// key's own name) pointing at it; true when every name can be written.
bool NamesFitTheFile(const std::vector<RegSection>& sections, const RegSection** section,
                     const RegValue** value);

// Windows-1252 conversions: every byte has a code point (the five unassigned
// bytes map to U+0081.. as the system does), so bytes round-trip.
char32_t FromWindows1252(uint8_t byte);
bool ToWindows1252(char32_t cp, uint8_t* byte);

}  // namespace ksreg
