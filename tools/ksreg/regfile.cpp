// Registry files: decoding, parsing and writing (see regfile.h).
#include "regfile.h"

#include <cstdio>

#include "ks/case_fold.h"
#include "ks/hex.h"

namespace ksreg {
namespace {

// Indexed by the byte value minus 0x80 for bytes 0x80 to 0x9F. FromWindows1252 reads it by index
// and ToWindows1252 searches it to go the other way, so both directions depend on this one array.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A code point folded for comparison with an ASCII keyword; anything beyond
// ASCII matches no keyword character.
char AsciiLower(char32_t c) {
  return c < 0x80 ? static_cast<char>(ks::AsciiLower(static_cast<unsigned char>(c))) : '\x80';
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return ks::AsciiEqualNoCase(a, b); }

// Only space and tab count as blank. Any other control character left at the start of a line makes
// it "unexpected text".
bool IsSpace(char32_t c) { return c == ' ' || c == '\t'; }

// Formats at least four uppercase hex digits, e.g. 0xE9 gives "U+00E9". Sixteen bytes are enough
// because a char32_t needs at most eight digits.
std::string CodePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Code points of the file, whatever its encoding.
class Decoder {
 public:
  // kEightBit is the default when no byte order mark is found; each byte then becomes one code
  // point of the same value.
  enum class Encoding { kEightBit, kUtf8, kUtf16 };

  explicit Decoder(std::string_view bytes) : b_(bytes) {
    if (b_.size() >= 2 && static_cast<uint8_t>(b_[0]) == 0xFF &&
        static_cast<uint8_t>(b_[1]) == 0xFE) {
      enc_ = Encoding::kUtf16;
      pos_ = 2;
    } else if (b_.size() >= 3 && static_cast<uint8_t>(b_[0]) == 0xEF &&
               static_cast<uint8_t>(b_[1]) == 0xBB && static_cast<uint8_t>(b_[2]) == 0xBF) {
      enc_ = Encoding::kUtf8;
      pos_ = 3;
    } else if (b_.size() >= 2 && static_cast<uint8_t>(b_[0]) == 0xFE &&
               static_cast<uint8_t>(b_[1]) == 0xFF) {
      error_ = "UTF-16 big-endian files are not supported";
    }
  }

  Encoding encoding() const { return enc_; }
  const std::string& error() const { return error_; }

  // False at the end of the input or on an encoding error (error() set).
  bool Next(char32_t* c) {
    // Once error_ is set the decoder stays stopped. Callers tell end of input from failure by
    // checking error().
    if (!error_.empty() || pos_ >= b_.size()) return false;
    switch (enc_) {
      case Encoding::kEightBit:
        *c = static_cast<uint8_t>(b_[pos_++]);
        return true;
      case Encoding::kUtf16: {
        uint32_t u;
        if (!Unit(&u)) return false;
        // A high surrogate must be followed at once by a low one; e.g. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t lo;
          if (!Unit(&lo) || lo < 0xDC00 || lo > 0xDFFF) return Bad("unpaired UTF-16 surrogate");
          *c = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return Bad("unpaired UTF-16 surrogate");
        } else {
          *c = u;
        }
        return true;
      }
      case Encoding::kUtf8: {
        // The lead byte decides how many continuation bytes follow and how many payload bits it
        // carries itself (5, 4 or 3).
        uint8_t b0 = static_cast<uint8_t>(b_[pos_++]);
        int extra;
        char32_t cp;
        if (b0 < 0x80) {
          *c = b0;
          return true;
        } else if ((b0 & 0xE0) == 0xC0) {
          extra = 1;
          cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
          extra = 2;
          cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
          extra = 3;
          cp = b0 & 0x07;
        } else {
          return Bad("invalid UTF-8");
        }
        for (int i = 0; i < extra; ++i) {
          if (pos_ >= b_.size()) return Bad("invalid UTF-8");
          uint8_t b = static_cast<uint8_t>(b_[pos_++]);
          if ((b & 0xC0) != 0x80) return Bad("invalid UTF-8");
          cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point allowed for each sequence length, which rejects overlong forms. For
        // example, C0 80 decodes to 0 but a two-byte form needs at least 0x80, so it fails.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return Bad("invalid UTF-8");
        *c = cp;
        return true;
      }
    }
    // Reached only if enc_ holds a value outside the enumeration.
    return false;
  }

