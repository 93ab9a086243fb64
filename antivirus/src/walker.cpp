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

bool IsBlankLine(std::string_view line) { return !line.empty() && (line[0] == '\r' || line[0] == '\n'); }

// Header-block state of the message or of one part.
struct HeaderState {
  std::string contentType;
  std::string encoding;
  int mode = kModeInline;
  bool foldedType = false;  // "Content-Type:" with its value on the next line

  void Line(std::string_view line, bool messageBlock) {
    std::string_view v;
    if (IsBlank(line[0])) {
      if (messageBlock && foldedType) {
        const std::string_view t = SkipBlanks(line);
        const int m = ModeOfValue(t);
        if (m >= 0) mode = m;
        foldedType = StripLineEnd(t).empty();
      }
      return;
    }
    foldedType = false;
    if (HeaderValue(line, "Content-Type:", &v)) {
      contentType.assign(StripLineFeed(v));
      if (messageBlock) {
        const std::string_view t = SkipBlanks(v);
        const int m = ModeOfValue(t);
        if (m >= 0) mode = m;
        foldedType = StripLineEnd(t).empty();
      }
    } else if (HeaderValue(line, "Content-Transfer-Encoding:", &v)) {
      encoding.assign(StripLineEnd(SkipBlanks(v)));
    }
  }
};

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ks::AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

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

bool LineReader::Seek(uint64_t offset) {
  if (!source_.Seek(offset)) return false;
  base_ = offset;
  begin_ = end_ = 0;
  eof_ = false;
  lineStart_ = true;
  return true;
}

bool ReadBoundary(std::string_view line, std::string* boundary) {
  static constexpr std::string_view kKey = "boundary=";
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kKey.size() <= line.size(); ++i) {
    if (StartsWithNoCase(line.substr(i), kKey)) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + kKey.size());
  std::string_view value;
  const size_t q = rest.find('"');
  if (q != std::string_view::npos) {
    rest.remove_prefix(q + 1);
    const size_t q2 = rest.find('"');
    if (q2 != std::string_view::npos) {
      value = rest.substr(0, q2);
    } else {
      value = rest.empty() ? rest : rest.substr(0, rest.size() - 1);
    }
  } else {
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    value = rest.substr(0, lf);
  }
  boundary->assign(value.substr(0, std::min(value.size(), kBoundaryMax)));
  return true;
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

int WalkMessage(Source& source, std::string_view messageName, WalkVisitor& visitor) {
  LineReader reader(source);
  Piece p;
  HeaderState headers;
  std::string boundary;
  bool haveBoundary = false;

  while (reader.Next(&p)) {
    visitor.MessageHeader(p);
    if (!p.lineStart) continue;
    if (IsBlankLine(p.bytes)) break;
    headers.Line(p.bytes, true);
    if (!haveBoundary) haveBoundary = ReadBoundary(p.bytes, &boundary);
  }
  if (!haveBoundary) boundary.assign(messageName);
  const int mode = headers.mode;
  visitor.HeadersDone(static_cast<ContentMode>(mode));

  int n = 0;
  if (mode == kModeApplication) {
    PartInfo info;
    info.number = n = 1;
    info.contentType = headers.contentType;
    info.encoding = headers.encoding;
    visitor.PartBegin(info);
    while (reader.Next(&p)) visitor.PartBody(p);
    visitor.PartEnd(nullptr);
    return n;
  }

  if (mode == kModeInline) {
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

  // Multipart. Look for the first delimiter before walking the preamble: a body
  // without one is walked as one attachment rather than skipped unscanned.
  const std::string open = "--" + boundary;
  const uint64_t bodyStart = reader.Position();
  bool found = false;
  while (!found && reader.Next(&p)) found = p.lineStart && IsDelimiter(p.bytes, open);
  const bool bodyEmpty = reader.Position() == bodyStart;
  if (!reader.Seek(bodyStart)) return 0;
  if (!found) {
    if (bodyEmpty) return 0;
    PartInfo info;
    info.number = n = 1;
    visitor.PartBegin(info);
    while (reader.Next(&p)) visitor.PartBody(p);
    visitor.PartEnd(nullptr);
    return n;
  }
  while (reader.Next(&p)) {
    visitor.Preamble(p);
    if (p.lineStart && IsDelimiter(p.bytes, open)) break;
  }

  HeaderState part;  // carried from part to part; starts empty
  part.encoding = headers.encoding;
  std::string raw;
  while (!reader.AtEof()) {
    raw.clear();
    bool endedByDelimiter = false;
    bool overflow = false;
    while (reader.Next(&p)) {
      if (p.lineStart && IsDelimiter(p.bytes, open)) {
        endedByDelimiter = true;
        break;
      }
      raw.append(p.bytes);
      if (p.lineStart) {
        if (IsBlankLine(p.bytes)) break;
        part.Line(p.bytes, false);
      }
      if (raw.size() > kPartHeaderMax) {
        overflow = true;
        break;
      }
    }
    PartInfo info;
    info.number = ++n;
    info.contentType = part.contentType;
    info.encoding = part.encoding;
    info.rawHeaders = raw;
    info.isText = !overflow && (EqualsNoCase(part.contentType, "text/plain;") ||
                                EqualsNoCase(part.contentType, "text/html;"));
    if (endedByDelimiter) {
      const Piece delimiter = p;
      visitor.PartBegin(info);
      visitor.PartEnd(&delimiter);
      continue;
    }
    visitor.PartBegin(info);
    bool ended = false;
    while (reader.Next(&p)) {
      if (p.lineStart && IsDelimiter(p.bytes, open)) {
        visitor.PartEnd(&p);
        ended = true;
        break;
      }
      visitor.PartBody(p);
    }
    if (!ended) visitor.PartEnd(nullptr);
  }
  return n;
}

}  // namespace av
