// Postoffice and mailbox adds through poprov on podbprov, as mail servers make
// them: two servers writing at once, each with 8 threads and a connection per
// operation ("Connection Mode" 1, pooled by unixODBC), each server's DSN on its
// own node of a two-node Galera cluster (with its arbitrator, as a cluster
// runs), against the same two servers (16 threads) on one single MariaDB
// server. Rounds alternate between the two sides, so that a change of the
// machine's load falls on both alike. Prints adds per second and per-call
// latency percentiles of every round and of all rounds together, the rounds'
// ratios cluster / single with 8 threads per server, their spread and their
// median (goal: at least 0.7), with 7 rounds or more, up to 15 while the
// median's 90 % interval still holds the goal; then the same with one thread
// per server (3 rounds), for comparison (each server then waits for every
// write's round trip to the other node, which is the cluster's cost of one
// write).
//
//   bench_cluster [ADDS_PER_SERVER]     (default 800 postoffices + 800 mailboxes)
//
// Each server is a worker process of this program with its own registry, event
// log and folders, loading poprov through the platform loader. Every add makes
// about a dozen folders and files (the postoffice's and the mailbox's), some
// 600,000 in a whole run: on a disk their removal alone took about 25 minutes
// on a busy machine, so the workers' folders live on a memory file system
// (/dev/shm, where there is one) and each round's go as soon as it is
// measured. The databases, what is compared, stay where the servers keep them.
// Output is line-buffered: each result is in a file as soon as it is printed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/records_postoffice.h"
#include "ks_test_db.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
constexpr char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
  std::exit(1);
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::fill(field, field + N, '\0');
  std::copy_n(text.data(), std::min(text.size(), N - 1), field);
}

void Set(const std::string& key, const char* name, const std::string& value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64)
      .SetString(name, value);
}
void SetDword(const std::string& key, const char* name, uint32_t value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64)
      .SetDword(name, value);
}

// A worker: one server in its own environment (set by the parent), whose
// threads together add count postoffices and one mailbox in each. Writes to
// out the first call's start and the last call's end (seconds of the
// machine's monotonic clock), then per-call latencies (seconds), one a line.
int Worker(const std::string& dir, const std::string& dsn, const std::string& prefix, int count,
           int threads, const std::string& out) {
  const char* user = std::getenv("KS_TEST_DB_USER");
  const char* password = std::getenv("KS_TEST_DB_PASSWORD");
  if (!user || !password) Die("worker without database credentials");
  const std::string family = std::string(kRoot) + "\\Connectors\\SF\\Providers\\Configuration";
  fs::create_directories(dir + "/mail");
  fs::create_directories(dir + "/config/POSTOFFICES");
  std::ofstream(dir + "/config/POSTOFFICES/DEFAULT.KSD") << "From: postmaster\r\n\r\nWelcome.\r\n";
  Set(kRoot, "Application Directory", std::string(KS_BUILD_DIR) + "/lib");
  Set(kRoot, "Configuration Directory", dir + "/config");
  Set(std::string(kRoot) + "\\CONNECTORS\\SF", "Mail Root Directory", dir + "/mail");
  SetDword(std::string(kRoot) + "\\Providers", "Connection Mode", 1);
  Set(family, "Current Provider", "MySQL");
  Set(family + "\\MySQL", "Provider DLL", "podbprov.dll");
  Set(family + "\\MySQL", "DSN", dsn);
  SetDword(family + "\\MySQL", "Trusted Connection", 0);
  Set(family + "\\MySQL", "UserName", user);
  Set(family + "\\MySQL", "Password", password);

  ksp::Module m = ksp::LoadLibrary(std::string(KS_BUILD_DIR) + "/lib64/poprov.so");
  if (!m) Die("cannot load poprov");
  using PoAdd = int (*)(PostofficeRecord*);
  using MbAdd = int (*)(MailboxRecord*);
  auto poAdd = reinterpret_cast<PoAdd>(ksp::GetProcAddress(m, "PostofficeAdd"));
  auto mbAdd = reinterpret_cast<MbAdd>(ksp::GetProcAddress(m, "MailboxAdd"));
  if (!poAdd || !mbAdd) Die("poprov lacks its exports");
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> workers;
  const double start = Now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        const std::string a = prefix + "_" + std::to_string(i);
        PostofficeRecord po{};
        Put(po.Name, a);
        Put(po.Account, a);
        po.Status = 1;
        double t0 = Now();
        if (poAdd(&po) != 1) Die("PostofficeAdd " + a + " failed");
        lat[t].push_back(Now() - t0);
        MailboxRecord mb{};
        Put(mb.Postoffice, a);
        Put(mb.Mailbox, "m");
        mb.Status = 1;
        mb.SizeLimit = 100;
        t0 = Now();
        if (mbAdd(&mb) != 1) Die("MailboxAdd " + a + " failed");
        lat[t].push_back(Now() - t0);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double end = Now();
  std::ofstream o(out);
  o.precision(17);
  o << start << "\n" << end << "\n";
  for (const auto& each : lat)
    for (double v : each) o << v << "\n";
  return 0;
}