 private:
  // Little-endian unit, first byte low: bytes 41 00 give 0x0041. An odd trailing byte is reported
  // as an error rather than dropped.
  bool Unit(uint32_t* u) {
    if (pos_ + 2 > b_.size()) return Bad("the file ends inside a UTF-16 character");
    *u = static_cast<uint8_t>(b_[pos_]) | static_cast<uint32_t>(static_cast<uint8_t>(b_[pos_ + 1]))
                                              << 8;
    pos_ += 2;
    return true;
  }
  // Returns false so callers can set the error and leave in one statement.
  bool Bad(const char* what) {
    error_ = what;
    return false;
  }

  // A view of the caller's bytes, which must outlive the Decoder and so the Parser.
  std::string_view b_;
  size_t pos_ = 0;
  Encoding enc_ = Encoding::kEightBit;
  std::string error_;
};

// Fills *out_ one physical line at a time and keeps only the first failure in *error_. Run is
// meant to be called once, since lineNo_ and the decoder position are never reset.
class Parser {
 public:
  Parser(std::string_view bytes, RegFile* out, ParseError* error)
      : dec_(bytes), out_(out), error_(error) {}

  bool Run() {
    // An encoding problem found at construction belongs to no line, hence 0.
    if (!dec_.error().empty()) return Fail(0, dec_.error());
    std::u32string line;
    if (!NextLine(&line)) {
      // NextLine returns false both for empty input and for a decoding error; the message tells
      // them apart.
      if (!error_->message.empty()) return false;
      return Fail(1, "the file is empty");
    }
    Trim(&line);
    // The header is compared exactly after trimming, so its case matters, unlike root key names
    // and the dword/hex keywords.
    if (line == U"Windows Registry Editor Version 5.00") {
      out_->version5 = true;
    } else if (line == U"REGEDIT4") {
      out_->version5 = false;
    } else {
      return Fail(lineNo_,
                  "not a registry file (the first line must be \"Windows Registry "
                  "Editor Version 5.00\" or \"REGEDIT4\")");
    }
    while (NextLine(&line)) {
      Trim(&line);
      if (line.empty() || line[0] == ';') continue;
      bool ok;
      if (line[0] == '[') {
        ok = Section(line);
      } else if (line[0] == '"' || line[0] == '@') {
        ok = Value(line);
      } else {
        ok = Fail(lineNo_, "unexpected text");
      }
      if (!ok) return false;
    }
    // The loop also ends when NextLine fails on a decoding error; the message check turns that
    // into failure.
    return error_->message.empty();
  }

