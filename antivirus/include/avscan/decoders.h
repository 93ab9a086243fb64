// Part decoders: the body pieces of one part in, decoded bytes out.
//
// The encoding is the part's (EncodingOf, walker.h).
//   base64: decoded as mail readers do: characters outside the alphabet are
//     skipped, groups carry over from line to line; "=" after the third or
//     fourth character of a group ends it (after the third only when a second
//     "=" follows), any other "=" is skipped.
//   uuencode: a line "begin ..." turns decoding on for the lines after it,
//     a line that is exactly "end" turns it off (a CR after it does not count).
//   quoted-printable: "=XX" is that byte; "=" ending the line is a soft break;
//     any other "=" not followed by two hexadecimal digits is kept as it is;
//     each line that does not end in a soft break gets CR LF.
// Inline uuencoded blocks (mode 0) decode every line of the block.
// Errors: decoding never fails (malformed input is skipped or copied as
// stated); a FileSink notes its first failed write or close in failed() (the
// platform's last error tells why) and drops the writes after it.
// Thread safety: one decoder per part; no shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "avscan/walker.h"
#include "ksp/files.h"

namespace av {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const char* data, size_t size) = 0;
};

// Buffers writes into a file; Close (or the destructor) writes the rest.
// failed() tells whether a write failed.
class FileSink : public Sink {
 public:
  explicit FileSink(ksp::fs::File file);
  ~FileSink() override;
  void Write(const char* data, size_t size) override;
  bool Close();
  bool failed() const { return failed_; }
  // The bytes written so far.
  uint64_t size() const { return size_; }

 private:
  void Flush();
  ksp::fs::File file_;
  char buffer_[65536];
  size_t used_ = 0;
  uint64_t size_ = 0;
  bool failed_ = false;
};

class PartDecoder {
 public:
  PartDecoder(Encoding encoding, Sink& sink) : encoding_(encoding), sink_(sink) {}
  void Feed(const Piece& piece);
  void Finish();

 private:
  void FeedBase64(std::string_view s);
  void FeedQuotedPrintable(const Piece& piece);
  void QuotedPrintableText(std::string_view s, bool final);
  Encoding encoding_;
  Sink& sink_;
  // base64
  uint32_t group_ = 0;
  int groupCount_ = 0;
  bool padding_ = false;  // an "=" after a group's third character, waiting for a second
  // x-uuencode
  bool uuOn_ = false;
  // quoted-printable: up to two bytes held back from a piece that did not end its line
  char carry_[2];
  size_t carryCount_ = 0;
};

// Decodes one uuencoded line (without its line feed) into dst (64 bytes): the
// byte count of the first character, at most 63, and never more than the line's
// characters hold. dst is terminated. Returns the count.
int UUDecodeLine(std::string_view line, char* dst);

}  // namespace av
