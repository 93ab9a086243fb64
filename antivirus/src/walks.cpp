// The three walks over a queued message: extraction, scanning and cleaning. All
// three are visitors of the one message walker, so part n is always file n.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avscan/avscan.h"
#include "avscan/cleaning.h"
#include "avscan/decoders.h"
#include "avscan/walker.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "kstext/lists.h"

namespace av {

namespace {

// Under an agent's key, else under MTAFILTER's: the text that stands in for a
// removed attachment (REG_SZ); an empty or missing one takes the default.
constexpr char kVarAntivirusNotificationMessage[] = "Antivirus Notification Message";
constexpr char kDefAntivirusNotificationMessage[] =
    "<<- Attachment was removed because it appears to contain a virus ->>";
// Under the Filters key: the filters in the order they run, comma-separated
// (REG_SZ; no default: without it no agent takes part in cleaning).
constexpr char kVarProcessingOrder[] = "Processing Order";
// Put ahead of a part that is handed to the scanners as a message of its own
// but begins with its content headers only, so that a scanner that reads mail
// takes it for one; its line end is the part's own
// (a scanner may not read a message whose line ends are mixed).
constexpr char kMessagePrefix[] = "MIME-Version: 1.0";

// Writes kMessagePrefix ahead of the first bytes, ended as their first line is.
class PrefixedSink : public Sink {
 public:
  explicit PrefixedSink(Sink& to) : to_(to) {}
  void Write(const char* data, size_t size) override {
    if (!written_) {
      written_ = true;
      const std::string_view bytes(data, size);
      const size_t at = bytes.find_first_of("\r\n");
      std::string_view eol = "\r\n";
      if (at != std::string_view::npos && bytes[at] == '\n') {
        eol = "\n";
      } else if (at != std::string_view::npos && at + 1 < size && bytes[at + 1] != '\n') {
        eol = "\r";
      }
      to_.Write(kMessagePrefix, sizeof kMessagePrefix - 1);
      to_.Write(eol.data(), eol.size());
    }
    to_.Write(data, size);
  }