 private:
  // The next physical line without its line end; false at the end of the file
  // or on an error (error_ set).
  bool NextLine(std::u32string* line) {
    line->clear();
    char32_t c;
    bool any = false;
    // Lines end at '\n', and a '\r' just before it is dropped afterwards, so CRLF and LF files
    // both parse. The length limit counts code points before that '\r' is removed.
    while (dec_.Next(&c)) {
      any = true;
      if (c == '\n') break;
      // lineNo_ + 1 because the current line is not counted until it is complete.
      if (line->size() >= kMaxLineChars) return Fail(lineNo_ + 1, "line too long");
      line->push_back(c);
    }
    if (!dec_.error().empty()) return Fail(lineNo_ + 1, dec_.error());
    // A file ending in "\n" produces no extra empty line, since nothing follows the last line end.
    if (!any) return false;
    ++lineNo_;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

  static void Trim(std::u32string* s) {
    size_t b = 0;
    while (b < s->size() && IsSpace((*s)[b])) ++b;
    size_t e = s->size();
    while (e > b && IsSpace((*s)[e - 1])) --e;
    *s = s->substr(b, e - b);
  }

  // Keeps only the first message, so a caller reacting to a callee's failure cannot overwrite the
  // precise cause. Always returns false.
  bool Fail(int line, std::string message) {
    if (error_->message.empty()) {
      error_->line = line;
      error_->message = std::move(message);
    }
    return false;
  }

  // Text as the registry stores it.
  bool Encode(std::u32string_view text, std::string* out) {
    // In an eight-bit file each code point already is a byte and is copied unchanged. Text from
    // UTF-8 or UTF-16 files is converted: U+00E9 becomes byte E9, while U+4E2D fails.
    out->clear();
    out->reserve(text.size());
    for (char32_t c : text) {
      uint8_t b;
      if (dec_.encoding() == Decoder::Encoding::kEightBit) {
        b = static_cast<uint8_t>(c);
      } else if (!ToWindows1252(c, &b)) {
        return Fail(lineNo_,
                    "character " + CodePoint(c) + " cannot be stored as Windows-1252 text");
      }
      out->push_back(static_cast<char>(b));
    }
    return true;
  }

  bool Section(const std::u32string& line) {
    // The line starts with '[' here, so it is non-empty and a bare "[" fails this test. That makes
    // the size - 2 below at least zero.
    if (line.back() != ']') return Fail(lineNo_, "a key line must end with \"]\"");
    std::u32string_view inner(line);
    inner = inner.substr(1, inner.size() - 2);
    RegSection s;
    s.line = lineNo_;
    // A '-' right after '[' marks the key for deletion, as in "[-HKCU\Software\X]".
    if (!inner.empty() && inner[0] == '-') {
      s.remove = true;
      inner.remove_prefix(1);
    }
    std::string full;
    if (!Encode(inner, &full)) return false;
    // Checked after the '-' is removed, so "[-]" is rejected too.
    if (full.empty()) return Fail(lineNo_, "empty key name");
    if (full.find('\0') != std::string::npos) return Fail(lineNo_, "NUL character in a key name");
    if (!SplitRootKey(full, &s.hive, &s.path))
      return Fail(lineNo_, "unsupported root key (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)");
    // Normalise and bound the path.
    std::string norm;
    // Splits on backslashes and drops empty components, so "Software\\Foo\" becomes
    // "Software\Foo". Each component is limited to kMaxKeyNameChars encoded bytes, and depth
    // counts only non-empty components.
    size_t depth = 0;
    size_t i = 0;
    while (i < s.path.size()) {
      size_t j = s.path.find('\\', i);
      if (j == std::string::npos) j = s.path.size();
      if (j > i) {
        if (j - i > kMaxKeyNameChars) return Fail(lineNo_, "key name longer than 255 characters");
        if (++depth > kMaxKeyDepth) return Fail(lineNo_, "key nested too deeply");
        if (!norm.empty()) norm.push_back('\\');
        norm.append(s.path, i, j - i);
      }
      i = j + 1;
    }
    s.path = std::move(norm);
    // Checked after normalisation, so "[-HKCU\]" also counts as the hive's root.
    if (s.remove && s.path.empty()) return Fail(lineNo_, "a hive's root cannot be deleted");
    out_->sections.push_back(std::move(s));
    return true;
  }

  bool Value(const std::u32string& line) {
    // A value belongs to the most recent key line above it.
    if (out_->sections.empty()) return Fail(lineNo_, "value outside a key section");
    RegSection& sec = out_->sections.back();
    if (sec.remove) return Fail(lineNo_, "value under a key being deleted");
    RegValue v;
    v.line = lineNo_;
    size_t pos = 0;
    // '@' is the default value, stored with an empty name; WriteRegFile turns an empty name back
    // into '@'.
    if (line[0] == '@') {
      pos = 1;
    } else {
      std::u32string name;
      if (!QuotedText(line, &pos, &name, "value name")) return false;
      // Counted in code points before encoding. Each Windows-1252 character is one byte, so this
      // equals the stored length when encoding succeeds.
      if (name.size() > kMaxValueNameChars) return Fail(lineNo_, "value name too long");
      if (!Encode(name, &v.name)) return false;
      if (v.name.find('\0') != std::string::npos)
        return Fail(lineNo_, "NUL character in a value name");
    }
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=')
      return Fail(lineNo_, "\"=\" expected after the value name");
    ++pos;
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    std::u32string_view rest(line);
    rest.remove_prefix(pos);
    if (rest.empty()) return Fail(lineNo_, "value data missing");

    // Exactly "-" after '=' deletes the value; trailing blanks were already trimmed.
    if (rest == U"-") {
      v.remove = true;
    } else if (rest[0] == '"') {
      size_t p = 0;
      std::u32string text;
      if (!QuotedText(rest, &p, &text, "string")) return false;
      if (!OnlySpace(rest.substr(p))) return Fail(lineNo_, "unexpected text after the string");
      std::string bytes;
      if (!Encode(text, &bytes)) return false;
      // A quoted string becomes type 1: the encoded bytes plus a terminating 0, e.g. "ab" gives 61
      // 62 00.
      v.type = 1;
      v.data.assign(bytes.begin(), bytes.end());
      v.data.push_back(0);
    } else if (StartsNoCase(rest, "dword:")) {
      std::u32string_view digits = rest.substr(6);
      size_t n = 0;
      uint32_t value = 0;
      // Digits are read up to the first non-hex character, and leading zeros count toward the
      // limit. The value is stored little-endian: dword:12345678 gives 78 56 34 12.
      while (n < digits.size() && ks::HexDigitValue(digits[n]) >= 0) {
        value = (value << 4) | static_cast<uint32_t>(ks::HexDigitValue(digits[n]));
        ++n;
      }
      if (n == 0 || n > 8 || !OnlySpace(digits.substr(n)))
        return Fail(lineNo_, "dword data must be 1 to 8 hexadecimal digits");
      v.type = 4;
      v.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    } else if (StartsNoCase(rest, "hex")) {
      // "hex:" means type 3. "hex(N):" takes N as 1 to 8 hex digits (close between 2 and 9), e.g.
      // hex(7) gives 7 and hex(b) gives 11.
      std::u32string_view r = rest.substr(3);
      uint32_t type = 3;
      if (!r.empty() && r[0] == '(') {
        size_t close = r.find(')');
        if (close == std::u32string_view::npos || close < 2 || close > 9)
          return Fail(lineNo_, "bad value type in hex(...)");
        type = 0;
        for (size_t i = 1; i < close; ++i) {
          int d = ks::HexDigitValue(r[i]);
          if (d < 0) return Fail(lineNo_, "bad value type in hex(...)");
          type = (type << 4) | static_cast<uint32_t>(d);
        }
        r.remove_prefix(close + 1);
      }
      if (r.empty() || r[0] != ':') return Fail(lineNo_, "\":\" expected after hex");
      r.remove_prefix(1);
      v.type = type;
      // Records the value's first line before HexList reads continuation lines and advances
      // lineNo_.
      int first = lineNo_;
      if (!HexList(r, &v.data)) return false;
      // Version 5 files spell types 1, 2 and 7 as UTF-16LE bytes, which are turned back into the
      // stored Windows-1252 form. REGEDIT4 data keeps its bytes as written.
      if (out_->version5 && (type == 1 || type == 2 || type == 7) && !Utf16ToStored(&v.data, first))
        return false;
    } else {
      return Fail(lineNo_, "unrecognised value data");
    }
    sec.values.push_back(std::move(v));
    return true;
  }

  static bool OnlySpace(std::u32string_view s) {
    for (char32_t c : s) {
      if (!IsSpace(c)) return false;
    }
    return true;
  }

  // The prefix must be lowercase ASCII, because only s is folded.
  static bool StartsNoCase(std::u32string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (AsciiLower(s[i]) != prefix[i]) return false;
    }
    return true;
  }

