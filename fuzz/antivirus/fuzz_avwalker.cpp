// The message walker and every decoder, fed a message in chunks whose size the
// first byte chooses, as the extraction reads a queued message.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "avscan/decoders.h"
#include "avscan/walker.h"

namespace {

// Counts the decoded bytes without keeping them, so the decoders run but their output costs no
// memory.
class CountingSink : public av::Sink {
 public:
  void Write(const char*, size_t size) override { bytes += size; }
  size_t bytes = 0;
};

// One decoder serves each non-text top-level part or inline uuencoded block; nested and decoded
// leaves get their own, keyed by part number; all write into one counting sink.
class Extract : public av::WalkVisitor {
 public:
  void PartBegin(const av::PartInfo& info) override {
    // Text parts get no decoder; after End has reset it, PartBody feeds nothing.
    if (!info.isText) decoder_.emplace(av::EncodingOf(info.encoding), sink_);
  }
  void PartBody(const av::Piece& p) override {
    if (decoder_) decoder_->Feed(p);
  }
  void PartEnd(const av::Piece*) override { End(); }
  void InlineBegin(int, const av::Piece&) override {
    decoder_.emplace(av::Encoding::kInlineUU, sink_);
  }
  void InlineLine(const av::Piece& p) override { PartBody(p); }
  void InlineEnd(const av::Piece*) override { End(); }
  // The leaves inside containers, and those of decoded message parts and
  // second readings, through decoders of their own.
  void NestedBegin(const av::PartInfo& info) override {
    // Text leaves get no entry, so NestedBody and NestedEnd skip them; a repeated number replaces
    // its decoder.
    if (!info.isText) leaves_[info.number].emplace(av::EncodingOf(info.encoding), sink_);
  }
  void NestedBody(int n, const av::Piece& p) override {
    const auto it = leaves_.find(n);
    if (it != leaves_.end() && it->second) it->second->Feed(p);
  }
  void NestedEnd(int n) override {
    const auto it = leaves_.find(n);
    if (it == leaves_.end()) return;
    // Finish flushes what the decoder still holds before its entry is erased.
    if (it->second) it->second->Finish();
    leaves_.erase(it);
  }
  void DecodedBegin(const av::PartInfo& info) override { NestedBegin(info); }
  void DecodedBody(int n, const av::Piece& p) override { NestedBody(n, p); }
  void DecodedEnd(int n) override { NestedEnd(n); }

 private:
  void End() {
    if (decoder_) decoder_->Finish();
    decoder_.reset();
  }
  CountingSink sink_;
  std::optional<av::PartDecoder> decoder_;
  std::map<int, std::optional<av::PartDecoder>> leaves_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Sizes 1 to 64; 64 (first byte 63, 127, 191 or 255) becomes 65536, so the message is read in
  // one piece.
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  av::MemorySource source(message, chunk == 64 ? 65536 : chunk);
  Extract visitor;
  av::WalkMessage(source, "MSG", visitor);
  char out[64];
  // Also decodes the first 80 bytes as a single uuencoded line into a 64-byte buffer.
  av::UUDecodeLine(message.substr(0, 80), out);
  return 0;
}
