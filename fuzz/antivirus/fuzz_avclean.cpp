// The cleaning walk and the rewrite of an infected application body, fed a
// message in chunks whose size the first byte chooses; the second byte says
// which of parts 1 to 8 the agents call infected. A message nobody calls
// infected must come out byte for byte as it went in; a multipart copy keeps
// its top-level parts (the leaves and blocks inside a replaced part go with
// it, so only the top level is counted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "avscan/cleaning.h"
#include "avscan/decoders.h"
#include "avscan/walker.h"

namespace {

class StringSink : public av::Sink {
 public:
  void Write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

class Counter : public av::WalkVisitor {
 public:
  void PartBegin(const av::PartInfo&) override { ++parts; }
  int parts = 0;
};

struct Copy {
  std::string text;
  int parts = 0;
  int infected = 0;
  int mode = 0;
  bool rewritten = false;
};

Copy Clean(std::string_view message, size_t chunk, unsigned mask) {
  av::MemorySource source(message, chunk);
  StringSink out;
  av::CleanWriter writer(out, [mask](int n, std::string* notice) {
    *notice = "REMOVED";
    return n >= 1 && n <= 8 && (mask >> (n - 1) & 1u) != 0;
  });
  Copy c;
  Counter top;
  av::MemorySource first(message, chunk);
  av::WalkMessage(first, "MSG", top);
  c.parts = top.parts;
  av::WalkMessage(source, "MSG", writer);
  c.infected = writer.infected();
  c.mode = writer.mode();
  c.text = std::move(out.text);
  c.rewritten = writer.bodyInfected();
  if (c.rewritten) {
    av::MemorySource again(message, chunk);
    StringSink rewritten;
    av::RewriteApplicationMessage(again, rewritten, writer.notice());
    c.text = std::move(rewritten.text);
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = data[0] % 64 == 63 ? 65536 : 1 + data[0] % 64;
  const unsigned mask = data[1];
  const std::string_view message(reinterpret_cast<const char*>(data + 2), size - 2);

  const Copy clean = Clean(message, chunk, 0);
  if (clean.text != message) std::abort();

  const Copy cleaned = Clean(message, chunk, mask);
  if (cleaned.mode == av::kModeMultipart && !cleaned.rewritten) {
    av::MemorySource source(cleaned.text);
    Counter counter;
    av::WalkMessage(source, "MSG", counter);
    if (counter.parts != cleaned.parts) std::abort();
  }
  return 0;
}
