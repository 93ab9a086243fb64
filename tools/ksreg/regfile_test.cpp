/*
 * Tests the .reg parser and writer through their public functions. They cover both header forms
 * and every value form, and check that malformed input fails with the expected line and a message
 * holding a given phrase. They also check that a written file parses back to identical values, and
 * that all 256 Windows-1252 bytes survive a round trip. The write test parses the writer's own
 * output, so the two sides are checked against each other.
 */
#include "regfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ksreg::ParseError;
using ksreg::ParseRegFile;
using ksreg::RegFile;

// Prefixes the FF FE byte-order mark, then emits each UTF-16 code unit low byte first; u"A"
// becomes FF FE 41 00.
std::string Utf16(const std::u16string& s) {
  std::string out("\xFF\xFE", 2);
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Each char is converted to uint8_t, so "\x80" yields 0x80 rather than a negative value.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A literal with its embedded NULs.
#define S(lit) std::string(lit, sizeof(lit) - 1)

TEST(RegFile, ParsesEveryValueForm) {
  const std::string text =
      "REGEDIT4\n"
      "\n"
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrum\\Kestrum]\n"
      "\"Application Directory\"=\"C:\\\\Program Files\\\\Kestrum \\\"lib\\\"\"\n"
      "@=\"default\"\n"
      "\"Port\"=dword:0000006e\n"
      "\"Bin\"=hex:01,02,\\\n"
      "   ff\n"
      "\"Exp\"=hex(2):25,50,00\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\"Empty\"=hex:\n"
      "\"Gone\"=-\n"
      "[-HKCU\\Software\\Old]\n"
      "  [hkcu\\Software\\New]  \n";
  RegFile f;
  ParseError e;
  ASSERT_TRUE(ParseRegFile(text, &f, &e)) << e.line << ": " << e.message;
  EXPECT_FALSE(f.version5);
  ASSERT_EQ(f.sections.size(), 3u);
  const auto& s = f.sections[0];
  EXPECT_EQ(s.hive, ksreg::RootHive::kLocalMachine);
  EXPECT_EQ(s.path, "SOFTWARE\\Kestrum\\Kestrum");
  // Eight values: the line continuation after "01,02," joins "ff" onto the Bin line, and the "=-"
  // entry still counts as a value, marked for removal.
  ASSERT_EQ(s.values.size(), 8u);
  EXPECT_EQ(s.values[0].name, "Application Directory");
  EXPECT_EQ(s.values[0].type, 1u);
  EXPECT_EQ(s.values[0].data, Bytes(S("C:\\Program Files\\Kestrum \"lib\"\0")));
  EXPECT_EQ(s.values[1].name, "");
  // dword:0000006e is stored little-endian as 6e 00 00 00.
  EXPECT_EQ(s.values[2].data, (std::vector<uint8_t>{0x6e, 0, 0, 0}));
  EXPECT_EQ(s.values[3].type, 3u);
  EXPECT_EQ(s.values[3].data, (std::vector<uint8_t>{1, 2, 0xff}));
  EXPECT_EQ(s.values[4].type, 2u);
  EXPECT_EQ(s.values[4].data, Bytes(S("%P\0")));  // REGEDIT4: bytes as they are
  EXPECT_EQ(s.values[5].type, 11u);
  EXPECT_TRUE(s.values[6].data.empty());
  EXPECT_TRUE(s.values[7].remove);
  EXPECT_TRUE(f.sections[1].remove);
  EXPECT_EQ(f.sections[1].hive, ksreg::RootHive::kCurrentUser);
  // Surrounding spaces and a lower-case root are accepted.
  EXPECT_EQ(f.sections[2].path, "Software\\New");
}

