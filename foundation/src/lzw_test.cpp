#include "ks/lzw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& in) {
  Bytes out(in.size() * 2 + 2);
  int n = -1;
  EXPECT_EQ(LzwCompress(in.data(), static_cast<int>(in.size()), out.data(), &n), 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<int> Codes(const Bytes& stream) {
  std::vector<int> codes;
  for (size_t i = 0; i + 1 < stream.size(); i += 2) codes.push_back(stream[i] | stream[i + 1] << 8);
  return codes;
}

Bytes Stream(const std::vector<int>& codes) {
  Bytes s;
  for (int c : codes) {
    s.push_back(static_cast<uint8_t>(c & 0xFF));
    s.push_back(static_cast<uint8_t>(c >> 8));
  }
  return s;
}

// Decodes into a buffer of outSize bytes; nullopt-like: ok=false on rejection.
struct Decoded {
  bool ok;
  Bytes bytes;
};
Decoded Decompress(const Bytes& stream, int outSize) {
  Bytes out(static_cast<size_t>(outSize));
  int n = -1;
  int r = LzwDecompress(stream.data(), static_cast<int>(stream.size()), out.data(), &n, outSize);
  out.resize(static_cast<size_t>(n));
  return {r == 1, out};
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Lzw, SmallExamplesGiveTheirExactCodes) {
  EXPECT_EQ(Compress(Text("ABA")), (Bytes{0x41, 0, 0x42, 0, 0x41, 0}));
  // AAAA: the second code is the entry the encoder has just made.
  Bytes aaaa = Compress(Text("AAAA"));
  EXPECT_EQ(Codes(aaaa), (std::vector<int>{65, 256, 65}));
  Decoded d = Decompress(aaaa, 16);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, Text("AAAA"));
  // A single byte is one code; an empty input gives none.
  EXPECT_EQ(Compress(Bytes{0}), (Bytes{0, 0}));
  int n = -1;
  uint8_t out[2];
  EXPECT_EQ(LzwCompress(out, 0, out, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST(Lzw, ZeroRecordCompressesAndComesBack) {
  Bytes zeros(720, 0);
  Bytes s = Compress(zeros);
  EXPECT_LT(s.size() / 2, 60u);
  Decoded d = Decompress(s, 720);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, zeros);
}

TEST(Lzw, EmittedStringsStopAt62BytesAndLongEntriesAreStoredTwice) {
  // Runs of one byte emit strings of 1, 2, ..., 62 bytes (1953 bytes in all),
  // then the 62-byte string (code 316) again and again, adding its 63-byte
  // extension under a new code each time.
  Bytes run(1953 + 62 * 10, 'x');
  std::vector<int> codes = Codes(Compress(run));
  ASSERT_EQ(codes.size(), 72u);
  EXPECT_EQ(codes[0], 'x');
  for (int i = 1; i < 62; ++i) EXPECT_EQ(codes[static_cast<size_t>(i)], 255 + i);
  for (size_t i = 62; i < codes.size(); ++i) EXPECT_EQ(codes[i], 316);
  Decoded d = Decompress(Stream(codes), static_cast<int>(run.size()));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, run);
}

TEST(Lzw, DictionaryStopsAtCode1022) {
  std::mt19937 rng(7);
  Bytes noise(5000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<int> codes = Codes(Compress(noise));
  ASSERT_GT(codes.size(), 768u);  // more codes than the dictionary has room for
  int highest = 0;
  for (int c : codes) highest = std::max(highest, c);
  EXPECT_LE(highest, 1022);
  Decoded d = Decompress(Stream(codes), 5000);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, noise);

  // After 767 added entries, 1023 is never defined: 768 codes fill the
  // dictionary, and a 769th code of 1023 is rejected.
  std::vector<int> full(768, 'q');
  full.push_back(1023);
  EXPECT_FALSE(Decompress(Stream(full), 4096).ok);
  full.back() = 1022;  // the last entry made: "qq"
  Decoded ok = Decompress(Stream(full), 4096);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.bytes.size(), 770u);
}

TEST(Lzw, ForeignStreamsAreRejected) {
  // The stream of a 63-byte entry used as the previous code: codes 'x', 256..316
  // (strings of 1..62 bytes), 316 (adds the 63-byte entry 317), 317, then any
  // code would need a 64-byte entry.
  std::vector<int> longEntry{'x'};
  for (int c = 256; c <= 316; ++c) longEntry.push_back(c);
  longEntry.push_back(316);
  longEntry.push_back(317);
  ASSERT_TRUE(Decompress(Stream(longEntry), 8192).ok);
  longEntry.push_back('x');

  struct Case {
    const char* what;
    Bytes stream;
    int outSize;
  } cases[] = {
      {"no code", Bytes{}, 16},
      {"one odd byte", Bytes{0x41}, 16},
      {"first code above 255", Stream({256}), 16},
      {"first code 0xFFFF", Stream({0xFFFF}), 16},
      {"code beyond the next free", Stream({65, 257}), 16},
      {"0xFFFF later", Stream({65, 66, 0xFFFF}), 16},
      {"entry over 63 bytes", Stream(longEntry), 8192},
      {"output larger than the destination", Compress(Text("ABCDEFGH")), 7},
      {"kwkwk output larger than the destination", Stream({65, 256}), 2},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Decoded d = Decompress(c.stream, c.outSize);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.ok) << c.what;
    EXPECT_TRUE(d.bytes.empty()) << c.what;
    if (std::string(c.what).find("0xFFFF") != std::string::npos) {
      EXPECT_EQ(printed, "Something wrong\n");
    }
  }
}

TEST(Lzw, FinalOddByteIsIgnoredAndExactFitDecodes) {
  Bytes s = Compress(Text("ABCDEFGH"));
  s.push_back(0x7F);
  Decoded d = Decompress(s, 8);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, Text("ABCDEFGH"));
}

}  // namespace
