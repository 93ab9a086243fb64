// The message walker shared by extraction, scanning and cleaning.
#include "avscan/walker.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "avscan/decoders.h"
#include "ks/case_fold.h"
#include "ks/hex.h"

namespace av {

namespace {

constexpr size_t kBufferSize = 65536;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view StripLineFeed(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Without its line end: LF, CR LF or a lone CR.
std::string_view StripLineEnd(std::string_view s) {
  s = StripLineFeed(s);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The value of a header line named name (which ends with ":"), or false.
// Exactly one blank after the colon belongs to the name, as the system reads it.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (!ks::AsciiStartsWithNoCase(line, name)) return false;
  std::string_view v = line.substr(name.size());
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  *value = v;
  return true;
}

// 1 multipart, 2 application, -1 neither (the mode stays), for a value with
// its leading blanks removed.
int ModeOfValue(std::string_view value) {
  if (ks::AsciiStartsWithNoCase(value, "multipart")) return kModeMultipart;
  if (ks::AsciiStartsWithNoCase(value, "application")) return kModeApplication;
  return -1;
}

// A delimiter line: "--B" (open), optionally "--", then only blanks up to the
// line end. A line that merely begins with "--B" is none.
bool IsDelimiter(const Piece& p, std::string_view open) {
  if (open.empty() || !p.lineStart || !p.lineEnd || !p.bytes.starts_with(open)) return false;
  std::string_view rest = p.bytes.substr(open.size());
  if (rest.starts_with("--")) rest.remove_prefix(2);
  return SkipBlanks(StripLineEnd(rest)).empty();
}

bool IsBlankLine(std::string_view line) {
  return !line.empty() && (line[0] == '\r' || line[0] == '\n');
}

// A header field line: a name of printable characters other than ":" and
// blanks (mail readers take an empty one too), then ":". Any other line (but
// a folded one or a mailbox "From " line) ends a header block.
bool IsFieldLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':') ++i;
  return i < line.size() && line[i] == ':';
}

// The text with parenthesised comments (nested, "\" quoting the next
// character) outside quoted strings replaced by a blank.
std::string WithoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        out.push_back(' ');
      }
      continue;
    }
    if (quoted) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else {
      if (c == '"') quoted = true;
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Trimmed(std::string_view s) {
  s = SkipBlanks(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first token of a transfer encoding value (comments skipped), lower case.
std::string EncodingToken(std::string_view value) {
  const std::string v = WithoutComments(value);
  std::string_view t = SkipBlanks(v);
  size_t n = 0;
  while (n < t.size() && !IsBlank(t[n]) && t[n] != ';') ++n;
  return ks::AsciiToLower(t.substr(0, n));
}

// True when a parameter named name (or name*, name*0, ... of RFC 2231) is in
// the value.
bool HasParameter(std::string_view value, std::string_view name) {
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    if (c != ';') continue;
    size_t j = i + 1;
    while (j < value.size() && IsBlank(value[j])) ++j;
    if (!ks::AsciiStartsWithNoCase(value.substr(j), name)) continue;
    size_t k = j + name.size();
    while (k < value.size() && IsBlank(value[k])) ++k;
    if (k < value.size() && (value[k] == '=' || value[k] == '*')) return true;
  }
  return false;
}

// A multipart/... or message/... type (leading blanks skipped).
bool IsContainerType(std::string_view type) {
  type = SkipBlanks(type);
  return ks::AsciiStartsWithNoCase(type, "multipart/") ||
         ks::AsciiStartsWithNoCase(type, "message/");
}

// One header of the message or of a part that decides the walk: the first
// occurrence counts; a later one with a different value makes the block
// conflicting. Folded lines are joined, CR and LF removed, up to
// kPartHeaderMax bytes.
struct Field {
  std::string value;
  std::string second;  // a later occurrence, being read
  std::string other;   // the first later occurrence that differs
  int count = 0;
  bool conflicting = false;
  // The last later occurrence that differs, and the last that names a
  // container (Content-Type only).
  std::string last, lastContainer;

  void Begin() {
    ++count;
    second.clear();
  }
  void Append(std::string_view text) {
    std::string& to = count == 1 ? value : second;
    for (char c : text) {
      if (to.size() >= kPartHeaderMax) return;
      if (c != '\r' && c != '\n') to.push_back(c);
    }
  }
  // A later occurrence is complete.
  void End(bool encoding) {
    if (count < 2) return;
    const bool same = encoding ? EncodingToken(second) == EncodingToken(value)
                               : Trimmed(second) == Trimmed(value);
    if (same) return;
    last = second;
    if (!encoding && IsContainerType(WithoutComments(second))) lastContainer = second;
    if (conflicting) return;
    conflicting = true;
    other = second;
  }
};

// The header lines of the message or of one part that decide the walk: the
// content type (its first line as read, and its whole value unfolded), the
// transfer encoding and the disposition.
struct HeaderState {
  std::string contentType;  // the first Content-Type's first line, its line feed removed
  Field type, encoding, disposition;
  Field* current = nullptr;  // the header the last line belonged to

  void Line(std::string_view line) {
    std::string_view v;
    if (IsBlank(line[0])) {
      if (current) current->Append(line);
      return;
    }
    Close();
    if (HeaderValue(line, "Content-Type:", &v)) {
      if (type.count == 0) contentType.assign(StripLineFeed(v));
      Open(&type, v);
    } else if (HeaderValue(line, "Content-Transfer-Encoding:", &v)) {
      Open(&encoding, v);
    } else if (HeaderValue(line, "Content-Disposition:", &v)) {
      Open(&disposition, v);
    }
  }
  // A piece that continues a long physical line.
  void Continue(std::string_view piece) {
    if (current) current->Append(piece);
  }
  void Close() {
    if (current) current->End(current == &encoding);
    current = nullptr;
  }
  void Open(Field* f, std::string_view v) {
    current = f;
    f->Begin();
    f->Append(v);
  }
  bool Conflicting() const { return type.conflicting || encoding.conflicting; }
  // Readers disagree on a container: its Content-Types differ and one of
  // them names a multipart or a message, or a message's transfer encodings
  // differ. The first occurrences give one reading, Other() the other.
  bool ConflictingContainer() const {
    const bool container = IsContainerType(TypeValue());
    return (type.conflicting && (container || !type.lastContainer.empty())) ||
           (encoding.conflicting && container &&
            !ks::AsciiStartsWithNoCase(SkipBlanks(TypeValue()), "multipart/"));
  }
  // The reading of a later occurrence: the last Content-Type that differs
  // from the first (the last that names a container, if one does) and the
  // last transfer encoding that differs from the first.
  HeaderState Other() const {
    HeaderState o;
    o.type.count = type.count;
    o.type.value = !type.conflicting            ? type.value
                   : type.lastContainer.empty() ? type.last
                                                : type.lastContainer;
    o.contentType = o.type.value;
    o.encoding.count = encoding.count;
    o.encoding.value = encoding.conflicting ? encoding.last : encoding.value;
    o.disposition.value = disposition.value;
    o.disposition.count = disposition.count;
    return o;
  }
  // The type and its parameters, comments removed.
  std::string TypeValue() const { return WithoutComments(type.value); }
  std::string Encoding() const { return EncodingToken(encoding.value); }
  // A second transfer encoding that differs from the first, or "".
  std::string OtherEncoding() const { return EncodingToken(encoding.other); }
  // A file name in the type or the disposition, or an attachment disposition.
  bool NamesAFile() const {
    const std::string d = WithoutComments(disposition.value);
    return HasParameter(TypeValue(), "name") || HasParameter(d, "filename") ||
           ks::AsciiStartsWithNoCase(SkipBlanks(d), "attachment");
  }
};

// multipart/digest: its parts without a type of their own are messages.
bool IsDigest(std::string_view type) {
  type = SkipBlanks(type);
  constexpr std::string_view kDigest = "multipart/digest";
  if (!ks::AsciiStartsWithNoCase(type, kDigest)) return false;
  return type.size() == kDigest.size() || IsBlank(type[kDigest.size()]) ||
         type[kDigest.size()] == ';';
}

// A part of a digest without a Content-Type of its own is message/rfc822.
void DigestDefault(bool digest, HeaderState* part) {
  if (digest && part->type.count == 0) part->type.value = "message/rfc822";
}

PartKind KindOfType(std::string_view type) {
  type = SkipBlanks(type);
  if (ks::AsciiStartsWithNoCase(type, "multipart/")) return PartKind::kMultipart;
  if (ks::AsciiStartsWithNoCase(type, "message/")) return PartKind::kMessage;
  return PartKind::kLeaf;
}

// A text part: the first line of its type is "text/plain;" or "text/html;"
// (line end aside), its encoding is plain, and it names no file and is no
// attachment by its disposition.
bool IsTextPart(const HeaderState& h) {
  const std::string_view firstLine = StripLineEnd(h.contentType);
  return !h.Conflicting() && KindOfType(h.TypeValue()) == PartKind::kLeaf &&
         (ks::AsciiEqualNoCase(firstLine, "text/plain;") ||
          ks::AsciiEqualNoCase(firstLine, "text/html;")) &&
         IsPlainEncoding(h.Encoding()) && !h.NamesAFile();
}

bool IsTokenEnd(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool IsPlainEncoding(std::string_view token) {
  return token.empty() || ks::AsciiEqualNoCase(token, "7bit") ||
         ks::AsciiEqualNoCase(token, "8bit") || ks::AsciiEqualNoCase(token, "binary");
}

Encoding EncodingOf(std::string_view token) {
  if (ks::AsciiEqualNoCase(token, "base64")) return Encoding::kBase64;
  if (ks::AsciiEqualNoCase(token, "quoted-printable")) return Encoding::kQuotedPrintable;
  for (std::string_view uu : {"x-uuencode", "uuencode", "x-uue", "uue"}) {
    if (ks::AsciiEqualNoCase(token, uu)) return Encoding::kUUEncode;
  }
  return Encoding::kCopy;
}

long MemorySource::Read(char* buffer, size_t size) {
  const size_t n = std::min({size, chunk_, data_.size() - pos_});
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

bool MemorySource::Seek(uint64_t offset) {
  if (offset > data_.size()) return false;
  pos_ = static_cast<size_t>(offset);
  return true;
}

LineReader::LineReader(Source& source) : source_(source), buffer_(new char[kBufferSize]) {}

bool LineReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  const long r = source_.Read(buffer_.get() + end_, kBufferSize - end_);
  if (r <= 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(r);
  return true;
}

bool LineReader::Next(Piece* out) {
  for (;;) {
    const size_t avail = end_ - begin_;
    const size_t look = std::min(avail, kLinePieceMax);
    const char* start = buffer_.get() + begin_;
    const void* lf = look ? std::memchr(start, '\n', look) : nullptr;
    const size_t before = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : look;
    size_t len = 0;
    bool ends = false;
    // A CR that no LF follows ends its line too.
    const void* cr = before ? std::memchr(start, '\r', before) : nullptr;
    while (cr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - start);
      if (at + 1 == avail && !eof_) break;  // what follows is not read yet
      if (at + 1 == avail || start[at + 1] != '\n') {
        len = at + 1;
        ends = true;
        break;
      }
      cr = at + 1 < before ? std::memchr(start + at + 1, '\r', before - at - 1) : nullptr;
    }
    if (cr && !ends) {
      if (Fill()) continue;
      len = avail;  // the CR ends the data
      ends = true;
    } else if (ends) {
    } else if (lf) {
      len = before + 1;
      ends = true;
    } else if (avail >= kLinePieceMax) {
      len = kLinePieceMax;
    } else if (!eof_ && Fill()) {
      continue;
    } else if (avail > 0) {
      len = avail;  // the last line, without a line feed
      ends = true;
    } else {
      return false;
    }
    start = buffer_.get() + begin_;
    out->bytes = std::string_view(start, len);
    out->lineStart = lineStart_;
    out->lineEnd = ends;
    lineStart_ = ends;
    begin_ += len;
    return true;
  }
}

bool LineReader::Seek(uint64_t offset, bool lineStart) {
  if (!source_.Seek(offset)) return false;
  base_ = offset;
  begin_ = end_ = 0;
  eof_ = false;
  lineStart_ = lineStart;
  return true;
}

namespace {

// "%XX" escapes of an RFC 2231 extended value decoded; any other "%" kept.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const int hi = i + 2 < s.size() && s[i] == '%' ? ks::HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? ks::HexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool ReadBoundary(std::string_view value, std::string* boundary) {
  // Past the type: parameters are separated by ";" outside quoted strings.
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < value.size() && (IsBlank(value[i]) || value[i] == '\r' || value[i] == '\n')) ++i;
  };
  auto skipToSeparator = [&] {
    bool quoted = false;
    for (; i < value.size(); ++i) {
      if (quoted && value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && value[i] == ';') {
        break;
      }
    }
  };
  // The sections of an RFC 2231 boundary ("boundary*", "boundary*0",
  // "boundary*1*", ...) by number, each with whether it is percent-encoded.
  std::map<long, std::pair<std::string, bool>> sections;
  skipToSeparator();
  while (i < value.size()) {
    ++i;  // the ";"
    skipBlanks();
    const size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';' && !IsBlank(value[i])) ++i;
    const std::string_view name = value.substr(nameStart, i - nameStart);
    skipBlanks();
    const bool plain = ks::AsciiEqualNoCase(name, "boundary");
    const bool section =
        !plain && name.size() >= 9 && name[8] == '*' && ks::AsciiStartsWithNoCase(name, "boundary");
    if (i < value.size() && value[i] == '=' && (plain || section)) {
      ++i;
      skipBlanks();
      std::string b;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          b.push_back(value[i]);
        }
        if (i < value.size()) ++i;  // the closing quote
      } else {
        for (; i < value.size() && !IsTokenEnd(value[i]); ++i) b.push_back(value[i]);
      }
      if (plain) {
        // A plain parameter is taken over sections wherever it stands.
        if (b.empty()) return false;
        *boundary = std::move(b);
        return true;
      }
      // "*" (one encoded section), "*N" or "*N*" (section N, encoded).
      std::string_view rest = name.substr(9);
      const bool encoded = rest.empty() || rest.back() == '*';
      std::string_view digits = rest;
      if (!digits.empty() && digits.back() == '*') digits.remove_suffix(1);
      long number = rest.empty() ? 0 : -1;
      if (!digits.empty() && digits.size() <= 6 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        number = std::stol(std::string(digits));
      if (number >= 0 && sections.count(number) == 0) sections[number] = {std::move(b), encoded};
    }
    skipToSeparator();
  }
  // The sections joined in order; when any is encoded, the value begins with
  // "charset'language'", which is not part of it.
  std::string b;
  bool extended = false;
  for (const auto& [number, text] : sections) {
    extended = extended || text.second;
    b += text.second ? PercentDecoded(text.first) : text.first;
  }
  if (extended) {
    const size_t first = b.find('\'');
    const size_t second = first == std::string::npos ? first : b.find('\'', first + 1);
    if (second != std::string::npos) b.erase(0, second + 1);
  }
  if (b.empty()) return false;
  *boundary = std::move(b);
  return true;
}

