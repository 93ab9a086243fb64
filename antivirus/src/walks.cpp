// The three walks over a queued message: extraction, scanning and cleaning. All
// three are visitors of the one message walker, so part n is always file n.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avscan/avscan.h"
#include "avscan/cleaning.h"
#include "avscan/decoders.h"
#include "avscan/walker.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/text.h"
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

// Passes the bytes on and notes whether any is other than a line end or a
// blank: a part of only those tells an agent nothing.
class ContentSink : public Sink {
 public:
  explicit ContentSink(Sink& to) : to_(to) {}
  void Write(const char* data, size_t size) override {
    for (size_t i = 0; !content_ && i < size; ++i) {
      const char c = data[i];
      content_ = c != '\r' && c != '\n' && c != ' ' && c != '\t';
    }
    to_.Write(data, size);
  }
  bool content() const { return content_; }

 private:
  Sink& to_;
  bool content_ = false;
};

// The log line of a message the walk could not follow to its end.
void LogUnwalked(const CallContext& ctx, const char* function) {
  char text[kResultSize];
  std::snprintf(text, sizeof text,
                "->%s::[%s] Message %s holds a structure the walk cannot follow to its end "
                "(nested too deep, or headers that disagree on a container); it is infected as "
                "a whole\n",
                function, ctx.filter.c_str(), ctx.message.c_str());
  WriteActivityLog(text);
}