  // A quoted text starting at s[*pos] ('"'), with \\ and \" escapes; *pos ends
  // after the closing quote.
  bool QuotedText(std::u32string_view s, size_t* pos, std::u32string* out, const char* what) {
    size_t p = *pos + 1;
    while (p < s.size()) {
      char32_t c = s[p++];
      if (c == '"') {
        *pos = p;
        return true;
      }
      if (c == '\\' && p < s.size() && (s[p] == '\\' || s[p] == '"')) c = s[p++];
      out->push_back(c);
    }
    return Fail(lineNo_, std::string("unterminated ") + what);
  }

  // Comma-separated bytes, continued on the next line after a trailing "\".
  bool HexList(std::u32string_view r, std::vector<uint8_t>* out) {
    std::u32string next;
    // Running code point count of the joined value across continuation lines, held to the same
    // kMaxLineChars limit as one line.
    size_t total = r.size();
    bool expectByte = false;  // after a comma
    size_t p = 0;
    for (;;) {
      while (p < r.size() && IsSpace(r[p])) ++p;
      // "hex:" with nothing after it yields empty data.
      if (p >= r.size()) {
        if (expectByte) return Fail(lineNo_, "hex data ends with \",\"");
        return true;
      }
      // A backslash followed only by blanks continues the list on the next physical line. Blank or
      // ';' lines are not skipped there; they are parsed as data.
      if (r[p] == '\\' && OnlySpace(r.substr(p + 1))) {
        if (!NextLine(&next)) {
          if (!error_->message.empty()) return false;
          return Fail(lineNo_, "the file ends inside a continued value");
        }
        total += next.size();
        if (total > kMaxLineChars) return Fail(lineNo_, "line too long");
        Trim(&next);
        r = next;
        p = 0;
        continue;
      }
      int hi = ks::HexDigitValue(r[p]);
      if (hi < 0) return Fail(lineNo_, "bad hex data");
      int byte = hi;
      ++p;
      // A byte is one or two hex digits: "a" gives 0x0A and "1f" gives 0x1F. "123" fails below,
      // because no comma follows the second digit.
      if (p < r.size() && ks::HexDigitValue(r[p]) >= 0) {
        byte = byte * 16 + ks::HexDigitValue(r[p]);
        ++p;
      }
      out->push_back(static_cast<uint8_t>(byte));
      while (p < r.size() && IsSpace(r[p])) ++p;
      if (p >= r.size()) return true;
      if (r[p] == ',') {
        ++p;
        expectByte = true;
        continue;
      }
      return Fail(lineNo_, "bad hex data");
    }
  }