bool IsInlineBegin(std::string_view line) {
  if (!ks::AsciiStartsWithNoCase(line, "begin ")) return false;
  std::string_view rest = SkipBlanks(line.substr(6));
  size_t digits = 0;
  long mode = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    if (mode < 1000000) mode = mode * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || mode <= 0) return false;
  if (digits < rest.size() && !IsBlank(rest[digits])) return false;  // the field is not a number
  rest = StripLineEnd(SkipBlanks(rest.substr(digits)));
  return !rest.empty();
}

bool IsHeaderBlockEnd(const Piece& p) {
  if (p.bytes.starts_with("From ")) return false;
  return p.lineStart && !IsBlankLine(p.bytes) && !IsBlank(p.bytes[0]) && !IsFieldLine(p.bytes);
}

namespace {

bool IsInlineEnd(const Piece& p) {
  return p.lineStart && (p.bytes.substr(0, 3) == "end" || p.bytes == "\n");
}

// Tests made on the start of a physical line that its first piece can leave
// undecided: whether it is a delimiter line of one of the given boundaries,
// a header field line, an inline "begin" line. Fed the line as it grows
// (without its line end), each test looks only at the bytes it has not seen.
class LineStartTests {
 public:
  // open stays valid while the tests are used.
  void Delimiter(std::string_view open) { tests_.push_back({kDelimiter, open}); }
  void HeaderName() { tests_.push_back({kName, {}}); }
  void Begin() { tests_.push_back({kBegin, {}}); }
  // True while some test cannot be decided on the bytes so far.
  bool Undecided(std::string_view line) {
    bool any = false;
    for (Test& t : tests_) {
      if (t.alive) t.alive = Check(t, line);
      any = any || t.alive;
    }
    checked_ = line.size();
    return any;
  }

