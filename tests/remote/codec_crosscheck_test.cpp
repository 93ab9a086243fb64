// The payload coding checked against the independent reading in kscodec.py:
// the same codes and text for the same input, each side decoding the other's
// output, and both decoders agreeing on hostile input, so that a mistake made
// the same way in encoder and decoder cannot pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ks/base64.h"
#include "ks/lzw.h"
#include "ks/remote.h"
#include "ks_test_env.h"
#include "peer_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each byte as two lowercase digits, high half first: bytes 0x0a, 0xff give "0aff".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// Base64 texts under test can hold newlines and control bytes, so they are written as hex to keep
// each one on a single line of the script's input file.
std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void RunCodec(const std::string& command, const std::string& target,
              const std::string& output = "") {
  // -B stops python from writing bytecode files; the single quotes keep paths with spaces whole.
  std::string cmd =
      "python3 -B '" + kstest::RemoteScript("kscodec.py") + "' " + command + " '" + target + "'";
  if (!output.empty()) cmd += " > '" + output + "'";
  // An ASSERT in this helper returns only from the helper, and the calling test then goes on to
  // read the script's files.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<std::string> Lines(const std::string& path) {
  // One entry per line, matched to the inputs by index in the hostile-input test.
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Inputs that reach the coding's corners: zero records, runs past the 62-byte
// match limit, low-entropy text that fills the dictionary, noise, every byte.
std::vector<Bytes> Inputs() {
  // A fixed seed gives the same inputs on every run, so a failing input index can be reproduced.
  std::mt19937 rng(1234);
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(720, 0));
  inputs.push_back(Bytes(5000, 'x'));
  Bytes all(512);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  inputs.push_back(all);
  // Five texts start at offsets 0, 512, 1024, 1536 and 2048; the remaining 1668 bytes after the
  // last field stay zero.
  Bytes directory(3716, 0);  // a record: a few texts in fixed fields
  const char* fields[] = {"Sales", "SALES", "John Smith", "[SMTP:john@sales.example.com]", "VCF"};
  for (int f = 0; f < 5; ++f)
    std::copy(fields[f], fields[f] + std::strlen(fields[f]), directory.begin() + f * 512);
  inputs.push_back(directory);
  // Lengths 61 to 64 and 125 straddle the 62-byte match limit. Alphabets run from 2 letters to
  // 256, where the sum wraps in the cast so any byte value can occur.
  for (int n : {1, 2, 3, 61, 62, 63, 64, 125, 200, 1000, 4000, 12000}) {
    for (int alphabet : {2, 4, 26, 256}) {
      Bytes b(static_cast<size_t>(n));
      for (auto& c : b) c = static_cast<uint8_t>('a' + rng() % alphabet);
      inputs.push_back(b);
    }
  }
  Bytes runs;  // long runs of changing bytes
  // Runs of 1 to 200 copies of one of three byte values until the total reaches 9000; the last run
  // can carry it past that.
  while (runs.size() < 9000)
    runs.insert(runs.end(), 1 + rng() % 200, static_cast<uint8_t>(rng() % 3));
  inputs.push_back(runs);
  return inputs;
}

TEST(CodecCrossCheck, EncodersAgreeAndDecodeEachOther) {
  kstest::TestEnv env;
  const std::string dir = env.path("codec");
  std::filesystem::create_directories(dir);
  std::vector<Bytes> inputs = Inputs();
  std::vector<Bytes> codes(inputs.size());
  std::vector<std::string> texts(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Twice the input size for the codes, trimmed afterwards to the count the compressor reports
    // in n.
    codes[i].resize(inputs[i].size() * 2);
    int n = 0;
    LzwCompress(inputs[i].data(), static_cast<int>(inputs[i].size()), codes[i].data(), &n);
    codes[i].resize(static_cast<size_t>(n));
    std::vector<char> text(kBase64TextLimit);
    ASSERT_GE(Base64Encode(codes[i].data(), codes[i].size(), text.data(), text.size()), 0) << i;
    texts[i] = text.data();
    // Each input's files share a numbered base. The script reads .bin and .payload and leaves
    // .py.lzw, .py.b64 and .py.dec beside them, as read below.
    std::string base = dir + "/" + std::to_string(1000 + i);
    kstest::WriteFile(base + ".bin", std::string(inputs[i].begin(), inputs[i].end()));
    kstest::WriteFile(base + ".payload", texts[i]);
  }
  RunCodec("encode", dir);
  RunCodec("decode", dir);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string base = dir + "/" + std::to_string(1000 + i);
    std::string pyCodes = kstest::ReadFile(base + ".py.lzw");
    // Compared as whole byte strings with EXPECT_TRUE so a mismatch does not print large binary
    // data.
    EXPECT_TRUE(pyCodes == std::string(codes[i].begin(), codes[i].end())) << "codes of input " << i;
    EXPECT_EQ(kstest::ReadFile(base + ".py.b64"), texts[i]) << "text of input " << i;
    EXPECT_TRUE(kstest::ReadFile(base + ".py.dec") ==
                std::string(inputs[i].begin(), inputs[i].end()))
        << "python decoding of input " << i;

    // And this side decodes the other's payload.
    std::string pyText = kstest::ReadFile(base + ".py.b64");
    // The buffer is exactly the input's length, and DecodeExecParameter must return 1 and fill it
    // to match.
    std::vector<uint8_t> back(inputs[i].size());
    ASSERT_EQ(DecodeExecParameter(pyText.c_str(), back.data(), static_cast<int>(back.size())), 1)
        << i;
    EXPECT_TRUE(back == inputs[i]) << "decoding of input " << i;
  }
}