TEST(RegFile, Utf16FileWithWideStringDataAndWindows1252Text) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Caf\u00e9]\r\n"
      u"\"Name\"=\"\u20ac 5\"\r\n"
      u"\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
      u"\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n";
  RegFile f;
  ParseError e;
  ASSERT_TRUE(ParseRegFile(Utf16(text), &f, &e)) << e.line << ": " << e.message;
  EXPECT_TRUE(f.version5);
  ASSERT_EQ(f.sections.size(), 1u);
  // é (U+00E9) from the UTF-16 file is stored as the Windows-1252 byte E9.
  EXPECT_EQ(f.sections[0].path, "Software\\Caf\xe9");
  const auto& v = f.sections[0].values;
  ASSERT_EQ(v.size(), 3u);
  // € (U+20AC) becomes byte 0x80.
  EXPECT_EQ(v[0].data, Bytes(S("\x80 5\0")));
  // In a Version 5.00 file, hex(2) data is UTF-16LE, so 14 bytes decode to the 7 bytes "%TEMP%\0".
  EXPECT_EQ(v[1].data, Bytes(S("%TEMP%\0")));
  EXPECT_EQ(v[2].data, Bytes(S("a\0b\0\0")));
}

TEST(RegFile, MalformedFilesNameTheirLine) {
  struct Case {
    std::string text;
    int line;
    const char* what;
  } cases[] = {
      {"", 1, "empty"},
      {"REGEDIT5\n", 1, "not a registry file"},
      {"REGEDIT4\n\"a\"=\"b\"\n", 2, "outside a key"},
      {"REGEDIT4\n[HKLM\\A\n", 2, "must end"},
      {"REGEDIT4\n[HKEY_USERS\\A]\n", 2, "unsupported root"},
      {"REGEDIT4\n[]\n", 2, "empty key"},
      {"REGEDIT4\n[-HKLM]\n", 2, "root cannot be deleted"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=\"unterminated\n", 3, "unterminated string"},
      {"REGEDIT4\n[HKLM\\A]\n\"a=\"x\"\n", 3, "expected"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=dword:123456789\n", 3, "dword"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=dword:\n", 3, "dword"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=hex:01,zz\n", 3, "bad hex"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=hex:01,\n", 3, "ends with"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=hex:01,\\\n", 3, "ends inside"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=hex(zz):01\n", 3, "bad value type"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=\"x\" trailing\n", 3, "after the string"},
      {"REGEDIT4\n[HKLM\\A]\n\"a\"=word:1\n", 3, "unrecognised"},
      {"REGEDIT4\n[HKLM\\A]\njunk\n", 3, "unexpected"},
      {"REGEDIT4\n[-HKLM\\A]\n\"a\"=\"b\"\n", 3, "being deleted"},
      {"REGEDIT4\n[HKLM\\" + std::string(256, 'k') + "]\n", 2, "longer than 255"},
      {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"a\"=hex(2):41\n", 3, "odd length"},
      {"\xEF\xBB\xBFREGEDIT4\n[HKLM\\\xE4\xB8\xAD]\n", 2, "Windows-1252"},
      {"\xEF\xBB\xBFREGEDIT4\n[HKLM\\\xC3]\n", 2, "UTF-8"},
      {S("\xFF\xFE"
         "R\0E\0G\0E\0D\0I\0T\0"
         "4\0\n\0[\0"),
       2, "must end"},
      {S("\xFF\xFE"
         "R\0E\0G\0"),
       1, "not a registry file"},
      {S("\xFF\xFE"
         "R\0E\0G\0E"),
       1, "UTF-16"},
  };
  // Each case must fail, report the expected line, and give a message containing the case's
  // phrase.
  for (const Case& c : cases) {
    RegFile f;
    ParseError e;
    EXPECT_FALSE(ParseRegFile(c.text, &f, &e)) << c.what;
    EXPECT_EQ(e.line, c.line) << c.what << ": " << e.message;
    EXPECT_NE(e.message.find(c.what), std::string::npos) << c.what << " vs " << e.message;
  }
  // Nesting and size bounds.
  std::string deep = "REGEDIT4\n[HKLM";
  // 513 components below the root is one more than kMaxKeyDepth.
  for (int i = 0; i < 513; ++i) deep += "\\k";
  deep += "]\n";
  RegFile f;
  ParseError e;
  EXPECT_FALSE(ParseRegFile(deep, &f, &e));
  EXPECT_NE(e.message.find("too deeply"), std::string::npos);
  // One byte over kMaxFileBytes, so the size bound alone rejects it.
  EXPECT_FALSE(ParseRegFile(std::string(ksreg::kMaxFileBytes + 1, ' '), &f, &e));
}