 private:
  enum Kind { kDelimiter, kName, kBegin };
  struct Test {
    Kind kind;
    std::string_view open;
    bool alive = true;
  };
  bool Check(const Test& t, std::string_view s) const {
    for (size_t i = checked_; i < s.size(); ++i) {
      const char c = s[i];
      switch (t.kind) {
        case kDelimiter: {
          // "--B", then "--" or not, then blanks.
          const size_t n = t.open.size();
          if (i < n) {
            if (c != t.open[i]) return false;
          } else if (i == n) {
            if (c != '-' && !IsBlank(c)) return false;
          } else if (s[n] == '-' && i == n + 1) {
            if (c != '-') return false;
          } else if (!IsBlank(c)) {
            return false;
          }
          break;
        }
        case kName:
          // Decided by the first byte that cannot be in a name (":" too).
          if (c <= ' ' || c >= 127 || c == ':') return false;
          break;
        case kBegin:
          // "begin ", then blanks and digits until the mode is followed by a name.
          if (i == 0 && !ks::AsciiStartsWithNoCase(s, "begin ")) return false;
          if (i >= 6 && !IsBlank(c) && (c < '0' || c > '9')) return false;
          break;
      }
    }
    return true;
  }
  std::vector<Test> tests_;
  size_t checked_ = 0;
};

// The next piece; when it begins a long line that add's tests leave
// undecided, the line's pieces are joined into *joined (p then points to it)
// until every test is decided or the line ends.
template <class AddTests>
bool NextJoined(LineReader& reader, Piece* p, std::string* joined, const AddTests& add) {
  if (!reader.Next(p)) return false;
  if (!p->lineStart || p->lineEnd) return true;
  LineStartTests tests;
  add(&tests);
  if (!tests.Undecided(p->bytes)) return true;
  joined->assign(p->bytes);
  Piece q;
  bool lineEnd = true;  // the data ends
  while (reader.Next(&q)) {
    joined->append(q.bytes);
    lineEnd = q.lineEnd;
    if (q.lineEnd || !tests.Undecided(*joined)) break;
  }
  p->bytes = *joined;
  p->lineEnd = lineEnd;
  return true;
}

bool NextPiece(LineReader& reader, Piece* p, std::string* joined, std::string_view open) {
  return NextJoined(reader, p, joined, [&](LineStartTests* t) { t->Delimiter(open); });
}

}  // namespace

