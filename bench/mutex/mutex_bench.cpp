// Uncontended lock + unlock of a named mutex through the platform API (a
// robust, recursive, process-shared pthread mutex in shared memory) against a
// default pthread mutex. Rounds alternate; the medians count. It also times the
// primitive underneath, the same kind of robust mutex called directly: the floor
// the named mutex cannot go below, which shows what the platform layer adds.
//
// A second thread runs for the whole measurement, as in the servers that load
// the modules: glibc's mutexes skip their atomic operations in a process that
// has never started a thread, which would time the default mutex on a path no
// multi-threaded host ever takes.
// Prints the result last: ratio named_mutex_lock_unlock_vs_pthread = X.XX (goal <= 2.0)
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ksp/handle.h"

namespace {

constexpr int kIterations = 2000000;
constexpr int kRounds = 15;

template <typename F>
double NanosPerOp(F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) body();
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / kIterations;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Started before anything is timed, and kept until the end.
  std::promise<void> stop;
  std::thread idle([f = stop.get_future()]() mutable { f.wait(); });
  std::string ns = "ksbench" + std::to_string(getpid());
  setenv("KESTRUM_OBJECT_NAMESPACE", ns.c_str(), 1);
  ksp::Handle named = ksp::CreateMutex("benchMutex");
  if (!named) {
    std::fprintf(stderr, "bench_mutex: CreateMutex failed\n");
    return 1;
  }
  pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t robust;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&robust, &attr);

  std::vector<double> namedNs, rawNs, robustNs;
  for (int round = 0; round < kRounds; ++round) {
    namedNs.push_back(NanosPerOp([&] {
      ksp::WaitForSingleObject(named, ksp::kInfinite);
      ksp::ReleaseMutex(named);
    }));
    rawNs.push_back(NanosPerOp([&] {
      pthread_mutex_lock(&raw);
      pthread_mutex_unlock(&raw);
    }));
    robustNs.push_back(NanosPerOp([&] {
      pthread_mutex_lock(&robust);
      pthread_mutex_unlock(&robust);
    }));
  }
  ksp::CloseHandle(named);
  stop.set_value();
  idle.join();

  double n = Median(namedNs), r = Median(rawNs), b = Median(robustNs);
  std::printf("with a second thread running\n");
  std::printf("named mutex lock+unlock: %.2f ns\n", n);
  std::printf("primitive (robust recursive shared pthread mutex, called directly): %.2f ns\n", b);
  std::printf("pthread mutex lock+unlock: %.2f ns\n", r);
  std::printf("named mutex over its primitive: %.2f (+%.2f ns)\n", n / b, n - b);
  std::printf("primitive over pthread mutex: %.2f\n", b / r);
  std::printf("ratio named_mutex_lock_unlock_vs_pthread = %.2f (goal <= 2.0)\n", n / r);
  return 0;
}