TEST(RegFile, WrittenFileReadsBackTheSameValues) {
  ksreg::RegSection s;
  s.hive = ksreg::RootHive::kLocalMachine;
  s.path = "SOFTWARE\\Wow6432Node\\Kestrum\\Caf\xe9";
  // Appends a value to s; the data string is copied byte for byte, embedded NULs included.
  auto add = [&](std::string name, uint32_t type, std::string data) {
    ksreg::RegValue v;
    v.name = std::move(name);
    v.type = type;
    v.data = Bytes(data);
    s.values.push_back(v);
  };
  add("", 1, S("default\0"));
  add("Quote \"and\" \\slash", 1, S("C:\\x \"y\" \x80\0"));
  // Has no terminating NUL, so the quoted form, which adds one on reading, cannot carry it
  // exactly; it must come back unchanged through hex.
  add("NoNul", 1, "abc");
  add("Lines", 1, S("a\r\nb\0"));
  add("Empty", 1, "");
  add("Dword", 4, S("\x01\x02\x03\x04"));
  // One byte cannot be written as dword:, so it has to round-trip some other way.
  add("ShortDword", 4, "\x01");
  add("Qword", 11, S("\x01\0\0\0\0\0\0\x80"));
  add("Expand", 2, S("%TEMP%\\\xe9\0"));
  add("Multi", 7, S("a\0b\0\0"));
  add("Big", 3, std::string(300, '\x5a'));
  // A type number with no name, to check that unknown types survive.
  add("Odd", 0x1234, "\x01\x02");
  std::string bytes = ksreg::WriteRegFile({s});
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // CR LF line ends, no lone LF, lines of hex wrapped under 80 characters.
  std::u16string text;
  // Starts at offset 2 to skip the byte-order mark and rebuilds each little-endian code unit.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(text[i - 1], u'\r');
      // The count covers the characters before the LF including its CR, so 81 allows 80 visible
      // characters.
      EXPECT_LE(i - lineStart, 81u);
      lineStart = i + 1;
    }
  }
  // rfind with position 0 matches only at the start, so this checks the header is a prefix.
  EXPECT_EQ(text.rfind(u"Windows Registry Editor Version 5.00\r\n", 0), 0u);
  // The bytes 01 02 03 04 are read little-endian, giving 04030201.
  EXPECT_NE(text.find(u"\"Dword\"=dword:04030201\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"@=\"default\"\r\n"), std::u16string::npos);

  RegFile f;
  ParseError e;
  ASSERT_TRUE(ParseRegFile(bytes, &f, &e)) << e.line << ": " << e.message;
  ASSERT_EQ(f.sections.size(), 1u);
  EXPECT_EQ(f.sections[0].path, s.path);
  ASSERT_EQ(f.sections[0].values.size(), s.values.size());
  for (size_t i = 0; i < s.values.size(); ++i) {
    EXPECT_EQ(f.sections[0].values[i].name, s.values[i].name);
    EXPECT_EQ(f.sections[0].values[i].type, s.values[i].type) << s.values[i].name;
    EXPECT_EQ(f.sections[0].values[i].data, s.values[i].data) << s.values[i].name;
  }
}

TEST(RegFile, Windows1252RoundTripsEveryByte) {
  // Every byte must map to a code point that converts back to the same byte, the five unassigned
  // bytes included.
  for (int b = 0; b < 256; ++b) {
    uint8_t back = 0;
    ASSERT_TRUE(ksreg::ToWindows1252(ksreg::FromWindows1252(static_cast<uint8_t>(b)), &back));
    EXPECT_EQ(back, b);
  }
  uint8_t out;
  // U+4E2D has no Windows-1252 byte, so the conversion reports failure.
  EXPECT_FALSE(ksreg::ToWindows1252(0x4E2D, &out));
  EXPECT_EQ(ksreg::FromWindows1252(0x80), U'\u20ac');
}

}  // namespace