bool NextHeaderPiece(LineReader& reader, Piece* p, std::string* joined) {
  return NextJoined(reader, p, joined, [](LineStartTests* t) { t->HeaderName(); });
}

namespace {

// A second reading of a container's bytes, fed them as they go by: a
// message part's decoded body, or the other reading of a part whose headers
// disagree on a container. Its leaves arrive through DecodedBegin.
class Reading {
 public:
  explicit Reading(size_t level) : level(level) {}
  virtual ~Reading() = default;
  virtual void Feed(const Piece& p) = 0;
  virtual void Finish() = 0;
  const size_t level;  // the delimiters around the part in the walk that holds it
};

// The structure inside a container (a nested multipart, a message/... part,
// or the whole message) read as its body goes by: its leaves are announced
// as nested parts numbered on from *number. Containers nest up to
// kNestedDepthMax levels (depth: the levels around this walk); a deeper one
// is a leaf, announced as unwalkable.
class NestedWalk {
 public:
  // A leaf container is read no further, unless its headers conflict (or
  // flatLeaf): its body is then a leaf decoded by each of its encodings.
  // Second readings nest (readings: how many the walk of the part that
  // holds them has begun, shared) up to kReadingDepthMax, kReadingsMax in all.
  NestedWalk(const HeaderState& container, WalkVisitor& visitor, int* number, size_t depth = 0,
             bool flatLeaf = false, int* readings = nullptr, size_t readingDepth = 0);
  ~NestedWalk();
  void Take(const Piece& p) { TakeFrom(p, 0); }
  void Finish();
  // The tests the walk makes on the start of the next line.
  void AddTests(LineStartTests* tests) const {
    for (const std::string& open : opens_) tests->Delimiter(open);
    if (state_ == kHeaders) tests->HeaderName();
  }

 private:
  enum State { kIgnore, kSkip, kHeaders, kLeaf };

