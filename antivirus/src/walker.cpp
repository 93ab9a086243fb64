// The message walker shared by extraction, scanning and cleaning.
#include "avscan/walker.h"

#include <algorithm>
#include <cstring>

#include "ks/case_fold.h"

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

std::string_view StripLineEnd(std::string_view s) {
  s = StripLineFeed(s);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The value of a header line named name (which ends with ":"), or false.
// Exactly one blank after the colon belongs to the name, as the system reads it.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (!StartsWithNoCase(line, name)) return false;
  std::string_view v = line.substr(name.size());
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  *value = v;
  return true;
}

// 1 multipart, 2 application, -1 neither (the mode stays), for a value with
// its leading blanks removed.
int ModeOfValue(std::string_view value) {
  if (StartsWithNoCase(value, "multipart")) return kModeMultipart;
  if (StartsWithNoCase(value, "application")) return kModeApplication;
  return -1;
}

bool IsDelimiter(std::string_view line, std::string_view delimiter) {
  return !delimiter.empty() && StartsWithNoCase(line, delimiter);
}

bool IsBlankLine(std::string_view line) {
  return !line.empty() && (line[0] == '\r' || line[0] == '\n');
}

// The header lines of the message or of one part that decide the walk: the
// content type (its first line as read, and its whole value unfolded, kept up
// to kPartHeaderMax bytes) and the transfer encoding.
struct HeaderState {
  std::string contentType;
  std::string typeValue;
  std::string encoding;
  bool inType = false;  // the last header line was "Content-Type:" (folded lines continue it)

  void Line(std::string_view line) {
    std::string_view v;
    if (IsBlank(line[0])) {
      if (inType) Unfold(line);
      return;
    }
    inType = false;
    if (HeaderValue(line, "Content-Type:", &v)) {
      contentType.assign(StripLineFeed(v));
      typeValue.clear();
      Unfold(v);
      inType = true;
    } else if (HeaderValue(line, "Content-Transfer-Encoding:", &v)) {
      encoding.assign(StripLineEnd(SkipBlanks(v)));
    }
  }
  // A piece that continues a long physical line of the content type.
  void Continue(std::string_view piece) {
    if (inType) Unfold(piece);
  }
  void Unfold(std::string_view text) {
    for (char c : text) {
      if (typeValue.size() >= kPartHeaderMax) return;
      if (c != '\r' && c != '\n') typeValue.push_back(c);
    }
  }
  std::string_view Type() const { return SkipBlanks(typeValue); }
};

// The message's header block: the mode and boundary of each "Content-Type:"
// header, a later one taking over.
struct MessageHeaders {
  HeaderState state;
  int mode = kModeInline;
  std::string boundary;
  bool haveBoundary = false;
  bool pending = false;  // a "Content-Type:" header not yet taken in

  void Line(std::string_view line) {
    if (!IsBlank(line[0])) TakeType();
    state.Line(line);
    if (state.inType) pending = true;
  }
  void TakeType() {
    if (!pending) return;
    pending = false;
    const int m = ModeOfValue(state.Type());
    if (m >= 0) mode = m;
    std::string b;
    if (ReadBoundary(state.typeValue, &b)) {
      boundary = std::move(b);
      haveBoundary = true;
    }
  }
};

PartKind KindOfType(std::string_view type) {
  if (StartsWithNoCase(type, "multipart/")) return PartKind::kMultipart;
  if (StartsWithNoCase(type, "message/")) return PartKind::kMessage;
  return PartKind::kLeaf;
}

bool IsTokenEnd(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ks::AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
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
    size_t len = 0;
    bool ends = false;
    if (lf) {
      len = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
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
  skipToSeparator();
  while (i < value.size()) {
    ++i;  // the ";"
    skipBlanks();
    const size_t nameStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';' && !IsBlank(value[i])) ++i;
    const std::string_view name = value.substr(nameStart, i - nameStart);
    skipBlanks();
    if (i < value.size() && value[i] == '=' && EqualsNoCase(name, "boundary")) {
      ++i;
      skipBlanks();
      std::string b;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          if (b.size() < kBoundaryMax) b.push_back(value[i]);
        }
      } else {
        for (; i < value.size() && !IsTokenEnd(value[i]); ++i) {
          if (b.size() < kBoundaryMax) b.push_back(value[i]);
        }
      }
      if (b.empty()) return false;
      *boundary = std::move(b);
      return true;
    }
    skipToSeparator();
  }
  return false;
}