struct Outcome {
  double perSecond = 0;
  std::vector<double> latencies;
};

// Two workers at once, worker k on dsns[k] in its own environment.
Outcome RunPair(const std::string& self, const std::string& dir, const kstest::db::Settings& odbc,
                const std::string dsns[2], int count, int threads, const std::string& round) {
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    const std::string w = dir + "/server" + std::to_string(k);
    fs::create_directories(w);
    pids[k] = fork();
    if (pids[k] == 0) {
      setenv("KESTRUM_REGISTRY", (w + "/hklm.db").c_str(), 1);
      ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
      setenv("KESTRUM_USER_REGISTRY", (w + "/hkcu.db").c_str(), 1);
      setenv("KESTRUM_EVENT_LOG", (w + "/events.log").c_str(), 1);
      setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
      setenv("KESTRUM_OBJECT_NAMESPACE", ("benchcl" + std::to_string(getpid())).c_str(), 1);
      setenv("ODBCSYSINI", odbc.odbcSysIni.c_str(), 1);
      // Pooled, as a server with a connection per operation runs.
      setenv("ODBCINSTINI", "odbcinst-pooled.ini", 1);
      setenv("ODBCINI", odbc.odbcIni.c_str(), 1);
      setenv("KS_TEST_DB_USER", odbc.user.c_str(), 1);
      setenv("KS_TEST_DB_PASSWORD", odbc.password.c_str(), 1);
      execl(self.c_str(), self.c_str(), "--worker", w.c_str(), dsns[k].c_str(),
            ((k ? "B" : "A") + round).c_str(), std::to_string(count).c_str(),
            std::to_string(threads).c_str(), (w + "/latency").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a worker failed");
  }
  // From the first call of either server to the last call of either.
  Outcome o;
  double start = 0, end = 0;
  for (int k = 0; k < 2; ++k) {
    std::ifstream in(dir + "/server" + std::to_string(k) + "/latency");
    double first = 0, last = 0;
    if (!(in >> first >> last)) Die("a worker left no times");
    start = k == 0 ? first : std::min(start, first);
    end = std::max(end, last);
    for (double v; in >> v;) o.latencies.push_back(v);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  o.perSecond = 4.0 * count / (end - start);
  std::sort(o.latencies.begin(), o.latencies.end());
  return o;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))] * 1e3;
}

void Report(const std::string& name, const Outcome& o) {
  std::printf("%-16s %8.0f adds/s   latency ms p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
              name.c_str(), o.perSecond, Percentile(o.latencies, 0.50),
              Percentile(o.latencies, 0.90), Percentile(o.latencies, 0.99),
              Percentile(o.latencies, 1.0));
}

