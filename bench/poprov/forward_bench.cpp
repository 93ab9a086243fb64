// The front-end's own cost of a forwarded local call: poprov's PostofficeGet
// (prologue, export guard, remote-host check, provider look-up by name) calling
// a provider whose PostofficeGet returns at once, against calling that
// provider's PostofficeGet directly. Both sides do no other work, so the
// difference is the forwarding itself and not the noise of a table read.
//
// Paired runs: each round times a batch of direct calls and a batch of
// forwarded calls back to back (the order alternating between rounds) and
// keeps their difference per call; the result is the median of those
// differences, in microseconds.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_setup.h"

using namespace benchpo;

namespace {

using RecordFn = int (*)(PostofficeRecord*);

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Seconds per call of a batch of n calls of fn.
double Batch(RecordFn fn, PostofficeRecord* r, int n) {
  const double t0 = Now();
  for (int i = 0; i < n; ++i) {
    if (fn(r) != 1) Die("call failed");
  }
  return (Now() - t0) / n;
}

}  // namespace

int main() {
  Scratch scratch;
  Server server(scratch.dir + "/srv");
  const fs::path instant = fs::path(KS_BUILD_DIR) / "bench/instantprov.so";
  if (!fs::exists(instant)) Die("build " + instant.string() + " first");
  fs::create_symlink(instant, fs::path(server.app64) / "instantprov.so");
  server.WriteRegistry("Instant", "instantprov.dll");
  ksp::Module poprov = Load(server.app64 + "/poprov.so");
  ksp::Module provider = Load(server.app64 + "/instantprov.so");
  auto direct = Proc<RecordFn>(provider, "PostofficeGet");
  auto forwarded = Proc<RecordFn>(poprov, "PostofficeGet");

  PostofficeRecord r{};
  Put(r.Name, "Office10");
  constexpr int kRounds = 401;
  constexpr int kCallsPerBatch = 2000;
  Batch(forwarded, &r, 20 * kCallsPerBatch);  // warm: provider loaded, caches filled
  Batch(direct, &r, 20 * kCallsPerBatch);
  std::vector<double> directUs, forwardedUs, overheadUs;
  for (int round = 0; round < kRounds; ++round) {
    double d, f;
    if (round % 2) {
      d = Batch(direct, &r, kCallsPerBatch);
      f = Batch(forwarded, &r, kCallsPerBatch);
    } else {
      f = Batch(forwarded, &r, kCallsPerBatch);
      d = Batch(direct, &r, kCallsPerBatch);
    }
    directUs.push_back(d * 1e6);
    forwardedUs.push_back(f * 1e6);
    overheadUs.push_back((f - d) * 1e6);
  }
  std::vector<double> sorted = overheadUs;
  std::sort(sorted.begin(), sorted.end());
  std::printf("provider PostofficeGet direct:    %.3f us per call (median of %d batches)\n",
              Median(directUs), kRounds);
  std::printf("poprov PostofficeGet forwarded:   %.3f us per call (median of %d batches)\n",
              Median(forwardedUs), kRounds);
  std::printf("forwarding overhead per pair:     %.3f us median, %.3f-%.3f us (10th-90th)\n",
              Median(overheadUs), sorted[sorted.size() / 10], sorted[sorted.size() * 9 / 10]);
  ksp::FreeLibrary(provider);
  ksp::FreeLibrary(poprov);
  const double overhead = Median(overheadUs);
  std::printf("ratio poprov_forward_overhead_us = %.2f (goal < 1.0)\n",
              overhead < 0 ? 0.0 : overhead);
  return 0;
}