bool IsInlineBegin(std::string_view line) {
  if (!StartsWithNoCase(line, "begin ")) return false;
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

namespace {

// One part's body up to a delimiter line or the end of the file.
void WalkBody(LineReader& reader, std::string_view open, WalkVisitor& visitor) {
  Piece p;
  while (reader.Next(&p)) {
    if (!open.empty() && p.lineStart && IsDelimiter(p.bytes, open)) {
      visitor.PartEnd(&p);
      return;
    }
    visitor.PartBody(p);
  }
  visitor.PartEnd(nullptr);
}

// Delivers the bytes from offset from to offset to as PartHeaders pieces, then
// reads on from to.
void Replay(LineReader& reader, uint64_t from, uint64_t to, bool lineStartAtEnd,
            WalkVisitor& visitor) {
  Piece p;
  if (!reader.Seek(from)) return;
  while (reader.Position() < to && reader.Next(&p)) {
    const uint64_t left = to - (reader.Position() - p.bytes.size());
    if (p.bytes.size() > left) p.bytes = p.bytes.substr(0, static_cast<size_t>(left));
    visitor.PartHeaders(p);
  }
  reader.Seek(to, lineStartAtEnd);
}

int WalkApplication(LineReader& reader, const MessageHeaders& headers, WalkVisitor& visitor) {
  PartInfo info;
  info.number = 1;
  info.contentType = headers.state.contentType;
  info.encoding = headers.state.encoding;
  visitor.PartBegin(info);
  WalkBody(reader, "", visitor);
  return 1;
}

int WalkInline(LineReader& reader, WalkVisitor& visitor) {
  int n = 0;
  Piece p;
  while (reader.Next(&p)) {
    if (!(p.lineStart && IsInlineBegin(p.bytes))) {
      visitor.Text(p);
      continue;
    }
    visitor.InlineBegin(++n, p);
    bool ended = false;
    while (reader.Next(&p)) {
      if (p.lineStart && (p.bytes.substr(0, 3) == "end" || p.bytes == "\n")) {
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
// including the delimiter line after it (or the end of the file). Header lines
// beyond what is kept are read again from the source for PartHeaders.
void WalkPart(LineReader& reader, int number, std::string_view open, WalkVisitor& visitor) {
  const uint64_t start = reader.Position();
  HeaderState part;
  std::string raw;  // the first kPartHeaderMax bytes of the header lines
  bool overflow = false;
  bool endedByDelimiter = false;
  bool lineStartAtEnd = true;
  Piece p;
  while (reader.Next(&p)) {
    if (p.lineStart && IsDelimiter(p.bytes, open)) {
      endedByDelimiter = true;
      break;
    }
    if (!overflow && raw.size() + p.bytes.size() <= kPartHeaderMax) {
      raw.append(p.bytes);
    } else {
      overflow = true;
    }
    if (p.lineStart) {
      if (IsBlankLine(p.bytes)) {
        lineStartAtEnd = p.lineEnd;
        break;
      }
      part.Line(p.bytes);
    } else {
      part.Continue(p.bytes);
    }
  }
  // Where the header lines end: before the delimiter that ended them, else here.
  const uint64_t end = reader.Position() - (endedByDelimiter ? p.bytes.size() : 0);

  PartInfo info;
  info.number = number;
  info.contentType = part.contentType;
  info.encoding = part.encoding;
  info.kind = KindOfType(part.Type());
  info.isText = !overflow && info.kind == PartKind::kLeaf &&
                (EqualsNoCase(part.contentType, "text/plain;") ||
                 EqualsNoCase(part.contentType, "text/html;"));
  visitor.PartBegin(info);
  if (!overflow) {
    if (!raw.empty()) visitor.PartHeaders(Piece{raw, true, true});
  } else {
    Replay(reader, start, end, endedByDelimiter || lineStartAtEnd, visitor);
    if (endedByDelimiter) reader.Next(&p);  // the delimiter again
  }
  if (endedByDelimiter) {
    visitor.PartEnd(&p);
    return;
  }
  WalkBody(reader, open, visitor);
}

int WalkMultipart(LineReader& reader, const MessageHeaders& headers, std::string_view messageName,
                  WalkVisitor& visitor) {
  const std::string open =
      "--" + (headers.haveBoundary ? headers.boundary : std::string(messageName));
  // Look for the first delimiter before walking the preamble: a body without
  // one is walked as one part holding the whole message rather than skipped.
  const uint64_t bodyStart = reader.Position();
  bool found = false;
  Piece p;
  while (!found && reader.Next(&p)) found = p.lineStart && IsDelimiter(p.bytes, open);
  const bool bodyEmpty = reader.Position() == bodyStart;
  if (!reader.Seek(bodyStart)) return 0;
  if (!found) {
    if (bodyEmpty) return 0;
    PartInfo info;
    info.number = 1;
    info.kind = PartKind::kWholeBody;
    visitor.PartBegin(info);
    Replay(reader, 0, bodyStart, true, visitor);
    WalkBody(reader, "", visitor);
    return 1;
  }
  while (reader.Next(&p)) {
    visitor.Preamble(p);
    if (p.lineStart && IsDelimiter(p.bytes, open)) break;
  }
  int n = 0;
  while (!reader.AtEof()) WalkPart(reader, ++n, open, visitor);
  return n;
}

}  // namespace

int WalkMessage(Source& source, std::string_view messageName, WalkVisitor& visitor) {
  LineReader reader(source);
  Piece p;
  MessageHeaders headers;
  while (reader.Next(&p)) {
    visitor.MessageHeader(p);
    if (!p.lineStart) {
      headers.state.Continue(p.bytes);
      continue;
    }
    if (IsBlankLine(p.bytes)) break;
    headers.Line(p.bytes);
  }
  headers.TakeType();
  visitor.HeadersDone(static_cast<ContentMode>(headers.mode));
  switch (headers.mode) {
    case kModeApplication:
      return WalkApplication(reader, headers, visitor);
    case kModeMultipart:
      return WalkMultipart(reader, headers, messageName, visitor);
    default:
      return WalkInline(reader, visitor);
  }
}

}  // namespace av
