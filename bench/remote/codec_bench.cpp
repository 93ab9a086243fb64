// The payload coding per byte against the usual tools on the same input:
// LZW against ncompress's compress and uncompress (also LZW), base64 against
// coreutils' base64. The tools run as one process per input; for the record the
// ratio counts their start-up (that is what a tool costs per record), for 1 MB
// it does not (the time of a process running "true" is taken off), so there the
// coding itself is compared. Our functions run as one call per input (base64 in
// the 24573-byte pieces that fit its 32768-byte texts).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>

#include "ks/base64.h"
#include "ks/lzw.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time in nanoseconds of fn over rounds.
template <typename Fn>
double TimeNs(int rounds, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  return Median(t);
}

// Runs argv with stdin from inPath and stdout to /dev/null; false when it fails.
bool Run(const std::vector<std::string>& args, const std::string& inPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 2;  // compress exits 2 when it does not shrink
}

void WriteFile(const std::string& path, const void* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data, 1, n, f);
  std::fclose(f);
}

// A directory record: a few texts in fixed fields, the rest zero.
Bytes Record() {
  Bytes r(3716, 0);
  const char* fields[] = {"Sales",
                          "SALES",
                          "John Smith",
                          "[SMTP:john.smith@sales.example.com]",
                          "3F2504E04F8911D39A0C0305E82C3301.VCF",
                          "Marketing and Sales, Building 4"};
  for (int i = 0; i < 6; ++i) std::memcpy(r.data() + i * 600, fields[i], std::strlen(fields[i]));
  return r;
}

// About 1 MB of English-like text.
Bytes Text() {
  const char* words[] = {
      "the",    "mail", "server",   "postoffice", "mailbox", "message",       "queue",
      "of",     "and",  "delivery", "to",         "from",    "configuration", "provider",
      "remote", "a",    "is",       "for",        "with",    "domain",        "filter",
      "spam",   "user", "address",  "in",         "on",      "list"};
  std::mt19937 rng(5);
  std::string t;
  while (t.size() < 1 << 20) {
    t += words[rng() % (sizeof words / sizeof *words)];
    t += rng() % 12 == 0 ? ".\n" : " ";
  }
  t.resize(1 << 20);
  return Bytes(t.begin(), t.end());
}

struct Result {
  std::string name;
  double ours, theirs;  // ns per byte
};

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/ksbench-codec-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::vector<Result> results;

  const Bytes record = Record();
  WriteFile(dir + "/empty", "", 0);
  const double startup = TimeNs(21, [&] { Run({"true"}, dir + "/empty"); });
  std::printf("process start-up: %.0f us\n", startup / 1000);
  auto net = [&](double ns) { return std::max(ns - startup, 1.0); };
  const Bytes text = Text();
  struct Input {
    const char* label;
    const Bytes* bytes;
    int rounds, toolRounds;
  };
  for (const Input& in : {Input{"record", &record, 2001, 31}, Input{"1mb", &text, 31, 11}}) {
    const char* label = in.label;
    const Bytes& input = *in.bytes;
    const int rounds = in.rounds, toolRounds = in.toolRounds;
    const double n = static_cast<double>(input.size());
    Bytes codes(input.size() * 2);
    int codeBytes = 0;
    Bytes back(input.size());
    int backBytes = 0;
    double compress = TimeNs(rounds, [&] {
      LzwCompress(input.data(), static_cast<int>(input.size()), codes.data(), &codeBytes);
    });
    double decompress = TimeNs(rounds, [&] {
      LzwDecompress(codes.data(), codeBytes, back.data(), &backBytes,
                    static_cast<int>(back.size()));
    });
    if (backBytes != static_cast<int>(input.size()) || back != input) {
      std::printf("LZW round trip failed on %s\n", label);
      return 1;
    }

    const std::string raw = dir + "/" + label;
    WriteFile(raw, input.data(), input.size());
    const std::string z = raw + ".Z";
    std::string cmd = "compress -c < '" + raw + "' > '" + z + "'";
    if (std::system(cmd.c_str()) > 512) {
      std::printf("compress is not available\n");
      return 1;
    }
    double tool = TimeNs(toolRounds, [&] { Run({"compress", "-c"}, raw); });
    double untool = TimeNs(toolRounds, [&] { Run({"uncompress", "-c"}, z); });
    std::printf(
        "LZW %s (%zu bytes, %d code bytes): compress %.2f ns/byte, compress(1) %.2f ns/byte "
        "(%.2f without start-up); decompress %.2f ns/byte, uncompress(1) %.2f ns/byte (%.2f "
        "without start-up)\n",
        label, input.size(), codeBytes, compress / n, tool / n, net(tool) / n, decompress / n,
        untool / n, net(untool) / n);
    const bool whole = input.size() < 100000;
    results.push_back({std::string("lzw_compress_") + label + "_vs_compress", compress / n,
                       (whole ? tool : net(tool)) / n});
    results.push_back({std::string("lzw_decompress_") + label + "_vs_uncompress", decompress / n,
                       (whole ? untool : net(untool)) / n});
  }

  // base64 of 1 MB of record-like bytes, in the pieces the 32768-byte texts allow.
  Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); i += record.size())
    std::memcpy(data.data() + i, record.data(), std::min(record.size(), data.size() - i));
  constexpr size_t kPiece = 24573;
  std::vector<std::string> pieces;
  std::vector<char> textBuffer(kBase64TextLimit);
  std::string whole;
  for (size_t i = 0; i < data.size(); i += kPiece) {
    int c = Base64Encode(data.data() + i, std::min(kPiece, data.size() - i), textBuffer.data(),
                         kBase64TextLimit);
    pieces.emplace_back(textBuffer.data(), static_cast<size_t>(c));
    whole += pieces.back();
  }
  Bytes decoded(kBase64TextLimit);
  double encode = TimeNs(51, [&] {
    for (size_t i = 0; i < data.size(); i += kPiece)
      Base64Encode(data.data() + i, std::min(kPiece, data.size() - i), textBuffer.data(),
                   kBase64TextLimit);
  });
  double decode = TimeNs(51, [&] {
    for (const std::string& p : pieces) Base64Decode(p.c_str(), decoded.data(), kBase64TextLimit);
  });
  const std::string raw = dir + "/b64.bin", b64 = dir + "/b64.txt";
  WriteFile(raw, data.data(), data.size());
  WriteFile(b64, whole.data(), whole.size());
  double tool = TimeNs(21, [&] { Run({"base64", "-w0"}, raw); });
  double untool = TimeNs(21, [&] { Run({"base64", "-d"}, b64); });
  const double n = static_cast<double>(data.size());
  std::printf(
      "base64 1 MB: encode %.3f ns/byte, base64(1) %.3f ns/byte (%.3f without start-up); "
      "decode %.3f ns/byte, base64 -d %.3f ns/byte (%.3f without start-up)\n",
      encode / n, tool / n, net(tool) / n, decode / n, untool / n, net(untool) / n);
  results.push_back({"base64_encode_1mb_vs_coreutils", encode / n, net(tool) / n});
  results.push_back({"base64_decode_1mb_vs_coreutils", decode / n, net(untool) / n});

  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) std::printf("could not remove %s\n", dir.c_str());
  for (const Result& r : results)
    std::printf("ratio %s = %.2f (goal <= 1.0)\n", r.name.c_str(), r.ours / r.theirs);
  return 0;
}
