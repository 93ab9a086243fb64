// A writer process for the filter table tests: loads filtertdprov.so through
// the platform loader and adds filters "PREFIX-T-N" (id and criteria id the
// same) to the filter table of postoffice PO on THREADS threads, COUNT each.
// Prints "added NAME" after every add that returned 1.
//
//   filter_writer MODULE PO PREFIX COUNT THREADS
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filtertdprov_testapi.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: filter_writer MODULE PO PREFIX COUNT THREADS\n");
    return 2;
  }
  filtertdprov_test::Api api;
  if (!api.Load(argv[1])) {
    std::fprintf(stderr, "filter_writer: cannot load %s\n", argv[1]);
    return 2;
  }
  const std::string po = argv[2];
  const std::string prefix = argv[3];
  const long count = std::atol(argv[4]);
  const int threads = std::atoi(argv[5]);
  std::mutex outMu;
  int failures = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = 0; i < count; ++i) {
        const std::string name = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
        auto rec = filtertdprov_test::Filter({po, ""}, name, static_cast<int32_t>(i), name);
        const int r = api.filter.Add(&rec);
        std::lock_guard<std::mutex> lock(outMu);
        if (r != 1) ++failures;
        std::printf("%s %s\n", r == 1 ? "added" : "failed", name.c_str());
        std::fflush(stdout);
      }
    });
  }
  for (auto& th : pool) th.join();
  api.Free();
  return failures == 0 ? 0 : 1;
}