  // Takes in a header block: true when it opens a structure to walk.
  bool Enter(const HeaderState& h);
  void EndHeaders();
  void OpenLeaves(const HeaderState& h);
  // Take, feeding the decoded readings from the first'th on.
  void TakeFrom(const Piece& p, size_t first);
  void CloseLeaf() {
    for (int n : leaves_) visitor_.NestedEnd(n);
    leaves_.clear();
  }
  // Ends the second readings of parts inside levels from level on.
  void EndDecoded(size_t level);
  size_t Depth() const { return depth_ + opens_.size() + decoded_.size(); }
  // The other reading of a part whose headers disagree on a container.
  void ReadOtherwise(const HeaderState& h);

  WalkVisitor& visitor_;
  int* number_;
  size_t depth_;
  int ownReadings_ = 0;
  int* readings_;
  size_t readingDepth_;
  // True when one more second reading may begin; else it is unwalkable.
  bool MayRead();
  std::vector<std::string> opens_;  // delimiters, the outermost first
  std::vector<bool> digests_;       // whether each is a multipart/digest's
  bool digestPart_ = false;         // the header block being read is a digest part's
  State state_ = kIgnore;
  HeaderState headers_;
  std::vector<int> leaves_;  // the leaves being read
  // The second readings of parts being read, the outermost first.
  std::vector<std::unique_ptr<Reading>> decoded_;
};

// Passes a decoded reading's leaves on as decoded ones.
class DecodedVisitor : public WalkVisitor {
 public:
  explicit DecodedVisitor(WalkVisitor& to) : to_(to) {}
  void NestedBegin(const PartInfo& info) override { to_.DecodedBegin(info); }
  void NestedBody(int n, const Piece& p) override { to_.DecodedBody(n, p); }
  void NestedEnd(int n) override { to_.DecodedEnd(n); }
  void DecodedBegin(const PartInfo& info) override { to_.DecodedBegin(info); }
  void DecodedBody(int n, const Piece& p) override { to_.DecodedBody(n, p); }
  void DecodedEnd(int n) override { to_.DecodedEnd(n); }
  void Unwalkable() override { to_.Unwalkable(); }

 private:
  WalkVisitor& to_;
};

// A message/... part's body decoded (base64, quoted-printable) and read as a
// message: the decoded bytes are cut into lines as LineReader cuts them.
class DecodedWalk : public Reading, public Sink {
 public:
  DecodedWalk(Encoding encoding, WalkVisitor& visitor, int* number, size_t depth, size_t level,
              int* readings, size_t readingDepth)
      : Reading(level),
        visitor_(visitor),
        walk_(AsMessage(), visitor_, number, depth, false, readings, readingDepth),
        decoder_(encoding, *this) {}
  void Feed(const Piece& p) override { decoder_.Feed(p); }
  void Finish() override {
    decoder_.Finish();
    Split(true);
    walk_.Finish();
  }
  void Write(const char* data, size_t size) override {
    buffer_.append(data, size);
    Split(false);
  }

 private:
  static const HeaderState& AsMessage() {
    static const HeaderState h = [] {
      HeaderState m;
      m.type.Begin();
      m.type.Append("message/rfc822");
      return m;
    }();
    return h;
  }
  void Emit(std::string_view bytes, bool lineEnd) {
    walk_.Take(Piece{bytes, lineStart_, lineEnd});
    lineStart_ = lineEnd;
  }
  // Hands on the complete lines (all that is left when final).
  void Split(bool final) {
    size_t pos = 0;
    while (pos < buffer_.size()) {
      const std::string_view rest = std::string_view(buffer_).substr(pos);
      // The line's bytes before its end, and with it (npos: not known yet).
      const size_t at = rest.find_first_of("\r\n", scanned_);
      const size_t content = at == std::string_view::npos ? rest.size() : at;
      size_t end = std::string_view::npos;
      if (at != std::string_view::npos) {
        if (rest[at] == '\n') {
          end = at + 1;
        } else if (at + 1 < rest.size()) {
          end = rest[at + 1] == '\n' ? at + 2 : at + 1;
        } else if (final) {
          end = at + 1;
        }
      } else if (final) {
        end = rest.size();
      }
      size_t len = 0;
      bool lineEnd = false;
      if (lineStart_ && content >= kLinePieceMax) {
        // A long line: held whole while a test on its start is undecided.
        if (!joining_) {
          tests_ = LineStartTests();
          walk_.AddTests(&tests_);
          joining_ = true;
        }
        if (tests_.Undecided(rest.substr(0, content)) && end == std::string_view::npos) {
          if (content <= kDecodedLineMax) {
            scanned_ = content;  // wait for more
            break;
          }
          visitor_.Unwalkable();
        }
        joining_ = false;
        len = end == std::string_view::npos ? content : end;
        lineEnd = end != std::string_view::npos;
      } else if (end != std::string_view::npos && (end <= kLinePieceMax || !lineStart_)) {
        len = end;
        lineEnd = true;
      } else if (!lineStart_ && content > 0) {
        len = content;
      } else if (lineStart_ && content >= kLinePieceMax) {
        len = kLinePieceMax;
      } else {
        scanned_ = content;
        break;  // a line whose end is not known yet
      }
      scanned_ = 0;
      Emit(rest.substr(0, len), lineEnd);
      pos += len;
    }
    buffer_.erase(0, pos);
  }

