// Uncontended lock + unlock of a named mutex through the platform API (a
// robust, recursive, process-shared pthread mutex in shared memory) against a
// default pthread mutex. Rounds alternate; the medians count. For reference it
// also times the same kind of robust mutex called directly, which shows what
// the platform layer itself adds.
// Prints the result last: ratio named_mutex_lock_unlock_vs_pthread = X.XX (goal <= 2.0)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  shm_unlink(("/" + ns + "-mtx-benchMutex").c_str());

  double n = Median(namedNs), r = Median(rawNs), b = Median(robustNs);
  std::printf("named mutex lock+unlock: %.2f ns\n", n);
  std::printf("pthread mutex lock+unlock: %.2f ns\n", r);
  std::printf("robust recursive shared pthread mutex, called directly: %.2f ns (%.2fx pthread)\n",
              b, b / r);
  std::printf("ratio named_mutex_lock_unlock_vs_pthread = %.2f (goal <= 2.0)\n", n / r);
  return 0;
}
