// The cleaned copy of a queued message (see cleaning.h).
#include "avscan/cleaning.h"
#include "ks/case_fold.h"

namespace av {

// Asks verdict_ about part n. A clean answer returns false and leaves notice_ as it was. An
// infected answer counts the part and keeps its notice for every later WriteNotice until the next
// infected check.
bool CleanWriter::Check(int n) {
  std::string notice;
  if (!verdict_(n, &notice)) return false;
  ++infected_;
  notice_ = std::move(notice);
  return true;
}

// The kept notice is ended by a blank line (CR LF CR LF).
void CleanWriter::WriteNotice() {
  out_.Write(notice_.data(), notice_.size());
  out_.Write("\r\n\r\n", 4);
}

// Text parts never reach the verdict. In application mode every infected part marks the body;
// otherwise only an infected whole body does. Outside that mode, an infected part's headers are
// replaced here at once, and current_ then makes PartHeaders and PartBody drop its bytes.
void CleanWriter::PartBegin(const PartInfo& info) {
  current_ = !info.isText && Check(info.number);
  wholeBody_ = info.kind == PartKind::kWholeBody;
  if (current_ && (wholeBody_ || mode_ == kModeApplication)) bodyInfected_ = true;
  if (mode_ == kModeApplication)
    return;  // headers were copied; an infected body is rewritten after
  if (current_) {
    out_.Write(kReplacementHeaders, sizeof kReplacementHeaders - 1);
    WriteNotice();
  }
}

void CleanWriter::PartHeaders(const Piece& p) {
  if (!current_ && !wholeBody_) Write(p);
}

// claimed_ means the nested callbacks already dealt with this body piece, so it is skipped once.
void CleanWriter::PartBody(const Piece& p) {
  if (claimed_) {
    claimed_ = false;
    return;
  }
  if (current_) return;
  // Settle first, so held nested headers or a replacement come before the body bytes.
  Settle();
  Write(p);
}

void CleanWriter::Write(const Piece& p) { out_.Write(p.bytes.data(), p.bytes.size()); }

void CleanWriter::PartEnd(const Piece* delimiter) {
  if (!current_) Settle();
  EndLeaf();
  // The delimiter is written even after an infected part, so the surrounding boundaries stay
  // whole.
  if (delimiter) Write(*delimiter);
  current_ = false;
  wholeBody_ = false;
}

void CleanWriter::NestedHeaders(const Piece& p) {
  // The headers are held until Settle knows whether the leaf is infected.
  claimed_ = true;
  if (!current_) pending_.append(p.bytes);
}

void CleanWriter::NestedBegin(const PartInfo& info) {
  // Inside an infected container everything goes with it.
  if (!current_ && !info.isText && Check(info.number)) leafInfected_ = true;
}

void CleanWriter::NestedBody(int, const Piece& p) {
  if (claimed_) return;  // a second leaf over the same body
  claimed_ = true;
  if (current_) return;
  Settle();
  if (!leafInfected_) Write(p);
}

void CleanWriter::NestedEnd(int) {
  if (!current_) Settle();
  EndLeaf();
}

void CleanWriter::DecodedBegin(const PartInfo& info) {
  if (!current_ && !info.isText && Check(info.number)) decodedInfected_ = true;
}

// For an infected leaf, the replacement headers and notice are written once per leaf and its held
// headers are dropped. A clean leaf's held headers are written as they were.
void CleanWriter::Settle() {
  if (leafInfected_) {
    if (!leafReplaced_) {
      out_.Write(kReplacementHeaders, sizeof kReplacementHeaders - 1);
      WriteNotice();
      leafReplaced_ = true;
    }
  } else if (!pending_.empty()) {
    out_.Write(pending_.data(), pending_.size());
  }
  pending_.clear();
}

void CleanWriter::EndLeaf() {
  pending_.clear();
  leafInfected_ = false;
  leafReplaced_ = false;
}

// An infected block is replaced by its notice alone; its begin line, body lines and end line are
// all dropped.
void CleanWriter::InlineBegin(int n, const Piece& line) {
  // A block inside an infected part goes with the part.
  if (current_) return;
  block_ = Check(n);
  if (block_) {
    WriteNotice();
  } else {
    Write(line);
  }
}

void CleanWriter::InlineLine(const Piece& p) {
  if (!current_ && !block_) Write(p);
}

void CleanWriter::InlineEnd(const Piece* line) {
  if (!current_ && !block_ && line) Write(*line);
  // Reset even inside an infected part, so the next block starts unmarked.
  block_ = false;
}

namespace {

bool IsDroppedApplicationHeader(std::string_view line) {
  return ks::AsciiStartsWithNoCase(line, "Content-Type:") ||
         ks::AsciiStartsWithNoCase(line, "Content-Transfer-Encoding:") ||
         ks::AsciiStartsWithNoCase(line, "Content-Disposition:");
}

}  // namespace

// Copies header lines up to the blank line or the end of the header block, dropping the three
// content headers with their folded lines. It then writes the replacement headers and the notice.
// None of the original body is copied.
void RewriteApplicationMessage(Source& in, Sink& out, std::string_view notice) {
  LineReader reader(in);
  Piece p;
  std::string joined;
  bool dropping = false;
  while (NextHeaderPiece(reader, &p, &joined)) {
    if (p.lineStart) {
      if (p.bytes[0] == '\r' || p.bytes[0] == '\n') break;
      if (IsHeaderBlockEnd(p)) break;
      // A folded line goes with its header.
      if (p.bytes[0] != ' ' && p.bytes[0] != '\t') dropping = IsDroppedApplicationHeader(p.bytes);
    }
    if (!dropping) out.Write(p.bytes.data(), p.bytes.size());
  }
  out.Write(kReplacementHeaders, sizeof kReplacementHeaders - 1);
  out.Write(notice.data(), notice.size());
  out.Write("\r\n\r\n", 4);
}

}  // namespace av
