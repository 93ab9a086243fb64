// A forwarded local call (poprov's PostofficeGet, which looks potdprov's up by
// name and calls it) against calling potdprov's PostofficeGet directly: the
// overhead of the front-end per call, in microseconds.
#include <cstdio>
#include <vector>

#include "bench_setup.h"

using namespace benchpo;

int main() {
  Scratch scratch;
  Server server(scratch.dir + "/srv");
  server.WriteRegistry("Tab", "potdprov.dll");
  ksp::Module poprov = Load(server.app64 + "/poprov.so");
  ksp::Module potdprov = Load(server.app64 + "/potdprov.so");
  using RecordFn = int (*)(PostofficeRecord*);
  auto add = Proc<RecordFn>(potdprov, "PostofficeAdd");
  auto direct = Proc<RecordFn>(potdprov, "PostofficeGet");
  auto forwarded = Proc<RecordFn>(poprov, "PostofficeGet");
  for (int i = 0; i < 20; ++i) {
    PostofficeRecord r{};
    Put(r.Name, "Office" + std::to_string(i));
    Put(r.Account, "OFFICE" + std::to_string(i));
    r.Status = 1;
    add(&r);
  }
  auto timeCalls = [](RecordFn fn, int n) {
    PostofficeRecord r{};
    Put(r.Name, "Office10");
    double t0 = Now();
    for (int i = 0; i < n; ++i) {
      r.Account[0] = '\0';
      if (fn(&r) != 1) Die("lookup failed");
    }
    return (Now() - t0) / n;
  };
  const int kCalls = 2000;
  timeCalls(direct, 200);
  timeCalls(forwarded, 200);
  // Interleaved rounds; the smallest per-call time of each side.
  double bestDirect = 1e9, bestForwarded = 1e9;
  for (int round = 0; round < 15; ++round) {
    bestDirect = std::min(bestDirect, timeCalls(direct, kCalls));
    bestForwarded = std::min(bestForwarded, timeCalls(forwarded, kCalls));
  }
  double overheadUs = (bestForwarded - bestDirect) * 1e6;
  std::printf("potdprov PostofficeGet direct:   %.2f us per call\n", bestDirect * 1e6);
  std::printf("poprov PostofficeGet forwarded:  %.2f us per call\n", bestForwarded * 1e6);
  ksp::FreeLibrary(potdprov);
  ksp::FreeLibrary(poprov);
  std::printf("ratio poprov_forward_overhead_us = %.2f (goal < 2.0)\n", overheadUs < 0 ? 0.0 : overheadUs);
  return 0;
}