  DecodedVisitor visitor_;
  NestedWalk walk_;
  PartDecoder decoder_;
  std::string buffer_;  // decoded bytes not handed on yet
  bool lineStart_ = true;
  bool joining_ = false;  // a long line is held
  size_t scanned_ = 0;    // bytes of the line held that hold no line end
  LineStartTests tests_;
};

// The other reading of a part's bytes, whose headers disagree on a container.
class OtherReading : public Reading {
 public:
  OtherReading(const HeaderState& h, WalkVisitor& visitor, int* number, size_t depth, size_t level,
               int* readings, size_t readingDepth)
      : Reading(level),
        visitor_(visitor),
        walk_(h, visitor_, number, depth, true, readings, readingDepth) {}
  void Feed(const Piece& p) override { walk_.Take(p); }
  void Finish() override { walk_.Finish(); }

 private:
  DecodedVisitor visitor_;
  NestedWalk walk_;
};

NestedWalk::NestedWalk(const HeaderState& container, WalkVisitor& visitor, int* number,
                       size_t depth, bool flatLeaf, int* readings, size_t readingDepth)
    : visitor_(visitor),
      number_(number),
      depth_(depth),
      readings_(readings ? readings : &ownReadings_),
      readingDepth_(readingDepth) {
  if (container.ConflictingContainer()) ReadOtherwise(container);
  if (Enter(container)) return;
  state_ = kIgnore;
  if (container.Conflicting() || flatLeaf) OpenLeaves(container);
}

bool NestedWalk::MayRead() {
  if (Depth() >= kNestedDepthMax || readingDepth_ + 1 > kReadingDepthMax ||
      *readings_ >= static_cast<int>(kReadingsMax)) {
    visitor_.Unwalkable();
    return false;
  }
  ++*readings_;
  return true;
}

void NestedWalk::ReadOtherwise(const HeaderState& h) {
  if (!MayRead()) return;
  decoded_.push_back(std::make_unique<OtherReading>(h.Other(), visitor_, number_, Depth() + 1,
                                                    opens_.size(), readings_, readingDepth_ + 1));
}

NestedWalk::~NestedWalk() = default;

void NestedWalk::TakeFrom(const Piece& p, size_t first) {
  if (state_ == kIgnore) return;
  if (p.lineStart) {
    for (size_t k = opens_.size(); k-- > 0;) {
      if (!IsDelimiter(p, opens_[k])) continue;
      CloseLeaf();
      EndDecoded(k + 1);
      const bool closing = p.bytes.substr(opens_[k].size()).starts_with("--");
      opens_.resize(k + 1);
      digests_.resize(k + 1);
      digestPart_ = digests_[k];
      state_ = closing ? kSkip : kHeaders;
      headers_ = HeaderState();
      return;
    }
  }
  for (size_t i = first; i < decoded_.size(); ++i) decoded_[i]->Feed(p);
  switch (state_) {
    case kHeaders:
      if (!p.lineStart) {
        visitor_.NestedHeaders(p);
        headers_.Continue(p.bytes);
        return;
      }
      if (IsBlankLine(p.bytes)) {
        visitor_.NestedHeaders(p);
        EndHeaders();
        return;
      }
      if (IsHeaderBlockEnd(p)) {
        const size_t fed = decoded_.size();
        EndHeaders();
        TakeFrom(p, fed);  // the body's first line
        return;
      }
      visitor_.NestedHeaders(p);
      headers_.Line(p.bytes);
      return;
    case kLeaf:
      for (int n : leaves_) visitor_.NestedBody(n, p);
      return;
    default:
      return;
  }
}

void NestedWalk::Finish() {
  CloseLeaf();
  EndDecoded(0);
}

void NestedWalk::EndDecoded(size_t level) {
  while (!decoded_.empty() && decoded_.back()->level >= level) {
    decoded_.back()->Finish();
    decoded_.pop_back();
  }
}

bool NestedWalk::Enter(const HeaderState& h) {
  const std::string type = h.TypeValue();
  const PartKind kind = KindOfType(type);
  std::string boundary;
  if (kind == PartKind::kMultipart && ReadBoundary(type, &boundary)) {
    if (Depth() >= kNestedDepthMax) return false;
    opens_.push_back("--" + boundary);
    digests_.push_back(IsDigest(type));
    state_ = kSkip;  // the preamble
    return true;
  }
  if (kind != PartKind::kMessage) return false;
  // A message whatever its transfer encoding: base64 and quoted-printable
  // are read decoded too (base64 only so), any other as it stands.
  const Encoding encoding = EncodingOf(h.Encoding());
  if (encoding == Encoding::kBase64 || encoding == Encoding::kQuotedPrintable) {
    if (!MayRead()) return false;
    decoded_.push_back(std::make_unique<DecodedWalk>(encoding, visitor_, number_, Depth() + 1,
                                                     opens_.size(), readings_, readingDepth_ + 1));
  }
  state_ = encoding == Encoding::kBase64 ? kSkip : kHeaders;
  headers_ = HeaderState();
  return true;
}

void NestedWalk::EndHeaders() {
  headers_.Close();
  HeaderState h = std::move(headers_);
  headers_ = HeaderState();
  DigestDefault(digestPart_, &h);
  digestPart_ = false;
  if (h.ConflictingContainer()) ReadOtherwise(h);
  if (Enter(h)) return;
  OpenLeaves(h);
}

// One leaf, or one per transfer encoding when two differ. A container that
// is a leaf here (nested too deep) is unwalkable.
void NestedWalk::OpenLeaves(const HeaderState& h) {
  PartInfo info;
  const std::string type = h.TypeValue();
  std::string boundary;
  const PartKind kind = KindOfType(type);
  info.kind = kind == PartKind::kLeaf ? PartKind::kLeaf : PartKind::kMultipart;
  if ((kind == PartKind::kMultipart && ReadBoundary(type, &boundary)) || kind == PartKind::kMessage)
    visitor_.Unwalkable();
  info.contentType = h.contentType;
  info.isText = IsTextPart(h);
  const std::string encodings[2] = {h.Encoding(), h.OtherEncoding()};
  for (const std::string& e : encodings) {
    if (&e != encodings && !h.encoding.conflicting) break;
    info.number = ++*number_;
    info.encoding = e;
    visitor_.NestedBegin(info);
    leaves_.push_back(info.number);
  }
  state_ = kLeaf;
}

// One part's body up to a delimiter line or the end of the file. With
// inlineCount, inline uuencoded blocks in it are parts of their own, numbered
// on from *inlineCount.
void WalkBody(LineReader& reader, std::string_view open, WalkVisitor& visitor,
              int* inlineCount = nullptr, NestedWalk* nested = nullptr) {
  Piece p;
  bool inBlock = false;
  std::string joined;
  const auto tests = [&](LineStartTests* t) {
    if (!open.empty()) t->Delimiter(open);
    if (nested) nested->AddTests(t);
    if (inlineCount && !inBlock) t->Begin();
  };
  while (NextJoined(reader, &p, &joined, tests)) {
    if (IsDelimiter(p, open)) {
      if (inBlock) visitor.InlineEnd(nullptr);
      if (nested) nested->Finish();
      visitor.PartEnd(&p);
      return;
    }
    if (nested) {
      // The structure inside first, so that a visitor knows which nested
      // part the piece belongs to when it arrives as the container's body.
      nested->Take(p);
      visitor.PartBody(p);
      continue;
    }
    if (inlineCount) {
      if (inBlock) {
        if (IsInlineEnd(p)) {
          visitor.InlineEnd(&p);
          inBlock = false;
        } else {
          visitor.InlineLine(p);
        }
        continue;
      }
      if (p.lineStart && IsInlineBegin(p.bytes)) {
        visitor.InlineBegin(++*inlineCount, p);
        inBlock = true;
        continue;
      }
    }
    visitor.PartBody(p);
  }
  if (inBlock) visitor.InlineEnd(nullptr);
  if (nested) nested->Finish();
  visitor.PartEnd(nullptr);
}

// Delivers the bytes from offset from to offset to as PartHeaders pieces, then
// reads on from to.
void Replay(LineReader& reader, uint64_t from, uint64_t to, WalkVisitor& visitor) {
  Piece p;
  if (!reader.Seek(from)) return;
  while (reader.Position() < to && reader.Next(&p)) {
    const uint64_t left = to - (reader.Position() - p.bytes.size());
    if (p.bytes.size() > left) p.bytes = p.bytes.substr(0, static_cast<size_t>(left));
    visitor.PartHeaders(p);
  }
  reader.Seek(to, true);
}

// The body as part 1, decoded by the header block's encoding (kind kLeaf) or
// as a message (kMessage).
int WalkSinglePart(LineReader& reader, const HeaderState& headers, PartKind kind,
                   WalkVisitor& visitor) {
  PartInfo info;
  info.number = 1;
  info.kind = kind;
  info.contentType = headers.contentType;
  const std::string encoding = headers.Encoding();
  info.encoding = encoding;
  visitor.PartBegin(info);
  int last = 1;
  if (kind == PartKind::kLeaf) {
    WalkBody(reader, "", visitor, IsPlainEncoding(encoding) ? &last : nullptr);
  } else {
    NestedWalk nested(headers, visitor, &last);
    WalkBody(reader, "", visitor, nullptr, &nested);
  }
  return last;
}

// The whole message, its header block and raw body, as part 1; 0 parts when
// the body is empty.
int WalkWhole(LineReader& reader, const HeaderState& headers, uint64_t bodyStart,
              WalkVisitor& visitor) {
  Piece p;
  const bool bodyEmpty = !reader.Next(&p);
  if (!reader.Seek(bodyStart)) return 0;
  if (bodyEmpty) return 0;
  PartInfo info;
  info.number = 1;
  info.kind = PartKind::kWholeBody;
  visitor.PartBegin(info);
  Replay(reader, 0, bodyStart, visitor);
  int last = 1;
  NestedWalk nested(headers, visitor, &last);
  WalkBody(reader, "", visitor, nullptr, &nested);
  return last;
}

int WalkInline(LineReader& reader, WalkVisitor& visitor) {
  int n = 0;
  Piece p;
  std::string joined;
  while (NextJoined(reader, &p, &joined, [](LineStartTests* t) { t->Begin(); })) {
    if (!(p.lineStart && IsInlineBegin(p.bytes))) {
      visitor.Text(p);
      continue;
    }
    visitor.InlineBegin(++n, p);
    bool ended = false;
    while (reader.Next(&p)) {
      if (IsInlineEnd(p)) {
        visitor.InlineEnd(&p);
        ended = true;
        break;
      }
      visitor.InlineLine(p);
    }
    if (!ended) visitor.InlineEnd(nullptr);
  }
  return n;
}

// One multipart part, from just after the delimiter line before it up to and
// including the delimiter line after it (or the end of the file). Its header
// block ends at a blank line (taken with it), at a line that is no header or
// at a delimiter (both left to the body). Header lines beyond what is kept are
// read again from the source for PartHeaders. Returns the last number used
// (inline blocks of a text part take numbers after the part's own).
int WalkPart(LineReader& reader, int number, std::string_view open, bool digest,
             WalkVisitor& visitor) {
  const uint64_t start = reader.Position();
  HeaderState part;
  std::string raw;  // the first kPartHeaderMax bytes of the header lines
  bool overflow = false;
  bool endedBefore = false;  // by a line that belongs to what follows
  Piece p;
  std::string joined;
  const auto tests = [&](LineStartTests* t) {
    t->Delimiter(open);
    t->HeaderName();
  };
  while (NextJoined(reader, &p, &joined, tests)) {
    if (IsDelimiter(p, open) || IsHeaderBlockEnd(p)) {
      endedBefore = true;
      break;
    }
    if (!overflow && raw.size() + p.bytes.size() <= kPartHeaderMax) {
      raw.append(p.bytes);
    } else {
      overflow = true;
    }
    if (p.lineStart) {
      if (IsBlankLine(p.bytes)) break;
      part.Line(p.bytes);
    } else {
      part.Continue(p.bytes);
    }
  }
  part.Close();
  DigestDefault(digest, &part);
  // Where the header lines end: before the line that ended them, else here.
  const uint64_t end = reader.Position() - (endedBefore ? p.bytes.size() : 0);

  PartInfo info;
  info.number = number;
  info.contentType = part.contentType;
  const std::string encoding = part.Encoding();
  info.encoding = encoding;
  const std::string type = part.TypeValue();
  info.kind = part.Conflicting() ? PartKind::kConflicting : KindOfType(type);
  info.isText = !overflow && IsTextPart(part);
  visitor.PartBegin(info);
  if (!overflow) {
    if (!raw.empty()) visitor.PartHeaders(Piece{raw, true, true});
    if (endedBefore) reader.Seek(end, true);
  } else {
    Replay(reader, start, end, visitor);
  }
  // Inline uuencoded blocks of a part that is copied as it stands are parts
  // of their own too.
  int last = number;
  if (info.kind == PartKind::kLeaf) {
    WalkBody(reader, open, visitor, IsPlainEncoding(encoding) ? &last : nullptr);
  } else {
    // A container's leaves are parts of their own too, numbered after it.
    NestedWalk nested(part, visitor, &last);
    WalkBody(reader, open, visitor, nullptr, &nested);
  }
  return last;
}

int WalkMultipart(LineReader& reader, const HeaderState& headers, const std::string& boundary,
                  std::string_view messageName, WalkVisitor& visitor) {
  const std::string open = "--" + (boundary.empty() ? std::string(messageName) : boundary);
  // Look for the first delimiter before walking the preamble: a body without
  // one is walked as one part holding the whole message rather than skipped.
  const uint64_t bodyStart = reader.Position();
  bool found = false;
  Piece p;
  std::string joined;
  while (!found && NextPiece(reader, &p, &joined, open)) found = IsDelimiter(p, open);
  if (!reader.Seek(bodyStart)) return 0;
  if (!found) return WalkWhole(reader, headers, bodyStart, visitor);
  while (NextPiece(reader, &p, &joined, open)) {
    visitor.Preamble(p);
    if (IsDelimiter(p, open)) break;
  }
  const bool digest = IsDigest(headers.TypeValue());
  int n = 0;
  while (!reader.AtEof()) n = WalkPart(reader, n + 1, open, digest, visitor);
  return n;
}

}  // namespace

