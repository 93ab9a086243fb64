// The message walker: the one reading of a queued message that attachment
// extraction, the scanning walk and the cleaning walk share, so that part n of
// every walk is the file n of the extraction.
//
// The message is read as bytes, line by line, in pieces of at most 2047 bytes
// (a longer line arrives in several pieces). Only the start of a physical line
// is ever taken for a header, a delimiter or a block marker: when its first
// piece leaves that undecided (a header name, a delimiter with its blanks, a
// "begin" line longer than a piece), the pieces are joined into one until the
// test is decided or the line ends, so that such a line is judged whole. A
// line ends at LF or at a CR that no LF follows. Walk:
//   1. The header block, up to a line that begins with CR or LF (taken with
//      the block), or up to a line that is neither a header field ("name:",
//      ":" alone included), nor folded, nor a mailbox "From " line (left to
//      the body). Of "Content-Type:",
//      "Content-Transfer-Encoding:" and "Content-Disposition:" the first
//      occurrence counts, folded lines joined and comments skipped. The
//      boundary is the type's "boundary" parameter: a quoted string, or a
//      token that ends at ";", a blank, a TAB, CR or LF. No boundary: B is the
//      message's name. Then, by the block:
//      - two different types or transfer encodings: the whole message, header
//        block and raw body, is part 1 (kWholeBody);
//      - multipart/...: mode 1;
//      - application/..., message/... (kMessage), any other type with a
//        base64, quoted-printable or x-uuencode encoding, and any body that is
//        no plain text (a type other than text/..., a file name, an attachment
//        disposition): mode 2;
//      - anything else: mode 0.
//   2. Mode 1: the preamble up to the first delimiter, then one part after
//      another until the end of the file (an epilogue after the closing
//      delimiter is one more part). A delimiter line is "--B", optionally
//      "--", then only blanks up to the line end. A part's header block ends
//      as the message's does, or at a delimiter line (the part is then empty).
//      Its headers are read to that end whatever their length; only the first
//      64 KiB are kept, and a part with more is an attachment. A part's content
//      type and transfer encoding are its own (none: 7bit, copied); two
//      different ones make it kConflicting. A part is text when the first line
//      of its content type is "text/plain;" or "text/html;" (line end aside),
//      its encoding is none, 7bit, 8bit or binary, and it names no file and is
//      no attachment by its disposition. Inline uuencoded blocks in a part
//      that is copied as it stands (no encoding, 7bit, 8bit, binary) are
//      parts of their own, numbered after it; their lines still belong to the
//      part. A part of type multipart/... or message/... is a container, a
//      message of its own (which parts go to the agents is the extraction's
//      choice, avscan.h); the leaves inside it
//      (through nested multiparts and message/... parts up to kNestedDepthMax
//      levels) are parts of their own too, numbered after it and decoded by
//      their own encoding (a leaf with two different encodings, or a
//      kConflicting part, is decoded each way, one number each). A message/...
//      part is read as a message whatever its transfer encoding: its bytes as
//      they stand, and for base64 or quoted-printable its decoded bytes (base64:
//      only those); the leaves of the decoded reading arrive through
//      DecodedBegin. A part (or the message) whose Content-Types disagree on
//      a container, or a message part whose transfer encodings differ, is
//      read both ways: by its first headers, and by the last differing ones
//      (their leaves through DecodedBegin). What the walk hands over whole
//      without following it (nesting deeper than kNestedDepthMax, second
//      readings past kReadingDepthMax or kReadingsMax, a decoded line left
//      undecided past kDecodedLineMax) is announced by Unwalkable. When no line of the body is a
//      delimiter, the body is walked as one part that is the whole message,
//      copied as it stands (its leaves found as in a container).
//   3. Mode 2: the body is part 1, with the header block's encoding; inline
//      blocks or, for message/..., the leaves inside are numbered after it.
//   4. Mode 0: "begin <mode> <name>" lines (mode a number above 0) start inline
//      uuencoded blocks, each a part, ended by a line beginning with "end", by
//      an empty line or by the end of the file; other lines are text.
// Errors: a walk never fails; a read error counts as the end of the message,
// and malformed structure is walked by the rules above.
// Thread safety: a walk uses only its own state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ksp/files.h"

