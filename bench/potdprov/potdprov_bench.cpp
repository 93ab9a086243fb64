// potdprov on postoffice tables of 100, 10,000 and 100,000 lines: an add, an
// edit and a lookup, each against the floor of the same work on the same file
// (a copy, flush and move made by this process for a change, grep for a
// lookup), and the growth of each with the table size; a group removed with its member
// table from a group table of 100 lines, and a filter removed with its task
// and criteria tables from a filter table of 100 lines (filtertdprov, the
// same library path), each against the floor of a change of a table of that
// size; then four writer processes adding to one table at once (adds per
// second, every line there once).
//
//   bench_potdprov                        every case; one ratio line each, the summary last
//   bench_potdprov add|edit|get|remove|filterremove N
//                                         one case; its ratio line last
//   bench_potdprov removes N K            K series of N group and of N filter
//                                         removes: the median of each series
//   bench_potdprov writers                the four writers; its ratio line last
//
// Runs in a private temporary folder with its own registry. The module is
// taken from the build tree (KS_BUILD_DIR, or the folder above this program).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filtertdprov_testapi.h"
#include "potdprov_testapi.h"
#include "ksp/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace potdprov_test;

std::string g_self;
std::string g_dir;
std::string g_module;
filtertdprov_test::Api g_filters{};

double Millis(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t Spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Run(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Name(int i) { return "Postoffice" + std::to_string(i); }

std::string TablePath() { return g_dir + "/POSTOFFICE.TAB"; }

void MakeTable(int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) {
    if (i) bytes += "\r\n";
    bytes += Name(i) + "\t1\t" + "ACCOUNT" + std::to_string(i);
  }
  for (const char* ext : {"SAV", "OLD", "TMP", "BLK"}) fs::remove(g_dir + "/POSTOFFICE." + ext);
  std::ofstream(TablePath(), std::ios::binary | std::ios::trunc) << bytes;
}

// The floor of a change, done in this process with plain system calls: copy
// the table into a new file beside it, flush the copy to disk, move it over
// the table. (Starting cp, sync and mv would cost far more than the work, and
// vary with the machine's load.)
double ChangeFloor() {
  const std::string tab = TablePath();
  const std::string tmp = g_dir + "/floor.tmp";
  const auto t0 = Clock::now();
  const int in = open(tab.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  static char buf[1 << 16];
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  ok = ok && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0) ok = close(out) == 0 && ok;
  ok = ok && rename(tmp.c_str(), tab.c_str()) == 0;
  const double ms = Millis(t0, Clock::now());
  if (!ok) std::fprintf(stderr, "floor change failed: %s\n", std::strerror(errno));
  return ms;
}

double LookupFloor(const std::string& line) {
  const auto t0 = Clock::now();
  Run({"grep", "-F", "-q", "--", line, TablePath()});
  return Millis(t0, Clock::now());
}

struct Result {
  double ms;
  double floorMs;
};

// A group table of lines groups in the postoffice Postoffice0.
void MakeGroupTable(int lines) {
  const std::string folder = g_dir + "/POSTOFFICES/Postoffice0";
  fs::remove_all(folder);
  fs::create_directories(folder + "/GROUPS");
  std::string bytes;
  for (int i = 0; i < lines; ++i) {
    if (i) bytes += "\r\n";
    bytes += "group" + std::to_string(i) + "@x\t\tGROUP" + std::to_string(i) + "\t0";
  }
  std::ofstream(folder + "/GROUP.TAB", std::ios::binary | std::ios::trunc) << bytes;
}

// A filter table of lines filters in the postoffice Postoffice0, made by the
// module itself.
void MakeFilterTable(int lines) {
  fs::remove_all(g_dir + "/POSTOFFICES/Postoffice0");
  fs::create_directories(g_dir + "/POSTOFFICES/Postoffice0");
  for (int i = 0; i < lines; ++i) {
    auto filter = filtertdprov_test::Filter({"Postoffice0", ""}, "F" + std::to_string(i), 1,
                                            "C" + std::to_string(i));
    if (g_filters.filter.Add(&filter) != 1) std::fprintf(stderr, "filter setup failed\n");
  }
}

// One group with one member, added and then removed by its name: the group
// table changes and the member table goes. The remove's time.
double RemoveGroup(Api& api, const std::string& name) {
  auto group = Gr("Postoffice0", name + "@x", "", name);
  auto member = Gm("Postoffice0", name, "member@x");
  if (api.GroupAdd(&group) != 1 || api.GroupMemberAdd(&member) != 1) {
    std::fprintf(stderr, "remove setup failed\n");
  }
  auto match = Gr("Postoffice0", "", "", name);
  const auto t0 = Clock::now();
  const int ok = api.GroupRemove(&match);
  const double ms = Millis(t0, Clock::now());
  if (ok != 1 || fs::exists(g_dir + "/POSTOFFICES/Postoffice0/GROUPS/" + name + ".TAB")) {
    std::fprintf(stderr, "remove failed\n");
  }
  return ms;
}

// One filter with a task and a criteria line, added and then removed by its
// id: the filter table changes and both tables go. The remove's time.
double RemoveFilter(const std::string& id) {
  const filtertdprov_test::Where where{"Postoffice0", ""};
  auto filter = filtertdprov_test::Filter(where, id, 1, id);
  auto task = filtertdprov_test::Task(where, id, 2, "task");
  auto criteria = filtertdprov_test::Criteria(where, id, 2, "criteria");
  if (g_filters.filter.Add(&filter) != 1 || g_filters.task.Add(&task) != 1 ||
      g_filters.criteria.Add(&criteria) != 1) {
    std::fprintf(stderr, "filterremove setup failed\n");
  }
  auto match = filtertdprov_test::Filter(where, id, -1);
  const auto t0 = Clock::now();
  const int ok = g_filters.filter.Remove(&match);
  const double ms = Millis(t0, Clock::now());
  const std::string rules = g_dir + "/POSTOFFICES/Postoffice0/RULES/";
  if (ok != 1 || fs::exists(rules + "ACTIONS/" + id + ".TAB") ||
      fs::exists(rules + "CRITERIA/" + id + ".TAB")) {
    std::fprintf(stderr, "filterremove failed\n");
  }
  return ms;
}

Result Measure(Api& api, const std::string& op, int lines) {
  MakeTable(lines);
  if (op == "remove") MakeGroupTable(lines - 1);
  if (op == "filterremove") MakeFilterTable(lines - 1);
  const int rounds = lines >= 100000 ? 9 : 21;
  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; ++r) {
    double ms = 0;
    if (op == "remove") {
      ms = RemoveGroup(api, "NEW" + std::to_string(r));
    } else if (op == "filterremove") {
      ms = RemoveFilter("NEW" + std::to_string(r));
    } else if (op == "add") {
      auto rec = Po("New" + std::to_string(r), 1, "NEW" + std::to_string(r));
      const auto t0 = Clock::now();
      const int ok = api.PostofficeAdd(&rec);
      ms = Millis(t0, Clock::now());
      if (ok != 1) std::fprintf(stderr, "add failed\n");
    } else if (op == "edit") {
      // A line in the middle of the table, renamed back and forth.
      const int mid = lines / 2;
      auto match = Po(r % 2 ? "Edited" : Name(mid), 0, ""),
           rec = Po(r % 2 ? Name(mid) : "Edited", 2, "ACC");
      const auto t0 = Clock::now();
      const int ok = api.PostofficeEdit(&match, &rec);
      ms = Millis(t0, Clock::now());
      if (ok != 1) std::fprintf(stderr, "edit failed\n");
    } else {
      // The last line: the whole table is read, as grep reads it.
      auto rec = Po(Name(lines - 1), 0, "");
      const auto t0 = Clock::now();
      const int ok = api.PostofficeGet(&rec);
      ms = Millis(t0, Clock::now());
      if (ok != 1) std::fprintf(stderr, "get failed\n");
    }
    ours.push_back(ms);
    floor.push_back(op == "get"
                        ? LookupFloor(Name(lines - 1) + "\t1\tACCOUNT" + std::to_string(lines - 1))
                        : ChangeFloor());
  }
  return {Median(ours), Median(floor)};
}

