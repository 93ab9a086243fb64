// Cost of a settings read: Key::Open + GetDword on an unchanged hive, against a
// lookup of the same key path in a std::unordered_map<std::string, uint32_t>
// (and, for reference, reading 4 bytes from a file kept open).
//
// Runs in a private temporary folder (its own hive). Prints the per-read times
// and, last, the ratio line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "ksp/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// One timed round of fn; *best keeps the fastest per-operation time seen.
template <typename Fn>
void Round(int iterations, double* best, Fn fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  auto t1 = Clock::now();
  *best = std::min(*best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/ksbench-registry-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("KESTRUM_REGISTRY", (dir + "/hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  setenv("KESTRUM_USER_REGISTRY", (dir + "/hkcu.db").c_str(), 1);

  using namespace ksp::reg;
  const char* kPath = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\\Postoffice";
  const char* kPath32 = "SOFTWARE\\Kestrum\\Kestrum\\Providers\\Postoffice";
  Key k = Key::Create(Hive::kLocalMachine, kPath, Flavour::k64);
  if (!k || k.SetDword("Block Timeout", 30) != 0) {
    std::fprintf(stderr, "cannot prepare the hive in %s\n", dir.c_str());
    return 1;
  }
  std::string file = dir + "/value.bin";
  {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    uint32_t v = 30;
    if (fd < 0 || write(fd, &v, 4) != 4) return 1;
    close(fd);
  }
  int fd = open(file.c_str(), O_RDONLY);

  volatile uint32_t sink = 0;
  std::unordered_map<std::string, uint32_t> map;
  for (int i = 0; i < 64; ++i) map.emplace(std::string(kPath) + "\\Other" + std::to_string(i), i);
  const std::string full = std::string(kPath) + "\\Block Timeout";
  map.emplace(full, 30);

  // The three are timed in alternating rounds, so that a machine busy with
  // other work slows them alike; the best round of each counts.
  const int kIterations = 200000, kRounds = 11;
  double reg = 1e300, reg32 = 1e300, floor = 1e300, mapNs = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    Round(kIterations, &reg, [&] {
      uint32_t v = 0;
      Key::Open(Hive::kLocalMachine, kPath, Flavour::k64).GetDword("Block Timeout", &v);
      sink = v;
    });
    // The same key as a 32-bit caller names it (redirected into Wow6432Node).
    Round(kIterations, &reg32, [&] {
      uint32_t v = 0;
      Key::Open(Hive::kLocalMachine, kPath32, Flavour::k32).GetDword("Block Timeout", &v);
      sink = v;
    });
    Round(kIterations, &floor, [&] {
      uint32_t v = 0;
      if (pread(fd, &v, 4, 0) == 4) sink = v;
    });
    Round(kIterations * 5, &mapNs, [&] {
      auto it = map.find(full);
      sink = it == map.end() ? 0 : it->second;
    });
  }
  close(fd);
  (void)sink;
  std::filesystem::remove_all(dir);

  std::printf("registry Key::Open+GetDword: %.1f ns/read\n", reg);
  std::printf("registry Key::Open+GetDword, 32-bit caller (redirected): %.1f ns/read\n", reg32);
  std::printf("pread of 4 bytes (fd kept open): %.1f ns/read\n", floor);
  std::printf("unordered_map<string, uint32_t> lookup of the key path: %.1f ns/lookup\n", mapNs);
  std::printf("ratio registry_dword_read_vs_pread = %.2f (goal <= 5.0)\n", reg / floor);
  std::printf("ratio registry_dword_read_vs_map = %.2f (goal <= 4.0)\n", reg / mapNs);
  return 0;
}