namespace av {

inline constexpr size_t kLinePieceMax = 2047;
inline constexpr size_t kPartHeaderMax = 65536;
// As deep as mail readers go (Python's email package stops near 1000 levels):
// the agents' own readers of mail stop far sooner.
inline constexpr size_t kNestedDepthMax = 1000;
// How much of a line of a decoded message part is held while a test on its
// start is undecided.
inline constexpr size_t kDecodedLineMax = 1 << 20;
// Second readings (a message part's decoded body, the other headers of a
// part whose headers disagree): at most this many inside one another, and
// this many in all inside one part of the message; past either, the part is
// unwalkable (each reading of a reading can begin two more).
inline constexpr size_t kReadingDepthMax = 32;
inline constexpr size_t kReadingsMax = 256;

// Where the walker's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to size bytes; 0 at the end, -1 on a read error (taken as the end).
  virtual long Read(char* buffer, size_t size) = 0;
  // Back to an earlier offset; false when that fails.
  virtual bool Seek(uint64_t offset) = 0;
};

// Bytes held by the caller, handed out at most chunk bytes per read (tests feed
// messages in small chunks this way).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data, size_t chunk = 65536)
      : data_(data), chunk_(chunk ? chunk : 1) {}
  long Read(char* buffer, size_t size) override;
  bool Seek(uint64_t offset) override;

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(ksp::fs::File file) : file_(std::move(file)) {}
  long Read(char* buffer, size_t size) override {
    const long r = file_.Read(buffer, size);
    if (r < 0) failed_ = true;
    return r;
  }
  bool Seek(uint64_t offset) override { return file_.Seek(static_cast<int64_t>(offset)) >= 0; }
  // Whether a read failed: the walk took the failure for the end of the
  // file, so it saw only part of it.
  bool failed() const { return failed_; }

 private:
  ksp::fs::File file_;
  bool failed_ = false;
};

struct Piece {
  std::string_view bytes;  // never empty
  bool lineStart = true;   // the piece begins a physical line
  bool lineEnd = true;     // it ends one (with its line feed, or at the end of the file)
};

// Lines in pieces of at most kLinePieceMax bytes. A piece stays valid until the
// next call. AtEof() becomes true once a read has met the end of the data, as
// the C library's end-of-file flag does.
class LineReader {
 public:
  explicit LineReader(Source& source);
  bool Next(Piece* out);
  bool AtEof() const { return eof_; }
  uint64_t Position() const { return base_ + begin_; }
  // Reads on from offset; lineStart tells whether a line begins there.
  bool Seek(uint64_t offset, bool lineStart = true);

 private:
  bool Fill();
  Source& source_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t base_ = 0;  // file offset of buffer_[0]
  bool eof_ = false;
  bool lineStart_ = true;
};

enum ContentMode { kModeInline = 0, kModeMultipart = 1, kModeApplication = 2 };

// How a part's body is decoded: by its transfer encoding token (comments
// skipped, any case) named exactly: "base64", "quoted-printable", and
// "x-uuencode", "uuencode", "x-uue" or "uue". kCopy for none, "7bit", "8bit",
// "binary" and any other token (its bytes go as they stand). kInlineUU: an
// inline uuencoded block.
enum class Encoding { kCopy, kBase64, kUUEncode, kQuotedPrintable, kInlineUU };
Encoding EncodingOf(std::string_view token);
// True for no token, "7bit", "8bit" and "binary": the body is its bytes.
bool IsPlainEncoding(std::string_view token);

// How a part is handed to the scanners.
enum class PartKind {
  kLeaf,         // its body, decoded by its transfer encoding
  kMultipart,    // a nested multipart: its header lines and raw body, as a message
  kMessage,      // message/...: its decoded body is a message
  kWholeBody,    // the message's header block and raw body (no delimiter, or conflicting headers)
  kConflicting,  // two different types or encodings: its header lines and raw body, as a message
};

struct PartInfo {
  int number = 0;
  bool isText = false;
  PartKind kind = PartKind::kLeaf;
  std::string_view
      contentType;  // the text after "Content-Type: " on its first line, its line feed removed
  std::string_view encoding;  // the transfer encoding token, lower case ("" for none)
};

