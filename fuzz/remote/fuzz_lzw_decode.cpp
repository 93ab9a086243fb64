// Hostile LZW streams: the decoder must reject what it cannot place and never
// write past its destination. The first two bytes choose the destination size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ks/lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int outSize = 1 + (data[0] | data[1] << 8) % 8192;
  std::vector<uint8_t> out(static_cast<size_t>(outSize));  // exact size: ASan sees any overrun
  int n = -1;
  int r = LzwDecompress(data + 2, static_cast<int>(size - 2), out.data(), &n, outSize);
  if (r == 1 ? (n < 1 || n > outSize) : n != 0) std::abort();

  // Whatever decodes must survive a round trip through the encoder.
  if (r == 1) {
    std::vector<uint8_t> codes(static_cast<size_t>(n) * 2);
    int k = 0;
    LzwCompress(out.data(), n, codes.data(), &k);
    std::vector<uint8_t> back(static_cast<size_t>(n));
    int m = 0;
    if (LzwDecompress(codes.data(), k, back.data(), &m, n) != 1 || m != n ||
        back != std::vector<uint8_t>(out.begin(), out.begin() + n))
      std::abort();
  }
  return 0;
}