ksp::fs::File OpenMessage(const CallContext& ctx) {
  return ksp::fs::CreateFile(ctx.MessagePath(), ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
}

// Copies the file at path to 0.ATT, the whole message the agents judge.
void CopyToWhole(CallContext& ctx, const std::string& path) {
  if (!ctx.written.empty()) ctx.written[0] = false;
  ksp::fs::File in = ksp::fs::CreateFile(path, ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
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

// The extraction: each part is decoded into its file, and the walk decides
// which parts are handed to the agents (CallContext::handed).
class PartFiles : public WalkVisitor {
 public:
  explicit PartFiles(CallContext& ctx) : ctx_(ctx) {}

  void PartBegin(const PartInfo& info) override {
    leaves_ = 0;
    if (info.isText) {
      number_ = -1;  // walked, but no file
      return;
    }
    kind_ = info.kind;
    // A message/... body is its decoded body; a nested multipart, a part with
    // conflicting headers and the whole message are copied with their header
    // lines, and the first two begin with their content headers only.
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
      block_ = std::make_unique<PartFiles>(ctx_);
      block_->Start(n, Encoding::kInlineUU);
      return;
    }
    Start(n, Encoding::kInlineUU);
  }
  void InlineLine(const Piece& p) override {
    if (block_) block_->Feed(p);
    Feed(p);
  }
  void InlineEnd(const Piece* line) override {
    if (!block_) {
      End();
      return;
    }
    if (line) Feed(*line);
    block_->End();
    block_.reset();
  }
  // A container's leaves get files of their own.
  void NestedBegin(const PartInfo& info) override {
    ++leaves_;
    auto leaf = std::make_unique<PartFiles>(ctx_);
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
    nested_.erase(it);
  }
  // The leaves of a decoded message part are files of their own the same way.
  void DecodedBegin(const PartInfo& info) override { NestedBegin(info); }
  void DecodedBody(int n, const Piece& p) override { NestedBody(n, p); }
  void DecodedEnd(int n) override { NestedEnd(n); }
  void Unwalkable() override { ctx_.unwalked = true; }

 private:
  // Handed over with its header lines, undecoded.
  bool Raw() const {
    return kind_ == PartKind::kMultipart || kind_ == PartKind::kWholeBody ||
           kind_ == PartKind::kConflicting;
  }
  // A container whose leaves were found: they are judged, and with the whole
  // message what lies between them; a part with conflicting headers is judged
  // as it stands too, as readers disagree on it.
  bool ReadInside() const { return leaves_ > 0 && kind_ != PartKind::kConflicting; }
  // A part handed over as a message gets kMessagePrefix.
  void Start(int n, Encoding encoding, bool message = false) {
    number_ = n;
    ksp::fs::File f = ctx_.scratch.CreateNewFile(PartName(n), true);
    // A part whose file cannot be made is still read through, so the walks
    // keep counting alike; its agent check reports it.
    if (f) {
      sink_ = std::make_unique<FileSink>(std::move(f));
      if (message) prefixed_.emplace(*sink_);
      content_.emplace(Out());
      decoder_.emplace(encoding, *content_);
    }
    open_ = true;
  }
  Sink& Out() { return prefixed_ ? static_cast<Sink&>(*prefixed_) : *sink_; }
  void Feed(const Piece& p) {
    if (decoder_) decoder_->Feed(p);
  }
  void End() {
    const int n = number_;
    number_ = 0;
    if (n <= 0 || !open_) return;
    open_ = false;
    bool empty = false;
    if (decoder_) {
      decoder_->Finish();
      decoder_.reset();
      empty = !content_->content();
      content_.reset();
      prefixed_.reset();
      if (sink_->Close()) ctx_.MarkWritten(n);
      sink_.reset();
    }
    // An empty file tells an agent nothing; a part that could not be written
    // is still handed over, and its agent check reports it.
    if (empty || ReadInside()) return;
    if (ctx_.handedCount >= kScannedPartsMax) {
      ctx_.rest.push_back(n);  // judged with the others past the limit
      return;
    }
    ++ctx_.handedCount;
    ctx_.MarkHanded(n);
  }

  CallContext& ctx_;
  PartKind kind_ = PartKind::kLeaf;
  int number_ = 0;
  bool open_ = false;  // a file was begun for the part
  int leaves_ = 0;
  std::unique_ptr<FileSink> sink_;
  std::optional<PrefixedSink> prefixed_;
  std::optional<ContentSink> content_;
  std::optional<PartDecoder> decoder_;
  std::unique_ptr<PartFiles> block_;  // an inline block inside the part being walked
  // The leaves inside the container being walked that are open.
  std::map<int, std::unique_ptr<PartFiles>> nested_;
};

// Writes parts into file n, a multipart message of CR LF lines with each
// part as it was decoded: an agent that reads mail takes each as a file of
// its own, one that reads bytes finds them as they are. The boundary is made
// anew for each message, so no part can hold it by design. False when the
// file could not be written whole (a part that could not be written leaves it
// unjudged).
bool WriteParts(CallContext& ctx, int n, const std::vector<int>& parts) {
  char guid[33];
  GenerateGuidString(guid, sizeof guid);
  const std::string boundary = std::string("=_rest_") + guid;
  ksp::fs::File file = ctx.scratch.CreateNewFile(PartName(n), true);
  if (!file) return false;
  FileSink out(std::move(file));
  auto put = [&](std::string_view text) { out.Write(text.data(), text.size()); };
  put("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n");
  std::unique_ptr<char[]> buffer(new char[65536]);
  bool ok = true;
  for (const int part : parts) {
    put("--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + PartName(part) +
        "\"\r\nContent-Transfer-Encoding: binary\r\n\r\n");
    // A part that could not be written leaves the file unjudged.
    ksp::fs::File in =
        ctx.WasWritten(part)
            ? ksp::fs::CreateFile(ctx.PartPath(part), ksp::fs::kGenericRead, ksp::fs::kOpenExisting)
            : ksp::fs::File();
    ok = ok && in;
    for (long r; ok && (r = in.Read(buffer.get(), 65536)) != 0;) {
      ok = r > 0;
      if (ok) out.Write(buffer.get(), static_cast<size_t>(r));
    }
    if (!ok) break;
    put("\r\n");
  }
  put("--" + boundary + "--\r\n");
  if (!out.Close() || !ok) return false;
  ctx.MarkWritten(n);
  return true;
}

// The parts handed over one by one, in walk order.
std::vector<int> HandedParts(const CallContext& ctx) {
  std::vector<int> parts;
  for (size_t n = 1; n < ctx.handed.size(); ++n)
    if (ctx.handed[n]) parts.push_back(static_cast<int>(n));
  return parts;
}

// One walk of the part files; the number of parts walked.
int WalkPartFiles(CallContext& ctx) {
  ctx.handed.clear();
  ctx.handedCount = 0;
  ctx.rest.clear();
  ctx.restPart = 0;
  ctx.packPart = 0;
  ctx.unwalked = false;
  ksp::fs::File in = OpenMessage(ctx);
  if (!in) {
    ctx.unjudged = true;  // the message cannot be read: no part of it is judged
    return 0;
  }
  FileSource source(std::move(in));
  PartFiles visitor(ctx);
  const int walked = WalkMessage(source, ctx.message, visitor);
  // A read that failed part way left the rest of the message unwalked.
  if (source.failed()) ctx.unjudged = true;
  if (!ctx.rest.empty()) {
    // Its agent check reports a file that could not be written.
    ctx.restPart = walked + 1;
    WriteParts(ctx, ctx.restPart, ctx.rest);
  } else if (ctx.handedCount >= 2) {
    // Judged together first; without the file, each is judged on its own.
    if (WriteParts(ctx, walked + 1, HandedParts(ctx))) ctx.packPart = walked + 1;
  }
  return walked;
}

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
    if (ks::AsciiEqualNoCase(item, kMtaFilter) || !ks::IsSafePathComponent(item)) continue;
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
  if (!ctx.WasHanded(n)) return false;  // judged only within the whole message
  if (agents == nullptr) return ScanAttachmentFile(ctx, ctx.filter, n) == 1 && infected(ctx.filter);
  for (const std::string& agent : *agents) {
    if (ScanAttachmentFile(ctx, agent, n) == 1) return infected(agent);
  }
  return false;
}

// File n judged as a whole (0.ATT, the cleaned copy, the parts past the
// limit) by the agents of the cleaning walk: the filter's own, or
// MTAFILTER's in order until one finds it infected.
bool WholeInfected(CallContext& ctx, const std::vector<std::string>* agents, int n = 0) {
  if (agents == nullptr) return ScanAttachmentFile(ctx, ctx.filter, n) == 1;
  for (const std::string& agent : *agents) {
    if (ScanAttachmentFile(ctx, agent, n) == 1) {
      ctx.agentName = agent;
      return true;
    }
  }
  return false;
}

// The parts past the limit, when there are any.
bool RestInfected(CallContext& ctx, const std::vector<std::string>* agents) {
  return ctx.restPart > 0 && WholeInfected(ctx, agents, ctx.restPart);
}

}  // namespace

