// A writer process for the table tests: loads potdprov.so through the platform
// loader and adds postoffices "PREFIX-T-N" (account the same) on THREADS
// threads, COUNT each (0: until killed). Prints "added NAME" after every add
// that returned 1, so a test knows which adds were confirmed.
//
//   tab_writer MODULE PREFIX COUNT THREADS
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "potdprov_testapi.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tab_writer MODULE PREFIX COUNT THREADS\n");
    return 2;
  }
  potdprov_test::Api api;
  if (!api.Load(argv[1])) {
    std::fprintf(stderr, "tab_writer: cannot load %s\n", argv[1]);
    return 2;
  }
  const std::string prefix = argv[2];
  const long count = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  std::mutex outMu;
  int failures = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = 0; count == 0 || i < count; ++i) {
        const std::string name = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
        auto rec = potdprov_test::Po(name, static_cast<int32_t>(i), name);
        const int r = api.PostofficeAdd(&rec);
        std::lock_guard<std::mutex> lock(outMu);
        if (r == 1) {
          std::printf("added %s\n", name.c_str());
          std::fflush(stdout);
        } else {
          ++failures;
          std::printf("failed %s\n", name.c_str());
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  api.Free();
  return failures == 0 ? 0 : 1;
}
