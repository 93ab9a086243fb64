// Table files from arbitrary bytes: read in small pieces and whole, split into
// columns by every rule, and rewritten the way a writer rewrites a table. The
// two reads must agree, and a rewritten table must read back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kstab/table_file.h"

namespace {

using namespace ks::tab;

struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t step;
  static long Read(void* ctx, char* buf, size_t room) {
    auto* p = static_cast<Pieces*>(ctx);
    const size_t n = std::min({room, p->step, p->size - p->pos});
    std::memcpy(buf, p->data + p->pos, n);
    p->pos += n;
    return static_cast<long>(n);
  }
};

// The rewrite of a table with five columns: every non-empty line re-formed.
std::string Rewrite(LineReader& reader, std::vector<std::string>* lines) {
  TableWriter out;
  std::string_view line;
  while (reader.Next(&line)) {
    if (lines) lines->emplace_back(line);
    if (line.empty()) continue;
    std::string_view cols[5];
    const size_t real = SplitColumns(line, cols);
    if (real == 0) std::abort();
    for (int i = 0; i <= 6; ++i) {
      const Column c = GetColumn(line, i, 64);
      if (c.present && c.text.size() >= 64) std::abort();
      (void)ParseInt(c.text);
      (void)EqualNoCase(c.text, cols[0]);
    }
    out.PutLine(cols);
  }
  return out.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> whole, pieces;
  LineReader memory(bytes);
  const std::string once = Rewrite(memory, &whole);

  Pieces src{data, size, 0, static_cast<size_t>(1 + (size ? data[0] % 13 : 0))};
  LineReader chunked(&Pieces::Read, &src, 256);
  Rewrite(chunked, &pieces);
  // Chunked reading gives the same lines until a line exceeds its limit.
  if (!chunked.failed() && pieces != whole) std::abort();
  if (chunked.failed() && pieces.size() > whole.size()) std::abort();

  // A rewritten table reads back to itself after one more pass (a column that
  // ends in a CR loses it when it becomes the last of its line).
  LineReader again(once);
  const std::string twice = Rewrite(again, nullptr);
  LineReader third(twice);
  if (Rewrite(third, nullptr) != twice) std::abort();
  return 0;
}