int ExtractAttachments(CallContext& ctx) {
  CopyToWhole(ctx, ctx.MessagePath());
  return WalkPartFiles(ctx);
}

int ScanAttachments(CallContext& ctx) {
  // The first verdict that decides ends the scanning.
  WalkPartFiles(ctx);
  if (ctx.unwalked) {
    LogUnwalked(ctx, "ScanAttachments");
    return 1;
  }
  if (ctx.packPart > 0) {
    if (ScanAttachmentFile(ctx, ctx.filter, ctx.packPart) != 0) return 1;
  } else {
    for (const int n : HandedParts(ctx))
      if (ScanAttachmentFile(ctx, ctx.filter, n) != 0) return 1;
  }
  if (ctx.restPart > 0 && ScanAttachmentFile(ctx, ctx.filter, ctx.restPart) != 0) return 1;
  // The whole message decides when no part is infected.
  return ScanAttachmentFile(ctx, ctx.filter, 0) != 0 ? 1 : 0;
}

int CleanMessageFile(CallContext& ctx, bool* wholeMessage) {
  *wholeMessage = false;
  ctx.agentName = ctx.filter;
  const bool isMta = ks::AsciiEqualNoCase(ctx.filter, kMtaFilter);
  std::vector<std::string> agents;
  if (isMta) agents = EnabledAgents();
  const std::vector<std::string>* asked = isMta ? &agents : nullptr;
  // No part can be cleaned out of a message that is infected as a whole.
  auto whole = [&] {
    ctx.scratch.DeleteFile(ctx.message);
    *wholeMessage = true;
  };
  // The extraction met a structure it cannot follow to its end.
  if (ctx.unwalked) {
    LogUnwalked(ctx, "CleanMessageFile");
    whole();
    return 1;
  }
  const bool wholeFirst = isMta && Settings().scanMode == kScanModeWholeFirst;
  if (wholeFirst && WholeInfected(ctx, asked)) {
    whole();
    return 1;
  }
  // Parts handed over together are judged together first: each is judged
  // on its own only when they are found infected, to find which.
  const bool partsClean = ctx.packPart > 0 && !WholeInfected(ctx, asked, ctx.packPart);

  ksp::fs::File in = OpenMessage(ctx);
  if (!in) {
    ctx.unjudged = true;
    return 0;
  }
  FileSource source(std::move(in));
  ksp::fs::File out = ctx.scratch.CreateNewFile(ctx.message, true);
  const bool created = out.valid();
  FileSink sink(std::move(out));
  CleanWriter writer(sink, [&](int n, std::string* notice) {
    return !partsClean && CheckPart(ctx, asked, n, notice);
  });
  // The walk runs even without a copy to write: its agent checks count the
  // infected parts.
  WalkMessage(source, ctx.message, writer);
  // A read that failed part way cut the copy short and left the rest of the
  // message unjudged: no copy takes its place.
  if (source.failed()) ctx.unjudged = true;
  bool ok = sink.Close() && created && !source.failed();
  const int infected = writer.infected();
  if (infected == 0) {
    ctx.scratch.DeleteFile(ctx.message);
    if ((!wholeFirst && WholeInfected(ctx, asked)) || RestInfected(ctx, asked)) {
      whole();
      return 1;
    }
    return 0;
  }
  // No part past the limit can be cleaned, nor a leaf of a second reading.
  if (writer.decodedInfected() || RestInfected(ctx, asked)) {
    whole();
    return infected;
  }
  // An infected body that is the message's only part leaves no part to keep:
  // the copy is the header block without its content headers, then the
  // notice.
  if (ok && writer.bodyInfected()) {
    ksp::fs::File again = OpenMessage(ctx);
    ksp::fs::File copy = ctx.scratch.CreateNewFile(ctx.message, true);
    ok = again && copy;
    if (ok) {
      FileSource from(std::move(again));
      FileSink to(std::move(copy));
      RewriteApplicationMessage(from, to, writer.notice());
      ok = to.Close() && !from.failed();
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
    return infected;
  }
  // The copy as it would be delivered: what the agents still find in it (a
  // part the walk does not hand over, one past the limit) is in no part that
  // could be cleaned.
  CopyToWhole(ctx, ctx.scratch.path() + "/" + ctx.message);
  if (WholeInfected(ctx, asked)) whole();
  return infected;
}

}  // namespace av