std::string SizeLabel(int lines) {
  return lines >= 1000 ? std::to_string(lines / 1000) + "k" : std::to_string(lines);
}

// Prints one case and returns its ratio against its goal (<= 1 meets it). A
// remove changes two or three tables' files besides its own (the removal
// record, the dependents' deletes) under as many blocks: twice the floor.
double PrintCase(const std::string& op, int lines, const Result& r) {
  const double goal = op == "get" ? 1.2 : (op == "remove" || op == "filterremove") ? 2.0 : 1.5;
  const double ratio = r.ms / r.floorMs;
  std::printf("%s on %d lines: %.3f ms, floor %.3f ms\n", op.c_str(), lines, r.ms, r.floorMs);
  std::printf("ratio potdprov_%s_%s_vs_floor = %.2f (goal <= %.1f)\n", op.c_str(),
              SizeLabel(lines).c_str(), ratio, goal);
  return ratio / goal;
}

// count series of n group removes and of n filter removes, each from a table
// of 100 lines: the median of each series, and the median of those.
void RemoveSeries(Api& api, int n, int count) {
  for (const bool filters : {false, true}) {
    std::vector<double> medians;
    for (int s = 0; s < count; ++s) {
      if (filters) {
        MakeFilterTable(99);
      } else {
        MakeGroupTable(99);
      }
      std::vector<double> times;
      for (int i = 0; i < n; ++i) {
        const std::string name = "NEW" + std::to_string(i);
        times.push_back(filters ? RemoveFilter(name) : RemoveGroup(api, name));
      }
      medians.push_back(Median(times));
      std::printf("%s series %d: median of %d removes %.3f ms\n",
                  filters ? "FilterRemove" : "GroupRemove", s + 1, n, medians.back());
    }
    std::printf("%s: median of %d series of %d = %.3f ms\n",
                filters ? "FilterRemove" : "GroupRemove", count, n, Median(medians));
  }
}

