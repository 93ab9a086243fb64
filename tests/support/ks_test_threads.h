// Runs a test body on several threads at once.
#pragma once
#include <atomic>
#include <thread>
#include <vector>

namespace kstest {

// Runs body(thread, round) for rounds rounds on each of threads threads, all at
// once; the number of rounds for which body returned false.
template <typename Body>
int WrongRoundsOnThreads(int threads, int rounds, Body body) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int n = 0; n < rounds; ++n) {
        if (!body(t, n)) ++wrong;
      }
    });
  }
  for (std::thread& t : running) t.join();
  return wrong.load();
}

}  // namespace kstest