  // String data of a version 5 file: UTF-16LE to the stored form.
  bool Utf16ToStored(std::vector<uint8_t>* data, int line) {
    // Each code unit needs two bytes.
    if (data->size() % 2) return Fail(line, "UTF-16 string data of odd length");
    std::u32string text;
    for (size_t i = 0; i < data->size(); i += 2) {
      char32_t u = (*data)[i] | static_cast<char32_t>((*data)[i + 1]) << 8;
      // A high unit is combined only when a low surrogate follows. Any other unit is kept as it
      // stands and left to the conversion below. Data 61 00 00 00 becomes the bytes 61 00.
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < data->size()) {
        char32_t lo = (*data)[i + 2] | static_cast<char32_t>((*data)[i + 3]) << 8;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      text.push_back(u);
    }
    std::string bytes;
    for (char32_t c : text) {
      uint8_t b;
      if (!ToWindows1252(c, &b))
        return Fail(line, "character " + CodePoint(c) + " cannot be stored as Windows-1252 text");
      bytes.push_back(static_cast<char>(b));
    }
    data->assign(bytes.begin(), bytes.end());
    return true;
  }

  Decoder dec_;
  RegFile* out_;
  ParseError* error_;
  // Number of physical lines read so far, i.e. the 1-based number of the current line.
  int lineNo_ = 0;
};

// The UTF-16 text of stored bytes.
void AppendDecoded(std::u16string* out, std::string_view bytes) {
  for (char b : bytes)
    out->push_back(static_cast<char16_t>(FromWindows1252(static_cast<uint8_t>(b))));
}

void AppendAscii(std::u16string* out, std::string_view text) {
  for (char c : text) out->push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Escapes only backslash and quote, the two escapes QuotedText reads back.
void AppendQuoted(std::u16string* out, std::string_view bytes) {
  out->push_back(u'"');
  for (char b : bytes) {
    if (b == '\\' || b == '"') out->push_back(u'\\');
    out->push_back(static_cast<char16_t>(FromWindows1252(static_cast<uint8_t>(b))));
  }
  out->push_back(u'"');
}

// col is measured from the start of the value's line, so "name=hex:" counts. A piece that would
// pass column 77 first writes "\" and a line indented by two spaces, which HexList accepts as a
// continuation. The first byte is never moved, so a long name can push it past that width.
void AppendHex(std::u16string* out, size_t lineStart, const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  size_t col = out->size() - lineStart;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string piece{kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
    if (i + 1 < bytes.size()) piece.push_back(',');
    if (i > 0 && col + piece.size() > 77) {
      AppendAscii(out, "\\\r\n  ");
      col = 2;
    }
    AppendAscii(out, piece);
    col += piece.size();
  }
}

// The quoted form is used only when the data ends in a single 0 and has no earlier 0, CR or LF.
// Those bytes cannot survive one quoted line: 61 62 00 is written as "ab", while 61 00 62 00 goes
// to hex(1).
bool QuotedFormFits(const std::vector<uint8_t>& d) {
  if (d.empty() || d.back() != 0) return false;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == 0 || d[i] == '\r' || d[i] == '\n') return false;
  }
  return true;
}

}  // namespace

