// Part decoders of the attachment extraction.
#include "avscan/decoders.h"

#include <algorithm>
#include <cstring>

#include "ks/base64.h"
#include "ks/hex.h"

namespace av {

namespace {

// Drops one trailing line feed only; a carriage return before it stays.
std::string_view WithoutLineFeed(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

FileSink::FileSink(ksp::fs::File file) : file_(std::move(file)) {}

FileSink::~FileSink() { Close(); }

void FileSink::Flush() {
  // After a failed write, later data is discarded, but used_ is still reset; failed_ stays set
  // until Close reports it.
  if (used_ > 0 && !failed_ && !file_.Write(buffer_, used_)) failed_ = true;
  used_ = 0;
}

void FileSink::Write(const char* data, size_t size) {
  // size_ counts every byte offered, including bytes discarded after a failure. Data as large as
  // the buffer or larger skips the buffer once it is flushed.
  size_ += size;
  if (used_ + size > sizeof buffer_) {
    Flush();
    if (size >= sizeof buffer_) {
      if (!failed_ && !file_.Write(data, size)) failed_ = true;
      return;
    }
  }
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

bool FileSink::Close() {
  // With no valid file this only reports earlier failures. The destructor also calls Close but
  // loses the result.
  if (!file_.valid()) return !failed_;
  Flush();
  if (!file_.Close()) failed_ = true;
  return !failed_;
}

// The first character gives the byte count: 'M' (77) gives (77-32)&63 = 45, taken from 60
// characters. Every four characters give three bytes, and output stops at the count. A short line
// yields fewer bytes. The count is at most 63, so dst needs 64 bytes.
int UUDecodeLine(std::string_view line, char* dst) {
  dst[0] = '\0';
  if (line.empty()) return 0;
  const int count = (static_cast<unsigned char>(line[0]) - 32) & 63;
  int produced = 0;
  size_t i = 1;
  while (produced < count && i < line.size()) {
    unsigned v[4] = {0, 0, 0, 0};
    size_t have = 0;
    for (; have < 4 && i < line.size(); ++have, ++i)
      v[have] = (static_cast<unsigned char>(line[i]) - 32) & 63;
    const unsigned char bytes[3] = {static_cast<unsigned char>(v[0] << 2 | v[1] >> 4),
                                    static_cast<unsigned char>((v[1] & 15) << 4 | v[2] >> 2),
                                    static_cast<unsigned char>((v[2] & 3) << 6 | v[3])};
    // Two characters hold 12 bits, one whole byte; three hold 18 bits, two bytes.
    const int covered = have == 4   ? 3
                        : have == 3 ? 2
                        : have == 2 ? 1
                                    : 0;  // bytes the characters hold
    for (int k = 0; k < covered && produced < count; ++k)
      dst[produced++] = static_cast<char>(bytes[k]);
    if (have < 4) break;
  }
  dst[produced] = '\0';
  return produced;
}

// group_ and groupCount_ carry a partial group across calls. Feed caps a piece at kLinePieceMax
// bytes, and every four characters give three bytes, so out cannot overflow.
void PartDecoder::FeedBase64(std::string_view s) {
  // The foundation's alphabet; characters outside it are skipped here.
  static const uint8_t* const kValue = Base64DecodeTable();
  char out[kLinePieceMax];
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    // Whole groups of four alphabet characters, the common case, at once.
    if (groupCount_ == 0) {
      // Runs only with no partial group, and stops at the first character outside the alphabet;
      // the rest goes one character at a time.
      while (end - p >= 4) {
        const unsigned a = kValue[p[0]], b = kValue[p[1]], c = kValue[p[2]], d = kValue[p[3]];
        if ((a | b | c | d) >= 64) break;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[n++] = static_cast<char>(v >> 16);
        out[n++] = static_cast<char>(v >> 8);
        out[n++] = static_cast<char>(v);
        p += 4;
      }
      if (p == end) break;
    }
    const unsigned v = kValue[*p++];
    if (padding_ && v < 64) {
      padding_ = false;  // the "=" was a stray one: the group goes on
    } else if (padding_ && v == kBase64Pad) {
      padding_ = false;
      // "QQ==": Q is 16, so group_ is 16<<6|16 = 1040, and 1040>>4 = 65 gives 'A'.
      out[n++] = static_cast<char>(group_ >> 4);  // "xx==": one byte
      group_ = 0;
      groupCount_ = 0;
      continue;
    }
    if (v < 64) {
      group_ = group_ << 6 | v;
      if (++groupCount_ == 4) {
        out[n++] = static_cast<char>(group_ >> 16);
        out[n++] = static_cast<char>(group_ >> 8);
        out[n++] = static_cast<char>(group_);
        group_ = 0;
        groupCount_ = 0;
      }
    } else if (v == kBase64Pad) {
      // Padding ends a group of three characters (two bytes), and one of two
      // when a second "=" follows (one byte); elsewhere it is skipped, as
      // mail readers do, and shifts nothing.
      if (groupCount_ == 2) {
        padding_ = true;
      } else if (groupCount_ == 3) {
        // "QUI=": group_ is 16<<12|20<<6|8 = 66824, giving 66824>>10 = 65 ('A') and the low byte
        // of 66824>>2 (66 = 'B').
        out[n++] = static_cast<char>(group_ >> 10);
        out[n++] = static_cast<char>(group_ >> 2);
        group_ = 0;
        groupCount_ = 0;
      }
    }
  }
  if (n) sink_.Write(out, n);
}

// out has room for every input byte plus CR LF: decoding never lengthens text.
void PartDecoder::QuotedPrintableText(std::string_view s, bool final) {
  char out[kLinePieceMax + 4];
  size_t n = 0;
  size_t i = 0;
  bool softBreak = false;
  while (i < s.size()) {
    // A piece that does not end its line keeps its last two bytes back, so an
    // "=" is always judged with what follows it.
    if (!final && i + 2 >= s.size()) break;
    // "abc=4" as a non-final piece: the loop stops at i = 3, writes "abc" and carries "=4" to join
    // the next piece.
    const char c = s[i];
    if (c != '=') {
      out[n++] = c;
      ++i;
      continue;
    }
    if (final && i + 1 == s.size()) {
      // A trailing "=" is a soft break: no CR LF is added.
      softBreak = true;
      ++i;
      continue;
    }
    if (final && i + 2 == s.size()) {
      // "=" with one character after it at the line end is kept literally; that character is
      // copied on the next pass.
      out[n++] = '=';
      ++i;
      continue;
    }
    const int hi = ks::HexDigitValue(s[i + 1]), lo = ks::HexDigitValue(s[i + 2]);
    if (hi >= 0 && lo >= 0) {
      out[n++] = static_cast<char>(hi << 4 | lo);
      i += 3;
    } else {
      out[n++] = '=';  // kept as it is, as readers do
      ++i;
    }
  }
  if (!final) {
    carryCount_ = s.size() - i;
    std::memcpy(carry_, s.data() + i, carryCount_);
  } else {
    carryCount_ = 0;
    // Each hard line break comes out as CR LF, whatever ending the input had.
    if (!softBreak) {
      out[n++] = '\r';
      out[n++] = '\n';
    }
  }
  if (n) sink_.Write(out, n);
}

void PartDecoder::FeedQuotedPrintable(const Piece& piece) {
  std::string_view s = piece.bytes;
  if (piece.lineEnd) {
    s = WithoutLineFeed(s);
    // Strips the line feed, then a carriage return before it or standing alone.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);  // CR LF, or a lone CR
  }
  char joined[kLinePieceMax + 2];
  // A carry is joined only to a piece that continues its line; a piece that starts a new line
  // discards it.
  if (carryCount_ > 0 && !piece.lineStart) {
    std::memcpy(joined, carry_, carryCount_);
    std::memcpy(joined + carryCount_, s.data(), s.size());
    s = std::string_view(joined, carryCount_ + s.size());
  }
  carryCount_ = 0;
  QuotedPrintableText(s, piece.lineEnd);
}

void PartDecoder::Feed(const Piece& piece) {
  // A line the walker joined (its start decided a test) is decoded in pieces.
  if (piece.bytes.size() > kLinePieceMax) {
    std::string_view rest = piece.bytes;
    bool first = true;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kLinePieceMax);
      Feed(Piece{rest.substr(0, n), first && piece.lineStart, n == rest.size() && piece.lineEnd});
      rest.remove_prefix(n);
      first = false;
    }
    return;
  }
  switch (encoding_) {
    case Encoding::kCopy:
      sink_.Write(piece.bytes.data(), piece.bytes.size());
      return;
    case Encoding::kBase64:
      FeedBase64(piece.bytes);
      return;
    case Encoding::kQuotedPrintable:
      FeedQuotedPrintable(piece);
      return;
    case Encoding::kUUEncode: {
      // Pieces that continue a line are ignored. Lines count only between a "begin " line and an
      // "end" line.
      if (!piece.lineStart) return;
      const std::string_view line = WithoutLineFeed(piece.bytes);
      if (line == "end") {
        uuOn_ = false;
      } else if (line.substr(0, 6) == "begin ") {
        uuOn_ = true;
      } else if (uuOn_) {
        char out[64];
        const int k = UUDecodeLine(line, out);
        if (k > 0) sink_.Write(out, static_cast<size_t>(k));
      }
      return;
    }
    case Encoding::kInlineUU: {
      // Every line start is decoded here; there is no begin or end framing.
      if (!piece.lineStart) return;
      char out[64];
      const int k = UUDecodeLine(WithoutLineFeed(piece.bytes), out);
      if (k > 0) sink_.Write(out, static_cast<size_t>(k));
      return;
    }
  }
}

void PartDecoder::Finish() {
  // Ends the stream: an unpadded final Base64 group gives its bytes. A held quoted-printable carry
  // is decoded as a line end, so it gets CR LF unless it ends in "=".
  if (encoding_ == Encoding::kBase64) {
    // A final group without padding gives what its characters hold.
    if (groupCount_ == 2) {
      const char b = static_cast<char>(group_ >> 4);
      sink_.Write(&b, 1);
    } else if (groupCount_ == 3) {
      const char b[2] = {static_cast<char>(group_ >> 10), static_cast<char>(group_ >> 2)};
      sink_.Write(b, 2);
    }
    groupCount_ = 0;
  } else if (encoding_ == Encoding::kQuotedPrintable && carryCount_ > 0) {
    QuotedPrintableText(std::string_view(carry_, carryCount_), true);
  }
}

}  // namespace av
