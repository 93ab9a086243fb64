// A forwarded local call (poprov's PostofficeGet, which looks potdprov's up by
// name and calls it) against calling potdprov's PostofficeGet directly: the
// overhead of the front-end per call, in microseconds.
#include <algorithm>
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
  // Single calls, alternating between the two ways, each timed on its own; the
  // medians are robust against the other work of the machine.
  PostofficeRecord r{};
  Put(r.Name, "Office10");
  auto once = [&](RecordFn fn) {
    r.Account[0] = '\0';
    double t0 = Now();
    if (fn(&r) != 1) Die("lookup failed");
    return Now() - t0;
  };
  const int kCalls = 20000;
  std::vector<double> direct_t, forwarded_t;
  for (int i = 0; i < 500; ++i) once(i % 2 ? direct : forwarded);
  for (int i = 0; i < kCalls; ++i) {
    direct_t.push_back(once(direct));
    forwarded_t.push_back(once(forwarded));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double bestDirect = median(direct_t), bestForwarded = median(forwarded_t);
  double overheadUs = (bestForwarded - bestDirect) * 1e6;
  std::printf("potdprov PostofficeGet direct:   %.2f us per call (median)\n", bestDirect * 1e6);
  std::printf("poprov PostofficeGet forwarded:  %.2f us per call (median)\n", bestForwarded * 1e6);
  ksp::FreeLibrary(potdprov);
  ksp::FreeLibrary(poprov);
  std::printf("ratio poprov_forward_overhead_us = %.2f (goal < 1.0)\n",
              overheadUs < 0 ? 0.0 : overheadUs);
  return 0;
}