// Several rounds together: the mean of their adds per second, and all their
// latencies.
Outcome Merge(const std::vector<Outcome>& rounds) {
  Outcome all;
  for (const Outcome& o : rounds) {
    all.perSecond += o.perSecond / static_cast<double>(rounds.size());
    all.latencies.insert(all.latencies.end(), o.latencies.begin(), o.latencies.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  return all;
}

// The rounds' ratios, sorted: their median and an interval that holds the
// true median with at least 90 % confidence whatever the ratios' spread (the
// order statistics k and n + 1 - k, k the largest with P(Bin(n, 1/2) < k) at
// most 5 %); empty (low > high) for fewer than 5 rounds.
struct Spread {
  double median = 0, low = 1, high = 0;
};
Spread SpreadOf(const std::vector<double>& sorted) {
  Spread s;
  const size_t n = sorted.size();
  s.median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  double below = 0, choose = 1;  // P(Bin(n, 1/2) < k), C(n, k)
  size_t k = 0;
  while (k < n / 2) {
    const double next = below + choose / std::pow(2.0, static_cast<double>(n));
    if (next > 0.05) break;
    below = next;
    choose = choose * static_cast<double>(n - k) / static_cast<double>(k + 1);
    ++k;
  }
  if (k > 0) {
    s.low = sorted[k - 1];
    s.high = sorted[n - k];
  }
  return s;
}

// Alternating rounds of both sides with the given threads per server: the
// rounds' ratios cluster / single. At least minRounds rounds; while the
// median's interval still holds the goal, more, up to maxRounds, so that a
// result on either side of the goal is not the noise of a few rounds.
Spread Compare(const std::string& self, const std::string& scratch, const kstest::db::Settings& one,
               const kstest::db::GaleraCluster& cluster, int count, int threads, int minRounds,
               int maxRounds, double goal) {
  const std::string singleDsn[2] = {one.dsn, one.dsn};
  const std::string nodes[2] = {cluster.node(1).dsn, cluster.node(2).dsn};
  std::vector<Outcome> ones, twos;
  std::vector<double> ratios;
  std::printf("%d thread(s) per server, 2 servers x %d + %d adds, %d to %d rounds a side\n",
              threads, count, count, minRounds, maxRounds);
  Spread spread;
  for (int run = 0; run < maxRounds; ++run) {
    const std::string round = std::to_string(threads) + "t" + std::to_string(run);
    auto singleRound = [&] {
      ones.push_back(
          RunPair(self, scratch + "/single" + round, one, singleDsn, count, threads, round));
    };
    auto clusterRound = [&] {
      twos.push_back(RunPair(self, scratch + "/galera" + round, cluster.node(1), nodes, count,
                             threads, round));
    };
    if (run % 2 == 0) {
      singleRound();
      clusterRound();
    } else {
      clusterRound();
      singleRound();
    }
    Report("single node " + std::to_string(run), ones.back());
    Report("galera 2 " + std::to_string(run), twos.back());
    ratios.push_back(twos.back().perSecond / ones.back().perSecond);
    std::printf("round %d: ratio %.2f\n", run, ratios.back());
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    spread = SpreadOf(sorted);
    const bool settled = spread.low <= spread.high && (spread.low > goal || spread.high < goal);
    if (run + 1 >= minRounds && settled) break;
  }
  Report("single node all", Merge(ones));
  Report("galera 2 all", Merge(twos));
  std::sort(ratios.begin(), ratios.end());
  std::printf("%zu rounds, ratios", ratios.size());
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("\nspread: min %.2f, max %.2f, median %.2f", ratios.front(), ratios.back(),
              spread.median);
  if (spread.low <= spread.high)
    std::printf(", the median lies in %.2f-%.2f (90 %% confidence)", spread.low, spread.high);
  std::printf("\n");
  return spread;
}

// The workers' folder: on /dev/shm when it can be had, else in the scratch
// folder of the run.
struct WorkerFolder {
  explicit WorkerFolder(const kstest::TestEnv& env) {
    std::string tmpl = "/dev/shm/ks-bench-cluster-XXXXXX";
    if (mkdtemp(tmpl.data())) {
      path = tmpl;
      owned = true;
    } else {
      path = env.path("workers");
    }
  }
  ~WorkerFolder() {
    std::error_code ec;
    if (owned) fs::remove_all(path, ec);
  }
  std::string path;
  bool owned = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--worker")
    return Worker(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]), argv[7]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = argc > 1 ? std::atoi(argv[1]) : 800;
  const std::string self = fs::canonical("/proc/self/exe").string();
  kstest::TestEnv env;
  // Static: removed also when Die ends the run.
  static const WorkerFolder workers(env);

  // The single node: a private server, both servers on one DSN; the cluster:
  // one DSN per node.
  kstest::db::PrivateServer single(env);
  if (!single.ok()) Die("the single MariaDB server did not start");
  kstest::db::GaleraCluster cluster;
  if (!cluster.ok()) Die(cluster.error());

  std::printf(
      "postoffice and mailbox adds through poprov on podbprov, a connection per operation\n");
  constexpr double kGoal = 0.7;
  const Spread many =
      Compare(self, workers.path, single.settings(), cluster, count, 8, 7, 15, kGoal);
  const Spread alone =
      Compare(self, workers.path, single.settings(), cluster, count / 4, 1, 3, 3, 0);
  std::printf("one thread per server: galera_adds_vs_single_node = %.2f (for comparison)\n",
              alone.median);
  if (many.low <= many.high && many.low <= kGoal && kGoal <= many.high)
    std::printf("the goal lies within the median's interval after the last round: a close call\n");
  std::printf("ratio galera_adds_vs_single_node = %.2f (goal >= %.1f)\n", many.median, kGoal);
  return 0;
}
