// bayesflt_host: plays the mail transfer agent for the spam filter's tests and
// benchmarks. Loads bayesflt.so through the platform loader, initialises it,
// sends one request per message file on N threads (like the MTA's queue
// workers), cleans it up and frees it.
//
//   bayesflt_host [options] [MESSAGE...]
//     --module PATH     the filter (default: ../lib64/bayesflt.so beside this program)
//     --init REQUEST    the KS_Initialize request (default: no request text)
//     --list FILE       more message paths, one per line
//     --threads N       worker threads (default 1)
//     --repeat N        send the whole list N times (default 1)
//     --seconds S       instead: keep sending the list until S seconds have passed
//     --action TEXT     add <ACTION>TEXT</ACTION> to every request
//     --cmdfile PATH    add <CMDFILE>PATH</CMDFILE> to every request
//     --results FILE    write "path TAB result" per message, in list order
//     --hold-mutex      after initialising, take the filter's named update mutex,
//                       write "HOLDING" to standard error and wait to be killed
//     --stats           write "messages N seconds S per_second R" to standard error
//     --no-cleanup      do not call KS_CleanUp
//
// The filter's own console texts go to standard output; the host writes only
// to standard error and to the results file. Exit status 0, or 2 for a usage or
// loading error.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ksp/error.h"
#include "ksp/handle.h"
#include "ksp/loader.h"

namespace {

using InitializeFn = int (*)(const char*, void*, void*, void*);
using ExecuteFn = int (*)(const char*, int, char*, int*);
using CleanUpFn = int (*)(void*, int, void*, void*);

struct Options {
  std::string module;
  std::string init;
  bool haveInit = false;
  std::vector<std::string> files;
  int threads = 1;
  int repeat = 1;
  double seconds = 0;
  std::string action;
  std::string cmdfile;
  std::string results;
  bool holdMutex = false;
  bool stats = false;
  bool cleanup = true;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "bayesflt_host: %s\n", why);
  std::exit(2);
}

std::string DefaultModule() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "bayesflt.so";
  std::string dir(self, static_cast<size_t>(n));
  dir.resize(dir.rfind('/'));
  return dir + "/../lib64/bayesflt.so";
}

Options Parse(int argc, char** argv) {
  Options o;
  o.module = DefaultModule();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--module") {
      o.module = next();
    } else if (a == "--init") {
      o.init = next();
      o.haveInit = true;
    } else if (a == "--list") {
      std::ifstream in(next());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) o.files.push_back(line);
      }
    } else if (a == "--threads") {
      o.threads = std::atoi(next().c_str());
    } else if (a == "--repeat") {
      o.repeat = std::atoi(next().c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--action") {
      o.action = next();
    } else if (a == "--cmdfile") {
      o.cmdfile = next();
    } else if (a == "--results") {
      o.results = next();
    } else if (a == "--hold-mutex") {
      o.holdMutex = true;
    } else if (a == "--stats") {
      o.stats = true;
    } else if (a == "--no-cleanup") {
      o.cleanup = false;
    } else if (a.rfind("--", 0) == 0) {
      Usage(("unknown option " + a).c_str());
    } else {
      o.files.push_back(a);
    }
  }
  if (o.threads < 1 || o.repeat < 1) Usage("--threads and --repeat need a positive number");
  return o;
}

std::string Request(const Options& o, const std::string& path) {
  std::string r = "<FILENAME>" + path + "</FILENAME>";
  if (!o.action.empty()) r += "<ACTION>" + o.action + "</ACTION>";
  if (!o.cmdfile.empty()) r += "<CMDFILE>" + o.cmdfile + "</CMDFILE>";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ksp::Module module = ksp::LoadLibrary(o.module);
  if (module == nullptr) {
    std::fprintf(stderr, "bayesflt_host: cannot load %s (error %u) %s\n", o.module.c_str(),
                 ksp::GetLastError(), ksp::LoadErrorDetail().c_str());
    return 2;
  }
  auto init = reinterpret_cast<InitializeFn>(ksp::GetProcAddress(module, "KS_Initialize"));
  auto execute = reinterpret_cast<ExecuteFn>(ksp::GetProcAddress(module, "KS_Execute"));
  auto cleanup = reinterpret_cast<CleanUpFn>(ksp::GetProcAddress(module, "KS_CleanUp"));
  if (!init || !execute || !cleanup) {
    std::fprintf(stderr, "bayesflt_host: %s lacks an export\n", o.module.c_str());
    return 2;
  }
  if (o.haveInit) init(o.init.c_str(), nullptr, nullptr, nullptr);

  if (o.holdMutex) {
    ksp::Handle m = ksp::CreateMutex("bayesfltUpdate", false);
    if (m == nullptr || ksp::WaitForSingleObject(m, ksp::kInfinite) == ksp::WaitResult::kFailed) {
      std::fprintf(stderr, "bayesflt_host: cannot take the update mutex\n");
      return 2;
    }
    std::fprintf(stderr, "HOLDING\n");
    std::fflush(stderr);
    for (;;) pause();
  }

  std::vector<std::string> requests;
  requests.reserve(o.files.size());
  for (const std::string& f : o.files) requests.push_back(Request(o, f));
  std::vector<std::string> results(o.files.size());

  // Workers take the next message from a shared counter, as queue workers do.
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  const size_t total = o.seconds > 0 ? SIZE_MAX : requests.size() * static_cast<size_t>(o.repeat);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  auto work = [&] {
    char result[1024];
    for (;;) {
      if (requests.empty()) return;
      if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) return;
      const size_t k = next.fetch_add(1);
      if (k >= total) return;
      const size_t i = k % requests.size();
      std::strcpy(result, "(unchanged)");
      int length = -1;
      execute(requests[i].c_str(), 0, result, &length);
      if (k / requests.size() == 0) results[i] = result;
      done.fetch_add(1);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (o.cleanup) cleanup(nullptr, 0, nullptr, nullptr);
  std::fflush(stdout);
  if (!o.results.empty()) {
    std::ofstream out(o.results, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < o.files.size(); ++i) out << o.files[i] << '\t' << results[i] << '\n';
  }
  if (o.stats) {
    const size_t n = done.load();
    std::fprintf(stderr, "messages %zu seconds %.6f per_second %.1f\n", n, seconds,
                 seconds > 0 ? static_cast<double>(n) / seconds : 0.0);
  }
  ksp::FreeLibrary(module);
  return 0;
}