TEST(CodecCrossCheck, DecodersAgreeOnHostileInput) {
  kstest::TestEnv env;
  std::mt19937 rng(99);

  // LZW: valid streams with one code changed, cut, or given an odd byte, and
  // destinations one byte short.
  std::vector<std::pair<int, Bytes>> streams;
  for (int i = 0; i < 1500; ++i) {
    Bytes in(1 + rng() % 300);
    int alphabet = 1 + static_cast<int>(rng() % 4);
    for (auto& c : in) c = static_cast<uint8_t>('a' + rng() % alphabet);
    Bytes s(in.size() * 2);
    int n = 0;
    LzwCompress(in.data(), static_cast<int>(in.size()), s.data(), &n);
    s.resize(static_cast<size_t>(n));
    int limit = static_cast<int>(in.size());
    // i % 5 picks the mutation. Case 0 overwrites one two-byte code, low byte first, with 0xFFFF
    // one time in eight or else a value below 300, and raises the limit to 4096 so only the code
    // can cause a rejection. Case 1 cuts the stream to any length from zero to whole. Case 2
    // appends one byte for an odd length. Case 3 makes the destination one byte short but at least
    // 1. Case 4 leaves the stream intact.
    switch (i % 5) {
      case 0: {
        // An even index lands on the start of a two-byte code.
        size_t at = (rng() % (s.size() / 2)) * 2;
        int code = rng() % 8 == 0 ? 0xFFFF : static_cast<int>(rng() % 300);
        s[at] = static_cast<uint8_t>(code & 0xFF);
        s[at + 1] = static_cast<uint8_t>(code >> 8);
        limit = 4096;
        break;
      }
      case 1:
        s.resize(rng() % (s.size() + 1));
        break;
      case 2:
        s.push_back(static_cast<uint8_t>(rng()));
        break;
      case 3:
        limit = std::max(1, limit - 1);
        break;
      default:
        break;
    }
    streams.emplace_back(limit, s);
  }
  std::ostringstream lzwIn;
  // Each line holds the limit, a space and the stream in hex; the script answers each with the
  // output in hex or -1.
  for (auto& [limit, s] : streams) lzwIn << limit << ' ' << Hex(s) << '\n';
  kstest::WriteFile(env.path("lzw.txt"), lzwIn.str());
  RunCodec("lzwcheck", env.path("lzw.txt"), env.path("lzw.out"));
  std::vector<std::string> pyLzw = Lines(env.path("lzw.out"));
  ASSERT_EQ(pyLzw.size(), streams.size());
  int rejected = 0;
  testing::internal::CaptureStdout();  // "Something wrong" for 0xFFFF
  for (size_t i = 0; i < streams.size(); ++i) {
    auto& [limit, s] = streams[i];
    Bytes out(static_cast<size_t>(limit));
    int n = 0;
    int r = LzwDecompress(s.data(), static_cast<int>(s.size()), out.data(), &n, limit);
    // -1 marks a rejection, in the same form the script writes, so both a rejection and a decoded
    // output must agree line for line.
    std::string mine = r == 1 ? Hex(out.data(), static_cast<size_t>(n)) : "-1";
    rejected += r != 1;
    EXPECT_EQ(mine, pyLzw[i]) << "stream " << i << ": " << Hex(s);
  }
  // The captured text is discarded; capturing only keeps the decoder's messages out of the test
  // output.
  testing::internal::GetCapturedStdout();
  EXPECT_GT(rejected, 300);  // the mutations do reach the rejection rules

  // Base64: valid texts with white space, padding, foreign characters or cuts.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The noise mixes white space, padding, characters outside the alphabet, control and high bytes,
  // and the alphabet itself.
  const std::string noise = " \t\r\n\v\f==-_.*\x01\x7f\x80\xff" + alphabet;
  std::vector<std::string> b64Texts;
  for (int i = 0; i < 3000; ++i) {
    // From 0 to 19 random bytes, whose encoding fits in the 64-character buffer.
    Bytes b(rng() % 20);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    char text[64];
    Base64Encode(b.data(), b.size(), text, sizeof text);
    std::string t = text;
    int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal the text's length, so an insert can append and a cut can keep the whole text.
      size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
      switch (rng() % 4) {
        case 0:
          t.insert(at, 1, noise[rng() % noise.size()]);
          break;
        case 1:
          if (!t.empty() && at < t.size()) t[at] = noise[rng() % noise.size()];
          break;
        case 2:
          t.resize(at);
          break;
        default:
          t.insert(at, 1, " \n\t="[rng() % 4]);
          break;
      }
    }
    b64Texts.push_back(t);
  }
  std::ostringstream b64In;
  for (const std::string& t : b64Texts) b64In << Hex(t) << '\n';
  kstest::WriteFile(env.path("b64.txt"), b64In.str());
  RunCodec("b64check", env.path("b64.txt"), env.path("b64.out"));
  std::vector<std::string> pyB64 = Lines(env.path("b64.out"));
  ASSERT_EQ(pyB64.size(), b64Texts.size());
  for (size_t i = 0; i < b64Texts.size(); ++i) {
    uint8_t out[64];
    int n = Base64Decode(b64Texts[i].c_str(), out, kBase64TextLimit);
    // Both decoders must give the same bytes or both reject, written as -1.
    std::string mine = n >= 0 ? Hex(out, static_cast<size_t>(n)) : "-1";
    EXPECT_EQ(mine, pyB64[i]) << "text \"" << b64Texts[i] << "\"";
  }
}

}  // namespace