// Four processes add to one table at once.
double Writers() {
  MakeTable(1000);
  constexpr int kWriters = 4, kAdds = 40;
  // One writer alone first, making as many adds, for the comparison.
  auto t0 = Clock::now();
  Run({g_self, "writer", g_module, "solo", std::to_string(kWriters * kAdds)});
  const double soloPerSecond = kWriters * kAdds / (Millis(t0, Clock::now()) / 1000);
  MakeTable(1000);
  t0 = Clock::now();
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pids.push_back(
        Spawn({g_self, "writer", g_module, "w" + std::to_string(w), std::to_string(kAdds)}));
  }
  int failures = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  const double seconds = Millis(t0, Clock::now()) / 1000;
  const double perSecond = kWriters * kAdds / seconds;
  // Every line there, none twice.
  std::ifstream in(TablePath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::set<std::string> lines;
  size_t count = 0;
  std::string text = ss.str();
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.insert(text.substr(start, end - start));
    ++count;
    start = end + 2;
  }
  size_t missing = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kAdds; ++i) {
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      if (!lines.count(name + "\t" + std::to_string(i) + "\t" + name)) ++missing;
    }
  std::printf(
      "four writers: %d adds in %.2f s, %.1f adds/s (one writer alone: %.1f adds/s); "
      "%zu lines missing, %zu duplicated, %d writers failed\n",
      kWriters * kAdds, seconds, perSecond, soloPerSecond, missing, count - lines.size(), failures);
  // A writer that finds the table held waits one second before it tries again
  // (the protocol's step, kept as specified), so contended throughput is bound
  // by those waits rather than by the disk: the goal is that every writer gets
  // at least one add through per wait, with no line lost.
  const double goal = kWriters;
  const double value = (missing == 0 && count == lines.size() && failures == 0) ? perSecond : 0;
  std::printf("ratio potdprov_4writers_adds_per_s = %.2f (goal >= %.1f)\n", value, goal);
  return value > 0 ? goal / value : 1e9;
}

// The writer process of the four-writer case.
int WriterMain(const std::string& module, const std::string& prefix, int count) {
  Api api{};
  if (!api.Load(module)) return 2;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "-" + std::to_string(i);
    auto rec = Po(name, i, name);
    if (api.PostofficeAdd(&rec) != 1) ++failures;
  }
  api.Free();
  return failures == 0 ? 0 : 1;
}

std::string BuildDir() {
  if (const char* d = std::getenv("KS_BUILD_DIR")) return d;
  return fs::canonical("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc == 5 && std::strcmp(argv[1], "writer") == 0)
    return WriterMain(argv[2], argv[3], std::atoi(argv[4]));

  char tmpl[] = "/tmp/ksbench-potdprov-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  setenv("KESTRUM_REGISTRY", (root + "/hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  setenv("KESTRUM_USER_REGISTRY", (root + "/hkcu.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (root + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
  g_dir = root + "/config";
  fs::create_directories(g_dir);
  SetConfigurationDirectory(g_dir);
  g_module = ModulePath(BuildDir());

  Api api{};
  if (!api.Load(g_module) || !g_filters.Load(filtertdprov_test::ModulePath(BuildDir()))) {
    std::fprintf(stderr, "cannot load %s or filtertdprov\n", g_module.c_str());
    return 1;
  }
  double worst = 0;
  if (argc == 4 && std::strcmp(argv[1], "removes") == 0) {
    RemoveSeries(api, std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (argc == 3) {
    const std::string op = argv[1];
    const int lines = std::atoi(argv[2]);
    worst = PrintCase(op, lines, Measure(api, op, lines));
  } else if (argc == 2 && std::strcmp(argv[1], "writers") == 0) {
    worst = Writers();
  } else {
    for (const char* op : {"add", "edit", "get"}) {
      Result bySize[3];
      const int sizes[3] = {100, 10000, 100000};
      for (int s = 0; s < 3; ++s) {
        bySize[s] = Measure(api, op, sizes[s]);
        worst = std::max(worst, PrintCase(op, sizes[s], bySize[s]));
      }
      // Per line, 100,000 lines should cost no more than 10,000 lines do.
      const double growth = (bySize[2].ms / 100000) / (bySize[1].ms / 10000);
      std::printf("ratio potdprov_%s_growth_100k_vs_10k_per_line = %.2f (goal <= 1.5)\n", op,
                  growth);
      worst = std::max(worst, growth / 1.5);
    }
    worst = std::max(worst, PrintCase("remove", 100, Measure(api, "remove", 100)));
    worst = std::max(worst, PrintCase("filterremove", 100, Measure(api, "filterremove", 100)));
    worst = std::max(worst, Writers());
    std::printf("ratio potdprov_worst_case_vs_its_goal = %.2f (goal <= 1.0)\n", worst);
  }
  g_filters.Free();
  api.Free();
  fs::remove_all(root);
  return 0;
}
