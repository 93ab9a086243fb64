// The cleaned copy of a queued message, as the cleaning walk writes it: every
// byte of the message as read, except that each part a verdict calls infected
// is replaced by a short text part holding a notice.
//
// Mode 1: an infected part's header lines and body give way to the
// replacement headers and the notice; its delimiter lines, the preamble and
// the epilogue stay as read (an infected epilogue is dropped the same way).
// Inside a container (a nested multipart, a message/... part) only an
// infected leaf gives way, the same way: its siblings, the container's own
// headers and its delimiter lines stay byte for byte. A leaf of a second
// reading (a decoded message part, the other headers of a part whose headers
// disagree) cannot give way (decodedInfected()).
// Text parts are never judged. An infected inline block (its "begin" line to
// its "end" line), of mode 0 or inside a part, gives way to the notice; a clean
// one is copied.
// Mode 2, and a part that is the whole message: the copy holds the header
// block and, when the body is clean, the body; RewriteApplicationMessage then
// writes the copy that stands in for an infected body.
// Errors: none here; the sink notes failed writes.
// Thread safety: one writer per walk.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "avscan/decoders.h"
#include "avscan/walker.h"

namespace av {

// The header lines of the part that stands in for an infected one.
inline constexpr char kReplacementHeaders[] =
    "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
    "7bit\r\n\r\n";

class CleanWriter : public WalkVisitor {
 public:
  // verdict(n, &notice): true when part n is infected, with the text that
  // stands in for it.
  using Verdict = std::function<bool(int, std::string*)>;
  CleanWriter(Sink& out, Verdict verdict) : out_(out), verdict_(std::move(verdict)) {}
  int infected() const { return infected_; }
  int mode() const { return mode_; }
  // The body that is the message's only part (mode 2, or a kWholeBody part)
  // was infected as a whole: the copy must be rewritten
  // (RewriteApplicationMessage).
  bool bodyInfected() const { return bodyInfected_; }
  // A leaf of a second reading (WalkVisitor::DecodedBegin) was infected:
  // it cannot be replaced in place.
  bool decodedInfected() const { return decodedInfected_; }
  // The notice of the last infected part.
  const std::string& notice() const { return notice_; }

  void MessageHeader(const Piece& p) override { Write(p); }
  void HeadersDone(ContentMode mode) override { mode_ = mode; }
  void Preamble(const Piece& p) override { Write(p); }
  void Text(const Piece& p) override { Write(p); }
  void PartBegin(const PartInfo& info) override;
  void PartHeaders(const Piece& p) override;
  void PartBody(const Piece& p) override;
  void PartEnd(const Piece* delimiter) override;
  void InlineBegin(int n, const Piece& line) override;
  void InlineLine(const Piece& p) override;
  void InlineEnd(const Piece* line) override;
  void NestedHeaders(const Piece& p) override;
  void NestedBegin(const PartInfo& info) override;
  void NestedBody(int n, const Piece& p) override;
  void NestedEnd(int n) override;
  void DecodedBegin(const PartInfo& info) override;

 private:
  void Write(const Piece& p);
  void WriteNotice();
  bool Check(int n);
  // Writes what is held back of a part inside a container: its header lines
  // when it is clean, else (once) the replacement part.
  void Settle();
  void EndLeaf();

  Sink& out_;
  Verdict verdict_;
  int mode_ = kModeInline;
  bool current_ = false;    // the part being walked is infected
  bool block_ = false;      // the inline block being walked is infected
  bool wholeBody_ = false;  // it is the whole message (its headers were copied already)
  bool bodyInfected_ = false;
  bool decodedInfected_ = false;
  // A part inside a container: its header lines held back until its verdict.
  std::string pending_;
  bool claimed_ = false;       // the piece arriving through PartBody was taken already
  bool leafInfected_ = false;  // the open leaf is infected
  bool leafReplaced_ = false;  // and its replacement was written
  int infected_ = 0;
  std::string notice_;
};

// The cleaned copy of a message whose application body (mode 2) is infected:
// its header block (ended as the walker ends it) without the content headers ("Content-Type:",
// "Content-Transfer-Encoding:", "Content-Disposition:" and their folded
// lines), then the replacement part with the notice.
void RewriteApplicationMessage(Source& in, Sink& out, std::string_view notice);

}  // namespace av