// What a walk does with the message; every method has an empty default.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // The header block, its ending blank line included.
  virtual void MessageHeader(const Piece&) {}
  virtual void HeadersDone(ContentMode) {}
  virtual void Preamble(const Piece&) {}  // mode 1, up to and including the first delimiter
  virtual void PartBegin(const PartInfo&) {}
  // Mode 1, right after PartBegin: the part's header lines as read, the blank
  // line that ended them included (for a kWholeBody part: the message's header
  // block again). In pieces of any size.
  virtual void PartHeaders(const Piece&) {}
  virtual void PartBody(const Piece&) {}
  // The line that ended the part (an opening or closing delimiter), or null at
  // the end of the file.
  virtual void PartEnd([[maybe_unused]] const Piece* delimiter) {}
  // The parts inside a container part (between its PartBegin and PartEnd).
  // Their lines are the container's body too: each arrives here first, then
  // through PartBody. NestedHeaders: a header line of a part inside (the
  // blank line that ends the block included; a message/... part's header
  // block too). The leaves: kind kLeaf, or kMultipart for a multipart nested
  // too deep; NestedBegin comes after the leaf's header lines. Two leaves may
  // be open at once (one body decoded by two encodings).
  // A leaf is text (isText) by the rule of a part's.
  virtual void NestedHeaders(const Piece&) {}
  virtual void NestedBegin(const PartInfo&) {}
  virtual void NestedBody([[maybe_unused]] int number, const Piece&) {}
  virtual void NestedEnd([[maybe_unused]] int number) {}
  // The leaves of a second reading: of a message/... part's decoded body
  // (base64, quoted-printable), or of the other headers of a part whose
  // headers disagree on a container. As the nested ones, but their pieces
  // are not the message's own bytes in the walk's order (decoded, or read a
  // second time), so such a leaf cannot be replaced in place.
  virtual void DecodedBegin(const PartInfo&) {}
  virtual void DecodedBody([[maybe_unused]] int number, const Piece&) {}
  virtual void DecodedEnd([[maybe_unused]] int number) {}
  // The walk hands over a structure whole that it does not follow to its end
  // (see above): what is inside is read by no walk.
  virtual void Unwalkable() {}
  virtual void Text(const Piece&) {}  // mode 0 lines outside blocks
  // Inline blocks: of mode 0, or inside a part copied as it stands (between
  // its PartBegin and PartEnd; the block's lines are the part's body too,
  // though they arrive here and not through PartBody).
  virtual void InlineBegin([[maybe_unused]] int number, [[maybe_unused]] const Piece& beginLine) {}
  virtual void InlineLine(const Piece&) {}
  virtual void InlineEnd([[maybe_unused]] const Piece* endLine) {}
};

// Walks the message; returns the number of parts (text parts included).
int WalkMessage(Source& source, std::string_view messageName, WalkVisitor& visitor);

// The boundary parameter of a Content-Type value (the text after
// "Content-Type:", folded lines joined, CR and LF removed): true with
// *boundary, taken whole, when the value has a non-empty one. The first parameter named exactly
// "boundary" counts; without one, the sections of an RFC 2231 one ("boundary*", "boundary*0",
// "boundary*1*", ...) joined in order, "%XX" decoded in encoded ones, and the "charset'language'"
// ahead dropped when any section is encoded, as mail readers read it. A value is a quoted string
// (a backslash quotes the next character; without a closing quote, the rest of the value) or a
// token ended by ";", a blank, a TAB, CR or LF.
bool ReadBoundary(std::string_view contentType, std::string* boundary);

// True for the first line after a header block: one that is neither blank,
// nor folded, nor a header field (a name, maybe empty, of printable
// characters but ":", then ":"), nor a mailbox "From " line.
bool IsHeaderBlockEnd(const Piece& p);

// True for a line that starts an inline uuencoded block.
bool IsInlineBegin(std::string_view line);

// The next piece of a header block: a line whose first piece leaves its
// header name undecided is joined (into *joined, which p then points to)
// until the name ends or the line does.
bool NextHeaderPiece(LineReader& reader, Piece* p, std::string* joined);

}  // namespace av