char32_t FromWindows1252(uint8_t byte) {
  // Bytes outside 0x80 to 0x9F map to the code point of the same value.
  return (byte >= 0x80 && byte < 0xA0) ? kCp1252High[byte - 0x80] : byte;
}

bool ToWindows1252(char32_t cp, uint8_t* byte) {
  // ASCII and A0 to FF map to themselves. Anything else is looked up in the 32 table entries, and
  // a code point not found there cannot be stored.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
    *byte = static_cast<uint8_t>(cp);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == cp) {
      *byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

bool ParseRegFile(std::string_view bytes, RegFile* out, ParseError* error) {
  *out = RegFile();
  *error = ParseError();
  // Checked before decoding starts.
  if (bytes.size() > kMaxFileBytes) {
    error->message = "the file is larger than 16 MiB";
    return false;
  }
  return Parser(bytes, out, error).Run();
}

// The root is matched case-insensitively by full or short name. The path is whatever follows the
// first backslash, unnormalised, and empty when there is none ("HKLM" gives "").
bool SplitRootKey(std::string_view full, RootHive* hive, std::string* path) {
  size_t sep = full.find('\\');
  std::string_view root = full.substr(0, sep);
  if (EqualsNoCase(root, "HKEY_LOCAL_MACHINE") || EqualsNoCase(root, "HKLM")) {
    *hive = RootHive::kLocalMachine;
  } else if (EqualsNoCase(root, "HKEY_CURRENT_USER") || EqualsNoCase(root, "HKCU")) {
    *hive = RootHive::kCurrentUser;
  } else {
    return false;
  }
  *path = sep == std::string_view::npos ? std::string() : std::string(full.substr(sep + 1));
  return true;
}

const char* RootName(RootHive hive) {
  // Every value other than kLocalMachine gives the current-user name.
  return hive == RootHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

namespace {
// The index equals the type number, so TypeName and TypeFromName both depend on this order.
constexpr const char* kTypeNames[] = {
    "REG_NONE",
    "REG_SZ",
    "REG_EXPAND_SZ",
    "REG_BINARY",
    "REG_DWORD",
    "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",
    "REG_MULTI_SZ",
    "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};
}  // namespace

std::string TypeName(uint32_t type) {
  // Numbers past the table print in hex, e.g. 0x20 gives "REG_0x20"; TypeFromName does not accept
  // that form.
  if (type < sizeof kTypeNames / sizeof kTypeNames[0]) return kTypeNames[type];
  char buf[24];
  std::snprintf(buf, sizeof buf, "REG_0x%x", static_cast<unsigned>(type));
  return buf;
}

bool TypeFromName(std::string_view name, uint32_t* type) {
  for (uint32_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; ++i) {
    if (EqualsNoCase(name, kTypeNames[i])) {
      *type = i;
      return true;
    }
  }
  return false;
}

// On failure, *section points at the offending key and *value at the offending value, or null when
// the key path itself breaks the line. Both are null on success, and only '\n' is looked for.
bool NamesFitTheFile(const std::vector<RegSection>& sections, const RegSection** section,
                     const RegValue** value) {
  auto breaksLine = [](std::string_view name) { return name.find('\n') != std::string_view::npos; };
  for (const RegSection& s : sections) {
    *section = &s;
    *value = nullptr;
    if (breaksLine(s.path)) return false;
    for (const RegValue& v : s.values) {
      *value = &v;
      if (breaksLine(v.name)) return false;
    }
  }
  *section = nullptr;
  *value = nullptr;
  return true;
}

std::string WriteRegFile(const std::vector<RegSection>& sections) {
  // The output is always the version 5 form: UTF-16LE with CRLF line ends, a blank line before
  // each key and one at the end.
  std::u16string t;
  AppendAscii(&t, "Windows Registry Editor Version 5.00\r\n");
  for (const RegSection& s : sections) {
    AppendAscii(&t, "\r\n[");
    if (s.remove) t.push_back(u'-');
    AppendAscii(&t, RootName(s.hive));
    if (!s.path.empty()) {
      t.push_back(u'\\');
      AppendDecoded(&t, s.path);
    }
    AppendAscii(&t, "]\r\n");
    for (const RegValue& v : s.values) {
      // Lets AppendHex measure columns from the start of this value's line.
      size_t lineStart = t.size();
      if (v.name.empty()) {
        t.push_back(u'@');
      } else {
        AppendQuoted(&t, v.name);
      }
      t.push_back(u'=');
      if (v.remove) {
        t.push_back(u'-');
      } else if (v.type == 1 && QuotedFormFits(v.data)) {
        AppendQuoted(
            &t, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
      } else if (v.type == 4 && v.data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%02x%02x%02x%02x", v.data[3], v.data[2], v.data[1],
                      v.data[0]);
        AppendAscii(&t, buf);
      } else {
        std::vector<uint8_t> bytes;
        // String types are widened to UTF-16LE, the inverse of Utf16ToStored on reading, e.g. byte
        // 41 becomes 41 00. The 0 terminator is widened too.
        if (v.type == 1 || v.type == 2 || v.type == 7) {
          // String data in UTF-16LE, as this form of the file has it.
          for (uint8_t b : v.data) {
            char32_t c = FromWindows1252(b);
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
          }
        } else {
          bytes = v.data;
        }
        // Type 3 uses bare "hex:". Other types use lowercase hex(N), e.g. type 11 gives hex(b):
        // and type 0 gives hex(0):.
        if (v.type == 3) {
          AppendAscii(&t, "hex:");
        } else {
          char buf[24];
          std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
          AppendAscii(&t, buf);
        }
        AppendHex(&t, lineStart, bytes);
      }
      AppendAscii(&t, "\r\n");
    }
  }
  AppendAscii(&t, "\r\n");
  // The FF FE mark makes Decoder pick UTF-16 when the file is read back.
  std::string out("\xFF\xFE", 2);
  out.reserve(2 + t.size() * 2);
  for (char16_t c : t) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace ksreg