int WalkMessage(Source& source, std::string_view messageName, WalkVisitor& visitor) {
  LineReader reader(source);
  Piece p;
  std::string joined;
  HeaderState headers;
  while (NextHeaderPiece(reader, &p, &joined)) {
    // A line that is no header ends the block and is the body's first line.
    if (IsHeaderBlockEnd(p)) {
      reader.Seek(reader.Position() - p.bytes.size(), true);
      break;
    }
    visitor.MessageHeader(p);
    if (!p.lineStart) {
      headers.Continue(p.bytes);
      continue;
    }
    if (IsBlankLine(p.bytes)) break;
    headers.Line(p.bytes);
  }
  headers.Close();
  const uint64_t bodyStart = reader.Position();
  const std::string type = headers.TypeValue();
  const int mode = ModeOfValue(SkipBlanks(type));
  const PartKind kind = KindOfType(type);
  const bool encoded = EncodingOf(headers.Encoding()) != Encoding::kCopy;
  if (headers.Conflicting()) {
    // Two different types or encodings: readers disagree on what the body
    // is, so the scanners get it all as it stands.
    visitor.HeadersDone(kModeMultipart);
    return WalkWhole(reader, headers, bodyStart, visitor);
  }
  if (mode == kModeMultipart) {
    visitor.HeadersDone(kModeMultipart);
    std::string boundary;
    ReadBoundary(type, &boundary);
    return WalkMultipart(reader, headers, boundary, messageName, visitor);
  }
  // A body that is no plain text (another type, a file or an attachment) is
  // part 1 too.
  const std::string_view bare = SkipBlanks(type);
  const bool plainText =
      (bare.empty() || ks::AsciiStartsWithNoCase(bare, "text/") || !headers.type.count) &&
      !headers.NamesAFile();
  if (mode == kModeApplication || kind == PartKind::kMessage || encoded || !plainText) {
    visitor.HeadersDone(kModeApplication);
    return WalkSinglePart(reader, headers, kind, visitor);
  }
  visitor.HeadersDone(kModeInline);
  return WalkInline(reader, visitor);
}

}  // namespace av