 private:
  Sink& to_;
  bool written_ = false;
};

std::string PartName(int n) { return std::to_string(n) + ".ATT"; }

ksp::fs::File OpenMessage(const CallContext& ctx) {
  return ksp::fs::CreateFile(ctx.MessagePath(), ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
}

// Copies the message file to 0.ATT (scan mode 2).
void CopyWholeMessage(CallContext& ctx) {
  ksp::fs::File in = OpenMessage(ctx);
  if (!in) return;
  ksp::fs::File out = ctx.scratch.CreateNewFile(PartName(0), true);
  if (!out) return;
  std::unique_ptr<char[]> buffer(new char[65536]);
  for (;;) {
    const long r = in.Read(buffer.get(), 65536);
    if (r < 0) return;
    if (r == 0) break;
    if (!out.Write(buffer.get(), static_cast<size_t>(r))) return;
  }
  if (out.Close()) ctx.MarkWritten(0);
}

// Extraction, and with scanning the scanning walk: each attachment is decoded
// into its file; the scanning walk asks the filter's agent right after.
class ExtractVisitor : public WalkVisitor {
 public:
  ExtractVisitor(CallContext& ctx, bool scan) : ctx_(ctx), scan_(scan) {}
  int infected() const { return infected_; }

  void PartBegin(const PartInfo& info) override {
    if (info.isText) {
      number_ = -1;  // walked, but no file
      return;
    }
    kind_ = info.kind;
    // A nested multipart and the whole message are copied with their header
    // lines; a message/... part is its decoded body.
    // A message/... body and the whole message are messages as they stand; a
    // nested multipart begins with its content headers only.
    Start(info.number, Raw() ? Encoding::kCopy : EncodingOf(info.encoding),
          kind_ == PartKind::kMultipart || kind_ == PartKind::kConflicting);
  }
  void PartHeaders(const Piece& p) override {
    if (sink_ && Raw()) Out().Write(p.bytes.data(), p.bytes.size());
  }
  void PartBody(const Piece& p) override { Feed(p); }
  void PartEnd(const Piece*) override { End(); }
  // Mode 0 blocks are parts of their own; a block inside a part also stays
  // in the part's own file.
  void InlineBegin(int n, const Piece& line) override {
    if (number_ != 0) {
      Feed(line);
      block_ = std::make_unique<ExtractVisitor>(ctx_, scan_);
      block_->Start(n, Encoding::kInlineUU);
      return;
    }
    Start(n, Encoding::kInlineUU);
  }
  void InlineLine(const Piece& p) override {
    if (block_) block_->Feed(p);
    Feed(p);
  }
  // A container's leaves get files of their own; the container keeps its
  // copy.
  void NestedBegin(const PartInfo& info) override {
    auto leaf = std::make_unique<ExtractVisitor>(ctx_, scan_);
    leaf->PartBegin(info);
    nested_.emplace(info.number, std::move(leaf));
  }
  void NestedBody(int n, const Piece& p) override {
    const auto it = nested_.find(n);
    if (it != nested_.end()) it->second->PartBody(p);
  }
  void NestedEnd(int n) override {
    const auto it = nested_.find(n);
    if (it == nested_.end()) return;
    it->second->PartEnd(nullptr);
    infected_ += it->second->infected();
    nested_.erase(it);
  }
  void InlineEnd(const Piece* line) override {
    if (!block_) {
      End();
      return;
    }
    if (line) Feed(*line);
    block_->End();
    infected_ += block_->infected();
    block_.reset();
  }

 private:
  // Handed over with its header lines, undecoded.
  bool Raw() const {
    return kind_ == PartKind::kMultipart || kind_ == PartKind::kWholeBody ||
           kind_ == PartKind::kConflicting;
  }
  // A part handed over as a message gets kMessagePrefix.
  void Start(int n, Encoding encoding, bool message = false) {
    number_ = n;
    if (n > kScannedPartsMax) return;  // walked through, the whole message stands in
    ksp::fs::File f = ctx_.scratch.CreateNewFile(PartName(n), true);
    // A part whose file cannot be made is still read through, so the walks
    // keep counting alike; its agent check reports it.
    if (f) {
      sink_ = std::make_unique<FileSink>(std::move(f));
      if (message) prefixed_.emplace(*sink_);
      decoder_.emplace(encoding, Out());
    }
  }
  Sink& Out() { return prefixed_ ? static_cast<Sink&>(*prefixed_) : *sink_; }
  void Feed(const Piece& p) {
    if (decoder_) decoder_->Feed(p);
  }
  void End() {
    if (number_ == -1) number_ = 0;
    if (number_ == 0) return;
    if (decoder_) {
      decoder_->Finish();
      decoder_.reset();
      prefixed_.reset();
      if (sink_->Close()) ctx_.MarkWritten(number_);
      sink_.reset();
    }
    if (scan_ && number_ <= kScannedPartsMax && ScanAttachmentFile(ctx_, ctx_.filter, number_) != 0)
      ++infected_;
    number_ = 0;
  }

  CallContext& ctx_;
  bool scan_;
  PartKind kind_ = PartKind::kLeaf;
  int number_ = 0;
  int infected_ = 0;
  std::unique_ptr<FileSink> sink_;
  std::optional<PrefixedSink> prefixed_;
  std::optional<PartDecoder> decoder_;
  std::unique_ptr<ExtractVisitor> block_;  // an inline block inside the part being walked
  // The leaves inside the container being walked that are open.
  std::map<int, std::unique_ptr<ExtractVisitor>> nested_;
};

int WalkForExtraction(CallContext& ctx, bool scan, int* infected) {
  if (Settings().scanMode == 2 && !scan) CopyWholeMessage(ctx);
  ksp::fs::File in = OpenMessage(ctx);
  if (!in) return 0;
  FileSource source(std::move(in));
  ExtractVisitor visitor(ctx, scan);
  const int n = WalkMessage(source, ctx.message, visitor);
  int found = visitor.infected();
  if (n > kScannedPartsMax) {
    if (!ctx.WasWritten(0)) CopyWholeMessage(ctx);
    if (scan && ScanAttachmentFile(ctx, ctx.filter, 0) != 0) ++found;
  }
  if (infected) *infected = found;
  return n;
}

// The containers (by part number) holding an infected leaf, with the notice
// of the last such leaf.
class ContainerVerdicts : public WalkVisitor {
 public:
  ContainerVerdicts(CleanWriter::Verdict verdict, std::map<int, std::string>* infected)
      : verdict_(std::move(verdict)), infected_(*infected) {}
  void PartBegin(const PartInfo& info) override { container_ = info.number; }
  void NestedBegin(const PartInfo& info) override {
    std::string notice;
    if (verdict_(info.number, &notice)) infected_[container_] = notice;
  }

 private:
  CleanWriter::Verdict verdict_;
  std::map<int, std::string>& infected_;
  int container_ = 0;
};

// The agents of "MTAFILTER": the items of "Processing Order" but MTAFILTER
// itself, in order, that are plain names and have "Status" 1.
std::vector<std::string> EnabledAgents() {
  const std::string order = ks::ReadString(FiltersKey().c_str(), kVarProcessingOrder, 1024);
  std::vector<std::string> agents;
  const int count = kstext::CountListItems(order.c_str(), ",");
  size_t pos = 0;
  for (int i = 0; i < count && pos <= order.size(); ++i) {
    size_t comma = order.find(',', pos);
    if (comma == std::string::npos) comma = order.size();
    std::string item = order.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.size() > 127) item.resize(127);
    if (EqualsNoCase(item, kMtaFilter) || !ks::IsSafePathComponent(item)) continue;
    if (ks::ReadDword(FilterKey(item).c_str(), kVarStatus, kDefStatus) != 1) continue;
    agents.push_back(std::move(item));
  }
  return agents;
}

std::string NoticeFor(const std::string& agent) {
  std::string notice =
      ks::ReadString(FilterKey(agent).c_str(), kVarAntivirusNotificationMessage, 1024);
  if (notice.empty())
    notice = ks::ReadString(FilterKey(kMtaFilter).c_str(), kVarAntivirusNotificationMessage, 1024);
  if (notice.empty()) notice = kDefAntivirusNotificationMessage;
  return notice;
}

// The agent check of part n in the cleaning walk: the filter's own agent, or
// for MTAFILTER each enabled agent in order until one finds the part infected.
bool CheckPart(CallContext& ctx, const std::vector<std::string>* agents, int n,
               std::string* notice) {
  auto infected = [&](const std::string& agent) {
    ctx.agentName = agent;
    *notice = NoticeFor(agent);
    return true;
  };
  if (n > kScannedPartsMax) return false;  // judged with the whole message
  if (agents == nullptr) return ScanAttachmentFile(ctx, ctx.filter, n) == 1 && infected(ctx.filter);
  for (const std::string& agent : *agents) {
    if (ScanAttachmentFile(ctx, agent, n) == 1) return infected(agent);
  }
  return false;
}

}  // namespace

int ExtractAttachments(CallContext& ctx) { return WalkForExtraction(ctx, false, nullptr); }

int ScanAttachments(CallContext& ctx) {
  int infected = 0;
  WalkForExtraction(ctx, true, &infected);
  return infected;
}

int CleanMessageFile(CallContext& ctx, bool* wholeMessage) {
  *wholeMessage = false;
  ctx.agentName = ctx.filter;
  const bool isMta = EqualsNoCase(ctx.filter, kMtaFilter);
  std::vector<std::string> agents;
  if (isMta) agents = EnabledAgents();

  if (isMta && Settings().scanMode == 2) {
    for (const std::string& agent : agents) {
      if (ScanAttachmentFile(ctx, agent, 0) == 1) {
        ctx.agentName = agent;
        *wholeMessage = true;
        return 1;
      }
    }
  }

  ksp::fs::File in = OpenMessage(ctx);
  if (!in) return 0;
  FileSource source(std::move(in));
  ksp::fs::File out = ctx.scratch.CreateNewFile(ctx.message, true);
  const bool created = out.valid();
  FileSink sink(std::move(out));
  const std::vector<std::string>* asked = isMta ? &agents : nullptr;
  // A container goes as a whole when a leaf inside it is infected: the leaves
  // are judged first, in a walk of their own.
  std::map<int, std::string> containers;
  {
    ksp::fs::File again = OpenMessage(ctx);
    if (again) {
      FileSource from(std::move(again));
      ContainerVerdicts leaves(
          [&](int n, std::string* notice) { return CheckPart(ctx, asked, n, notice); },
          &containers);
      WalkMessage(from, ctx.message, leaves);
    }
  }
  CleanWriter writer(sink, [&](int n, std::string* notice) {
    const auto it = containers.find(n);
    if (it != containers.end()) {
      *notice = it->second;
      return true;
    }
    return CheckPart(ctx, asked, n, notice);
  });
  // The walk runs even without a copy to write: its agent checks count the
  // infected parts.
  const int parts = WalkMessage(source, ctx.message, writer);
  bool ok = sink.Close() && created;
  if (parts > kScannedPartsMax) {
    // The parts beyond the limit were not judged: the whole message is, once.
    bool whole = false;
    if (agents.empty() && !isMta) {
      whole = ScanAttachmentFile(ctx, ctx.filter, 0) == 1;
    }
    for (const std::string& agent : agents) {
      if (ScanAttachmentFile(ctx, agent, 0) == 1) {
        ctx.agentName = agent;
        whole = true;
        break;
      }
    }
    if (whole) {
      ctx.scratch.DeleteFile(ctx.message);
      *wholeMessage = true;
      return writer.infected() + 1;
    }
  }
  const int infected = writer.infected();
  // An infected body that is the message's only part leaves no part to keep:
  // the copy is the header block without its content headers, then the
  // notice.
  if (ok && infected > 0 && (writer.mode() == kModeApplication || writer.wholeBodyInfected())) {
    ksp::fs::File again = OpenMessage(ctx);
    ksp::fs::File copy = ctx.scratch.CreateNewFile(ctx.message, true);
    ok = again && copy;
    if (ok) {
      FileSource from(std::move(again));
      FileSink to(std::move(copy));
      RewriteApplicationMessage(from, to, writer.notice());
      ok = to.Close();
    }
  }
  if (!ok) {
    // Never put a copy that was cut short in the message's place.
    ctx.scratch.DeleteFile(ctx.message);
    char text[kResultSize];
    std::snprintf(text, sizeof text,
                  "->CleanMessageFile::[%s] Could not write the cleaned copy of %s\n",
                  ctx.filter.c_str(), ctx.message.c_str());
    WriteActivityLog(text);
  }
  return infected;
}

}  // namespace av
